// A component directory in a temporary folder (the host program, the engine,
// a description file and packages side by side) and quillon-setup run in it
// as a user runs it.
//
// The program always runs in a session of its own: without a terminal of the
// test runner's to prompt on (a prompt then counts as Cancel), or with a
// pseudo-terminal that a test drives as the user (PromptSession).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "component/vmp_process.h"
#include "images/fw_id.h"
#include "images/image_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

extern char** environ;

namespace e2e {

// Every run is killed after this long: a prompt that waits for an answer
// that never comes fails the test instead of hanging it.
inline constexpr int kRunLimitMs = 30000;

// Where the engine or the simulator waits, it waits this many times faster.
inline constexpr const char* kTimeScale = "100";

// This process's environment with `overrides` ("NAME=value") replacing the
// variables of the same names.
inline std::vector<std::string> MergedEnvironment(const std::vector<std::string>& overrides) {
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& o : overrides) {
      if (o.compare(0, name.size() + 1, name + "=") == 0) replaced = true;
    }
    if (!replaced) merged.push_back(entry);
  }
  for (const auto& o : overrides) merged.push_back(o);
  return merged;
}

// Starts args[0] in a new session with standard input from /dev/null and
// standard output and error into `outputPath` (standard error into
// `errorPath` when one is given). With a `ttyPath` the child opens that
// terminal as its controlling terminal. Returns the pid or -1.
inline pid_t SpawnInSession(const std::vector<std::string>& args, const std::vector<std::string>& env,
                            const std::string& outputPath, const std::string& ttyPath = {},
                            const std::string& errorPath = {}) {
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls.
  std::vector<std::string> argStorage(args);
  std::vector<char*> argv;
  for (auto& a : argStorage) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStorage = MergedEnvironment(env);
  std::vector<char*> envp;
  for (auto& e : envStorage) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* tty = ttyPath.empty() ? nullptr : ttyPath.c_str();
  const char* out = outputPath.c_str();
  const char* err = errorPath.empty() ? nullptr : errorPath.c_str();

  pid_t pid = fork();
  if (pid != 0) return pid;
  if (setsid() < 0) _exit(126);
  int t = -1;
  if (tty != nullptr) {
    // A session leader without a terminal acquires the first one it opens.
    t = open(tty, O_RDWR);
    if (t < 0) _exit(126);
  }
  int in = open("/dev/null", O_RDONLY);
  // Without an output file the program writes on the terminal.
  int o = out[0] != '\0' ? open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644) : t;
  int e = err != nullptr ? open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644) : o;
  if (in < 0 || o < 0 || e < 0) _exit(126);
  dup2(in, 0);
  dup2(o, 1);
  dup2(e, 2);
  if (in > 2) close(in);
  if (e > 2 && e != o) close(e);
  if (o > 2) close(o);
  if (t > 2 && t != o) close(t);
  execve(argv[0], argv.data(), envp.data());
  _exit(127);
}

// Waits for the child; kills it when it outlives `limitMs`. The exit code, or
// -1 when it did not exit normally (or had to be killed).
inline int WaitForExit(pid_t pid, int limitMs = kRunLimitMs) {
  if (pid <= 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "program still running after " << limitMs << " ms; killed";
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline FwId Id(const char* text) {
  FwId id{};
  EXPECT_TRUE(ParseFwId(text, id)) << text;
  return id;
}

// A description file for a component of the given firmware type.
// `description` is inserted as XML text (escape it yourself).
inline std::string DescriptionXml(const std::string& version, const std::string& description = "Test firmware",
                                  const std::string& keyName = "ROM",
                                  const std::string& expectedPath = "firmware:sd:system") {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<qar_package version=\"1.0\">\n"
         "  <name><name_xlate lang=\"en\">Test ROM</name_xlate></name>\n"
         "  <description><description_xlate lang=\"en\">" +
         description +
         "</description_xlate></description>\n"
         "  <version value=\"" +
         version +
         "\"/>\n"
         "  <sw_keys><sw_keys_and><sw_key name=\"" +
         keyName + "\"><sw_key_expectedpath>" + expectedPath +
         "</sw_key_expectedpath></sw_key></sw_keys_and></sw_keys>\n"
         "</qar_package>\n";
}

inline ImageBuildSpec PackageSpec(const char* device, const char* target, const std::string& version,
                                  uint32_t updateFlags) {
  ImageBuildSpec spec;
  spec.deviceId = Id(device);
  spec.targets = {Id(target)};
  spec.versionText = version;
  spec.updateFlags = updateFlags;
  spec.payload.assign(256, 0xA5);
  return spec;
}

class ComponentDir {
 public:
  ComponentDir() {
    namespace fs = std::filesystem;
    for (const char* f : {"quillon-setup", "Quillon64.so"}) {
      fs::copy_file(fs::path(QUILLON_BIN_DIR) / f, fs::path(dir.path()) / f);
    }
    fs::create_directories(RunDir());
  }

  std::string SetupPath() const { return dir.File("quillon-setup"); }
  std::string LogPath() const { return dir.File("flash.debug.log"); }
  std::string DebugLog() const { return ReadFileText(LogPath()); }
  // quillon-setup's install history and reboot marker go here.
  std::string StateDir() const { return dir.File("state"); }
  std::string RunDir() const { return dir.File("run"); }

  // The environment of every run: the debug log in this directory, fully
  // detailed, and nothing of the machine the tests run on (no channel driver,
  // PCI functions or SMBIOS table, install history or reboot marker) unless a
  // test names its own. `env` entries replace these and the test runner's own.
  std::vector<std::string> Environment(const std::vector<std::string>& env) const {
    std::vector<std::string> all = {"FLASHDEBUGLOG=" + LogPath(), "FLASHDEBUGLEVEL=10",
                                    "QUILLON_CHIF_DEVICE=" + dir.File("no-device"),
                                    "QUILLON_PCI_ROOT=" + dir.File("no-pci"),
                                    "QUILLON_SMBIOS=" + dir.File("no-smbios"),
                                    "QUILLON_STATE_DIR=" + StateDir(), "QUILLON_RUN_DIR=" + RunDir(),
                                    std::string("QUILLON_TIME_SCALE=") + kTimeScale};
    for (const auto& e : env) {
      std::string name = e.substr(0, e.find('=') + 1);
      bool replaced = false;
      for (auto& a : all) {
        if (a.compare(0, name.size(), name) == 0) {
          a = e;
          replaced = true;
        }
      }
      if (!replaced) all.push_back(e);
    }
    return all;
  }

  // Runs quillon-setup with `args` and waits for it (at most `limitMs`).
  ProgramResult Run(std::vector<std::string> args = {}, const std::vector<std::string>& env = {},
                    int limitMs = kRunLimitMs) {
    args.insert(args.begin(), SetupPath());
    std::string output = dir.File("setup-output.txt");
    ProgramResult result;
    result.exitCode = WaitForExit(SpawnInSession(args, Environment(env), output), limitMs);
    result.output = ReadFileText(output);
    return result;
  }

  void WriteDescription(const std::string& xml, const std::string& name = "cp000123.xml") { dir.Write(name, xml); }

  // A single-file package for `device` with `target`.
  void WritePackage(const std::string& name, const char* device, const char* target, const std::string& version,
                    uint32_t updateFlags = 0) {
    ImageBuildSpec spec = PackageSpec(device, target, version, updateFlags);
    std::vector<uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(BuildImagePackage(spec, bytes, &error)) << error;
    dir.Write(name, std::string(bytes.begin(), bytes.end()));
  }

  // A side-car pair: `base`.compsig beside `base`.zip.
  void WriteSideCar(const std::string& base, const char* device, const char* target, const std::string& version,
                    uint32_t updateFlags = 0) {
    ImageBuildSpec spec = PackageSpec(device, target, version, updateFlags);
    SideCarFiles files;
    std::string error;
    ASSERT_TRUE(BuildSideCarPair(spec, files, &error)) << error;
    dir.Write(base + ".compsig", std::string(files.signatureFile.begin(), files.signatureFile.end()));
    dir.Write(base + ".zip", std::string(files.zipFile.begin(), files.zipFile.end()));
  }

  // The REST tool stand-in beside the host, where the engine looks for it.
  void AddRestTool() {
    namespace fs = std::filesystem;
    fs::copy_file(fs::path(QUILLON_BIN_DIR) / "vexrest", fs::path(dir.path()) / "vexrest",
                  fs::copy_options::overwrite_existing);
  }

  TempDir dir;
};

// quillon-vmp on a socket in a folder of its own.
class Simulator {
 public:
  explicit Simulator(const std::string& scenarioJson) : process_(dir_.path(), scenarioJson) {}

  // The simulator's clock runs at the same scale as the engine's (pass the
  // same `scale` to the engine when it is not the default).
  bool Start(const char* scale = kTimeScale) {
    setenv("QUILLON_TIME_SCALE", scale, 1);
    bool started = process_.Start();
    setenv("QUILLON_TIME_SCALE", kTimeScale, 1);
    return started;
  }
  std::string DeviceEnv() const { return "QUILLON_CHIF_DEVICE=" + process_.SocketPath(); }
  std::string SocketPath() const { return process_.SocketPath(); }
  std::string Transcript() const { return ReadFileText(process_.TranscriptPath()); }
  // The state file: device versions, queued packages, the task queue.
  std::string State() const { return ReadFileText(process_.StatePath()); }
  std::string Log() const { return process_.Log(); }

 private:
  TempDir dir_;  // outlives the process
  VmpProcess process_;
};

inline size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

// quillon-setup on a pseudo-terminal that the test types into.
class PromptSession {
 public:
  PromptSession() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 || ptsname(master_) == nullptr) {
      ADD_FAILURE() << "no pseudo-terminal";
      return;
    }
    slave_ = ptsname(master_);
    // Held open so the terminal does not hang up while the program has not
    // opened it yet.
    slaveFd_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  ~PromptSession() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (slaveFd_ >= 0) close(slaveFd_);
    if (master_ >= 0) close(master_);
  }
  PromptSession(const PromptSession&) = delete;
  PromptSession& operator=(const PromptSession&) = delete;

  // With `outputOnTerminal` the program's standard output and error are the
  // terminal too, as when a user runs it there.
  bool Start(ComponentDir& component, std::vector<std::string> args, const std::vector<std::string>& env,
             bool outputOnTerminal = false) {
    if (slave_.empty()) return false;
    outputPath_ = outputOnTerminal ? std::string() : component.dir.File("setup-output.txt");
    args.insert(args.begin(), component.SetupPath());
    pid_ = SpawnInSession(args, component.Environment(env), outputPath_, slave_);
    return pid_ > 0;
  }

  // Reads the terminal until `text` has appeared after what earlier waits
  // consumed. False after `limitMs` or when the program is gone.
  bool WaitFor(const std::string& text, int limitMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
      size_t at = screen_.find(text, consumed_);
      if (at != std::string::npos) {
        consumed_ = at + text.size();
        return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) return false;
    }
  }

  // Waits until the prompt has switched the terminal to character mode: input
  // typed before that is discarded when it does.
  bool WaitForCharacterMode(int limitMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (std::chrono::steady_clock::now() < deadline) {
      struct termios t {};
      if (tcgetattr(master_, &t) == 0 && (t.c_lflag & ICANON) == 0) return true;
      ReadSome(2);
    }
    return false;
  }

  // Waits for the prompt `prompt`, then types `keys`.
  bool Answer(const std::string& prompt, const std::string& keys) {
    if (!WaitFor(prompt) || !WaitForCharacterMode()) return false;
    return write(master_, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
  }

  // Waits for the program to end and reads the rest of the terminal.
  ProgramResult Finish() {
    ProgramResult result;
    result.exitCode = WaitForExit(pid_);
    pid_ = -1;
    while (ReadSome(0)) {
    }
    result.output = outputPath_.empty() ? screen_ : ReadFileText(outputPath_);
    return result;
  }

  // Everything the program wrote on the terminal.
  const std::string& Screen() const { return screen_; }
  // The terminal's device, for a program started by other means.
  const std::string& TerminalPath() const { return slave_; }
  // What it wrote after the last text found by WaitFor.
  std::string Rest() const { return screen_.substr(consumed_); }

 private:
  bool ReadSome(int waitMs) {
    struct pollfd p = {master_, POLLIN, 0};
    if (poll(&p, 1, waitMs) <= 0) return false;
    char buffer[1024];
    ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the program has closed the terminal
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  int slaveFd_ = -1;
  std::string slave_;
  pid_t pid_ = -1;
  std::string outputPath_;
  std::string screen_;
  size_t consumed_ = 0;
};

}  // namespace e2e
