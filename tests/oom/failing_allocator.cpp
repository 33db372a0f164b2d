// Replacements of every form of the global allocation functions, forwarding
// to malloc and free unless the calling thread asked for failures.
#include "oom/failing_allocator.h"

#include <cstdlib>
#include <new>

namespace {

// Allocations this thread may still make before they are refused; -1 turns refusal off, and being
// thread_local, other threads are never affected.
thread_local long t_allowed = -1;  // -1: never fail
thread_local bool t_refused = false;

// Example: after FailAllocationsAfter(2) the first two calls count 2 to 1 to 0 and succeed, and
// the third and every later one is refused and sets t_refused, until StopFailing.
bool Refuse() {
  if (t_allowed < 0) return false;
  if (t_allowed == 0) {
    t_refused = true;
    return true;
  }
  --t_allowed;
  return false;
}

void* Allocate(std::size_t n) noexcept {
  if (Refuse()) return nullptr;
  // A zero-byte request asks for one byte, so a null from malloc can only mean a failure.
  return std::malloc(n != 0 ? n : 1);
}

void* AllocateAligned(std::size_t n, std::align_val_t alignment) noexcept {
  if (Refuse()) return nullptr;
  std::size_t a = static_cast<std::size_t>(alignment);
  // posix_memalign needs a power of two that is a multiple of sizeof(void*), so smaller alignments
  // are raised to it.
  if (a < sizeof(void*)) a = sizeof(void*);
  void* p = nullptr;
  return posix_memalign(&p, a, n != 0 ? n : 1) == 0 ? p : nullptr;
}

}  // namespace

namespace oom {

void FailAllocationsAfter(long allowed) {
  // A negative count is clamped to 0, so the next allocation fails; only StopFailing turns refusal
  // off.
  t_allowed = allowed < 0 ? 0 : allowed;
  t_refused = false;
}

// t_refused is left as it is, so RefusedAny still answers after failures stop.
void StopFailing() { t_allowed = -1; }

bool RefusedAny() { return t_refused; }

}  // namespace oom

// The throwing forms turn a refusal into std::bad_alloc; the nothrow forms below return the null
// pointer instead.
void* operator new(std::size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  void* p = AllocateAligned(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, std::align_val_t a) {
  void* p = AllocateAligned(n, a);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return AllocateAligned(n, a);
}

// Every form releases with free, since memory from both malloc and posix_memalign is freed that
// way; the size and alignment arguments are ignored.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
