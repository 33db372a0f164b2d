// Runs a program under ptrace so that a test can look at its whole memory
// at the very end: the program is stopped just before it exits (every
// destructor, atexit handler and free has run, nothing is unmapped yet), its
// readable memory is searched for given byte strings, and its command line
// as other users see it (/proc/PID/cmdline) is read.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/component_dir.h"

namespace e2e {

struct ExitSnapshot {
  bool traceRefused = false;             // the system does not let a test trace its child
  bool stopped = false;                  // the program was caught before its exit
  std::string cmdline;                   // /proc/PID/cmdline, NULs as blanks
  std::vector<std::string> occurrences;  // "needle in region at offset" for every find
  int exitCode = -1;
};

// Searches one region's bytes for `needle`; appends a line per find.
inline void SearchRegion(const std::vector<char>& bytes, const std::string& needle, const std::string& region,
                         std::vector<std::string>& out) {
  if (needle.empty() || bytes.size() < needle.size()) return;
  const char* begin = bytes.data();
  const char* end = bytes.data() + bytes.size();
  for (const char* at = begin; at < end;) {
    const void* hit = memmem(at, static_cast<size_t>(end - at), needle.data(), needle.size());
    if (hit == nullptr) break;
    const char* h = static_cast<const char*>(hit);
    out.push_back("\"" + needle + "\" in " + region + " at +" + std::to_string(h - begin));
    at = h + 1;
  }
}

// Reads the readable memory of a stopped process and searches it.
inline void ScanMemory(pid_t pid, const std::vector<std::string>& needles, ExitSnapshot& snapshot) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) {
    snapshot.occurrences.push_back("(cannot open /proc/PID/mem)");
    return;
  }
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, name;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields, name);
    if (perms.empty() || perms[0] != 'r' || name.find("[vvar") != std::string::npos ||
        name.find("[vsyscall]") != std::string::npos) {
      continue;
    }
    unsigned long long from = 0, to = 0;
    if (std::sscanf(range.c_str(), "%llx-%llx", &from, &to) != 2 || to <= from) continue;
    // Huge reservations (a sanitizer's shadow) hold nothing of ours.
    if (to - from > (1ull << 30)) continue;
    std::vector<char> bytes(static_cast<size_t>(to - from));
    ssize_t got = pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (got <= 0) continue;
    bytes.resize(static_cast<size_t>(got));
    for (const auto& needle : needles) SearchRegion(bytes, needle, range + name, snapshot.occurrences);
  }
  close(mem);
}

// Whether this system lets a process trace its child (a container's policy
// may not).
inline bool TracingAllowed() {
  pid_t pid = fork();
  if (pid == 0) _exit(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts args[0] as SpawnInSession does (own session, output to a file, an
// optional controlling terminal), traced, and follows it to its end on a
// thread of its own (the tracer must be the thread that forked). Get() waits.
class TracedRun {
 public:
  static constexpr int kTraceRefused = 125;

  TracedRun(std::vector<std::string> args, std::vector<std::string> env, std::string outputPath,
            std::vector<std::string> needles, std::string ttyPath = {})
      : result_(std::async(std::launch::async, [=] { return Run(args, env, outputPath, needles, ttyPath); })) {}

  ExitSnapshot Get() { return result_.get(); }

 private:
  static ExitSnapshot Run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string& outputPath, const std::vector<std::string>& needles,
                          const std::string& ttyPath) {
    ExitSnapshot snapshot;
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

    pid_t pid = fork();
    if (pid == 0) {
      if (setsid() < 0) _exit(126);
      if (tty != nullptr) {
        int t = open(tty, O_RDWR);
        if (t < 0) _exit(126);
        close(t);
      }
      int in = open("/dev/null", O_RDONLY);
      int o = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || o < 0) _exit(126);
      dup2(in, 0);
      dup2(o, 1);
      dup2(o, 2);
      if (in > 2) close(in);
      if (o > 2) close(o);
      if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(kTraceRefused);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (pid < 0) return snapshot;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunLimitMs);
    bool optionsSet = false;
    for (;;) {
      int status = 0;
      pid_t r = waitpid(pid, &status, WNOHANG);
      if (r == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          return snapshot;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (r != pid) return snapshot;
      if (WIFEXITED(status)) {
        snapshot.exitCode = WEXITSTATUS(status);
        snapshot.traceRefused = !optionsSet && snapshot.exitCode == kTraceRefused;
        return snapshot;
      }
      if (WIFSIGNALED(status)) return snapshot;
      if (!WIFSTOPPED(status)) continue;
      int signal = WSTOPSIG(status);
      if (!optionsSet && signal == SIGTRAP) {
        // The stop after exec: from here on, stop again just before the exit.
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL));
        optionsSet = true;
        signal = 0;
      } else if (signal == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
        snapshot.stopped = true;
        std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        for (char& c : text) c = c == '\0' ? ' ' : c;
        snapshot.cmdline = text;
        ScanMemory(pid, needles, snapshot);
        signal = 0;
      }
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(signal)));
    }
  }

  std::future<ExitSnapshot> result_;
};

}  // namespace e2e
