// quillon-setup: the host program of a component directory. It loads the
// engine from its own directory, shows what the engine reports and runs the
// installation (or the discovery run) as a deployment tool would: with a
// progress display, optional JSON output, the reboot marker and the install
// history.
#include <chrono>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/printf_format.h"
#include "platform/host_files.h"
#include "platform/library.h"
#include "platform/platform.h"
#include "quillon/plugin.h"
#include "setup/history.h"
#include "setup/progress_view.h"
#include "setup/reboot_marker.h"
#include "setup/setup_options.h"

namespace {

using Json = nlohmann::ordered_json;

// Exit codes; documented in --help and the README.
enum ExitCode : int {
  // Install maps QARRESULT_SUCCESS to 0, and QARRESULT_SUCCESS_REBOOT to 2 outside a discovery
  // run. Every other result gives 1, and Finish repeats the chosen code as exit_code in the JSON
  // result.
  kExitSuccess = 0,        // installed, discovery written, --query or --history
  kExitFailed = 1,         // the installation or discovery failed
  kExitRebootNeeded = 2,   // installed; the server must be restarted
  kExitNotAllowed = 3,     // the install state does not allow an installation
  kExitUsage = 4,          // a wrong option of this program
  kExitEngineMissing = 5,  // the engine could not be loaded or initialized
};

// main prints this before looking at any other option, so --help wins even beside an unknown
// option or --history.
const char kUsage[] =
    "Usage: quillon-setup [--query] [--json] [--quiet] [--no-reboot-marker] [engine switches]\n"
    "       quillon-setup --history [--json]\n"
    "\n"
    "Loads Quillon64.so from the directory of this program, prints the\n"
    "component's properties and install state, and installs the firmware\n"
    "packages of this directory when the install state allows it.\n"
    "\n"
    "The engine reads its switches from this program's command line:\n"
    "  /d [file]            write the discovery report (default CP099999_disc.xml)\n"
    "                       instead of installing\n"
    "  /s                   silent: never prompt for credentials\n"
    "  /u NAME  /p PASSWORD management processor credentials\n"
    "  /c FILE              credentials file\n"
    "  /credfmt plain|encoded, /enc   format of the given credentials\n"
    "  /nosec               do not secure the channel\n"
    "Switches start with '/', '-' or '--' and are case-insensitive.\n"
    "\n"
    "Options of this program:\n"
    "  --query             show the properties only; do not install\n"
    "  --json              machine-readable output: one JSON object per line\n"
    "  --quiet             no progress display\n"
    "  --no-reboot-marker  do not create /run/reboot-required when a restart is needed\n"
    "  --history           show the install history (with --json: as JSON lines)\n"
    "  --help              show this text\n"
    "An argument starting with '--' that is neither an option of this program\n"
    "nor an engine switch is refused (exit code 4).\n"
    "\n"
    "Exit codes:\n"
    "  0  installed, discovery report written, --query or --history\n"
    "  1  the installation or the discovery run failed\n"
    "  2  installed; the server must be restarted to finish\n"
    "  3  not installed: the install state does not allow it (see the message)\n"
    "  4  wrong option of this program\n"
    "  5  the engine could not be loaded or initialized\n"
    "\n"
    "Environment: QUILLON_STATE_DIR (history, default /var/lib/quillon),\n"
    "QUILLON_RUN_DIR (reboot marker, default /run), and the engine's variables.\n";

// Indexes kNames by the numeric state, so the array order must follow the values from
// QARSTATE_INVALID up to QARSTATE_UNKNOWN. Any larger value is named unknown rather than read past
// the array.
const char* StateName(uint32_t state) {
  static const char* const kNames[] = {
      "QARSTATE_INVALID",           "QARSTATE_INSTALLEDSAME",         "QARSTATE_INSTALLEDOLDER",
      "QARSTATE_INSTALLEDNEWER",    "QARSTATE_INSTALLEDNOTNEEDED",    "QARSTATE_NOTINSTALLEDNEEDED",
      "QARSTATE_NOTINSTALLEDNOTNEEDED", "QARSTATE_INSTALLNOTALLOWED", "QARSTATE_UNKNOWN"};
  return state <= QARSTATE_UNKNOWN ? kNames[state] : "QARSTATE_UNKNOWN";
}

// Anything but the two success codes is named a failure, which matches Install turning every other
// result into exit code 1.
const char* ResultName(uint32_t result) {
  switch (result) {
    case QARRESULT_SUCCESS: return "QARRESULT_SUCCESS";
    case QARRESULT_SUCCESS_REBOOT: return "QARRESULT_SUCCESS_REBOOT";
    default: return "QARRESULT_FAILURE";
  }
}

const char* DecisionName(uint32_t decision) {
  switch (decision) {
    case QUILLON_DECISION_SAME: return "same";
    case QUILLON_DECISION_UPGRADE: return "upgrade";
    case QUILLON_DECISION_DOWNGRADE: return "downgrade";
    case QUILLON_DECISION_NO_MATCHING_DEVICE: return "no_matching_device";
    default: return "unknown";
  }
}

// Run refuses any other state with exit code 3, including invalid, unknown, not needed and not
// allowed, but only outside a discovery run.
bool InstallAllowed(uint32_t state) {
  return state == QARSTATE_INSTALLEDSAME || state == QARSTATE_INSTALLEDOLDER ||
         state == QARSTATE_INSTALLEDNEWER || state == QARSTATE_NOTINSTALLEDNEEDED;
}

using GetInterfaceVersionFn = uint32_t (*)(uint32_t*);
using GetPropertyFn = uint32_t (*)(uint32_t, void*, uint32_t, void*);
using InstallFn = uint32_t (*)(int, QuillonCallback, quillon_char*, uint32_t, void*);
using CleanupFn = void (*)();
using SetProgressCallbackFn = uint32_t (*)(QuillonProgressCallback, void*);

// Size of every buffer handed to GetProperty. Each reader zeroes the last byte, so a completely
// filled buffer still ends as a C string.
constexpr uint32_t kPropertyBufferSize = 4096;

// What the engine said about one package.
struct PackageInfo {
  std::string file;
  std::string device;
  std::string installedVersion;
  std::string packagedVersion;
  // Packages decided as QUILLON_DECISION_NO_MATCHING_DEVICE are left out of the "started" line and
  // of the power-cycle check.
  uint32_t decision = 0;
  // Tested for QUILLON_UPDATE_POWER_CYCLE when an install ends with a reboot request.
  uint32_t updateFlags = 0;
  std::string reason;
};

struct Properties {
  std::string name, description, versionCurrent, versionNew;
  std::optional<bool> silentInstall, silentUpdate, downgrade, tpmEnabled;
  // If the install state cannot be read, the state stays QARSTATE_UNKNOWN with an empty message,
  // so Run refuses the install.
  uint32_t state = QARSTATE_UNKNOWN;
  std::string stateMessage;
};

// A zero return from GetProperty means unavailable. At most 4095 characters survive, because the
// last byte is forced to zero.
std::optional<std::string> TextProperty(GetPropertyFn get, uint32_t id) {
  std::vector<char> buffer(kPropertyBufferSize, '\0');
  if (!get(id, buffer.data(), kPropertyBufferSize, nullptr)) return std::nullopt;
  buffer.back() = '\0';
  return std::string(buffer.data());
}

// The engine writes a 32-bit value, and any nonzero value counts as yes.
std::optional<bool> FlagProperty(GetPropertyFn get, uint32_t id) {
  uint32_t value = 0;
  if (!get(id, &value, sizeof value, nullptr)) return std::nullopt;
  return value != 0;
}

const char* FlagText(const std::optional<bool>& flag) { return !flag ? "(unavailable)" : (*flag ? "yes" : "no"); }

nlohmann::ordered_json FlagJson(const std::optional<bool>& flag) {
  return flag ? Json(*flag) : Json(nullptr);
}

// Uses the steady clock, so a wall-clock change during the run cannot distort duration_s.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds rounded to milliseconds, for the outputs.
double Rounded(double seconds) { return static_cast<double>(static_cast<int64_t>(seconds * 1000.0 + 0.5)) / 1000.0; }

// Warnings always go to standard error, so with --json they never land among the JSON lines on
// g_out.
void Warn(const std::string& text) {
  std::fprintf(stderr, "quillon-setup: warning: %s\n", text.c_str());
  std::fflush(stderr);
}

// ---- Output streams ----------------------------------------------------------------

// Where this program's own output goes. With --json that is what standard
// output was at the start, kept for the JSON lines alone: standard output
// itself then leads to standard error, so nothing else lands between them.
std::FILE* g_out = stdout;

// Flushed after every piece, so terminal redraws show at once and each JSON line is complete when
// written.
void Write(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), g_out);
  std::fflush(g_out);
}

// ---- The host's reporting function -----------------------------------------------

// The engine's printf-style callback has no context: these say where its
// lines go. It runs on the host thread inside Install.
ProgressView* g_view = nullptr;
// Set from --json in Run, which keeps the engine's lines out of the JSON stream.
bool g_engineLinesToStderr = false;

int HostCallback(const char* format, ...) {
  // Ends an open terminal bar line first, so the engine text starts on a fresh line instead of
  // overwriting the bar.
  if (g_view != nullptr) g_view->Finish();
  FILE* out = g_engineLinesToStderr ? stderr : g_out;
  std::fputs("engine: ", out);
  va_list args;
  va_start(args, format);
  // The returned count covers only the engine's text, not the "engine: " prefix.
  int n = std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
  return n;
}

// ---- One run ---------------------------------------------------------------------

class SetupRun {
 public:
  // Only a reference to options is kept, so the SetupOptions must outlive the run. start_ is the
  // base of every duration_s.
  SetupRun(const SetupOptions& options, int argc, char** argv)
      : options_(options), argc_(argc), argv_(argv), start_(std::chrono::steady_clock::now()) {}

  int Run();

 private:
  bool LoadEngine();
  void ReadProperties();
  void PrintProperties() const;
  void CheckLastInstall();
  int Refuse();
  int Install();
  int Finish(int exitCode);

  void Print(const char* format, ...) const QUILLON_PRINTF_FORMAT(2, 3);
  void WriteHistory(const nlohmann::ordered_json& line);
  nlohmann::ordered_json HistoryLine(const char* event) const;

  static void QUILLON_CALL OnProgress(void* context, const QuillonProgressEvent* event);
  void Progress(const QuillonProgressEvent& event);

  const SetupOptions& options_;
  int argc_;
  char** argv_;
  std::chrono::steady_clock::time_point start_;

  platform::SharedLibrary engine_;
  GetInterfaceVersionFn getInterfaceVersion_ = nullptr;
  GetPropertyFn getProperty_ = nullptr;
  InstallFn install_ = nullptr;
  CleanupFn cleanup_ = nullptr;
  SetProgressCallbackFn setProgressCallback_ = nullptr;

  // Constructed in Run once the mode is known. g_view points into it, so it must stay alive while
  // the engine can call HostCallback.
  std::optional<ProgressView> view_;
  HistoryFile history_{HistoryFile::DefaultDirectory()};
  // Shared by the started, flashing and finished lines of this run, so MergeHistory can join them.
  std::string runId_;
  std::string startedAt_;
  // Only the first failed history append warns. Later failures stay silent and never stop the run.
  bool historyWarned_ = false;

  Properties properties_;
  std::vector<PackageInfo> packages_;
  // Set only when the component's last install was interrupted or still running, and reported as
  // previous_install.
  std::optional<nlohmann::ordered_json> lastInstall_;
  // Becomes "discovery" or "query" in Run. The query assignment comes last, so it wins when both
  // options are given.
  std::string action_ = "install";
  // Stays empty unless Install ran, and Finish then writes null for result, result_name and
  // message.
  std::optional<uint32_t> result_;
  std::optional<std::string> resultMessage_;
  // A nonempty value means the engine could not be loaded or initialized, and Finish then writes
  // null properties, install_state and packages.
  std::string engineError_;
  bool powerCycle_ = false;
};

void SetupRun::Print(const char* format, ...) const {
  // With --json every human-readable line is suppressed, so only Finish's result reaches g_out.
  if (options_.json) return;
  va_list args;
  va_start(args, format);
  std::vprintf(format, args);
  va_end(args);
}

bool SetupRun::LoadEngine() {
  std::string directory = platform::ExecutableDirectory();
  // The engine is looked for only beside the executable, not on the library search path.
  std::string enginePath = platform::JoinPath(directory, "Quillon64.so");
  if (!engine_.Open(enginePath)) {
    engineError_ = "cannot load " + enginePath + ": " + engine_.Error();
    return false;
  }
  getInterfaceVersion_ = reinterpret_cast<GetInterfaceVersionFn>(engine_.Symbol("GetInterfaceVersion"));
  getProperty_ = reinterpret_cast<GetPropertyFn>(engine_.Symbol("GetProperty"));
  install_ = reinterpret_cast<InstallFn>(engine_.Symbol("Install"));
  cleanup_ = reinterpret_cast<CleanupFn>(engine_.Symbol("Cleanup"));
  // All four entry points are required. If one is missing the load fails with engine_ still open
  // and engineError_ set.
  if (!getInterfaceVersion_ || !getProperty_ || !install_ || !cleanup_) {
    engineError_ = enginePath + " does not export the host interface";
    return false;
  }
  // Optional: an engine without it installs all the same, without progress.
  setProgressCallback_ = reinterpret_cast<SetProgressCallbackFn>(engine_.Symbol("SetProgressCallback"));
  return true;
}

void SetupRun::ReadProperties() {
  // Each property is asked for separately, so one the engine refuses leaves the others intact and
  // reads "(unavailable)".
  properties_.name = TextProperty(getProperty_, QARPROP_NAME).value_or("(unavailable)");
  properties_.description = TextProperty(getProperty_, QARPROP_DESCRIPTION).value_or("(unavailable)");
  properties_.versionCurrent = TextProperty(getProperty_, QARPROP_VERSIONCURRENT).value_or("(unavailable)");
  properties_.versionNew = TextProperty(getProperty_, QARPROP_VERSIONNEW).value_or("(unavailable)");
  std::vector<uint8_t> record(kPropertyBufferSize, 0);
  if (getProperty_(QARPROP_INSTALLSTATE, record.data(), kPropertyBufferSize, nullptr)) {
    // The record starts with the 32-bit state, and a C string message follows at
    // QUILLON_INSTALLSTATE_MESSAGE_OFFSET. The last byte is zeroed first so that the message
    // cannot run past the buffer.
    std::memcpy(&properties_.state, record.data(), sizeof properties_.state);
    record.back() = 0;
    properties_.stateMessage = reinterpret_cast<const char*>(record.data() + QUILLON_INSTALLSTATE_MESSAGE_OFFSET);
  }
  properties_.silentInstall = FlagProperty(getProperty_, QARPROP_SUPPORTSILENTINSTALL);
  properties_.silentUpdate = FlagProperty(getProperty_, QARPROP_SUPPORTSILENTUPDATE);
  properties_.downgrade = FlagProperty(getProperty_, QARPROP_SUPPORTDOWNGRADE);
  properties_.tpmEnabled = FlagProperty(getProperty_, QARPROP_TPMENABLED);
}

void SetupRun::PrintProperties() const {
  Print("Name: %s\n", properties_.name.c_str());
  Print("Description: %s\n", properties_.description.c_str());
  Print("Current version: %s\n", properties_.versionCurrent.c_str());
  Print("New version: %s\n", properties_.versionNew.c_str());
  Print("Install state: %u (%s)\n", properties_.state, StateName(properties_.state));
  Print("Message: %s\n", properties_.stateMessage.c_str());
  Print("Silent install: %s\n", FlagText(properties_.silentInstall));
  Print("Silent update: %s\n", FlagText(properties_.silentUpdate));
  Print("Downgrade: %s\n", FlagText(properties_.downgrade));
  Print("TPM enabled: %s\n", FlagText(properties_.tpmEnabled));
  // packages_ already holds the decisions the engine reported during GetInterfaceVersion, because
  // the callback was registered before it.
  for (const PackageInfo& p : packages_) {
    Print("Package %s: %s (installed %s, packaged %s): %s\n", p.file.c_str(), DecisionName(p.decision),
          p.installedVersion.empty() ? "unknown" : p.installedVersion.c_str(), p.packagedVersion.c_str(),
          p.reason.c_str());
  }
  // Flushed so these lines appear before any warning CheckLastInstall writes to standard error.
  if (!options_.json) std::fflush(stdout);
}

// An install of this component that never finished is worth a word before
// anything else happens to the same firmware.
void SetupRun::CheckLastInstall() {
  std::string text, error;
  // An unreadable history only warns, and the run goes on.
  if (!history_.Read(&text, &error)) {
    Warn(error);
    return;
  }
  std::vector<HistoryRun> runs = MergeHistory(text, platform::BootId(), [](int64_t pid) {
    // This process never counts as alive, so an older run that had the same pid cannot look like
    // it is still running.
    return pid != platform::ProcessId() && platform::ProcessExists(static_cast<long>(pid));
  });
  const HistoryRun* last = LastInstall(runs, properties_.name);
  // A finished last install stays silent, and previous_install then remains null.
  if (last == nullptr || (last->outcome != kOutcomeInterrupted && last->outcome != kOutcomeRunning)) return;
  lastInstall_ = HistoryRunJson(*last);
  // An empty package means no "flashing" line followed "started". With package F and image 2 of 3,
  // the text reads "while flashing F (image 2 of 3)".
  std::string what = last->package.empty()
                         ? std::string("before its first flash")
                         : "while flashing " + last->package + " (image " + std::to_string(last->image) + " of " +
                               std::to_string(last->images) + ")";
  if (last->outcome == kOutcomeInterrupted) {
    Warn("the last install of " + properties_.name + " did not finish: it started at " +
         ReadableTime(last->started) + " and stopped " + what + ".");
  } else {
    Warn("another install of " + properties_.name + " is running (process " + std::to_string(last->pid) +
         ", started at " + ReadableTime(last->started) + ").");
  }
}

nlohmann::ordered_json SetupRun::HistoryLine(const char* event) const {
  // version_before is the version read at the start of this run. time is taken anew at each call,
  // unlike startedAt_.
  return {{"event", event},
          {"run", runId_},
          {"time", UtcTimeText()},
          {"kind", action_},
          {"component", properties_.name},
          {"directory", platform::ExecutableDirectory()},
          {"version_before", properties_.versionCurrent},
          {"version_new", properties_.versionNew}};
}

void SetupRun::WriteHistory(const nlohmann::ordered_json& line) {
  std::string error;
  if (!history_.Append(line, &error) && !historyWarned_) {
    historyWarned_ = true;
    Warn("the install history was not written: " + error);
  }
}

void QUILLON_CALL SetupRun::OnProgress(void* context, const QuillonProgressEvent* event) {
  if (context == nullptr || event == nullptr) return;
  // Fields beyond what this engine filled in are not read.
  if (event->size < offsetof(QuillonProgressEvent, packagedVersion) + sizeof event->packagedVersion) return;
  // context is the SetupRun that Run passed to SetProgressCallback.
  static_cast<SetupRun*>(context)->Progress(*event);
}

void SetupRun::Progress(const QuillonProgressEvent& e) {
  auto text = [](const char* t) { return std::string(t != nullptr ? t : ""); };
  // Decisions are only collected into packages_ and never reach the view. PrintProperties and
  // Finish report them.
  if (e.kind == QUILLON_PROGRESS_DECISION) {
    PackageInfo p;
    p.file = text(e.file);
    p.device = text(e.device);
    p.installedVersion = text(e.installedVersion);
    p.packagedVersion = text(e.packagedVersion);
    p.decision = e.decision;
    p.updateFlags = e.updateFlags;
    p.reason = text(e.text);
    packages_.push_back(std::move(p));
    return;
  }
  ProgressUpdate u;
  u.imageIndex = e.imageIndex;
  u.imageCount = e.imageCount;
  u.imageBytes = e.imageBytes;
  u.file = text(e.file);
  switch (e.kind) {
    case QUILLON_PROGRESS_IMAGE: {
      u.kind = ProgressUpdate::Kind::Image;
      // Each new image appends a "flashing" line, so an interrupted run records the package and
      // image where it stopped.
      nlohmann::ordered_json line = HistoryLine("flashing");
      line["package"] = u.file;
      line["image"] = e.imageIndex;
      line["images"] = e.imageCount;
      WriteHistory(line);
      break;
    }
    case QUILLON_PROGRESS_STATUS:
      u.kind = ProgressUpdate::Kind::Status;
      u.text = text(e.text);
      break;
    case QUILLON_PROGRESS_PERCENT:
      u.kind = ProgressUpdate::Kind::Percent;
      u.percent = e.percent;
      break;
    default:
      return;  // a kind of a later engine
  }
  // view_ is set in Run before the callback is registered, and in query mode it may be Off, in
  // which case Update ignores everything.
  if (view_) view_->Update(u);
}

int SetupRun::Run() {
  startedAt_ = UtcTimeText();
  // The start time and the pid joined by '-'. This is unique per process start and is shared by
  // all the run's history lines.
  runId_ = startedAt_ + "-" + std::to_string(platform::ProcessId());
  if (options_.discovery) action_ = "discovery";
  if (options_.query) action_ = "query";

  // Precedence: --json, then --quiet, then a terminal on descriptor 1, else plain lines.
  ProgressView::Mode mode = ProgressView::Mode::Lines;
  if (options_.json) {
    mode = ProgressView::Mode::Json;
  } else if (options_.quiet) {
    mode = ProgressView::Mode::Off;
  } else if (platform::IsTerminal(1)) {
    mode = ProgressView::Mode::Terminal;
  }
  auto clockStart = std::chrono::steady_clock::now();
  view_.emplace(
      mode, [](const std::string& s) { Write(s); }, [clockStart] { return SecondsSince(clockStart); },
      platform::TerminalColumns(1));
  // Lets HostCallback close the bar line before engine output. Finish clears it again.
  g_view = &*view_;
  g_engineLinesToStderr = options_.json;

  if (!LoadEngine()) {
    std::fprintf(stderr, "quillon-setup: %s\n", engineError_.c_str());
    // Finish still emits the JSON result, with the error text and null properties.
    return Finish(kExitEngineMissing);
  }
  // Registered first, so that the package decisions of the initialization
  // reach this program.
  if (setProgressCallback_ != nullptr) setProgressCallback_(&SetupRun::OnProgress, this);

  uint32_t version = 0;
  // GetInterfaceVersion initializes the engine and reads the command line, and a zero return means
  // that failed. The version is printed either way.
  uint32_t initialized = getInterfaceVersion_(&version);
  // The engine has read the command line: the password leaves the process
  // list.
  HideSecretValues(argc_, argv_);
  Print("Interface version: %u\n", version);
  if (!initialized) {
    engineError_ = "the engine could not be initialized";
    std::fprintf(stderr, "quillon-setup: %s\n", engineError_.c_str());
    cleanup_();
    return Finish(kExitEngineMissing);
  }
  ReadProperties();
  PrintProperties();
  CheckLastInstall();

  if (options_.query) {
    cleanup_();
    return Finish(kExitSuccess);
  }
  // A discovery run bypasses the install state entirely.
  if (!options_.discovery && !InstallAllowed(properties_.state)) return Refuse();
  return Install();
}

// Only a "finished" line is written. version_after repeats the current version because nothing was
// flashed, and result is null because the engine never installed.
int SetupRun::Refuse() {
  Print("Not installing: the install state does not allow it.\n");
  cleanup_();
  nlohmann::ordered_json line = HistoryLine("finished");
  line["started"] = startedAt_;
  line["version_after"] = properties_.versionCurrent;
  line["result"] = nullptr;
  line["outcome"] = kOutcomeNotAllowed;
  line["message"] = properties_.stateMessage;
  line["duration_s"] = Rounded(SecondsSince(start_));
  WriteHistory(line);
  return Finish(kExitNotAllowed);
}

int SetupRun::Install() {
  bool discovery = options_.discovery;
  if (!discovery) {
    nlohmann::ordered_json line = HistoryLine("started");
    std::vector<std::string> files;
    for (const PackageInfo& p : packages_) {
      // Records what the install set out to flash: every package except those without a matching
      // device.
      if (p.decision != QUILLON_DECISION_NO_MATCHING_DEVICE) files.push_back(p.file);
    }
    line["packages"] = files;
    // pid and boot_id let later runs tell a still-running install from one that was killed.
    line["pid"] = platform::ProcessId();
    line["boot_id"] = platform::BootId();
    WriteHistory(line);
  }

  Print(discovery ? "Running discovery...\n" : "Installing...\n");
  if (!options_.json) std::fflush(stdout);
  std::vector<quillon_char> hostMessage(QUILLON_MESSAGE_SIZE, '\0');
  // The host message buffer holds QUILLON_MESSAGE_SIZE characters and is zero-terminated at its
  // last one after the call.
  uint32_t result = install_(options_.silent ? 1 : 0, &HostCallback, hostMessage.data(), 0, nullptr);
  hostMessage.back() = '\0';
  // Closes the bar line so that the result lines start on a fresh line.
  view_->Finish();
  result_ = result;
  resultMessage_ = std::string(hostMessage.data());

  Print("Result: %u\n", result);
  if (hostMessage[0] != '\0') Print("Result message: %s\n", hostMessage.data());

  int exitCode = kExitFailed;
  if (result == QARRESULT_SUCCESS) exitCode = kExitSuccess;
  // For discovery a reboot result counts as exit code 1, though the history outcome still says
  // success_reboot.
  if (result == QARRESULT_SUCCESS_REBOOT) exitCode = discovery ? kExitFailed : kExitRebootNeeded;

  if (exitCode == kExitRebootNeeded) {
    // The flashed packages that ask for a power cycle rather than a reboot.
    for (const PackageInfo& p : packages_) {
      // Only flashed packages count. One power-cycle package is enough to set
      // power_cycle_required.
      if (p.decision != QUILLON_DECISION_NO_MATCHING_DEVICE && (p.updateFlags & QUILLON_UPDATE_POWER_CYCLE)) {
        powerCycle_ = true;
      }
    }
    if (!options_.noRebootMarker) {
      std::string warning = WriteRebootMarker(RebootMarkerDirectory(), properties_.name);
      // A failed marker write only warns, and the exit code stays 2.
      if (!warning.empty()) Warn("the reboot marker was not written: " + warning);
    }
  }

  nlohmann::ordered_json line = HistoryLine("finished");
  line["started"] = startedAt_;
  bool installed = !discovery && (result == QARRESULT_SUCCESS || result == QARRESULT_SUCCESS_REBOOT);
  if (discovery) {
    line["version_after"] = properties_.versionCurrent;
  } else {
    // A failed install has no known resulting version, so version_after is null. A discovery run
    // keeps the current version.
    line["version_after"] = installed ? Json(properties_.versionNew) : Json(nullptr);
  }
  line["result"] = result;
  line["outcome"] = result == QARRESULT_SUCCESS          ? kOutcomeSuccess
                    : result == QARRESULT_SUCCESS_REBOOT ? kOutcomeSuccessReboot
                                                         : kOutcomeFailure;
  line["message"] = *resultMessage_;
  line["duration_s"] = Rounded(SecondsSince(start_));
  WriteHistory(line);
  return Finish(exitCode);
}

int SetupRun::Finish(int exitCode) {
  // After this no engine line may touch the view.
  g_view = nullptr;
  if (!options_.json) {
    std::fflush(stdout);
    // Without --json, output already went out line by line, so only the code is returned.
    return exitCode;
  }
  nlohmann::ordered_json packages = nlohmann::ordered_json::array();
  for (const PackageInfo& p : packages_) {
    packages.push_back({{"file", p.file},
                        {"device", p.device},
                        {"installed_version", p.installedVersion.empty() ? Json(nullptr)
                                                                         : Json(p.installedVersion)},
                        {"packaged_version", p.packagedVersion},
                        {"decision", DecisionName(p.decision)},
                        {"reason", p.reason}});
  }
  bool loaded = engineError_.empty();
  nlohmann::ordered_json out = {{"type", "result"}, {"action", action_}};
  if (loaded) {
    out["properties"] = {{"name", properties_.name},
                         {"description", properties_.description},
                         {"version_current", properties_.versionCurrent},
                         {"version_new", properties_.versionNew},
                         {"silent_install", FlagJson(properties_.silentInstall)},
                         {"silent_update", FlagJson(properties_.silentUpdate)},
                         {"downgrade", FlagJson(properties_.downgrade)},
                         {"tpm_enabled", FlagJson(properties_.tpmEnabled)}};
    out["install_state"] = {
        {"number", properties_.state}, {"name", StateName(properties_.state)}, {"message", properties_.stateMessage}};
    // Without SetProgressCallback the decisions are unknown, giving null. A registered callback
    // with no decisions gives an empty array.
    out["packages"] = setProgressCallback_ != nullptr ? packages : Json(nullptr);
  } else {
    out["properties"] = nullptr;
    out["install_state"] = nullptr;
    out["packages"] = nullptr;
  }
  out["result"] = result_ ? Json(*result_) : Json(nullptr);
  out["result_name"] = result_ ? Json(ResultName(*result_)) : Json(nullptr);
  out["message"] = resultMessage_ ? Json(*resultMessage_) : Json(nullptr);
  out["reboot_required"] = exitCode == kExitRebootNeeded;
  // Only meaningful with a reboot, so a power-cycle flag on a failed or plain install stays false.
  out["power_cycle_required"] = exitCode == kExitRebootNeeded && powerCycle_;
  out["previous_install"] = lastInstall_ ? *lastInstall_ : Json(nullptr);
  out["error"] = loaded ? Json(nullptr) : Json(engineError_);
  out["exit_code"] = exitCode;
  out["duration_s"] = Rounded(SecondsSince(start_));
  Write(JsonText(out) + "\n");
  return exitCode;
}

// ---- --history -------------------------------------------------------------------

int ShowHistory(bool json) {
  HistoryFile history(HistoryFile::DefaultDirectory());
  std::string text, error;
  if (!history.Read(&text, &error)) {
    std::fprintf(stderr, "quillon-setup: %s\n", error.c_str());
    return kExitFailed;
  }
  // Unlike CheckLastInstall, any existing process counts as alive here, this one included.
  std::vector<HistoryRun> runs = MergeHistory(text, platform::BootId(), [](int64_t pid) {
    return platform::ProcessExists(static_cast<long>(pid));
  });
  std::string out;
  if (json) {
    // One object per run. An empty history prints nothing in JSON mode.
    for (const HistoryRun& run : runs) out += JsonText(HistoryRunJson(run)) + "\n";
  } else if (runs.empty()) {
    out = "No installs recorded in " + history.Path() + ".\n";
  } else {
    out = HistoryTable(runs);
  }
  // Goes to the real standard output, because main does not detach it for --history.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
  // Order matters: --help, then unknown options, then --history, all before any engine is loaded.
  SetupOptions options = ParseSetupOptions(argc, argv);
  if (options.help) {
    std::fputs(kUsage, stdout);
    return kExitSuccess;
  }
  if (!options.unknown.empty()) {
    std::fprintf(stderr, "quillon-setup: unknown option %s (see quillon-setup --help)\n", options.unknown.c_str());
    return kExitUsage;
  }
  if (options.history) return ShowHistory(options.json);
  if (options.json) {
    // Only a JSON run detaches standard output. If that fails, g_out stays standard output.
    if (std::FILE* kept = platform::DetachStandardOutput()) g_out = kept;
  }
  SetupRun run(options, argc, argv);
  return run.Run();
}
