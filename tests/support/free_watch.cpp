// A preloaded library (LD_PRELOAD) for tests: every block the program frees
// is searched for given secrets before it goes back to the heap, so that a
// secret left in freed memory is found whether or not the heap reuses the
// block later. realloc always moves (and frees) the block, so that its old
// copy is checked too.
//
//   QUILLON_FREE_WATCH_SECRETS  the secrets, each byte XORed with 0x55 and
//                               written as two hexadecimal digits, separated
//                               by '|' (so that no plain copy of a secret is
//                               in the environment either)
//   QUILLON_FREE_WATCH_REPORT   file that receives a line (and a backtrace)
//                               per freed block that still holds one
//
// Only glibc's own entry points are used inside, never the heap of the
// program, so nothing here allocates; no plain copy of a secret is made.
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t);
void __libc_free(void*);
}

namespace {

thread_local bool t_inside = false;

void Write(int fd, const char* text) { (void)!write(fd, text, std::strlen(text)); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte at `i` of an encoded secret (two hex digits, XORed with 0x55).
int SecretByte(const char* encoded, size_t i) {
  int high = HexDigit(encoded[2 * i]);
  int low = HexDigit(encoded[2 * i + 1]);
  return high < 0 || low < 0 ? -1 : ((high << 4) | low) ^ 0x55;
}

// True when `block` holds the secret encoded in encoded[0, 2n).
bool Holds(const unsigned char* block, size_t size, const char* encoded, size_t n) {
  if (n == 0 || size < n) return false;
  int first = SecretByte(encoded, 0);
  for (size_t at = 0; at + n <= size; ++at) {
    if (block[at] != first) continue;
    size_t k = 1;
    while (k < n && block[at + k] == SecretByte(encoded, k)) ++k;
    if (k == n) return true;
  }
  return false;
}

void Check(void* p, size_t size) {
  const char* secrets = std::getenv("QUILLON_FREE_WATCH_SECRETS");
  const char* report = std::getenv("QUILLON_FREE_WATCH_REPORT");
  if (secrets == nullptr || report == nullptr || *secrets == '\0') return;
  const char* s = secrets;
  for (size_t index = 0; *s != '\0'; ++index) {
    const char* end = std::strchr(s, '|');
    size_t digits = end != nullptr ? static_cast<size_t>(end - s) : std::strlen(s);
    if (Holds(static_cast<const unsigned char*>(p), size, s, digits / 2)) {
      int fd = open(report, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd >= 0) {
        char line[160];
        std::snprintf(line, sizeof line, "freed without wiping: a block of %zu bytes holding secret %zu\n", size, index);
        Write(fd, line);
        void* frames[32];
        int count = backtrace(frames, 32);
        backtrace_symbols_fd(frames, count, fd);
        Write(fd, "\n");
        close(fd);
      }
    }
    if (end == nullptr) break;
    s = end + 1;
  }
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void free(void* p) {
  if (p != nullptr && !t_inside) {
    t_inside = true;
    Check(p, malloc_usable_size(p));
    t_inside = false;
  }
  __libc_free(p);
}

extern "C" __attribute__((visibility("default"))) void* realloc(void* p, size_t n) {
  if (p == nullptr) return __libc_malloc(n);
  if (n == 0) {
    free(p);
    return nullptr;
  }
  size_t old = malloc_usable_size(p);
  void* q = __libc_malloc(n);
  if (q == nullptr) return nullptr;
  std::memcpy(q, p, old < n ? old : n);
  free(p);
  return q;
}
