/*
 * Tests the process-wide debug log, which is configured from TESTDEBUGLOG and TESTDEBUGLEVEL under
 * the prefix TEST. The cases cover level parsing and which entries it enables, choosing or
 * discarding the log file, and the banner and line format. They also cover the tag in shared files
 * and on the stderr debugger copy, cutting long lines, reporting a failed open once, reset,
 * keeping errno, and hex rows and dumps. All of this is shared global state, so each test goes
 * through the fixture's Configure and TearDown.
 */
#include "support/debug_log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

// Gives the log a fresh configuration read from the environment, the way the
// plug-in's load handler does, and puts the library defaults back afterwards.
class DebugLogTest : public ::testing::Test {
 protected:
  // The variables are removed after the reset, so no value leaks into the next test's
  // configuration.
  void TearDown() override {
    DebugConfigure();
    DebugReset();
    unsetenv("TESTDEBUGLOG");
    unsetenv("TESTDEBUGLEVEL");
  }

  // The first configure and reset wipe the previous test's state. The variables are set before the
  // final DebugConfigure, which is where the environment is read. The debugger copy is then turned
  // off, so output goes only to the file unless a test turns the copy back on.
  void Configure(std::optional<std::string> fileVar, std::optional<std::string> levelVar,
                 const std::string& defaultFile) {
    DebugConfigure();
    DebugReset();
    SetOrUnset("TESTDEBUGLOG", fileVar);
    SetOrUnset("TESTDEBUGLEVEL", levelVar);
    DebugSetEnabled(true);
    DebugSetPrefix("TEST");
    DebugSetDefaultFile(defaultFile);
    DebugSetTitle("Test Log");
    DebugConfigure();
    DebugSetDebuggerCopy(false);
  }

  // An empty string sets the variable to empty, unlike std::nullopt, which removes it. The level
  // table checks that both fall back to 15.
  static void SetOrUnset(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  // A fresh temporary folder for each test, holding that test's log files.
  TempDir dir;
};

// A single letter is read without regard to case (e and E both give 2), but the whole word "Error"
// falls back to 15. Leading digits count, so "8x" gives 8. "20" must give 4; 20 is 0x14, whose low
// four bits are 4. Anything unreadable gives 15, including a value past 32 bits.
TEST_F(DebugLogTest, LevelVariable) {
  struct Case {
    std::optional<std::string> value;
    unsigned level;
  } cases[] = {
      {std::nullopt, 15}, {"e", 2},   {"E", 2},      {"w", 4},  {"T", 6},  {"i", 8},
      {"S", 10},          {"3", 3},   {"20", 4},     {"8x", 8}, {"0", 0},  {"Error", 15},
      {"", 15},           {"x", 15},  {"4294967311", 15},
  };
  for (const auto& c : cases) {
    Configure(std::nullopt, c.value, dir.File("log.txt"));
    EXPECT_EQ(DebugLevel(), c.level) << (c.value ? *c.value : "(unset)");
  }
}

// At each level, an entry of that same level is enabled and one level higher is not.
TEST_F(DebugLogTest, LevelDecidesWhatIsEnabled) {
  Configure(std::nullopt, "e", dir.File("log.txt"));
  EXPECT_TRUE(DebugEnabled(2));
  EXPECT_FALSE(DebugEnabled(4));
  // The category in bits 8 to 13 selects the same level in every entry.
  EXPECT_TRUE(DebugEnabled(0x3F02));
  EXPECT_FALSE(DebugEnabled(0x3F03));

  Configure(std::nullopt, "3", dir.File("log.txt"));
  EXPECT_TRUE(DebugEnabled(3));
  EXPECT_FALSE(DebugEnabled(4));
}

TEST_F(DebugLogTest, FileVariable) {
  // Each of these names, in any letter case, discards the log, so printing must create no file,
  // not even the default one.
  for (const char* none : {"none", "NUL", "Null", "/DEV/NULL"}) {
    Configure(std::string(none), std::nullopt, dir.File("default.txt"));
    EXPECT_EQ(DebugLogPath(), "") << none;
    DebugPrint("nothing\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("default.txt")));

  setenv("QUILLON_TEST_LOGDIR", dir.path().c_str(), 1);
  // Both the %NAME% and the ${NAME} forms of variable expansion must be expanded in the log path.
  Configure(std::string("%QUILLON_TEST_LOGDIR%/a.log"), std::nullopt, dir.File("default.txt"));
  EXPECT_EQ(DebugLogPath(), dir.path() + "/a.log");
  Configure(std::string("${QUILLON_TEST_LOGDIR}/b.log"), std::nullopt, dir.File("default.txt"));
  EXPECT_EQ(DebugLogPath(), dir.path() + "/b.log");
  // With the variable unset, the default file set by Configure is used.
  Configure(std::nullopt, std::nullopt, dir.File("default.txt"));
  EXPECT_EQ(DebugLogPath(), dir.File("default.txt"));
  unsetenv("QUILLON_TEST_LOGDIR");
}

TEST_F(DebugLogTest, BannerTagsAndTimeStamp) {
  // The sub and dir folders do not exist yet, and the first print must create them.
  std::string file = dir.File("sub/dir/log.txt");  // missing directories are created
  Configure(std::nullopt, std::nullopt, file);
  DebugPrint("Hello %d\n", 42);
  DebugPrint("Second\n");
  std::string text = ReadTextModeFile(file);
  std::string separator(79, '-');
  // rfind with position 0 succeeds only at the start, so the file must begin with the separator
  // banner.
  EXPECT_EQ(text.rfind(separator + "\n\n\t\tTest Log\n\n\t\t", 0), 0u) << text;

  // A file of our own gets the line without the prefix tag, after a UTC stamp.
  // "YYYY/MM/DD hh:mm:ss.mmm [tid] Hello 42\n", the thread id right-aligned in five places.
  size_t at = text.find("] Hello 42\n");
  ASSERT_NE(at, std::string::npos) << text;
  size_t open = text.rfind('[', at);
  ASSERT_NE(open, std::string::npos);
  // The thread id is padded to at least five places between the brackets.
  EXPECT_GE(at - open - 1, 5u);
  ASSERT_GE(open, 24u);
  // The 24 characters before '[' are the timestamp and its trailing blank, checked digit by digit
  // against the shape below.
  std::string stamp = text.substr(open - 24, 24);
  const std::string shape = "dddd/dd/dd dd:dd:dd.ddd ";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
    } else {
      EXPECT_EQ(stamp[i], shape[i]) << stamp;
    }
  }
  EXPECT_EQ(text.find("<TEST>"), std::string::npos);
  EXPECT_NE(text.find("] Second\n"), std::string::npos);
}

TEST_F(DebugLogTest, SharedDefaultFileKeepsTheTag) {
  // The folder for temporary files: TMPDIR on POSIX, TMP on Windows.
  const char* variable = "TMPDIR";
#ifdef _WIN32
  variable = "TMP";
  const char* saved = std::getenv(variable);
  // On Windows the previous TMP is saved so it can be put back. On POSIX, TMPDIR is simply removed
  // afterwards.
  std::string before = saved != nullptr ? saved : "";
#endif
  setenv(variable, dir.path().c_str(), 1);
  // kDebugDefaultFile sends the log to server.debug.log in the temporary folder. Unlike a file of
  // its own, that file keeps the tag.
  Configure(std::nullopt, std::nullopt, kDebugDefaultFile);
  DebugPrint("shared\n");
  std::string text = ReadTextModeFile(dir.File("server.debug.log"));
  EXPECT_NE(text.find(" <TEST> ["), std::string::npos) << text;
#ifdef _WIN32
  setenv(variable, before.c_str(), 1);
#else
  unsetenv(variable);
#endif
}

TEST_F(DebugLogTest, DebuggerCopyAlwaysHasTheTag) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the debugger copy goes to OutputDebugStringW, which a test cannot read back";
#endif
  Configure(std::nullopt, std::nullopt, dir.File("log.txt"));
  DebugSetDebuggerCopy(true);
  // The debugger copy is written to stderr here, so capturing stderr reads it back.
  testing::internal::CaptureStderr();
  DebugPrint("to the debugger\n");
  std::string copy = testing::internal::GetCapturedStderr();
  EXPECT_EQ(copy.rfind("<TEST> [", 0), 0u) << copy;
  EXPECT_NE(copy.find("] to the debugger\n"), std::string::npos);
}

TEST_F(DebugLogTest, LongLineIsCut) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the debugger copy goes to OutputDebugStringW, which a test cannot read back";
#endif
  Configure(std::nullopt, std::nullopt, dir.File("log.txt"));
  DebugSetDebuggerCopy(true);
  std::string longText(2000, 'a');
  testing::internal::CaptureStderr();
  DebugPrint("%s\n", longText.c_str());
  std::string copy = testing::internal::GetCapturedStderr();
  // A 2000-character line is cut to exactly kDebugMaxLine bytes. The last byte is still 'a', so
  // the newline is lost in the cut.
  EXPECT_EQ(copy.size(), kDebugMaxLine);
  EXPECT_EQ(copy.back(), 'a');
}

TEST_F(DebugLogTest, FailedOpenIsReportedOnce) {
#ifdef _WIN32
  GTEST_SKIP() << "on Windows the debugger copy goes to OutputDebugStringW, which a test cannot read back";
#endif
  std::string blocker = dir.Write("file", "x");
  // A regular file stands where a folder is needed, so the log file cannot be created.
  Configure(std::nullopt, std::nullopt, blocker + "/log.txt");
  testing::internal::CaptureStderr();
  DebugPrint("one\n");
  DebugPrint("two\n");
  std::string copy = testing::internal::GetCapturedStderr();
  // Two prints give one report, and with the debugger copy off, the report is the only stderr
  // output.
  EXPECT_EQ(copy, "Failed to open log file: " + blocker + "/log.txt\n");
  EXPECT_EQ(DebugLogPath(), "");
}

TEST_F(DebugLogTest, ResetDisables) {
  Configure(std::nullopt, std::nullopt, dir.File("log.txt"));
  EXPECT_TRUE(DebugEnabled(2));
  DebugReset();
  EXPECT_FALSE(DebugEnabled(2));
}

TEST_F(DebugLogTest, PrintKeepsErrno) {
  Configure(std::nullopt, std::nullopt, dir.File("log.txt"));
  // errno is set to a value no call here would produce, so any change by the log would show.
  errno = 1234;
  EXPECT_TRUE(DebugEnabled(2));
  DebugPrint("line\n");
  DebugHexDump("ab", 2);
  EXPECT_EQ(errno, 1234);
}

TEST(DebugHexRow, Rows) {
  std::vector<uint8_t> bytes;
  for (uint8_t b = 0x41; b < 0x41 + 16; ++b) bytes.push_back(b);
  // A row is a four-digit hex offset and a colon, then sixteen three-character cells. Each cell is
  // " XX", except that the ninth uses '-' in place of its blank. After two blanks comes the
  // sixteen-character text column.
  EXPECT_EQ(DebugHexRow(bytes.data(), 16, 0),
            "0000:  41 42 43 44 45 46 47 48-49 4A 4B 4C 4D 4E 4F 50  ABCDEFGHIJKLMNOP");

  const uint8_t mixed[] = {0x00, 0x20, 0x7E, 0x7F, 0xFF};
  // Five bytes leave eleven empty cells. 0x20 and 0x7E print as themselves, while 0x00, 0x7F and
  // 0xFF print as '.'. The text column is padded to sixteen.
  EXPECT_EQ(DebugHexRow(mixed, 5, 0x10),
            "0010:  00 20 7E 7F FF" + std::string(11 * 3, ' ') + "  . ~.." + std::string(11, ' '));

  // With no bytes, the row keeps its full width: 48 blanks for the cells and 16 for the text.
  EXPECT_EQ(DebugHexRow(nullptr, 0, 0), "0000: " + std::string(48, ' ') + "  " + std::string(16, ' '));

  // Offsets past 16 bits are printed in full, not folded back to 0000.
  const uint8_t one[] = {0x41};
  const std::string tail = std::string(15 * 3, ' ') + "  A" + std::string(15, ' ');
  // Four digits is only the minimum width, so 0x10000 prints as five digits.
  EXPECT_EQ(DebugHexRow(one, 1, 0x10000), "10000:  41" + tail);
  EXPECT_EQ(DebugHexRow(one, 1, 0x123450), "123450:  41" + tail);
}

TEST_F(DebugLogTest, HexDumpWritesOneLinePerRow) {
  Configure(std::nullopt, std::nullopt, dir.File("log.txt"));
  std::vector<uint8_t> bytes(20, 0x30);
  // 20 bytes give two rows. The second, at 0010, has four cells and twelve blank ones.
  DebugHexDump(bytes.data(), bytes.size());
  DebugHexDump(bytes.data(), 0);
  std::string text = ReadTextModeFile(dir.File("log.txt"));
  EXPECT_NE(text.find("0000:  30 30"), std::string::npos);
  EXPECT_NE(text.find("0010:  30 30 30 30" + std::string(12 * 3, ' ')), std::string::npos);
  // A length of 0 still writes one row of blanks.
  EXPECT_NE(text.find("0000: " + std::string(48, ' ') + "  " + std::string(16, ' ') + "\n"), std::string::npos);
}

}  // namespace

// The log file's name is UTF-8 inside the engine; a folder whose name is not
// plain ASCII ("Jürgen", as a user's profile folder may be called) still
// takes the log, also on Windows, whose stdio reads names in the ANSI code
// page.
TEST_F(DebugLogTest, FolderWithANonAsciiName) {
  // C3 BC is the UTF-8 encoding of ü, making the folder name non-ASCII.
  const std::string folder = dir.path() + "/J\xC3\xBCrgen";
  const std::string file = folder + "/log.txt";
  Configure(std::nullopt, std::nullopt, file);
  DebugPrint("written\n");
  DebugReset();
  // The path is built from a u8string, so std::filesystem takes the name as UTF-8 on Windows too,
  // rather than in the ANSI code page.
  const std::filesystem::path wide(std::u8string(reinterpret_cast<const char8_t*>(file.data()), file.size()));
  ASSERT_TRUE(std::filesystem::exists(wide)) << file;
  std::ifstream in(wide, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("] written"), std::string::npos) << text;
}
