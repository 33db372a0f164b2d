// The external tool runner with the vexrest stand-in as the tool: exit codes,
// start errors, the time limit, the captured output in the debug log, and an
// argument that a command interpreter would have read as several commands.
#include "support/tool_runner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The component tests run the waits 20 times faster unless the environment
// says otherwise (the same setting as the channel tests).
const bool kTimeScaleSet = [] {
  setenv("QUILLON_TIME_SCALE", "20", 0);
  return true;
}();

constexpr const char* kSeparator = "REST Tool: ============================================================\n";
constexpr uint32_t kTimeout = 1460;
constexpr double kLimitMs = 300000;  // the tool's time limit on the scaled clock

std::string Tool() { return std::string(QUILLON_BIN_DIR) + "/vexrest"; }

using Knobs = std::vector<std::pair<std::string, std::string>>;

// Sets the stand-in's knobs for one test and clears them afterwards.
class ToolEnvironment {
 public:
  explicit ToolEnvironment(const Knobs& vars) {
    for (const auto& [name, value] : vars) {
      setenv(name.c_str(), value.c_str(), 1);
      names_.push_back(name);
    }
  }
  ~ToolEnvironment() {
    for (const auto& n : names_) unsetenv(n.c_str());
  }
  ToolEnvironment(const ToolEnvironment&) = delete;
  ToolEnvironment& operator=(const ToolEnvironment&) = delete;

 private:
  std::vector<std::string> names_;
};

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

bool ProcessGone(const std::string& pidFile) {
  std::string text = ReadFileText(pidFile);
  long pid = std::strtol(text.c_str(), nullptr, 10);
  if (pid <= 0) {
    ADD_FAILURE() << "no pid in " << pidFile;
    return false;
  }
  // A zombie would still answer: only a reaped process is gone.
  return kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

// ---- Exit codes and start errors ----------------------------------------------------

struct RunCase {
  const char* name;
  const char* exitKnob;  // VEXREST_EXIT, or null
  const char* tool;      // null: the stand-in; else a name in the test's folder
  uint32_t expected;
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class RunCommandCodes : public ::testing::TestWithParam<RunCase> {};

TEST_P(RunCommandCodes, ReturnsTheToolsCodeOrTheStartError) {
  const RunCase& c = GetParam();
  TempDir dir;
  fs::create_directory(dir.File("a-directory"));
  dir.Write("not-executable", "#!/bin/sh\nexit 0\n");
  std::string tool = c.tool == nullptr ? Tool() : dir.File(c.tool);
  std::string capture = dir.Write("capture.tmp", "");
  ToolEnvironment env(Knobs{{"VEXREST_EXIT", c.exitKnob ? c.exitKnob : "0"}});

  EXPECT_EQ(RunCommand({tool, "--nocache", "taskqueue", "create", "rom.zip"}, capture), c.expected);
  LogToolOutput(capture);
  EXPECT_FALSE(fs::exists(capture));
}

const RunCase kRunCases[] = {
    {"ExitZero", "0", nullptr, 0},
    {"ExitThree", "3", nullptr, 3},
    {"ExitTwoHundredFive", "205", nullptr, 205},
    {"MissingTool", nullptr, "no-such-tool", 2},
    {"MissingFolder", nullptr, "no-folder/vexrest", 3},
    {"ToolIsADirectory", nullptr, "a-directory", 5},
    {"ToolNotExecutable", nullptr, "not-executable", 5},
};

INSTANTIATE_TEST_SUITE_P(ToolRunner, RunCommandCodes, ::testing::ValuesIn(kRunCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolRunner, WithoutACaptureFileTheOutputIsDiscarded) {
  TempDir dir;
  std::string outputFile = dir.Write("output", "nobody reads this\n");
  ToolEnvironment env(Knobs{{"VEXREST_OUTPUT_FILE", outputFile}, {"VEXREST_EXIT", "4"}});
  EXPECT_EQ(RunCommand({Tool()}, ""), 4u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(ToolRunner, CaptureIntoAFileThatCannotBeCreatedIsAStartError) {
  TempDir dir;
  ToolEnvironment env(Knobs{{"VEXREST_EXIT", "0"}});
  EXPECT_EQ(RunCommand({Tool()}, dir.File("no-folder/capture.tmp")), 3u);
}

// ---- The time limit -------------------------------------------------------------------

struct HangCase {
  const char* name;
  const char* hang;  // VEXREST_HANG
};

void PrintTo(const HangCase& c, std::ostream* os) { *os << c.name; }

class RunCommandHang : public ::testing::TestWithParam<HangCase> {};

TEST_P(RunCommandHang, EndsTheToolAtTheLimitAndReapsIt) {
  TempDir dir;
  std::string capture = dir.Write("capture.tmp", "");
  std::string pidFile = dir.File("pid");
  std::string outputFile = dir.Write("output", "still working\n");
  ToolEnvironment env(
      Knobs{{"VEXREST_HANG", GetParam().hang}, {"VEXREST_PID_FILE", pidFile}, {"VEXREST_OUTPUT_FILE", outputFile}});

  auto start = std::chrono::steady_clock::now();
  uint32_t rc = RunCommand({Tool(), "--nocache", "taskqueue", "create", "rom.zip"}, capture);
  double realMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(rc, kTimeout);
  double scale = platform::TimeScale();
  // The limit was waited for, and the end took no more than the grace of a
  // tool that ignores the request to stop (5000 ms scaled) plus slack.
  EXPECT_GE(realMs, kLimitMs / scale * 0.95);
  EXPECT_LE(realMs, (kLimitMs + 5000) / scale + 2000);
  EXPECT_TRUE(ProcessGone(pidFile));

  LogCapture log;
  LogToolOutput(capture);
  EXPECT_TRUE(log.Has("REST Tool: still working\n")) << log.Text();
  EXPECT_FALSE(fs::exists(capture));
}

const HangCase kHangCases[] = {
    {"Hangs", "1"},
    {"HangsAndIgnoresTheRequestToStop", "ignore-term"},
};

INSTANTIATE_TEST_SUITE_P(ToolRunner, RunCommandHang, ::testing::ValuesIn(kHangCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Captured output ----------------------------------------------------------------

struct OutputCase {
  const char* name;
  std::string output;               // what the tool prints, byte for byte
  std::vector<std::string> pieces;  // the logged lines between the separators
};

void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class LogToolOutputLines : public ::testing::TestWithParam<OutputCase> {};

// The debug log cuts a line at 1023 characters, so a long piece is checked by
// where it begins and how many pieces there are.
TEST_P(LogToolOutputLines, EachLineBetweenTwoSeparators) {
  const OutputCase& c = GetParam();
  TempDir dir;
  std::string capture = dir.Write("capture.tmp", "");
  std::string outputFile = dir.Write("output", c.output);
  ToolEnvironment env(Knobs{{"VEXREST_OUTPUT_FILE", outputFile}, {"VEXREST_EXIT", "0"}});
  ASSERT_EQ(RunCommand({Tool()}, capture), 0u);

  LogCapture log;
  LogToolOutput(capture);
  std::string text = log.Text();
  EXPECT_FALSE(fs::exists(capture));

  size_t first = text.find(kSeparator);
  ASSERT_NE(first, std::string::npos) << text;
  size_t last = text.find(kSeparator, first + 1);
  ASSERT_NE(last, std::string::npos) << text;
  std::string between = text.substr(first + std::string(kSeparator).size(), last - first);
  size_t at = 0;
  for (const std::string& piece : c.pieces) {
    std::string expected = "REST Tool: " + (piece.size() < 200 ? piece + "\n" : piece.substr(0, 200));
    at = between.find(expected, at);
    ASSERT_NE(at, std::string::npos) << "missing: " << expected.substr(0, 60) << "\n" << between.substr(0, 2000);
    at += expected.size();
  }
  EXPECT_EQ(Count(between, "REST Tool: "), c.pieces.size() + 1) << between.substr(0, 2000);
  EXPECT_EQ(between.find('\r'), std::string::npos);
}

const OutputCase kOutputCases[] = {
    {"NoOutput", "", {}},
    {"CrLfStripped", "first\r\nsecond\r\n", {"first", "second"}},
    {"EmptyLines", "\n\r\nlast\n", {"", "", "last"}},
    {"LastLineWithoutLineEnd", "one\ntwo", {"one", "two"}},
    {"LineOf5000InTwoPieces", std::string(4094, 'a') + std::string(906, 'b') + "\n",
     {std::string(4094, 'a'), std::string(906, 'b')}},
    {"LineOf4093WithCrLfWhole", std::string(4093, 'c') + "\r\nnext\n", {std::string(4093, 'c'), "next"}},
    // 4094 characters fill a piece; the line end comes alone after them.
    {"LineOf4094ThenItsLineEnd", std::string(4094, 'd') + "\nnext\n", {std::string(4094, 'd'), "", "next"}},
};

INSTANTIATE_TEST_SUITE_P(ToolRunner, LogToolOutputLines, ::testing::ValuesIn(kOutputCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ToolRunner, MissingCaptureFileLogsOnlyTheSeparators) {
  TempDir dir;
  LogCapture log;
  LogToolOutput(dir.File("never-written.tmp"));
  EXPECT_EQ(Count(log.Text(), "REST Tool: "), 2u) << log.Text();
  EXPECT_EQ(Count(log.Text(), kSeparator), 2u);
}

// ---- One argument, whatever it holds ----------------------------------------------

TEST(ToolRunner, PackageNameIsOneArgumentAndRunsNothing) {
  TempDir dir;
  std::string marker = dir.File("marker");
  const std::string names[] = {
      "rom; touch " + marker + " ;x.zip",
      "rom & touch " + marker + " | cat 'it\"s here'.zip",
      "rom$(touch " + marker + ")`touch " + marker + "`.zip",
      "rom\" > " + marker + " \".zip",
  };
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string argsFile = dir.File("args");
    ToolEnvironment env(Knobs{{"VEXREST_ARGS_FILE", argsFile}, {"VEXREST_EXIT", "0"}});
    std::vector<std::string> command = {Tool(), "--nocache", "taskqueue", "create", name};
    EXPECT_EQ(RunCommand(command, dir.File("capture.tmp")), 0u);
    LogToolOutput(dir.File("capture.tmp"));

    std::string seen = ReadFileText(argsFile);
    std::string expected;
    for (const auto& a : command) expected += a + std::string(1, '\0');
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(fs::exists(marker));
  }
}

// ---- Temporary names ----------------------------------------------------------------

TEST(ToolRunner, TempFileNamesAreNewEmptyFiles) {
  TempDir dir;
  setenv("TMPDIR", dir.path().c_str(), 1);
  std::string a = MakeTempFileName();
  std::string b = MakeTempFileName();
  unsetenv("TMPDIR");
  EXPECT_NE(a, b);
  for (const std::string& name : {a, b}) {
    EXPECT_EQ(name.rfind(dir.path() + "/VRN", 0), 0u) << name;
    ASSERT_TRUE(fs::exists(name)) << name;
    EXPECT_EQ(fs::file_size(name), 0u);
  }
}

TEST(ToolRunner, WithoutATempFolderTheNamesCountUp) {
  TempDir dir;
  setenv("TMPDIR", dir.File("missing").c_str(), 1);
  std::string a = MakeTempFileName();
  std::string b = MakeTempFileName();
  unsetenv("TMPDIR");
  ASSERT_EQ(a.size(), 13u) << a;
  ASSERT_EQ(b.size(), 13u) << b;
  EXPECT_EQ(a.substr(0, 3), "vrn");
  EXPECT_EQ(a.substr(9), ".tmp");
  long first = std::strtol(a.substr(3, 6).c_str(), nullptr, 10);
  char next[32];
  std::snprintf(next, sizeof next, "vrn%06ld.tmp", first + 1);
  EXPECT_EQ(b, next);
  EXPECT_FALSE(fs::exists(a));  // relative names are not made in advance
}

}  // namespace
