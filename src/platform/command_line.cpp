// Windows command-line quoting, the inverse of the splitting rules of
// CommandLineToArgvW: 2n backslashes before a quote give n backslashes and
// the quote opens or closes a quoted part; 2n+1 give n backslashes and a
// literal quote; backslashes anywhere else are literal.
#include "platform/process.h"

namespace platform {

std::string QuoteWindowsArgument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string::npos) return argument;
  std::string out;
  out.reserve(argument.size() + 2);
  out.push_back('"');
  size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, so that it is not read as an escaped one.
  out.append(backslashes * 2, '\\');
  out.push_back('"');
  return out;
}

std::string BuildWindowsCommandLine(const std::vector<std::string>& args) {
  if (args.empty() || args[0].empty() || args[0].find('"') != std::string::npos) return {};
  for (const auto& a : args) {
    if (a.find('\0') != std::string::npos) return {};
  }
  std::string line = "\"" + args[0] + "\"";
  for (size_t i = 1; i < args.size(); ++i) {
    line.push_back(' ');
    line += QuoteWindowsArgument(args[i]);
  }
  return line;
}

}  // namespace platform
