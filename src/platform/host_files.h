// What a host program needs beyond the engine: files shared by concurrent
// runs (an append-only log, a list of lines), its standard output as a
// terminal, and whether an earlier run is still alive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/platform.h"

namespace platform {

// ---- Shared files --------------------------------------------------------
// Every function below takes an advisory lock on the file for its work, so
// runs that use the same functions never see each other's half-written data.

// Appends `text` with one write under an exclusive lock; the file is created
// with `mode` (before the umask) when missing. False on any failure.
bool AppendToFileLocked(const std::string& path, const std::string& text, unsigned mode);

// Appends `line` and a line feed unless the file already holds that line;
// created with `mode` when missing.
enum class AddLineResult { Added, Present, Failed };
AddLineResult AddLineOnceLocked(const std::string& path, const std::string& line, unsigned mode);

// Creates the file with `text` and `mode` unless it exists. True when it
// exists afterwards.
bool CreateFileIfMissing(const std::string& path, const std::string& text, unsigned mode);

// Reads at most the last `limit` bytes of the file under a shared lock.
// Sets `truncated` when the file was longer.
ReadStatus ReadFileTailLocked(const std::string& path, std::string& out, size_t limit, bool* truncated = nullptr);

// ---- Standard output -----------------------------------------------------

// Keeps standard output for the caller alone: returns a stream on what
// standard output was and points standard output at standard error, so that
// whatever else the process prints there (a loaded library included) goes
// to standard error. Null when that fails; standard output is unchanged then.
std::FILE* DetachStandardOutput();

// True when standard output (stream 1) or standard error (2) is a terminal.
bool IsTerminal(int stream);
// Columns of that terminal; 80 when unknown.
int TerminalColumns(int stream);

// ---- Processes -----------------------------------------------------------

long ProcessId();
// True when a process with this id exists now.
bool ProcessExists(long pid);
// An id of the running boot of the system ("" when unknown): a process id
// seen under another boot id belongs to a process that no longer exists.
std::string BootId();

}  // namespace platform
