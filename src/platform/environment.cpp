// Environment references in texts, expanded by our own code on every system
// (never by a shell, nor by a system call that knows only %NAME%).
#include "platform/platform.h"

namespace platform {

namespace {

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '(' || c == ')';
}

}  // namespace

std::string ExpandEnvironment(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '%') {
      size_t end = text.find('%', i + 1);
      if (end != std::string::npos && end > i + 1) {
        std::string name = text.substr(i + 1, end - i - 1);
        auto value = GetEnv(name);
        if (value) {
          out += *value;
          i = end + 1;
          continue;
        }
      }
    } else if (c == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      size_t end = text.find('}', i + 2);
      if (end != std::string::npos && end > i + 2) {
        std::string name = text.substr(i + 2, end - i - 2);
        bool valid = true;
        for (char n : name) valid = valid && IsNameChar(n);
        auto value = valid ? GetEnv(name) : std::nullopt;
        if (value) {
          out += *value;
          i = end + 1;
          continue;
        }
      }
    }
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace platform
