// Child processes started directly from an argument vector, never through a
// command interpreter, with their output captured to a file; and the
// temporary files that capture it. Results are Win32 codes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// ---- Windows command lines ------------------------------------------------
// A Windows program receives one command-line text and splits it itself
// (CommandLineToArgvW and the C runtime follow the same rules). These build
// that text so that the program finds exactly the given arguments again.
// Pure functions, built on every platform so that they can be tested anywhere.

// One argument (not the first): unchanged when it is not empty and holds no
// blank, tab, line feed, vertical tab or double quote; otherwise in double
// quotes, each quote escaped by a backslash and the backslashes before a
// quote or before the closing quote doubled.
std::string QuoteWindowsArgument(const std::string& argument);

// The whole command line: the program (args[0]) always in double quotes
// (the program name is split by a simpler rule that knows no escapes), then
// each further argument quoted as above, separated by one blank. "" when the
// arguments cannot be passed faithfully: no arguments, an empty program or
// one that holds a double quote, or a zero byte in any argument.
std::string BuildWindowsCommandLine(const std::vector<std::string>& args);

// ---- Temporary files and child processes ----------------------------------

// Creates a new, empty file in `directory` whose name begins with `prefix`
// and is unique. Returns its full path, or "" when none could be made.
std::string CreateTempFile(const std::string& directory, const std::string& prefix);

// Removes a file. True when it is gone afterwards (also when it never existed).
bool RemoveFile(const std::string& path);

// One child process. The object owns it: a child still running when the
// object goes away is ended and reaped, so none is left behind.
class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts the program at the path args[0] (no search along PATH) with `args`
  // as its argument vector and the caller's environment. Standard input is
  // the null device; standard output and standard error go to `outputFile`
  // (created or truncated; the null device when empty); no other handle of
  // the caller is inherited. The child runs in a process group (Windows: a
  // job object) of its own so that whatever it starts can be ended with it.
  // Returns 0, or the Win32 error of the failed start (2 for a missing
  // program, 5 for one that may not be run, ...).
  uint32_t Start(const std::vector<std::string>& args, const std::string& outputFile);

  // Waits up to `scaledMs` milliseconds on the scaled clock. True when the
  // process has ended and has been reaped; `*exitCode` then holds its exit
  // code, 128 + the signal number when a signal ended it, or 31
  // (ERROR_GEN_FAILURE) when its end could be seen but not its code.
  bool Wait(uint64_t scaledMs, uint32_t* exitCode);

  // Ends the process and its group: a request to stop (SIGTERM), then after
  // `graceScaledMs` on the scaled clock a forced end (SIGKILL), then reaps it.
  // (Windows has no request to stop for a program without a console or a
  // window: it ends the job at once.)
  void Terminate(uint64_t graceScaledMs);

  bool Running() const { return pid_ > 0; }
  long Id() const { return pid_; }

 private:
  // Waits until the process has ended, without reaping it. False after
  // `scaledMs` with the process still running.
  bool WaitForEnd(uint64_t scaledMs);

  long pid_ = -1;
  // Windows only: the process and the job object that holds it and what it
  // starts (a HANDLE each).
  void* process_ = nullptr;
  void* job_ = nullptr;
};

}  // namespace platform
