// Helpers shared by the fuzz harnesses.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// A buffer followed by guard bytes. Libraries that are not instrumented (mbed
// TLS, libxml2) can write past a buffer unseen by the address sanitizer; the
// guard shows it.
class GuardedBuffer {
 public:
  static constexpr size_t kGuard = 64;
  static constexpr uint8_t kPattern = 0xA5;

  explicit GuardedBuffer(size_t size, uint8_t fill = 0) : size_(size), bytes_(size + kGuard, kPattern) {
    for (size_t i = 0; i < size; ++i) bytes_[i] = fill;
  }
  uint8_t* data() { return bytes_.data(); }
  char* chars() { return reinterpret_cast<char*>(bytes_.data()); }
  size_t size() const { return size_; }
  // Aborts when anything was written past the buffer.
  void Check() const {
    for (size_t i = size_; i < bytes_.size(); ++i) {
      if (bytes_[i] != kPattern) {
        std::fprintf(stderr, "guard byte %zu after a %zu-byte buffer was overwritten\n", i - size_, size_);
        std::abort();
      }
    }
  }

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

// A NUL-terminated copy of `data` with guard bytes after the terminator.
inline GuardedBuffer GuardedText(const uint8_t* data, size_t size) {
  GuardedBuffer text(size + 1);
  for (size_t i = 0; i < size; ++i) text.data()[i] = data[i];
  text.data()[size] = 0;
  return text;
}

// A private folder for the run (left behind: libFuzzer ends with exit()).
inline std::string MakeTempDir(const char* name) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillon-fuzz-" + name + "-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back(0);
  if (mkdtemp(buffer.data()) == nullptr) std::abort();
  return buffer.data();
}

inline void WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
  std::fclose(f);
}

// A file in memory whose contents each input replaces; the engine opens it
// by name like any file.
class MemoryFile {
 public:
  explicit MemoryFile(const char* name) : fd_(memfd_create(name, MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& Path() const { return path_; }
  void Set(const uint8_t* data, size_t size) {
    if (ftruncate(fd_, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
      ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
inline bool IsUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1;
      value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2;
      value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3;
      value = c & 0x07;
    } else {
      return false;
    }
    if (n - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      value = (value << 6) | (d & 0x3F);
    }
    if ((extra == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) ||
        (extra == 3 && (value < 0x10000 || value > 0x10FFFF))) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}
