#include "platform/file_read.h"

#include <errno.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <new>

namespace platform {

ReadStatus ReadWholeFileAt(const std::string& path, std::vector<uint8_t>& out, size_t offset, size_t limit,
                           size_t trailingZeros) {
  if (out.size() > offset) out.resize(offset);
  if (out.size() < offset) return ReadStatus::Failed;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::NotFound : ReadStatus::Failed;
  struct stat st {};
  if (fstat(fileno(f.get()), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < 0) return ReadStatus::Failed;
  uint64_t length = static_cast<uint64_t>(st.st_size);
  if (offset > limit || length > limit - offset) return ReadStatus::TooLarge;
  size_t size = static_cast<size_t>(length);
  try {
    out.resize(offset + size + trailingZeros);
  } catch (const std::bad_alloc&) {
    out.resize(offset);
    return ReadStatus::Failed;
  }
  size_t got = size == 0 ? 0 : std::fread(out.data() + offset, 1, size, f.get());
  if (got != size || std::ferror(f.get())) {
    out.resize(offset);
    return ReadStatus::Failed;
  }
  return ReadStatus::Ok;
}

}  // namespace platform
