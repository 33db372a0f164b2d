// POSIX implementation of child processes and temporary files.
#include "platform/process.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "base/win32_status.h"
#include "platform/platform.h"

extern char** environ;

namespace platform {

namespace {

// How often a wait looks at the child, in real milliseconds.
constexpr uint64_t kWaitSliceMs = 5;
constexpr uint64_t kWaitForever = ~uint64_t{0} / 2;

// The Win32 error that CreateProcess reports for the same cause.
uint32_t StartError(int error) {
  switch (error) {
    case ENOENT:
      return win32::ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return win32::ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
      return win32::ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return win32::ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return win32::ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:
      return win32::ERROR_NO_SYSTEM_RESOURCES;
    case ENOEXEC:
    case ELIBBAD:
      return win32::ERROR_BAD_EXE_FORMAT;
    case ETXTBSY:
      return win32::ERROR_SHARING_VIOLATION;
    case ENAMETOOLONG:
      return win32::ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return win32::ERROR_CANT_RESOLVE_FILENAME;
    case E2BIG:
    case EINVAL:
      return win32::ERROR_INVALID_PARAMETER;
    default:
      return win32::ERROR_GEN_FAILURE;
  }
}

// As StartError, told apart like CreateProcess does: a missing folder on the
// way to `path` is ERROR_PATH_NOT_FOUND, a missing file ERROR_FILE_NOT_FOUND.
uint32_t PathError(int error, const std::string& path) {
  if (error == ENOENT) {
    std::string folder = DirName(path);
    if (!folder.empty() && !GetFileAttributes(folder)) return win32::ERROR_PATH_NOT_FOUND;
  }
  return StartError(error);
}

uint32_t ExitCodeOf(int status) {
  if (WIFEXITED(status)) return static_cast<uint32_t>(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return 128u + static_cast<uint32_t>(WTERMSIG(status));
  return win32::ERROR_GEN_FAILURE;
}

// Owns the spawn attributes and file actions for the length of one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::string CreateTempFile(const std::string& directory, const std::string& prefix) {
  static constexpr char kSuffix[] = ".tmp";
  std::string pattern = JoinPath(directory.empty() ? "." : directory, prefix + "XXXXXX" + kSuffix);
  int fd = mkostemps(pattern.data(), static_cast<int>(sizeof kSuffix - 1), O_CLOEXEC);
  if (fd < 0) return {};
  close(fd);
  return pattern;
}

bool RemoveFile(const std::string& path) {
  if (path.empty()) return false;
  return unlink(path.c_str()) == 0 || errno == ENOENT;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) Terminate(0);
}

uint32_t ChildProcess::Start(const std::vector<std::string>& args, const std::string& outputFile) {
  if (pid_ > 0 || args.empty() || args[0].empty()) return win32::ERROR_INVALID_PARAMETER;
  std::vector<std::string> storage(args);
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The capture file is opened here, so that its errors are told apart from
  // the program's.
  const std::string output = outputFile.empty() ? std::string("/dev/null") : outputFile;
  int outputFd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (outputFd < 0) return PathError(errno, output);
  std::unique_ptr<int, void (*)(int*)> closeOutput(&outputFd, [](int* fd) { close(*fd); });

  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, outputFd, STDERR_FILENO);
  // The host's own files, sockets and the debug log stay with the host.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

  // A host that ignores or blocks signals must not pass that on: the tool
  // has to be endable by SIGTERM.
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), environ);
  if (rc != 0) return PathError(rc, args[0]);
  pid_ = pid;
  return win32::ERROR_SUCCESS;
}

bool ChildProcess::Wait(uint64_t scaledMs, uint32_t* exitCode) {
  if (pid_ <= 0) return true;
  if (!WaitForEnd(scaledMs)) return false;
  int status = 0;
  pid_t r;
  while ((r = waitpid(static_cast<pid_t>(pid_), &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // Reaped elsewhere (a host that ignores SIGCHLD): ended, code unknown.
  if (exitCode) *exitCode = r < 0 ? win32::ERROR_GEN_FAILURE : ExitCodeOf(status);
  return true;
}

bool ChildProcess::WaitForEnd(uint64_t scaledMs) {
  const uint64_t deadline = TickMs() + scaledMs;
  for (;;) {
    // WNOWAIT leaves the child unreaped: until it is reaped its pid, and so
    // its process group id, cannot be given to another process.
    siginfo_t info{};
    int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r == 0 && info.si_pid != 0) return true;
    if (r < 0 && errno != EINTR) return true;
    uint64_t now = TickMs();
    if (now >= deadline) return false;
    uint64_t slice = std::min<uint64_t>(RealMs(deadline - now), kWaitSliceMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

void ChildProcess::Terminate(uint64_t graceScaledMs) {
  if (pid_ <= 0) return;
  pid_t group = static_cast<pid_t>(pid_);
  kill(-group, SIGTERM);
  if (graceScaledMs > 0) WaitForEnd(graceScaledMs);
  // Also whatever the tool started and left behind in its group; the group
  // id is still ours because the leader is not reaped yet.
  kill(-group, SIGKILL);
  uint32_t ignored = 0;
  Wait(kWaitForever, &ignored);
}

}  // namespace platform
