// The install history: one JSON object per line in history.jsonl, appended
// by every install and discovery run of quillon-setup.
//
// An install writes a "started" line before it asks the engine to flash, a
// "flashing" line as each image begins, and a "finished" line at its end;
// a discovery run or a refused install writes only the "finished" line. A
// run whose "started" line has no "finished" line was killed or lost power,
// unless its process is still running on the same boot of the system.
// Lines hold no credentials: nothing of the command line is written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Outcomes of a run as the history names them.
inline constexpr const char* kOutcomeSuccess = "success";
inline constexpr const char* kOutcomeSuccessReboot = "success_reboot";
inline constexpr const char* kOutcomeFailure = "failure";
inline constexpr const char* kOutcomeNotAllowed = "not_allowed";
inline constexpr const char* kOutcomeInterrupted = "interrupted";
inline constexpr const char* kOutcomeRunning = "running";

// One run, merged from its lines.
struct HistoryRun {
  std::string run;
  std::string kind;  // "install" or "discovery"
  std::string component;
  std::string directory;
  std::string started;   // UTC time the run began
  std::string finished;  // UTC time it ended; empty when it did not
  std::optional<std::string> versionBefore;
  std::optional<std::string> versionAfter;
  std::optional<std::string> versionNew;
  std::optional<int64_t> result;
  std::string outcome;
  std::string message;
  std::optional<double> durationSeconds;
  std::vector<std::string> packages;  // what an install set out to flash
  std::string package;                // the image it was flashing last
  int64_t image = 0;
  int64_t images = 0;
  int64_t pid = 0;
  std::string bootId;
};

class HistoryFile {
 public:
  explicit HistoryFile(std::string directory);
  // $QUILLON_STATE_DIR, else /var/lib/quillon.
  static std::string DefaultDirectory();

  const std::string& Path() const { return path_; }

  // Appends one line (the directory is created when missing, the file with
  // mode 0600). False with `error` set on failure.
  bool Append(const nlohmann::ordered_json& line, std::string* error) const;
  // The whole file's text (its last 16 MiB for a longer one); "" when there
  // is no file yet. False with `error` set when it cannot be read.
  bool Read(std::string* text, std::string* error) const;

 private:
  std::string directory_;
  std::string path_;
};

// Merges the lines of a history into runs, in the order they began. Lines
// that are not JSON objects are skipped. A run without a "finished" line is
// "running" when `alive` says its process (on boot `bootId`) still exists,
// else "interrupted".
std::vector<HistoryRun> MergeHistory(const std::string& text, const std::string& bootId,
                                     const std::function<bool(int64_t)>& alive);

// The last install run of a component, or null.
const HistoryRun* LastInstall(const std::vector<HistoryRun>& runs, const std::string& component);

// The runs as a table for people, and one JSON object per run.
std::string HistoryTable(const std::vector<HistoryRun>& runs);
nlohmann::ordered_json HistoryRunJson(const HistoryRun& run);

// "2024-05-01T10:00:00Z" now, and "2024-05-01 10:00:00 UTC" from such a text.
std::string UtcTimeText();
std::string ReadableTime(const std::string& utc);

// A JSON text of `j` on one line; invalid UTF-8 in texts is replaced.
std::string JsonText(const nlohmann::ordered_json& j);
