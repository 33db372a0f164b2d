/*
 * Implements, on POSIX, the host's shared-file helpers on top of flock advisory locks, along with
 * redirecting standard output, terminal queries and process checks. LockedFile opens and locks a
 * file in its constructor. Each helper checks ok() before using fd(), and closing the descriptor
 * at the end of the scope drops the lock. Opening with O_NOFOLLOW makes a symbolic link in the
 * last path component fail to open.
 */
#include "platform/host_files.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// An open file descriptor with an advisory lock, released and closed at the
// end of the scope.
class LockedFile {
 public:
  // If flock fails with anything but EINTR, the descriptor is closed and fd_ becomes -1, so ok()
  // is false. The caller then reads errno to tell why it failed.
  LockedFile(const std::string& path, int flags, unsigned mode, int lock) {
    fd_ = open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
    if (fd_ < 0) return;
    while (flock(fd_, lock) != 0) {
      if (errno != EINTR) {
        close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~LockedFile() {
    if (fd_ >= 0) close(fd_);  // closing releases the lock
  }
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  int fd() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Keeps writing after partial writes until everything is written. A zero-byte write, or any error
// other than EINTR, returns false.
bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

bool AppendToFileLocked(const std::string& path, const std::string& text, unsigned mode) {
  LockedFile file(path, O_WRONLY | O_APPEND | O_CREAT, mode, LOCK_EX);
  // One write: with O_APPEND a reader or another writer that skips the lock
  // still never finds two runs' lines mixed.
  return file.ok() && WriteAll(file.fd(), text.data(), text.size());
}

AddLineResult AddLineOnceLocked(const std::string& path, const std::string& line, unsigned mode) {
  LockedFile file(path, O_RDWR | O_CREAT, mode, LOCK_EX);
  if (!file.ok()) return AddLineResult::Failed;
  std::string content;
  if (!ReadAll(file.fd(), content)) return AddLineResult::Failed;
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    // Lines must match exactly, with no trimming. For example, "ab" matches neither "abc" nor
    // "ab\r".
    if (content.compare(start, end - start, line) == 0 && end - start == line.size()) return AddLineResult::Present;
    start = end + 1;
  }
  std::string text;
  // When the file's last line has no line feed, one is added first so that the new line does not
  // join onto it.
  if (!content.empty() && content.back() != '\n') text += '\n';
  text += line;
  text += '\n';
  // The new text is written at the end while the exclusive lock is still held, so no other caller
  // of this function can add the same line in between.
  if (lseek(file.fd(), 0, SEEK_END) < 0) return AddLineResult::Failed;
  return WriteAll(file.fd(), text.data(), text.size()) ? AddLineResult::Added : AddLineResult::Failed;
}

bool CreateFileIfMissing(const std::string& path, const std::string& text, unsigned mode) {
  // Because of O_EXCL, only one concurrent caller creates the file. The others get EEXIST, and
  // stat then confirms that the file exists.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, static_cast<mode_t>(mode));
  if (fd < 0) {
    struct stat st {};
    return errno == EEXIST && stat(path.c_str(), &st) == 0;
  }
  bool ok = WriteAll(fd, text.data(), text.size());
  if (close(fd) != 0) ok = false;
  return ok;
}

ReadStatus ReadFileTailLocked(const std::string& path, std::string& out, size_t limit, bool* truncated) {
  out.clear();
  if (truncated != nullptr) *truncated = false;
  LockedFile file(path, O_RDONLY, 0, LOCK_SH);
  if (!file.ok()) return errno == ENOENT ? ReadStatus::NotFound : ReadStatus::Failed;
  struct stat st {};
  if (fstat(file.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return ReadStatus::Failed;
  // For example, with a 5000-byte file and a limit of 1000, reading starts at offset 4000 and
  // `truncated` is set.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    if (lseek(file.fd(), st.st_size - static_cast<off_t>(limit), SEEK_SET) < 0) return ReadStatus::Failed;
    if (truncated != nullptr) *truncated = true;
  }
  if (!ReadAll(file.fd(), out)) return ReadStatus::Failed;
  if (out.size() > limit) out.erase(0, out.size() - limit);  // grew while reading
  return ReadStatus::Ok;
}

std::FILE* DetachStandardOutput() {
  // Flushing first sends anything already buffered to the original standard output before it is
  // redirected.
  std::fflush(stdout);
  // The kept copy takes the lowest free descriptor from 3 up, leaving 0 to 2 free, and it is not
  // passed on through exec.
  int kept = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (kept < 0) return nullptr;
  std::FILE* stream = fdopen(kept, "w");
  if (stream == nullptr) {
    close(kept);
    return nullptr;
  }
  // On failure, fclose also closes the kept descriptor, so standard output is left as it was.
  if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::fclose(stream);
    return nullptr;
  }
  return stream;
}

bool IsTerminal(int stream) { return (stream == 1 || stream == 2) && isatty(stream) == 1; }

int TerminalColumns(int stream) {
  struct winsize ws {};
  if ((stream == 1 || stream == 2) && ioctl(stream, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

long ProcessId() { return static_cast<long>(getpid()); }

bool ProcessExists(long pid) {
  if (pid <= 0) return false;
  // Signal 0 checks whether the process exists without sending anything. EPERM means it exists but
  // belongs to another user.
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string BootId() {
  // A /proc file reports no size: read it to its end.
  int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string id;
  bool ok = ReadAll(fd, id);
  close(fd);
  // Returns "" if the read fails or the text exceeds 256 bytes. Otherwise trailing line feeds,
  // carriage returns and spaces are removed.
  if (!ok || id.size() > 256) return {};
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ')) id.pop_back();
  return id;
}

}  // namespace platform
