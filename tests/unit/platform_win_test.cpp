// The Windows platform layer: directory listing with a case-blind wildcard,
// whole-file reads that refuse what is not a plain file, paths with both
// separators, temporary files, the environment, the shared host files, and
// child processes, for which this test program starts itself as the child
// (no command interpreter involved): arguments come back exactly as given,
// exit codes, standard input and handles, time-outs and Terminate.
#ifdef _WIN32

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#undef GetFileAttributes

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/host_files.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/random.h"

namespace {

// The second argument that marks a process started by these tests; g_childChecked looks for it at
// argv[1] before any test runs.
constexpr char kChildSwitch[] = "--quillon-test-child";

// ---- The child side ----------------------------------------------------------

void Put(HANDLE h, const std::string& text) {
  DWORD n = 0;
  // Raw bytes go straight to the handle with no conversion or buffering, so lines reach the
  // capture file in the order written.
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

// Two lower-case hex digits per byte; for example "a b" gives "612062". Because of the encoding,
// newlines, tabs and quotes in arguments survive the line-based output. Bytes are read as unsigned
// char so that high bytes print as two digits without sign extension.
std::string Hex(const std::string& bytes) {
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

// argv: program, switch, mode, ...
//   echo CODE ARG...   each argument in hexadecimal, what standard input
//                      holds, a line on standard error; exits with CODE
//   probe HANDLE       whether the handle with that number is the parent's
//                      file "secret.probe"
//   sleep              starts "leaf" (which inherits the job), prints its
//                      process id, then sleeps
//   leaf               sleeps
[[noreturn]] void RunChild(const std::vector<std::string>& args) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  // A missing or unknown mode skips every branch and just exits with code 0.
  const std::string mode = args.size() > 2 ? args[2] : "";
  UINT code = 0;
  if (mode == "echo" && args.size() > 3) {
    // The first argument after "echo" becomes the exit code the parent checks.
    code = static_cast<UINT>(std::stoul(args[3]));
    for (size_t i = 4; i < args.size(); ++i) Put(out, "arg:" + Hex(args[i]) + "\n");
    char byte;
    DWORD n = 0;
    // A successful read of 0 bytes means standard input was already at its end; a byte or a failed
    // read both report "other".
    BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), &byte, 1, &n, nullptr);
    Put(out, ok && n == 0 ? "stdin:empty\n" : "stdin:other\n");
    // Written after the standard output lines. The parent expects "err:line" last in the same
    // file, so both handles must share the capture file.
    Put(GetStdHandle(STD_ERROR_HANDLE), "err:line\n");
  } else if (mode == "probe" && args.size() > 3) {
    // The number may name another object of the child's own: only the
    // parent's file counts.
    HANDLE probe = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(args[3], nullptr, 16)));
    // The buffer has one extra slot. GetFinalPathNameByHandleW returns the length without the
    // terminator on success and the needed size when the buffer is too small, so n < MAX_PATH
    // keeps only complete names.
    wchar_t path[MAX_PATH + 1] = {};
    DWORD n = GetFinalPathNameByHandleW(probe, path, MAX_PATH, 0);
    std::wstring name = n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
    // Compares only the final 12 characters, the length of "secret.probe", so the folder part of
    // the path does not matter.
    bool same = name.size() >= 12 && name.compare(name.size() - 12, 12, L"secret.probe") == 0;
    Put(out, same ? "inherited:yes\n" : "inherited:no\n");
  } else if (mode == "sleep") {
    // The program path is quoted, then the switch and "leaf" follow, so the grandchild runs the
    // leaf branch of this same function. Narrow characters are widened one by one.
    std::wstring line = L"\"" + std::wstring(args[0].begin(), args[0].end()) + L"\" " +
                        std::wstring(kChildSwitch, kChildSwitch + sizeof kChildSwitch - 1) + L" leaf";
    std::wstring program(args[0].begin(), args[0].end());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Handles are not inherited. A process created inside a job joins that job by default, which
    // is what lets Terminate reach the grandchild.
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                       &startup, &info)) {
      // The parent polls the capture file for this line to learn which process to watch.
      Put(out, "grandchild:" + std::to_string(info.dwProcessId) + "\n");
    }
    // Sleeps far longer than any wait in the tests, so only Terminate or the ChildProcess
    // destructor ends it.
    Sleep(60000);
  } else if (mode == "leaf") {
    Sleep(60000);
  }
  // ExitProcess ends the process without returning into the test runner, which is why the function
  // is [[noreturn]].
  ExitProcess(code);
}

// Runs before the tests: this program started as a child does the child's
// work and ends.
const bool g_childChecked = [] {
  // Runs during dynamic initialisation of namespace-scope objects, before main, so a child copy
  // never reaches the test runner.
  std::vector<std::string> args = platform::ProcessCommandLine();
  if (args.size() > 1 && args[1] == kChildSwitch) RunChild(args);
  return true;
}();

// ---- Helpers -------------------------------------------------------------------

std::wstring Wide(const std::string& utf8) {
  // Two-call pattern: the first call measures the length in wide characters, the second fills the
  // string. The explicit length means no terminator is counted, and an empty input gives n = 0 and
  // an empty string.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), w.data(), n);
  return w;
}

void WriteFileText(const std::string& path, const std::string& text) {
  // CREATE_ALWAYS truncates an existing file. ASSERT_NE returns only from this helper, so the
  // calling test carries on after a failure.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
  CloseHandle(h);
}

std::string ReadText(const std::string& path) {
  std::vector<uint8_t> bytes;
  // Uses the default size limit. Any status other than Ok gives a marker text, so a comparison
  // against expected contents fails visibly.
  if (platform::ReadWholeFile(path, bytes) != platform::ReadStatus::Ok) return "<unreadable>";
  return std::string(bytes.begin(), bytes.end());
}

// Splits on '\n' and keeps a last line that has no newline. A trailing newline adds no empty line,
// but inner empty lines stay: "a\n\nb\n" gives {"a", "", "b"}. A '\r' stays part of its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// A folder of its own under the temporary directory, removed afterwards
// (with one level of subfolders).
class WinPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The static counter gives each test in one process its own folder, and the process id
    // separates concurrent runs.
    static int counter = 0;
    dir_ = platform::TempDirectory() + "\\quillon-wtest-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter++);
    Remove(dir_);  // left by an earlier run that had the same process id
    // Builds the whole nested chain in one call. "made" is later expected as a directory in the
    // listing and read tests.
    ASSERT_TRUE(platform::CreateDirectories(dir_ + "\\made\\on\\the\\way"));
  }
  void TearDown() override { Remove(dir_); }

  // Depth-first: it recurses into each subdirectory and deletes the files inside. RemoveDirectoryW
  // needs the folder empty, which is why it comes last. Errors are ignored. "." and ".." are
  // skipped because ListDirectory returns them.
  static void Remove(const std::string& dir) {
    for (const auto& e : platform::ListDirectory(dir, "*")) {
      if (e.name == "." || e.name == "..") continue;
      std::string path = dir + "\\" + e.name;
      if (e.directory) {
        Remove(path);
      } else {
        DeleteFileW(Wide(path).c_str());
      }
    }
    RemoveDirectoryW(Wide(dir).c_str());
  }

  std::string Path(const std::string& name) const { return dir_ + "\\" + name; }

  std::string dir_;
};

// ---- Files and paths -------------------------------------------------------------

TEST_F(WinPlatformTest, ListsWithCaseBlindWildcard) {
  // One name has no dot, which checks how "*.*" treats such names. "made" from SetUp and Sub.FwPkg
  // below are the folders.
  for (const char* name : {"Alpha.FWPKG", "beta.fwpkg", "gamma.txt", "\xC3\x84rger.fwpkg", "fwpkg"}) {
    WriteFileText(Path(name), "x");
  }
  ASSERT_TRUE(CreateDirectoryW(Wide(Path("Sub.FwPkg")).c_str(), nullptr));

  struct Case {
    const char* pattern;
    std::set<std::string> names;
  };
  // "*.fw" matching nothing shows an extension must match whole. "fwpkg?" matching nothing shows
  // '?' needs exactly one character. "*.*" leaves out "made" and "fwpkg" while "." and ".." match
  // because they contain a dot.
  const Case cases[] = {
      {"*.fwpkg", {"Alpha.FWPKG", "beta.fwpkg", "\xC3\x84rger.fwpkg", "Sub.FwPkg"}},
      {"ALPHA.fwpkg", {"Alpha.FWPKG"}},
      {"?ETA.*", {"beta.fwpkg"}},
      {"\xC3\xA4*", {"\xC3\x84rger.fwpkg"}},  // a letter outside ASCII, other case
      {"*.fw", {}},                            // no prefix match of the extension
      // Names without a dot do not match, unlike the system's own wildcard.
      {"*.*", {".", "..", "Alpha.FWPKG", "beta.fwpkg", "gamma.txt", "\xC3\x84rger.fwpkg", "Sub.FwPkg"}},
      {"*", {".", "..", "Alpha.FWPKG", "beta.fwpkg", "gamma.txt", "\xC3\x84rger.fwpkg", "Sub.FwPkg", "made",
             "fwpkg"}},
      {"fwpkg?", {}},
  };
  for (const auto& c : cases) {
    std::set<std::string> names;
    for (const auto& e : platform::ListDirectory(dir_, c.pattern)) {
      names.insert(e.name);
      // Exactly these four entries are folders; every other listed entry must report directory
      // false.
      bool isDirectory = e.name == "." || e.name == ".." || e.name == "Sub.FwPkg" || e.name == "made";
      EXPECT_EQ(e.directory, isDirectory) << e.name;
    }
    EXPECT_EQ(names, c.names) << c.pattern;
  }
  // A missing folder gives an empty list rather than an error.
  EXPECT_TRUE(platform::ListDirectory(Path("missing"), "*").empty());
}

TEST_F(WinPlatformTest, ReadsOnlyPlainFilesWithinTheLimit) {
  WriteFileText(Path("ten.bin"), "0123456789");
  struct Case {
    std::string path;
    size_t limit;
    platform::ReadStatus status;
  };
  // The limit is inclusive: the 10-byte file passes at 10 and is TooLarge at 9. A missing parent
  // folder also gives NotFound, while a folder or a device gives Failed.
  const Case cases[] = {
      {Path("ten.bin"), 10, platform::ReadStatus::Ok},
      {Path("ten.bin"), 9, platform::ReadStatus::TooLarge},
      {Path("missing.bin"), 100, platform::ReadStatus::NotFound},
      {Path("missing\\ten.bin"), 100, platform::ReadStatus::NotFound},
      {Path("made"), 100, platform::ReadStatus::Failed},  // a directory
      {"NUL", 100, platform::ReadStatus::Failed},         // a device
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_EQ(platform::ReadWholeFile(c.path, out, c.limit), c.status) << c.path << " limit " << c.limit;
  }
  std::vector<uint8_t> out;
  // The fourth argument adds that many zero bytes after the contents, so 10 bytes come back as 12.
  ASSERT_EQ(platform::ReadWholeFile(Path("ten.bin"), out, 10, 2), platform::ReadStatus::Ok);
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string("0123456789\0\0", 12));

  SecretBuffer secret;
  // Secret reads use the same inclusive limit and the same statuses as ReadWholeFile.
  ASSERT_EQ(platform::ReadSecretFile(Path("ten.bin"), secret, 10), platform::ReadStatus::Ok);
  EXPECT_EQ(secret.View(), "0123456789");
  EXPECT_EQ(platform::ReadSecretFile(Path("ten.bin"), secret, 9), platform::ReadStatus::TooLarge);
  EXPECT_EQ(platform::ReadSecretFile(Path("missing.bin"), secret), platform::ReadStatus::NotFound);

  auto file = platform::GetFileAttributes(Path("ten.bin"));
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->regular);
  EXPECT_FALSE(file->directory);
  EXPECT_EQ(file->size, 10u);
  // Path joins with a backslash and this adds a forward slash, so a mixed path must resolve.
  auto folder = platform::GetFileAttributes(Path("made/on"));  // either separator
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->directory);
  EXPECT_FALSE(folder->regular);
  EXPECT_FALSE(platform::GetFileAttributes(Path("missing.bin")));
}

TEST(WinPathTest, SplitsAndJoinsWithBothSeparators) {
  struct DirCase {
    const char* path;
    const char* dir;
  };
  // The split is at the last separator of either kind: "C:\a/b" gives "C:\a". A root keeps its
  // separator ("C:\b.txt" gives "C:\"), a drive-relative "C:b" keeps "C:", a share keeps
  // "\\srv\share", and a bare name gives "".
  const DirCase dirs[] = {
      {R"(C:\a\b.txt)", R"(C:\a)"},  {"C:/a/b.txt", "C:/a"},        {R"(C:\a/b)", R"(C:\a)"},
      {R"(C:/a\b)", "C:/a"},         {R"(C:\b.txt)", R"(C:\)"},     {"C:/b.txt", "C:/"},
      {"b.txt", ""},                 {R"(\b)", R"(\)"},             {"C:b", "C:"},
      {R"(\\srv\share\f)", R"(\\srv\share)"},
  };
  for (const auto& c : dirs) EXPECT_EQ(platform::DirName(c.path), c.dir) << c.path;

  struct JoinCase {
    const char* dir;
    const char* name;
    const char* joined;
  };
  // A backslash is added unless the folder already ends in either separator, is empty, or is a
  // bare drive. So "C:/a" plus "b" gives the mixed "C:/a\b".
  const JoinCase joins[] = {
      {R"(C:\a)", "b", R"(C:\a\b)"}, {R"(C:\a\)", "b", R"(C:\a\b)"}, {"C:/a/", "b", "C:/a/b"},
      {"C:/a", "b", R"(C:/a\b)"},    {"", "b", "b"},                 {"C:", "b", "C:b"},
  };
  for (const auto& c : joins) EXPECT_EQ(platform::JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;

  std::string temp = platform::TempDirectory();
  ASSERT_FALSE(temp.empty());
  // No trailing backslash, because callers such as SetUp append "\\" themselves.
  EXPECT_NE(temp.back(), '\\');
  auto attributes = platform::GetFileAttributes(temp);
  ASSERT_TRUE(attributes);
  EXPECT_TRUE(attributes->directory);

  std::string exe = platform::ExecutablePath();
  ASSERT_GT(exe.size(), 4u);
  // _stricmp makes the ".exe" check case-insensitive.
  EXPECT_EQ(_stricmp(exe.substr(exe.size() - 4).c_str(), ".exe"), 0) << exe;
  EXPECT_EQ(platform::ExecutableDirectory(), platform::DirName(exe));
  auto exeAttributes = platform::GetFileAttributes(exe);
  ASSERT_TRUE(exeAttributes);
  EXPECT_TRUE(exeAttributes->regular);
}

TEST_F(WinPlatformTest, TempFilesBeginWithThePrefix) {
  std::string first = platform::CreateTempFile(dir_, "VRN");
  std::string second = platform::CreateTempFile(dir_, "VRN");
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_NE(first, second);
  for (const std::string& name : {first, second}) {
    EXPECT_EQ(platform::DirName(name), dir_);
    // Skips the folder and its separator to leave only the file name.
    std::string file = name.substr(dir_.size() + 1);
    EXPECT_EQ(file.substr(0, 3), "VRN") << file;
    EXPECT_EQ(_stricmp(file.substr(file.size() - 4).c_str(), ".tmp"), 0) << file;
    auto attributes = platform::GetFileAttributes(name);
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->size, 0u);
    EXPECT_TRUE(platform::RemoveFile(name));
    EXPECT_FALSE(platform::GetFileAttributes(name));
    // Removing a file that is already gone still counts as success.
    EXPECT_TRUE(platform::RemoveFile(name));  // gone already
  }
  // A missing folder gives an empty name rather than an error.
  EXPECT_EQ(platform::CreateTempFile(Path("missing"), "VRN"), "");
}

TEST(WinEnvironmentTest, ReadsSetEmptyAndMissingVariablesKeepingTheLastError) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLON_WTEST_VALUE", L"C:\\x \u00e9"));
  ASSERT_TRUE(SetEnvironmentVariableW(L"QUILLON_WTEST_EMPTY", L""));
  // A null value deletes the variable, so the "missing" case holds even if it was set before the
  // test.
  SetEnvironmentVariableW(L"QUILLON_WTEST_MISSING", nullptr);

  EXPECT_EQ(platform::GetEnv("QUILLON_WTEST_VALUE"), std::optional<std::string>("C:\\x \xC3\xA9"));
  // Windows variable names are case-insensitive, so the lower-case name finds the same value.
  EXPECT_EQ(platform::GetEnv("quillon_wtest_value"), std::optional<std::string>("C:\\x \xC3\xA9"));
  // An empty value is present and comes back as "", unlike a missing variable, which gives
  // nullopt.
  EXPECT_EQ(platform::GetEnv("QUILLON_WTEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(platform::GetEnv("QUILLON_WTEST_MISSING"), std::nullopt);
  // Both %NAME% and ${NAME} are expanded, and an unknown %NAME% stays in the text unchanged.
  EXPECT_EQ(platform::ExpandEnvironment("%QUILLON_WTEST_VALUE%\\log;${QUILLON_WTEST_VALUE};%QUILLON_WTEST_MISSING%"),
            "C:\\x \xC3\xA9\\log;C:\\x \xC3\xA9;%QUILLON_WTEST_MISSING%");

  // Looking up a missing variable would set the thread's Win32 error. The test expects GetEnv to
  // keep 1234, and platform::LastError to read the same value as GetLastError.
  platform::SetLastError(1234);
  (void)platform::GetEnv("QUILLON_WTEST_MISSING");
  EXPECT_EQ(platform::LastError(), 1234);
  EXPECT_EQ(GetLastError(), 1234u);
  {
    // The guard puts back the error that was current when it was made, once its scope ends.
    platform::LastErrorGuard keep;
    ::SetLastError(5);
  }
  EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(WinPlatformTest, SharedFilesAppendAddOnceAndReadTheTail) {
  std::string log = Path("history.log");
  EXPECT_TRUE(platform::AppendToFileLocked(log, "one\n", 0600));
  EXPECT_TRUE(platform::AppendToFileLocked(log, "two\n", 0600));
  EXPECT_EQ(ReadText(log), "one\ntwo\n");

  std::string tail;
  bool truncated = false;
  // The limit of 4 returns the last 4 of the 8 bytes and sets truncated. The pointer can be left
  // out, as in the next call.
  ASSERT_EQ(platform::ReadFileTailLocked(log, tail, 4, &truncated), platform::ReadStatus::Ok);
  EXPECT_EQ(tail, "two\n");
  EXPECT_TRUE(truncated);
  EXPECT_EQ(platform::ReadFileTailLocked(Path("none.log"), tail, 4), platform::ReadStatus::NotFound);

  std::string list = Path("list.txt");
  // "kept\r\n" still counts as the line "kept". "last" has no newline, so Added first writes one,
  // and new lines end in "\n" only, as the final contents show.
  WriteFileText(list, "kept\r\nlast");
  EXPECT_EQ(platform::AddLineOnceLocked(list, "kept", 0600), platform::AddLineResult::Present);
  EXPECT_EQ(platform::AddLineOnceLocked(list, "new", 0600), platform::AddLineResult::Added);
  EXPECT_EQ(platform::AddLineOnceLocked(list, "new", 0600), platform::AddLineResult::Present);
  EXPECT_EQ(ReadText(list), "kept\r\nlast\nnew\n");

  EXPECT_TRUE(platform::CreateFileIfMissing(Path("marker"), "first", 0600));
  // Returns true when the file already exists, without overwriting it; it returns false only when
  // the file cannot be made.
  EXPECT_TRUE(platform::CreateFileIfMissing(Path("marker"), "second", 0600));
  EXPECT_EQ(ReadText(Path("marker")), "first");
  EXPECT_FALSE(platform::CreateFileIfMissing(Path("missing\\marker"), "x", 0600));

  EXPECT_TRUE(platform::ProcessExists(platform::ProcessId()));
  EXPECT_FALSE(platform::BootId().empty());
  // The id stays the same across calls within one process.
  EXPECT_EQ(platform::BootId(), platform::BootId());
}

TEST(WinRandomTest, FillsFromTheSystemProvider) {
  uint8_t a[64] = {};
  uint8_t b[64] = {};
  ASSERT_TRUE(platform::SystemRandom(a, sizeof a));
  ASSERT_TRUE(platform::SystemRandom(b, sizeof b));
  // Two 64-byte draws colliding, or coming out all zero, would point to a broken fill rather than
  // chance.
  EXPECT_NE(std::vector<uint8_t>(a, a + 64), std::vector<uint8_t>(b, b + 64));
  EXPECT_NE(std::vector<uint8_t>(a, a + 64), std::vector<uint8_t>(64, 0));
}

TEST(WinClockTest, ClockDateAndDebuggerChannel) {
  uint64_t before = platform::TickMs();
  platform::SleepMs(20);
  // A 15 ms bound for a 20 ms sleep leaves slack for the coarse resolution of the system tick.
  EXPECT_GE(platform::TickMs() - before, 15u);
  EXPECT_GE(platform::UtcNow().year, 2024);
  EXPECT_FALSE(platform::LocalDateTimeText().empty());
  // Longer than one piece, with characters of several bytes across the cut.
  std::string text;
  while (text.size() < 3000) text += "\xE2\x82\xAC";
  platform::SetLastError(77);
  platform::DebuggerWrite(text);
  EXPECT_EQ(platform::LastError(), 77);
  EXPECT_NE(platform::CurrentThreadId(), 0u);
}

// ---- Child processes ---------------------------------------------------------------

class WinChildTest : public WinPlatformTest {
 protected:
  // The argument list starts with this program's own path and the child switch, so the started
  // copy goes to RunChild, which dispatches on the mode in rest.
  std::vector<std::string> Child(std::vector<std::string> rest) {
    std::vector<std::string> args{platform::ExecutablePath(), kChildSwitch};
    args.insert(args.end(), rest.begin(), rest.end());
    return args;
  }
};

TEST_F(WinChildTest, ArgumentsComeBackExactlyWithTheExitCode) {
  // Empty arguments, backslashes before quotes or at the end, tabs, quotes, non-ASCII bytes,
  // newlines and shell characters must reach the child byte for byte. No command interpreter runs,
  // so "%PATH%" and "&|>" stay literal.
  const std::vector<std::string> arguments = {
      "plain", "a b", "", R"(a\"b)", R"(a\)", R"(ends\\)", "tab\there", R"(say "hi")", R"(\\srv\share\)",
      "\xC3\xBCmlaut \xE2\x82\xAC", "%PATH%", "a&b|c>d", "line\nbreak"};
  std::vector<std::string> rest{"echo", "7"};
  rest.insert(rest.end(), arguments.begin(), arguments.end());
  std::string output = Path("out.txt");
  // The expected lines hold only the child's output, so Start must replace this old content.
  WriteFileText(output, "old content that must go");

  platform::ChildProcess child;
  // 0 means started; anything else is a Win32 error code.
  ASSERT_EQ(child.Start(Child(rest), output), 0u);
  EXPECT_TRUE(child.Running());
  uint32_t code = 0;
  // Waits up to 30 s and hands back the exit code only when it returns true.
  ASSERT_TRUE(child.Wait(30000, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_FALSE(child.Running());

  std::vector<std::string> expected;
  for (const auto& a : arguments) expected.push_back("arg:" + Hex(a));
  expected.push_back("stdin:empty");
  expected.push_back("err:line");
  EXPECT_EQ(Lines(ReadText(output)), expected);
}

TEST_F(WinChildTest, WithoutOutputFileTheOutputIsDropped) {
  platform::ChildProcess child;
  // An empty capture path drops the output, while the exit code still comes back.
  ASSERT_EQ(child.Start(Child({"echo", "3", "x"}), ""), 0u);
  uint32_t code = 0;
  ASSERT_TRUE(child.Wait(30000, &code));
  EXPECT_EQ(code, 3u);
}

TEST_F(WinChildTest, OnlyTheStandardHandlesAreInherited) {
  // The file is created inheritable on purpose. The child reports "no" only if Start passes just
  // the standard handles.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE file = CreateFileW(Wide(Path("secret.probe")).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable,
                             CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  char number[32];
  // Printed in hex to match the base-16 std::stoull in the child's probe mode.
  std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(file)));
  std::string output = Path("probe.txt");
  platform::ChildProcess child;
  ASSERT_EQ(child.Start(Child({"probe", number}), output), 0u);
  uint32_t code = 1;
  ASSERT_TRUE(child.Wait(30000, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(ReadText(output), "inherited:no\n");
  CloseHandle(file);
}

TEST_F(WinChildTest, StartErrorsAreWin32Codes) {
  struct Case {
    std::vector<std::string> args;
    uint32_t error;
  };
  // 2, 3 and 87 are the Win32 codes for file not found, path not found and invalid parameter. An
  // empty list, an empty program and a quote in the name all count as invalid.
  const Case cases[] = {
      {{Path("missing.exe")}, 2},
      {{Path("missing\\tool.exe")}, 3},
      {{}, 87},
      {{""}, 87},
      {{R"(bad"name.exe)"}, 87},
  };
  for (const auto& c : cases) {
    platform::ChildProcess child;
    EXPECT_EQ(child.Start(c.args, Path("out.txt")), c.error) << (c.args.empty() ? "" : c.args[0]);
    // A failed start leaves no process behind.
    EXPECT_FALSE(child.Running());
  }
  platform::ChildProcess child;
  EXPECT_EQ(child.Start(Child({"echo", "0"}), Path("missing\\out.txt")), 3u);  // the capture file's folder
}

TEST_F(WinChildTest, TimeOutThenTerminateEndsTheToolAndWhatItStarted) {
  std::string output = Path("sleep.txt");
  platform::ChildProcess child;
  ASSERT_EQ(child.Start(Child({"sleep"}), output), 0u);
  long pid = child.Id();
  uint32_t code = 0;
  // Times out after 300 ms because the child sleeps; the process must still be running afterwards.
  EXPECT_FALSE(child.Wait(300, &code));
  EXPECT_TRUE(child.Running());
  EXPECT_TRUE(platform::ProcessExists(pid));

  // The grandchild's id, once the child has written it.
  long grandchild = 0;
  // Polls for at most 200 × 25 ms = 5 s until the child has written its grandchild line.
  for (int i = 0; i < 200 && grandchild == 0; ++i) {
    std::string text = ReadText(output);
    // rfind with position 0 is a starts-with test; 11 is the length of "grandchild:", and stol
    // stops at the newline.
    if (text.rfind("grandchild:", 0) == 0) grandchild = std::stol(text.substr(11));
    if (grandchild == 0) Sleep(25);
  }
  ASSERT_NE(grandchild, 0);
  EXPECT_TRUE(platform::ProcessExists(grandchild));

  DWORD before = GetTickCount();
  // A 60 s grace is passed, yet the call must return within 20 s, so the tool is ended without
  // waiting that long.
  child.Terminate(60000);
  EXPECT_LT(GetTickCount() - before, 20000u);  // no grace period is waited for
  EXPECT_FALSE(child.Running());
  EXPECT_FALSE(platform::ProcessExists(pid));
  bool gone = false;
  // The grandchild is polled for up to 5 s, since it may end a little after the child.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = !platform::ProcessExists(grandchild);
    if (!gone) Sleep(25);
  }
  EXPECT_TRUE(gone);
}

TEST_F(WinChildTest, ObjectGoingAwayEndsTheChild) {
  long pid = 0;
  {
    platform::ChildProcess child;
    ASSERT_EQ(child.Start(Child({"leaf"}), ""), 0u);
    pid = child.Id();
    EXPECT_TRUE(platform::ProcessExists(pid));
  }
  // Checked right after the scope ends, so the destructor must end the child before it returns.
  EXPECT_FALSE(platform::ProcessExists(pid));
}

}  // namespace

#endif  // _WIN32
