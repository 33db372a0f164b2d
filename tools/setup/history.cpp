/*
 * Keeps an append-only JSON-lines log of setup runs and turns it back into per-run records, JSON
 * and a text table. HistoryFile appends one single-line JSON object per event under a lock, and
 * reads back at most the last 16 MiB, dropping any partial first line. MergeHistory folds those
 * lines by their "run" id into HistoryRun records kept in first-seen order, with later events
 * overwriting earlier fields. Runs with no finished time are then marked running or interrupted
 * from the boot id and a liveness callback. LastInstall, HistoryRunJson and HistoryTable only read
 * the merged records.
 */
#include "setup/history.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>

#include "platform/host_files.h"
#include "platform/platform.h"

namespace {

using Json = nlohmann::ordered_json;

#ifdef _WIN32
// The machine-wide application data folder (%ProgramData% expanded when read).
constexpr const char* kDefaultStateDirectory = "%ProgramData%\\Quillon";
#else
constexpr const char* kDefaultStateDirectory = "/var/lib/quillon";
#endif
constexpr const char* kHistoryFileName = "history.jsonl";
// Owner read and write only, passed as the mode for the history file.
constexpr unsigned kHistoryMode = 0600;
// Cap on how much of the file Read loads; a larger file is read from its tail.
constexpr size_t kReadLimit = 16u * 1024u * 1024u;

// Yields nullopt when the key is absent or not a string, so wrong-typed values act as missing.
std::optional<std::string> Text(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only JSON integers qualify: 3.5 or "3" give nullopt.
std::optional<int64_t> Integer(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Accepts integer and floating JSON numbers alike, both returned as double.
std::optional<double> Number(const nlohmann::ordered_json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// Leaves the field untouched when the key is absent or mistyped, so a later event that omits a key
// keeps the value an earlier event set.
void Take(std::string& field, const nlohmann::ordered_json& j, const char* key) {
  if (auto v = Text(j, key)) field = *v;
}

void Take(std::optional<std::string>& field, const nlohmann::ordered_json& j, const char* key) {
  if (auto v = Text(j, key)) field = *v;
}

void Take(int64_t& field, const nlohmann::ordered_json& j, const char* key) {
  if (auto v = Integer(j, key)) field = *v;
}

// An empty optional becomes JSON null rather than being left out.
nlohmann::ordered_json OptionalText(const std::optional<std::string>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

// Indent -1 keeps the whole object on one line, which the one-record-per-line format needs; the
// replace handler substitutes invalid UTF-8 instead of throwing, and non-ASCII is written as
// UTF-8, not escaped.
std::string JsonText(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Produces exactly the 20-character "YYYY-MM-DDTHH:MM:SSZ" form that ReadableTime rewrites.
std::string UtcTimeText() {
  platform::SystemTime t = platform::UtcNow();
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  return buffer;
}

std::string ReadableTime(const std::string& utc) {
  // "YYYY-MM-DDTHH:MM:SSZ" and nothing else is rewritten.
  if (utc.size() != 20 || utc[10] != 'T' || utc[19] != 'Z') return utc;
  // "YYYY-MM-DDTHH:MM:SSZ" becomes "YYYY-MM-DD HH:MM:SS UTC".
  return utc.substr(0, 10) + " " + utc.substr(11, 8) + " UTC";
}

// The file path is joined once here from the directory.
HistoryFile::HistoryFile(std::string directory)
    : directory_(std::move(directory)), path_(platform::JoinPath(directory_, kHistoryFileName)) {}

std::string HistoryFile::DefaultDirectory() {
  auto env = platform::GetEnv("QUILLON_STATE_DIR");
  // QUILLON_STATE_DIR wins only when set and non-empty; otherwise the platform default is used
  // with its environment variables expanded.
  return env && !env->empty() ? *env : platform::ExpandEnvironment(kDefaultStateDirectory);
}

bool HistoryFile::Append(const nlohmann::ordered_json& line, std::string* error) const {
  // The directory is created on every append, so a removed state directory is recreated.
  if (!platform::CreateDirectories(directory_)) {
    if (error != nullptr) *error = "cannot create " + directory_;
    return false;
  }
  if (!platform::AppendToFileLocked(path_, JsonText(line) + "\n", kHistoryMode)) {
    if (error != nullptr) *error = "cannot write " + path_;
    return false;
  }
  return true;
}

// text must be non-null; error may be null.
bool HistoryFile::Read(std::string* text, std::string* error) const {
  bool truncated = false;
  platform::ReadStatus status = platform::ReadFileTailLocked(path_, *text, kReadLimit, &truncated);
  // A missing file is an empty history, not a failure.
  if (status == platform::ReadStatus::NotFound) {
    text->clear();
    return true;
  }
  if (status != platform::ReadStatus::Ok) {
    if (error != nullptr) *error = "cannot read " + path_;
    return false;
  }
  // A tail starts inside a line: drop that part.
  if (truncated) {
    size_t eol = text->find('\n');
    // With no newline in the tail, the whole text is one partial line and is all dropped.
    text->erase(0, eol == std::string::npos ? text->size() : eol + 1);
  }
  return true;
}

// Lines that are not JSON objects, or lack a string "run" or "event", are skipped. byId maps each
// run id to its index in runs, so output order is the order ids first appear; a run can be created
// by any event, known or not.
std::vector<HistoryRun> MergeHistory(const std::string& text, const std::string& bootId,
                                     const std::function<bool(int64_t)>& alive) {
  std::vector<HistoryRun> runs;
  std::map<std::string, size_t> byId;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto id = Text(j, "run");
    auto event = Text(j, "event");
    if (!id || !event) continue;
    auto found = byId.find(*id);
    if (found == byId.end()) {
      found = byId.emplace(*id, runs.size()).first;
      runs.emplace_back();
      runs.back().run = *id;
    }
    HistoryRun& run = runs[found->second];
    // These fields are taken from every event of the run, so the latest line carrying them wins.
    Take(run.kind, j, "kind");
    Take(run.component, j, "component");
    Take(run.directory, j, "directory");
    Take(run.versionBefore, j, "version_before");
    Take(run.versionNew, j, "version_new");
    if (*event == "started") {
      Take(run.started, j, "time");
      Take(run.pid, j, "pid");
      Take(run.bootId, j, "boot_id");
      auto packages = j.find("packages");
      if (packages != j.end() && packages->is_array()) {
        // Cleared first so a repeated started event replaces the list instead of appending to it.
        run.packages.clear();
        for (const auto& p : *packages) {
          if (p.is_string()) run.packages.push_back(p.get<std::string>());
        }
      }
    } else if (*event == "flashing") {
      Take(run.package, j, "package");
      Take(run.image, j, "image");
      Take(run.images, j, "images");
    } else if (*event == "finished") {
      Take(run.finished, j, "time");
      // The finished line's own "started" fills in only when no started event was seen, e.g. when
      // that line fell outside the read tail.
      if (run.started.empty()) Take(run.started, j, "started");
      auto after = j.find("version_after");
      if (after != j.end() && after->is_string()) run.versionAfter = after->get<std::string>();
      // result and duration are overwritten on each finished event, becoming nullopt when that
      // event lacks them.
      run.result = Integer(j, "result");
      Take(run.outcome, j, "outcome");
      Take(run.message, j, "message");
      run.durationSeconds = Number(j, "duration_s");
    }
  }
  for (HistoryRun& run : runs) {
    if (!run.finished.empty()) continue;
    bool sameBoot = !bootId.empty() && run.bootId == bootId;
    // Running needs a non-empty matching boot id, a non-empty callback and a live pid; any other
    // unfinished run is interrupted, and this replaces any outcome read from the lines.
    run.outcome = sameBoot && alive && alive(run.pid) ? kOutcomeRunning : kOutcomeInterrupted;
  }
  return runs;
}

// Scans from the end, so the returned run is the install whose id appeared last; the pointer
// refers into runs and is valid only while that vector is unchanged.
const HistoryRun* LastInstall(const std::vector<HistoryRun>& runs, const std::string& component) {
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->kind == "install" && it->component == component) return &*it;
  }
  return nullptr;
}

nlohmann::ordered_json HistoryRunJson(const HistoryRun& run) {
  nlohmann::ordered_json j = {{"run", run.run},
                      {"kind", run.kind},
                      {"component", run.component},
                      {"directory", run.directory},
                      {"started", run.started},
                      {"finished", run.finished.empty() ? Json(nullptr) : Json(run.finished)},
                      {"version_before", OptionalText(run.versionBefore)},
                      {"version_after", OptionalText(run.versionAfter)},
                      {"result", run.result ? Json(*run.result) : Json(nullptr)},
                      {"outcome", run.outcome},
                      {"message", run.message},
                      {"duration_s", run.durationSeconds ? Json(*run.durationSeconds)
                                                         : Json(nullptr)}};
  // Package and image fields are written only for install runs.
  if (run.kind == "install") {
    j["packages"] = run.packages;
    j["package"] = run.package.empty() ? Json(nullptr) : Json(run.package);
    j["image"] = run.image;
    j["images"] = run.images;
  }
  return j;
}

namespace {

std::string RunMessage(const HistoryRun& run) {
  if (run.outcome == kOutcomeInterrupted || run.outcome == kOutcomeRunning) {
    std::string text = run.outcome == kOutcomeInterrupted ? "did not finish" : "still running";
    // E.g. package "a.bin", image 2, images 3 gives "did not finish; flashing a.bin (image 2 of
    // 3)".
    if (!run.package.empty()) {
      text += "; flashing " + run.package + " (image " + std::to_string(run.image) + " of " +
              std::to_string(run.images) + ")";
    } else {
      text += "; before its first flash";
    }
    return text;
  }
  return run.message;
}

std::string DurationText(const std::optional<double>& seconds) {
  if (!seconds) return "-";
  char buffer[32];
  // One decimal place: 12.345 prints as "12.3 s".
  std::snprintf(buffer, sizeof buffer, "%.1f s", *seconds);
  return buffer;
}

// Table cells are one line each.
std::string Cell(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    // Tabs, newlines and other control bytes become spaces; bytes from 0x80 up are kept, so UTF-8
    // text passes through.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  return out;
}

}  // namespace

std::string HistoryTable(const std::vector<HistoryRun>& runs) {
  std::vector<std::vector<std::string>> rows;
  rows.push_back({"STARTED", "COMPONENT", "KIND", "BEFORE", "AFTER", "RESULT", "DURATION", "MESSAGE"});
  for (const HistoryRun& run : runs) {
    rows.push_back({Cell(ReadableTime(run.started)), Cell(run.component), Cell(run.kind),
                    Cell(run.versionBefore.value_or("-")), Cell(run.versionAfter.value_or("-")), Cell(run.outcome),
                    DurationText(run.durationSeconds), Cell(RunMessage(run))});
  }
  // Widths skip the last column, so messages are never padded. E.g. KIND column width is max(4 for
  // "KIND", 7 for "install") = 7, and "KIND" is followed by 7 - 4 + 2 = 5 spaces.
  std::vector<size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (size_t c = 0; c + 1 < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}
