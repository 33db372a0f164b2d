// POSIX implementation of the platform layer.
#include "platform/platform.h"

#include "platform/file_read.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <thread>

namespace platform {

// readlink does not add a terminator, so the string is built from the returned length; one byte is
// held back from the buffer, and a failed read gives "".
std::string ExecutablePath() {
  std::vector<char> buffer(4096);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return {};
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string ExecutableDirectory() { return DirName(ExecutablePath()); }

// The arguments are the zero-separated pieces of /proc/self/cmdline. A first pass counts them so
// that reserve happens once and emplace_back never moves strings already made; for example
// "a\0bc\0" counts 2 (pieces at 0 and 2), and a last piece without a zero byte still counts.
std::vector<std::string> ProcessCommandLine() {
  std::vector<std::string> args;
  SecretBuffer raw;
  if (ReadSecretFile("/proc/self/cmdline", raw) != ReadStatus::Ok) return args;
  std::string_view text = raw.View();
  size_t count = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\0', at);
    if (end == std::string_view::npos) end = text.size();
    ++count;
    at = end + 1;
  }
  try {
    args.reserve(count);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\0', at);
      if (end == std::string_view::npos) end = text.size();
      args.emplace_back(text.data() + at, end - at);
      at = end + 1;
    }
  } catch (...) {
    // The strings copied so far are wiped before the exception goes on.
    for (auto& a : args) SecureWipeString(a);
    throw;
  }
  return args;
}

// The kernel's thread id from gettid, not the pthread handle.
unsigned long CurrentThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

int LastError() { return errno; }
void SetLastError(int value) { errno = value; }

std::optional<std::string> GetEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// stat follows links, so the kind and size are those of the target; an empty path or a dangling
// link gives nullopt.
std::optional<FileAttributes> GetFileAttributes(const std::string& path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  FileAttributes a;
  a.directory = S_ISDIR(st.st_mode);
  a.regular = S_ISREG(st.st_mode);
  a.size = static_cast<uint64_t>(st.st_size);
  return a;
}

std::vector<DirEntry> ListDirectory(const std::string& directory, const std::string& pattern) {
  std::vector<DirEntry> entries;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(directory.empty() ? "." : directory.c_str()), &closedir);
  if (!dir) return entries;
  while (struct dirent* e = readdir(dir.get())) {
    // Matching ignores letter case, and a backslash in the pattern is an ordinary character; "."
    // and ".." are listed too when the pattern matches them.
    if (fnmatch(pattern.c_str(), e->d_name, FNM_CASEFOLD | FNM_NOESCAPE) != 0) continue;
    DirEntry entry;
    entry.name = e->d_name;
    if (e->d_type == DT_DIR) {
      entry.directory = true;
    } else if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      auto attrs = GetFileAttributes(JoinPath(directory, entry.name));
      entry.directory = attrs && attrs->directory;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

ReadStatus ReadWholeFile(const std::string& path, std::vector<uint8_t>& out, size_t limit,
                         size_t trailingZeros) {
  out.clear();
  return ReadWholeFileAt(path, out, 0, limit, trailingZeros);
}

ReadStatus ReadSecretFile(const std::string& path, SecretBuffer& out, size_t limit) {
  // Emptied first, so every failure returns with nothing in the buffer.
  out.Release();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  // errno is read straight after open; a missing file or a missing folder on the way is NotFound,
  // anything else Failed.
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::NotFound : ReadStatus::Failed;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat st {};
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return ReadStatus::Failed;
  // A regular file is read into a buffer of its size and one byte more (to
  // see its end); anything else, or a file that grows, doubles the buffer.
  uint64_t expected = S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (expected > limit) return ReadStatus::TooLarge;
  size_t size = 0;
  // Room for one byte past the expected size lets the final zero-length read happen without
  // growing: a 100-byte file gets 101 bytes, reads 100, then reads 0 and stops.
  if (!out.Reserve(expected != 0 ? static_cast<size_t>(expected) + 1 : 4096)) return ReadStatus::Failed;
  for (;;) {
    if (size == out.capacity()) {
      if (size > limit) {
        out.Release();
        return ReadStatus::TooLarge;
      }
      // Doubling stops at limit + 1, so one byte over the limit can be seen: with limit 1000 and
      // size 600, the buffer grows to 1001, and filling it gives TooLarge.
      size_t grown = size <= limit / 2 ? size * 2 : limit + 1;
      if (!out.Reserve(grown)) {
        out.Release();
        return ReadStatus::Failed;
      }
    }
    ssize_t n = read(fd, out.data() + size, out.capacity() - size);
    // A read cut short by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.Release();
      return ReadStatus::Failed;
    }
    if (n == 0) break;
    size += static_cast<size_t>(n);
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
  // An existing path succeeds only when it is a directory.
  if (auto a = GetFileAttributes(path)) return a->directory;
  std::string parent = DirName(path);
  // The parent's result is ignored; mkdir below fails anyway when the parent is missing.
  if (!parent.empty() && parent != path && !GetFileAttributes(parent)) CreateDirectories(parent);
  if (mkdir(path.c_str(), 0755) == 0) return true;
  // mkdir may fail because another process just made the directory, so success is decided by what
  // exists now.
  auto a = GetFileAttributes(path);
  return a && a->directory;
}

// "a/b" gives "a", "/x" gives "/", "x" gives "", and "a/b/" gives "a/b".
std::string DirName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string ExecutableFileName(const std::string& name) { return name; }

std::FILE* OpenFileStream(const char* path, const char* mode) { return std::fopen(path, mode); }

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  if (directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string TempDirectory() {
  auto t = GetEnv("TMPDIR");
  // An empty TMPDIR is treated as unset.
  if (t && !t->empty()) return *t;
  return "/tmp";
}

// ---- Time ----------------------------------------------------------------

double TimeScale() {
  static const double scale = [] {
    auto v = GetEnv("QUILLON_TIME_SCALE");
    if (!v) return 1.0;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    // Read once per process. Text that does not parse fully, a value that is not above zero (NaN
    // included) or one above 1e6 gives 1.0.
    if (end == v->c_str() || *end != '\0' || !(d > 0.0) || d > 1e6) return 1.0;
    return d;
  }();
  return scale;
}

uint64_t TickMs() {
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now();
  double real = duration<double, std::milli>(steady_clock::now() - origin).count();
  // The origin is the first call. With scale 2, 500 real milliseconds read as 1000.
  return static_cast<uint64_t>(real * TimeScale());
}

uint64_t RealMs(uint64_t scaledMs) {
  if (scaledMs == 0) return 0;
  double real = static_cast<double>(scaledMs) / TimeScale();
  uint64_t r = static_cast<uint64_t>(real);
  // A nonzero wait never becomes zero: with scale 10, 5 scaled ms is 0.5 real and gives 1.
  return r == 0 ? 1 : r;
}

void SleepMs(uint64_t ms) {
  if (ms == 0) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(RealMs(ms)));
}

SystemTime UtcNow() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm {};
  gmtime_r(&ts.tv_sec, &tm);
  return SystemTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                    tm.tm_min,         tm.tm_sec,     static_cast<int>(ts.tv_nsec / 1000000)};
}

std::string LocalDateTimeText() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buffer[64];
  // strftime returns 0 when the text does not fit, which gives "".
  size_t n = strftime(buffer, sizeof buffer, "%x %X", &tm);
  return std::string(buffer, n);
}

void DebuggerWrite(std::string_view text) {
  LastErrorGuard keep;
  (void)!write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace platform
