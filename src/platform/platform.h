// The engine's only view of the operating system. Everything above this layer
// is portable C++; a Windows build supplies its own implementation of the same
// functions.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret_buffer.h"

namespace platform {

// ---- Process -------------------------------------------------------------

// Full path of the running executable (symbolic links resolved); empty on failure.
std::string ExecutablePath();
// The file name of the program called `name` on this system ("name" on
// POSIX, "name.exe" on Windows).
std::string ExecutableFileName(const std::string& name);
// Directory of the running executable, without a trailing separator.
std::string ExecutableDirectory();
// The process's own command line, one entry per argument, argv[0] first.
// It may hold secrets: it is read without a stdio buffer into memory that is
// wiped before release, and the strings are sized once (none is left behind
// by a vector or a string growing); the caller wipes them (SecureWipeString).
std::vector<std::string> ProcessCommandLine();
// Numeric id of the calling thread, as the debug log shows it.
unsigned long CurrentThreadId();

// The thread's last-error value (errno; GetLastError on Windows); saved and
// restored around logging.
int LastError();
void SetLastError(int value);

// Keeps both the last-error value and errno (one and the same on POSIX).
class LastErrorGuard {
 public:
  LastErrorGuard() : saved_(LastError()), savedErrno_(errno) {}
  ~LastErrorGuard() {
    SetLastError(saved_);
    errno = savedErrno_;
  }
  LastErrorGuard(const LastErrorGuard&) = delete;
  LastErrorGuard& operator=(const LastErrorGuard&) = delete;

 private:
  int saved_;
  int savedErrno_;
};

// ---- Environment ---------------------------------------------------------

std::optional<std::string> GetEnv(const std::string& name);
// Expands %NAME% and ${NAME} references from the environment. Unknown
// references are left as they stand. Never runs a shell.
std::string ExpandEnvironment(const std::string& text);

// ---- Files ---------------------------------------------------------------

inline constexpr size_t kMaxWholeFileSize = 64u * 1024u * 1024u;

struct FileAttributes {
  bool directory = false;
  bool regular = false;  // a plain file (not a directory, pipe, socket or device)
  uint64_t size = 0;
};
// Attributes of a path; nullopt when it does not exist or cannot be examined.
std::optional<FileAttributes> GetFileAttributes(const std::string& path);

struct DirEntry {
  std::string name;  // name only, no directory part
  bool directory = false;
};
// Entries of `directory` whose names match the wildcard `pattern` (* and ?),
// compared without regard to letter case, in the order the file system
// returns them ("." and ".." included when they match).
std::vector<DirEntry> ListDirectory(const std::string& directory, const std::string& pattern);

enum class ReadStatus { Ok, NotFound, TooLarge, Failed };
// Reads a whole file into `out`, refusing files larger than `limit` bytes.
// `trailingZeros` zero bytes are appended after the data (not counted by the
// limit) so text parsers can rely on a terminator. Only regular files are
// read: anything else (a named pipe, a device) is refused (Failed) without
// waiting on it.
ReadStatus ReadWholeFile(const std::string& path, std::vector<uint8_t>& out,
                         size_t limit = kMaxWholeFileSize, size_t trailingZeros = 0);

// Reads a whole file that holds secrets (a credentials file) into `out`,
// refusing more than `limit` bytes. No stdio buffer is involved and every
// block the data passed through is wiped before release. Any kind of file is
// read to its end (a pipe too: the user named it).
ReadStatus ReadSecretFile(const std::string& path, SecretBuffer& out, size_t limit = kMaxWholeFileSize);

// Opens a stdio stream (fopen's modes) on a file named in UTF-8, also on
// Windows, whose fopen reads names in the ANSI code page. Null on failure.
// Allocates nothing but the stream (the debug log opens its file with it).
std::FILE* OpenFileStream(const char* path, const char* mode);

// Creates a directory and its missing parents. True when it exists afterwards.
bool CreateDirectories(const std::string& path);
// Directory part of a path ("" when there is none).
std::string DirName(const std::string& path);
// Name part of a path: what follows the last separator ("/" on POSIX; "\\",
// "/" or a drive's ":" on Windows); the whole path when there is none.
std::string BaseName(const std::string& path);
// Joins a directory and a name with one separator.
std::string JoinPath(const std::string& directory, const std::string& name);
// Directory for temporary files ($TMPDIR or /tmp).
std::string TempDirectory();

// ---- Time ----------------------------------------------------------------
// Every wait and every elapsed-time reading goes through this clock.
// QUILLON_TIME_SCALE=N makes it run N times faster than real time.

double TimeScale();
// Milliseconds on the scaled monotonic clock.
uint64_t TickMs();
// Sleeps for `ms` scaled milliseconds.
void SleepMs(uint64_t ms);
// Converts a scaled duration into the real duration to wait for (at least 1 ms
// for a non-zero input).
uint64_t RealMs(uint64_t scaledMs);

struct SystemTime {
  int year, month, day, hour, minute, second, milliseconds;
};
SystemTime UtcNow();
// Local date and time in the user's short formats, joined by a blank.
std::string LocalDateTimeText();

// ---- Debugger channel ----------------------------------------------------

// Sends a text to the attached debugger; on POSIX that is standard error.
// Allocates nothing.
void DebuggerWrite(std::string_view text);

}  // namespace platform
