// Clearing the vector registers after code that handled a secret: a pattern
// put into the first and the last register of each bank is gone afterwards.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "platform/registers.h"

namespace {

#if defined(__x86_64__) && defined(__GNUC__)

constexpr uint8_t kPattern = 0xA5;

// The last register of the low bank that a function may leave changed: on
// 64-bit Windows xmm6 to xmm15 belong to the caller, so every function
// (ClearVectorRegisters too) gives them back as it found them, and a secret
// cannot linger there after the code that used them returns.
#ifdef _WIN32
#define QUILLON_LAST_LOW "xmm5"
#else
#define QUILLON_LAST_LOW "xmm15"
#endif

// The 16 bytes of xmm0 and the last register above after
// ClearVectorRegisters, with the pattern put there just before.
void LowBank(uint8_t (&first)[16], uint8_t (&last)[16]) {
  alignas(16) uint8_t pattern[16];
  std::memset(pattern, kPattern, sizeof pattern);
  asm volatile("movdqu %0, %%xmm0\n\tmovdqu %0, %%" QUILLON_LAST_LOW : : "m"(pattern) : "xmm0", QUILLON_LAST_LOW);
  platform::ClearVectorRegisters();
  asm volatile("movdqu %%xmm0, %0\n\tmovdqu %%" QUILLON_LAST_LOW ", %1" : "=m"(first), "=m"(last) : :);
}

// The same for zmm16 and zmm31, which only AVX-512 has.
__attribute__((target("avx512f"))) void HighBank(uint8_t (&first)[64], uint8_t (&last)[64]) {
  alignas(64) uint8_t pattern[64];
  std::memset(pattern, kPattern, sizeof pattern);
  asm volatile("vmovdqu64 %0, %%zmm16\n\tvmovdqu64 %0, %%zmm31" : : "m"(pattern) : "xmm16", "xmm31");
  platform::ClearVectorRegisters();
  asm volatile("vmovdqu64 %%zmm16, %0\n\tvmovdqu64 %%zmm31, %1" : "=m"(first), "=m"(last) : :);
}

template <size_t N>
bool AllZero(const uint8_t (&bytes)[N]) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

TEST(ClearVectorRegisters, EveryBankIsZeroAfterwards) {
  uint8_t first[16], last[16];
  LowBank(first, last);
  EXPECT_TRUE(AllZero(first));
  EXPECT_TRUE(AllZero(last));
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) {
    uint8_t high[64], highest[64];
    HighBank(high, highest);
    EXPECT_TRUE(AllZero(high));
    EXPECT_TRUE(AllZero(highest));
  }
}

#endif

}  // namespace
