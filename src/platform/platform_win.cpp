// Windows implementation of the platform layer.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"
// platform::GetFileAttributes, not the system's macro for the wide call.
#undef GetFileAttributes

#include <shellapi.h>
#include <share.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "platform/file_read.h"
#include "platform/platform.h"

namespace platform {

namespace {

// Longest path the wide calls accept with the long-path prefix.
constexpr size_t kMaxLongPath = 32768;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// A wide text of at most `limit` characters from a call that reports the
// room it needs (terminator included) when the buffer is too small, and the
// length it wrote (terminator excluded) otherwise.
template <typename Call>
std::wstring WideResult(Call call, size_t first = MAX_PATH) {
  std::wstring buffer(first, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    DWORD n = call(buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(static_cast<size_t>(n) + 1);
  }
  return {};
}

// Text in the ANSI code page (what the A calls give) as UTF-8.
std::string AnsiToUtf8(const char* text, int length) {
  if (length <= 0) return {};
  int n = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (n <= 0) return {};
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, length, wide.data(), n);
  return WideToUtf8(wide);
}

// A wildcard (* any run, ? one character) against a name, compared the way
// the file system compares names: without regard to letter case.
bool SameCharacter(const wchar_t* a, int aLength, const wchar_t* b, int bLength) {
  return CompareStringOrdinal(a, aLength, b, bLength, TRUE) == CSTR_EQUAL;
}

// Length in UTF-16 units of the character at `text[i]` (a surrogate pair is one).
int CharLength(const std::wstring& text, size_t i) {
  if (i + 1 < text.size() && text[i] >= 0xD800 && text[i] <= 0xDBFF && text[i + 1] >= 0xDC00 &&
      text[i + 1] <= 0xDFFF) {
    return 2;
  }
  return 1;
}

bool WildcardMatch(const std::wstring& pattern, const std::wstring& name) {
  size_t p = 0;
  size_t n = 0;
  size_t starP = std::wstring::npos;
  size_t starN = 0;
  while (n < name.size()) {
    int nl = CharLength(name, n);
    if (p < pattern.size() && pattern[p] == L'*') {
      starP = p++;
      starN = n;
      continue;
    }
    if (p < pattern.size()) {
      int pl = CharLength(pattern, p);
      if ((pattern[p] == L'?' && pl == 1) || SameCharacter(&pattern[p], pl, &name[n], nl)) {
        p += static_cast<size_t>(pl);
        n += static_cast<size_t>(nl);
        continue;
      }
    }
    if (starP == std::wstring::npos) return false;
    // Let the last star take one more character and try again.
    p = starP + 1;
    starN += static_cast<size_t>(CharLength(name, starN));
    n = starN;
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

}  // namespace

// ---- Process -------------------------------------------------------------

std::string ExecutablePath() {
  // Grows the buffer until the whole path fits (it may be a long path).
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return WideToUtf8(buffer);
    }
    if (buffer.size() >= kMaxLongPath) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::string ExecutableDirectory() { return DirName(ExecutablePath()); }

std::vector<std::string> ProcessCommandLine() {
  std::vector<std::string> args;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return args;
  // The split copy may hold a password: wiped before it goes back.
  struct Release {
    LPWSTR* argv;
    int argc;
    ~Release() {
      for (int i = 0; i < argc; ++i) SecureZeroMemory(argv[i], std::wcslen(argv[i]) * sizeof(wchar_t));
      LocalFree(argv);
    }
  } release{argv, argc};
  try {
    args.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i) {
      // Converted in place, into a string sized once: no temporary copy of
      // the text is left behind.
      std::string& arg = args.emplace_back();
      int length = static_cast<int>(std::wcslen(argv[i]));
      if (length == 0) continue;
      int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], length, nullptr, 0, nullptr, nullptr);
      if (n <= 0) continue;
      arg.resize(static_cast<size_t>(n));
      WideCharToMultiByte(CP_UTF8, 0, argv[i], length, arg.data(), n, nullptr, nullptr);
    }
  } catch (...) {
    for (auto& a : args) SecureWipeString(a);
    throw;
  }
  return args;
}

unsigned long CurrentThreadId() { return static_cast<unsigned long>(GetCurrentThreadId()); }

int LastError() { return static_cast<int>(GetLastError()); }
void SetLastError(int value) { ::SetLastError(static_cast<DWORD>(value)); }

// ---- Environment ---------------------------------------------------------

std::optional<std::string> GetEnv(const std::string& name) {
  // Like getenv, leaves the caller's last-error value alone.
  LastErrorGuard keep;
  if (name.empty()) return std::nullopt;
  std::wstring wideName = Utf8ToWide(name);
  std::wstring value(64, L'\0');
  for (int tries = 0; tries < 4; ++tries) {
    ::SetLastError(ERROR_SUCCESS);
    DWORD n = GetEnvironmentVariableW(wideName.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();  // set, and empty
    }
    if (n < value.size()) {
      value.resize(n);
      return WideToUtf8(value);
    }
    value.resize(n);  // the room it needs, terminator included; it may grow meanwhile
  }
  return std::nullopt;
}

// ---- Files ---------------------------------------------------------------

std::optional<FileAttributes> GetFileAttributes(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::wstring wide = Utf8ToWide(path);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(wide.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  DWORD attributes = data.dwFileAttributes;
  uint64_t size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link: what it points to counts (a dangling one does not exist).
    HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    bool ok = GetFileInformationByHandle(h, &info) != 0;
    bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    if (!ok) return std::nullopt;
    attributes = info.dwFileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
    if (!disk) attributes |= FILE_ATTRIBUTE_DEVICE;
    size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  }
  FileAttributes a;
  a.directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  a.regular = !a.directory && (attributes & FILE_ATTRIBUTE_DEVICE) == 0;
  a.size = a.directory ? 0 : size;
  return a;
}

std::vector<DirEntry> ListDirectory(const std::string& directory, const std::string& pattern) {
  std::vector<DirEntry> entries;
  std::wstring search = Utf8ToWide(JoinPath(directory.empty() ? "." : directory, "*"));
  std::wstring widePattern = Utf8ToWide(pattern);
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(search.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return entries;
  do {
    std::wstring name(data.cFileName);
    if (!WildcardMatch(widePattern, name)) continue;
    DirEntry entry;
    entry.name = WideToUtf8(name);
    entry.directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    entries.push_back(std::move(entry));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return entries;
}

ReadStatus ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t limit,
                         size_t trailingZeros) {
  out.clear();
  return ReadWholeFileAt(path, out, 0, limit, trailingZeros);
}

ReadStatus ReadSecretFile(const std::string& path, SecretBuffer& out, size_t limit) {
  out.Release();
  if (path.empty()) return ReadStatus::NotFound;
  HANDLE h = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) ? ReadStatus::NotFound : ReadStatus::Failed;
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  // A disk file is read into a buffer of its size and one byte more (to see
  // its end); anything else (a pipe), or a file that grows, doubles the buffer.
  uint64_t expected = 0;
  if (GetFileType(h) == FILE_TYPE_DISK) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size) || size.QuadPart < 0) return ReadStatus::Failed;
    expected = static_cast<uint64_t>(size.QuadPart);
  }
  if (expected > limit) return ReadStatus::TooLarge;
  size_t size = 0;
  if (!out.Reserve(expected != 0 ? static_cast<size_t>(expected) + 1 : 4096)) return ReadStatus::Failed;
  for (;;) {
    if (size == out.capacity()) {
      if (size > limit) {
        out.Release();
        return ReadStatus::TooLarge;
      }
      size_t grown = size <= limit / 2 ? size * 2 : limit + 1;
      if (!out.Reserve(grown)) {
        out.Release();
        return ReadStatus::Failed;
      }
    }
    size_t room = out.capacity() - size;
    DWORD want = room > (1u << 30) ? (1u << 30) : static_cast<DWORD>(room);
    DWORD got = 0;
    if (!ReadFile(h, out.data() + size, want, &got, nullptr)) {
      // A pipe reports its end as a broken pipe.
      if (GetLastError() == ERROR_BROKEN_PIPE) break;
      out.Release();
      return ReadStatus::Failed;
    }
    if (got == 0) break;
    size += got;
    out.Resize(size);
  }
  if (size > limit) {
    out.Release();
    return ReadStatus::TooLarge;
  }
  out.Resize(size);
  return ReadStatus::Ok;
}

bool CreateDirectories(const std::string& path) {
  if (path.empty()) return false;
  if (auto a = GetFileAttributes(path)) return a->directory;
  std::string parent = DirName(path);
  if (!parent.empty() && parent != path && !GetFileAttributes(parent)) CreateDirectories(parent);
  if (CreateDirectoryW(Utf8ToWide(path).c_str(), nullptr)) return true;
  auto a = GetFileAttributes(path);
  return a && a->directory;
}

// Both separators count; a drive's root ("C:\") and a bare drive ("C:") are
// kept whole, as "/" is on POSIX.
std::string DirName(const std::string& path) {
  size_t separator = path.find_last_of("\\/");
  bool drive = path.size() >= 2 && path[1] == ':' &&
               ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (separator == std::string::npos) return drive ? path.substr(0, 2) : std::string();
  if (separator == 0) return path.substr(0, 1);
  if (drive && separator == 2) return path.substr(0, 3);
  return path.substr(0, separator);
}

std::string ExecutableFileName(const std::string& name) { return name + ".exe"; }

std::FILE* OpenFileStream(const char* path, const char* mode) {
  // Converted on the stack: the debug log calls this and allocates nothing.
  wchar_t widePath[32768];
  wchar_t wideMode[16];
  if (MultiByteToWideChar(CP_UTF8, 0, path, -1, widePath, 32768) == 0 ||
      MultiByteToWideChar(CP_UTF8, 0, mode, -1, wideMode, 16) == 0) {
    return nullptr;
  }
  // Shared with other readers and writers, as fopen shares.
  return _wfsopen(widePath, wideMode, _SH_DENYNO);
}

std::string BaseName(const std::string& path) {
  size_t separator = path.find_last_of("\\/");
  if (separator == std::string::npos && path.size() >= 2 && path[1] == ':') separator = 1;
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  char last = directory.back();
  if (IsSeparator(last) || (last == ':' && directory.size() == 2)) return directory + name;
  return directory + "\\" + name;
}

std::string TempDirectory() {
  std::wstring wide = WideResult([](wchar_t* b, DWORD n) { return GetTempPathW(n, b); });
  // Without the trailing separator, except for a drive's root ("C:\").
  while (wide.size() > 1 && (wide.back() == L'\\' || wide.back() == L'/') &&
         !(wide.size() == 3 && wide[1] == L':')) {
    wide.pop_back();
  }
  return WideToUtf8(wide);
}

// ---- Time ----------------------------------------------------------------

double TimeScale() {
  static const double scale = [] {
    auto v = GetEnv("QUILLON_TIME_SCALE");
    if (!v) return 1.0;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    if (end == v->c_str() || *end != '\0' || !(d > 0.0) || d > 1e6) return 1.0;
    return d;
  }();
  return scale;
}

uint64_t TickMs() {
  // steady_clock reads the performance counter: monotonic, not the wall clock.
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now();
  double real = duration<double, std::milli>(steady_clock::now() - origin).count();
  return static_cast<uint64_t>(real * TimeScale());
}

uint64_t RealMs(uint64_t scaledMs) {
  if (scaledMs == 0) return 0;
  double real = static_cast<double>(scaledMs) / TimeScale();
  uint64_t r = static_cast<uint64_t>(real);
  return r == 0 ? 1 : r;
}

void SleepMs(uint64_t ms) {
  uint64_t real = RealMs(ms);
  while (real > 0) {
    // In pieces below INFINITE.
    DWORD piece = real > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(real);
    Sleep(piece);
    real -= piece;
  }
}

SystemTime UtcNow() {
  SYSTEMTIME st{};
  GetSystemTime(&st);
  return SystemTime{st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond, st.wMilliseconds};
}

std::string LocalDateTimeText() {
  // The user's short date and the user's time format (with seconds, as the
  // POSIX %X), from the A calls; turned into UTF-8 like all text inside.
  char date[128];
  char time[128];
  int d = GetDateFormatA(LOCALE_USER_DEFAULT, DATE_SHORTDATE, nullptr, nullptr, date, sizeof date);
  int t = GetTimeFormatA(LOCALE_USER_DEFAULT, 0, nullptr, nullptr, time, sizeof time);
  std::string text = d > 1 ? AnsiToUtf8(date, d - 1) : std::string();
  if (t > 1) {
    if (!text.empty()) text += ' ';
    text += AnsiToUtf8(time, t - 1);
  }
  return text;
}

// ---- Debugger channel ----------------------------------------------------

void DebuggerWrite(std::string_view text) {
  LastErrorGuard keep;
  // Converted piece by piece in a buffer on the stack: nothing is allocated.
  // A piece of at most kPiece bytes never needs more UTF-16 units than bytes.
  constexpr size_t kPiece = 1023;
  wchar_t wide[kPiece + 1];
  while (!text.empty()) {
    size_t length = text.size();
    if (length > kPiece) {
      length = kPiece;
      // Not inside a character: back to the start of the one that is cut.
      size_t back = length;
      while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
      if (back > 0) length = back;
    }
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(length), wide, static_cast<int>(kPiece));
    if (n > 0) {
      wide[n] = L'\0';
      OutputDebugStringW(wide);
    }
    text.remove_prefix(length);
  }
}

}  // namespace platform

#endif  // _WIN32
