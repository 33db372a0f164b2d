/*
 * Reads a whole regular file into a vector after a kept prefix, on POSIX. The file is opened
 * without blocking, checked with fstat, bounded by the limit, and then read into a buffer that is
 * grown once. Reads are retried on EINTR. On every failure after the open, the vector is trimmed
 * back to the prefix, and the descriptor is closed on each return path.
 */
#include "platform/file_read.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <new>

namespace platform {

ReadStatus ReadWholeFileAt(const std::string& path, std::vector<uint8_t>& out, size_t offset, size_t limit,
                           size_t trailingZeros) {
  if (out.size() > offset) out.resize(offset);
  // A vector shorter than `offset` has no prefix to keep, so the call is refused and the vector is
  // left untouched.
  if (out.size() < offset) return ReadStatus::Failed;
  // Without blocking: opening a named pipe would otherwise wait for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::NotFound : ReadStatus::Failed;
  std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return ReadStatus::Failed;
  uint64_t length = static_cast<uint64_t>(st.st_size);
  // The check is written so it cannot overflow. For example, with offset 100, limit 1000 and
  // length 950, 950 is more than 900, so the result is TooLarge.
  if (offset > limit || length > limit - offset) return ReadStatus::TooLarge;
  size_t size = static_cast<size_t>(length);
  try {
    out.resize(offset + size + trailingZeros);
  } catch (const std::bad_alloc&) {
    out.resize(offset);
    return ReadStatus::Failed;
  }
  size_t got = 0;
  while (got < size) {
    ssize_t n = read(fd, out.data() + offset + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte read means the file ended early, for example because it shrank after fstat. The
    // loop stops, and the size check below then reports Failed.
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != size) {
    out.resize(offset);
    return ReadStatus::Failed;
  }
  return ReadStatus::Ok;
}

}  // namespace platform
