// Windows implementation of the host program's shared files, standard
// output and process checks.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "platform/host_files.h"

namespace platform {

namespace {

// An open file with a lock on all of it (LockFileEx: other handles cannot
// write while it is held), released and closed at the end of the scope.
// Files are created with the default security of their folder: `mode` has
// no meaning here.
class LockedFile {
 public:
  LockedFile(const std::string& path, DWORD access, DWORD disposition, bool exclusive) {
    // GENERIC_READ as well: the lock needs read or write access, and
    // append-only access alone is neither.
    handle_ = CreateFileW(Utf8ToWide(path).c_str(), access | GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, disposition,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle_ == INVALID_HANDLE_VALUE) {
      error_ = GetLastError();
      return;
    }
    OVERLAPPED at{};
    if (!LockFileEx(handle_, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, MAXDWORD, MAXDWORD, &at)) {
      error_ = GetLastError();
      CloseHandle(handle_);
      handle_ = INVALID_HANDLE_VALUE;
      return;
    }
    locked_ = true;
  }
  ~LockedFile() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    if (locked_) {
      OVERLAPPED at{};
      UnlockFileEx(handle_, 0, MAXDWORD, MAXDWORD, &at);
    }
    CloseHandle(handle_);
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  HANDLE handle() const { return handle_; }
  bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
  DWORD error() const { return error_; }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  bool locked_ = false;
  DWORD error_ = ERROR_SUCCESS;
};

bool WriteAll(HANDLE h, const char* data, size_t size) {
  while (size > 0) {
    DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD n = 0;
    if (!WriteFile(h, data, want, &n, nullptr) || n == 0) return false;
    data += n;
    size -= n;
  }
  return true;
}

bool ReadAll(HANDLE h, std::string& out) {
  char buffer[8192];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buffer, sizeof buffer, &n, nullptr)) return GetLastError() == ERROR_BROKEN_PIPE;
    if (n == 0) return true;
    out.append(buffer, n);
  }
}

bool IsMissing(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// The system's handle behind C runtime stream 1 or 2.
HANDLE StreamHandle(int stream) {
  if (stream != 1 && stream != 2) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(stream));
}

}  // namespace

bool AppendToFileLocked(const std::string& path, const std::string& text, unsigned /*mode*/) {
  // Append-only access: every write lands at the end of the file, so a
  // writer that skips the lock still never finds two runs' lines mixed.
  LockedFile file(path, FILE_APPEND_DATA | SYNCHRONIZE, OPEN_ALWAYS, true);
  return file.ok() && WriteAll(file.handle(), text.data(), text.size());
}

AddLineResult AddLineOnceLocked(const std::string& path, const std::string& line, unsigned /*mode*/) {
  LockedFile file(path, GENERIC_WRITE, OPEN_ALWAYS, true);
  if (!file.ok()) return AddLineResult::Failed;
  std::string content;
  if (!ReadAll(file.handle(), content)) return AddLineResult::Failed;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    // A line that an editor ended with CR LF is the same line.
    size_t length = end - start;
    if (length > 0 && content[start + length - 1] == '\r') --length;
    if (length == line.size() && content.compare(start, length, line) == 0) return AddLineResult::Present;
    start = end + 1;
  }
  std::string text;
  if (!content.empty() && content.back() != '\n') text += '\n';
  text += line;
  text += '\n';
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(file.handle(), zero, nullptr, FILE_END)) return AddLineResult::Failed;
  return WriteAll(file.handle(), text.data(), text.size()) ? AddLineResult::Added : AddLineResult::Failed;
}

bool CreateFileIfMissing(const std::string& path, const std::string& text, unsigned /*mode*/) {
  std::wstring wide = Utf8ToWide(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    WIN32_FILE_ATTRIBUTE_DATA data{};
    return (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) &&
           GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data);
  }
  bool ok = WriteAll(h, text.data(), text.size());
  if (!CloseHandle(h)) ok = false;
  return ok;
}

ReadStatus ReadFileTailLocked(const std::string& path, std::string& out, size_t limit, bool* truncated) {
  out.clear();
  if (truncated != nullptr) *truncated = false;
  LockedFile file(path, 0, OPEN_EXISTING, false);
  if (!file.ok()) return IsMissing(file.error()) ? ReadStatus::NotFound : ReadStatus::Failed;
  if (GetFileType(file.handle()) != FILE_TYPE_DISK) return ReadStatus::Failed;
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.handle(), &size) || size.QuadPart < 0) return ReadStatus::Failed;
  if (static_cast<uint64_t>(size.QuadPart) > limit) {
    LARGE_INTEGER at{};
    at.QuadPart = size.QuadPart - static_cast<LONGLONG>(limit);
    if (!SetFilePointerEx(file.handle(), at, nullptr, FILE_BEGIN)) return ReadStatus::Failed;
    if (truncated != nullptr) *truncated = true;
  }
  if (!ReadAll(file.handle(), out)) return ReadStatus::Failed;
  if (out.size() > limit) out.erase(0, out.size() - limit);  // grew while reading
  return ReadStatus::Ok;
}

std::FILE* DetachStandardOutput() {
  std::fflush(stdout);
  HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  int kept = _dup(1);
  if (kept < 0) return nullptr;
  // The kept copy is the caller's alone: no child process inherits it.
  HANDLE keptHandle = reinterpret_cast<HANDLE>(_get_osfhandle(kept));
  if (keptHandle != INVALID_HANDLE_VALUE) SetHandleInformation(keptHandle, HANDLE_FLAG_INHERIT, 0);
  std::FILE* stream = _fdopen(kept, "w");
  if (stream == nullptr) {
    _close(kept);
    return nullptr;
  }
  if (_dup2(2, 1) != 0) {
    std::fclose(stream);
    return nullptr;
  }
  // Code that writes through the system's standard output handle (not the C
  // runtime) goes to standard error too.
  if (error != nullptr && error != INVALID_HANDLE_VALUE) SetStdHandle(STD_OUTPUT_HANDLE, error);
  return stream;
}

bool IsTerminal(int stream) {
  HANDLE h = StreamHandle(stream);
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

int TerminalColumns(int stream) {
  HANDLE h = StreamHandle(stream);
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (h != INVALID_HANDLE_VALUE && GetConsoleScreenBufferInfo(h, &info)) {
    int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

long ProcessId() { return static_cast<long>(GetCurrentProcessId()); }

bool ProcessExists(long pid) {
  if (pid <= 0) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h != nullptr) {
    // Ended processes stay openable while anyone holds a handle: ask.
    bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
  }
  if (GetLastError() != ERROR_ACCESS_DENIED) return false;
  h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // exists, but is not ours to look at
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

// The system gives no id of the boot; its start time serves as one: the
// wall clock now minus the time since the start, in whole minutes. The two
// readings are a few milliseconds apart, and rounding to the nearest minute
// absorbs that. A change of the system clock by tens of seconds (or a small
// one when the start lies near half a minute) changes the id; an earlier run
// still going is then shown as interrupted, never the other way round.
std::string BootId() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULONGLONG sinceStartMs = GetTickCount64();
  uint64_t nowTicks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;  // 100 ns
  uint64_t startSeconds = nowTicks / 10000000u - sinceStartMs / 1000u;
  uint64_t startMinutes = (startSeconds + 30) / 60;
  char text[32];
  std::snprintf(text, sizeof text, "boot-%llu", static_cast<unsigned long long>(startMinutes));
  return text;
}

}  // namespace platform

#endif  // _WIN32
