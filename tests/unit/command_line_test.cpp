// Windows command lines built from an argument vector: the quoting of each
// argument, written out by hand from the splitting rules, and a round trip
// through a splitter that follows those rules for many mixed arguments.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/process.h"

namespace {

using platform::BuildWindowsCommandLine;
using platform::QuoteWindowsArgument;

TEST(CommandLineTest, QuotesOneArgument) {
  struct Case {
    std::string argument;
    std::string quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"", R"("")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\vb", "\"a\vb\""},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(")", R"("\"")"},
      {R"(a\)", R"(a\)"},
      {R"(\)", R"(\)"},
      {R"(a\b)", R"(a\b)"},
      {R"(a b\)", R"("a b\\")"},
      {R"(a b\\)", R"("a b\\\\")"},
      {R"(a\\b c)", R"("a\\b c")"},
      {R"(C:\Program Files\x)", R"("C:\Program Files\x")"},
      {R"(--name=C:\dir\)", R"(--name=C:\dir\)"},
      {"\xC3\xBC x", "\"\xC3\xBC x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWindowsArgument(c.argument), c.quoted) << c.argument;
}

TEST(CommandLineTest, BuildsWholeLineOrRefuses) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{R"(C:\t\tool.exe)"}, R"("C:\t\tool.exe")"},
      {{R"(C:\Program Files\v.exe)", "--x", "a b", ""}, R"("C:\Program Files\v.exe" --x "a b" "")"},
      {{"tool.exe", R"(say "hi")", R"(end\)"}, R"("tool.exe" "say \"hi\"" end\)"},
      // Nothing that can be passed faithfully.
      {{}, ""},
      {{""}, ""},
      {{R"(a"b.exe)", "x"}, ""},
      {{"tool.exe", std::string("a\0b", 3)}, ""},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(BuildWindowsCommandLine(c.args), c.line) << shown;
  }
}

// Splits a command line the way Windows programs do (CommandLineToArgvW):
// the program name up to the next quote when it starts with one, else up to
// a blank; then arguments separated by blanks and tabs, where 2n backslashes
// and a quote give n backslashes and toggle quoting, 2n+1 backslashes and a
// quote give n backslashes and a quote, and other backslashes stay.
std::vector<std::string> SplitLikeWindows(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  std::string program;
  if (i < line.size() && line[i] == '"') {
    ++i;
    while (i < line.size() && line[i] != '"') program.push_back(line[i++]);
    if (i < line.size()) ++i;
  } else {
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') program.push_back(line[i++]);
  }
  args.push_back(program);
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

TEST(CommandLineTest, SplitterGivesBackEveryArgument) {
  // Arguments made of the characters that matter to the rules, and letters.
  const char alphabet[] = {'a', 'b', ' ', '\t', '"', '\\', '\\'};
  std::mt19937 random(1234);
  std::uniform_int_distribution<size_t> length(0, 8);
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
  std::uniform_int_distribution<size_t> count(1, 4);
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> args{R"(C:\Program Files\tool.exe)"};
    for (size_t n = count(random); n > 0; --n) {
      std::string a;
      for (size_t k = length(random); k > 0; --k) a.push_back(alphabet[pick(random)]);
      args.push_back(a);
    }
    std::string line = BuildWindowsCommandLine(args);
    ASSERT_EQ(SplitLikeWindows(line), args) << line;
  }
}

}  // namespace
