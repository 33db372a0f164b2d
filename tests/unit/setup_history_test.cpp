// quillon-setup's install history: lines merged into runs, unfinished runs,
// the table, and the file shared by concurrent writers.
#include <gtest/gtest.h>
#ifndef _WIN32
// The concurrent writers are processes made with fork, and the file mode is
// a POSIX one.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include "setup/history.h"
#include "setup/reboot_marker.h"
#include "support/temp_dir.h"

namespace {

// Lines as an install, a refused install and an interrupted install write
// them, written here by hand.
const char kHistory[] =
    R"({"event":"started","run":"r1","time":"2024-05-01T10:00:00Z","kind":"install","component":"Test ROM","directory":"/c","version_before":"2.10","version_new":"2.12","packages":["rom.bin"],"pid":100,"boot_id":"boot-a"})"
    "\n"
    R"({"event":"flashing","run":"r1","time":"2024-05-01T10:00:01Z","kind":"install","component":"Test ROM","package":"rom.bin","image":1,"images":1})"
    "\n"
    R"({"event":"finished","run":"r1","time":"2024-05-01T10:00:09Z","started":"2024-05-01T10:00:00Z","kind":"install","component":"Test ROM","directory":"/c","version_before":"2.10","version_new":"2.12","version_after":"2.12","result":2,"outcome":"success_reboot","message":"","duration_s":9.5})"
    "\n"
    "not json at all\n"
    "[1,2,3]\n"
    R"({"event":"finished","run":"r2","time":"2024-05-02T08:00:00Z","started":"2024-05-02T08:00:00Z","kind":"install","component":"Other","version_before":"1.0","version_after":"1.0","result":null,"outcome":"not_allowed","message":"Nothing\nto do","duration_s":0.5})"
    "\n"
    R"({"event":"started","run":"r3","time":"2024-05-03T09:00:00Z","kind":"install","component":"Test ROM","directory":"/c","version_before":"2.12","version_new":"2.14","packages":["rom.bin","cpld.bin"],"pid":200,"boot_id":"boot-b"})"
    "\n"
    R"({"event":"flashing","run":"r3","time":"2024-05-03T09:00:02Z","component":"Test ROM","package":"cpld.bin","image":2,"images":2})"
    "\n"
    R"({"event":"finished","run":"r4","time":"2024-05-03T09:10:00Z","started":"2024-05-03T09:09:00Z","kind":"discovery","component":"Test ROM","version_before":"2.12","version_after":"2.12","result":1,"outcome":"success","message":"Discovery complete.","duration_s":60})";

// MergeHistory groups lines by run ID in order of first appearance and skips lines that are not
// JSON objects, leaving four runs. r1 takes its outcome, result, versions and times from its
// finished line. r2's null result has no value. r3 has no finished line, so it carries its last
// flashing package and image, and no version after.
TEST(SetupHistory, MergesRunsAndFindsTheUnfinished) {
  // Only pid 200, the one recorded by r3, counts as alive.
  auto alive = [](int64_t pid) { return pid == 200; };
  struct Case {
    const char* bootId;
    const char* outcome;
  };
  // Process 200 runs now, but only the same boot makes it that run.
  for (const Case& c : {Case{"boot-b", "running"}, Case{"boot-c", "interrupted"}, Case{"", "interrupted"}}) {
    SCOPED_TRACE(c.bootId);
    std::vector<HistoryRun> runs = MergeHistory(kHistory, c.bootId, alive);
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_EQ(runs[0].run, "r1");
    EXPECT_EQ(runs[0].outcome, "success_reboot");
    EXPECT_EQ(runs[0].result, 2);
    EXPECT_EQ(runs[0].versionAfter, "2.12");
    EXPECT_EQ(runs[0].started, "2024-05-01T10:00:00Z");
    EXPECT_EQ(runs[0].finished, "2024-05-01T10:00:09Z");
    EXPECT_EQ(runs[0].durationSeconds, 9.5);
    EXPECT_EQ(runs[1].outcome, "not_allowed");
    EXPECT_FALSE(runs[1].result.has_value());
    EXPECT_EQ(runs[2].run, "r3");
    EXPECT_EQ(runs[2].outcome, c.outcome);
    EXPECT_EQ(runs[2].package, "cpld.bin");
    EXPECT_EQ(runs[2].image, 2);
    EXPECT_EQ(runs[2].images, 2);
    EXPECT_EQ(runs[2].packages, (std::vector<std::string>{"rom.bin", "cpld.bin"}));
    EXPECT_FALSE(runs[2].versionAfter.has_value());
    EXPECT_EQ(runs[3].kind, "discovery");

    // The last install of the component is the unfinished one; the
    // discovery run after it does not count.
    const HistoryRun* last = LastInstall(runs, "Test ROM");
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->run, "r3");
    EXPECT_EQ(LastInstall(runs, "Nothing"), nullptr);
  }
}

// The table has a header and one line per run. Stored times are shown with a space and "UTC", and
// durations in seconds. r2's message newline is flattened so the run keeps one line. An
// interrupted run says which package and image it was flashing.
TEST(SetupHistory, TableAndJson) {
  std::vector<HistoryRun> runs = MergeHistory(kHistory, "boot-c", [](int64_t) { return false; });
  std::string table = HistoryTable(runs);
  std::vector<std::string> lines;
  for (size_t start = 0; start < table.size();) {
    size_t end = table.find('\n', start);
    lines.push_back(table.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), 5u) << table;
  EXPECT_EQ(lines[0].rfind("STARTED", 0), 0u);
  EXPECT_NE(lines[1].find("2024-05-01 10:00:00 UTC"), std::string::npos);
  EXPECT_NE(lines[1].find("success_reboot"), std::string::npos);
  EXPECT_NE(lines[1].find("9.5 s"), std::string::npos);
  EXPECT_NE(lines[2].find("Nothing to do"), std::string::npos);  // one line per run
  EXPECT_NE(lines[3].find("interrupted"), std::string::npos);
  EXPECT_NE(lines[3].find("did not finish; flashing cpld.bin (image 2 of 2)"), std::string::npos);
  // Columns line up.
  EXPECT_EQ(lines[0].find("COMPONENT"), lines[1].find("Test ROM"));

  // An unfinished run has null finished and result fields in JSON.
  nlohmann::ordered_json j = HistoryRunJson(runs[2]);
  EXPECT_EQ(j["outcome"], "interrupted");
  EXPECT_TRUE(j["finished"].is_null());
  EXPECT_TRUE(j["result"].is_null());
  EXPECT_EQ(j["package"], "cpld.bin");
  EXPECT_EQ(j["version_before"], "2.12");
}

#ifndef _WIN32
// Eight forked processes each append 50 lines padded to over 3000 bytes. Every line must come back
// whole and parseable, and the total must be 400. Each run ID is unique and each line is a
// finished event, so merging yields 400 runs. The history path lies in directories that do not
// exist yet.
TEST(SetupHistory, FileModeAndConcurrentWriters) {
  TempDir dir;
  HistoryFile history(dir.File("state/deeper"));
  std::string error;
  // Many processes append at once: every line stays whole.
  constexpr int kWriters = 8;
  constexpr int kLines = 50;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    if (pid == 0) {
      std::string padding(3000, static_cast<char>('a' + w));
      for (int i = 0; i < kLines; ++i) {
        if (!history.Append({{"event", "finished"}, {"run", std::to_string(w) + "-" + std::to_string(i)},
                             {"kind", "install"}, {"message", padding}},
                            nullptr)) {
          // _exit ends the child without running exit handlers or flushing stdio buffers inherited
          // from the parent. Status 1 tells the parent an append failed.
          _exit(1);
        }
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string text;
  ASSERT_TRUE(history.Read(&text, &error)) << error;
  size_t lines = 0;
  for (size_t start = 0; start < text.size(); ++lines) {
    size_t end = text.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_FALSE(nlohmann::json::parse(text.substr(start, end - start), nullptr, false).is_discarded());
    start = end + 1;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kWriters * kLines));
  EXPECT_EQ(MergeHistory(text, "", nullptr).size(), static_cast<size_t>(kWriters * kLines));

  struct stat st {};
  ASSERT_EQ(stat(history.Path().c_str(), &st), 0);
  // The file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
#endif

// A missing file reads as success, and the output string is cleared rather than left holding its
// old text.
TEST(SetupHistory, MissingFileIsAnEmptyHistory) {
  TempDir dir;
  HistoryFile history(dir.File("none"));
  std::string text = "left over", error;
  EXPECT_TRUE(history.Read(&text, &error));
  EXPECT_EQ(text, "");
}

// An empty string means success. Writing the same name twice lists it once, and a newline inside a
// name becomes a space. The marker file holds fixed text.
TEST(RebootMarker, CreatedOnceListedOnce) {
  TempDir dir;
  EXPECT_EQ(WriteRebootMarker(dir.path(), "Test ROM"), "");
  EXPECT_EQ(WriteRebootMarker(dir.path(), "Test ROM"), "");
  EXPECT_EQ(WriteRebootMarker(dir.path(), "Other\nfirmware"), "");
  EXPECT_EQ(ReadFileText(dir.File("reboot-required")), "*** System restart required ***\n");
  EXPECT_EQ(ReadFileText(dir.File("reboot-required.pkgs")), "Test ROM\nOther firmware\n");
  // A list written by another tool without a final line feed.
  dir.Write("reboot-required.pkgs", "linux-image");
  // A list without a final newline gets one before the new name is added.
  EXPECT_EQ(WriteRebootMarker(dir.path(), "Test ROM"), "");
  EXPECT_EQ(ReadFileText(dir.File("reboot-required.pkgs")), "linux-image\nTest ROM\n");
  // A directory that does not exist makes the call return a non-empty error.
  EXPECT_NE(WriteRebootMarker(dir.File("no-such-dir"), "Test ROM"), "");
}

}  // namespace
