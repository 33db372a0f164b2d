// Whole-file reads on Windows.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"

#include <new>

#include "platform/file_read.h"

namespace platform {

ReadStatus ReadWholeFileAt(const std::string& path, std::vector<uint8_t>& out, size_t offset, size_t limit,
                           size_t trailingZeros) {
  if (out.size() > offset) out.resize(offset);
  if (out.size() < offset) return ReadStatus::Failed;
  if (path.empty()) return ReadStatus::NotFound;
  // A directory cannot be opened this way (no backup semantics): refused.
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
  // Only a file on a disk: a pipe, a console or another device is not
  // waited on.
  if (GetFileType(h) != FILE_TYPE_DISK) return ReadStatus::Failed;
  LARGE_INTEGER fileSize{};
  if (!GetFileSizeEx(h, &fileSize) || fileSize.QuadPart < 0) return ReadStatus::Failed;
  uint64_t length = static_cast<uint64_t>(fileSize.QuadPart);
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
    size_t left = size - got;
    DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD n = 0;
    if (!ReadFile(h, out.data() + offset + got, want, &n, nullptr) || n == 0) break;
    got += n;
  }
  if (got != size) {
    out.resize(offset);
    return ReadStatus::Failed;
  }
  return ReadStatus::Ok;
}

}  // namespace platform

#endif  // _WIN32
