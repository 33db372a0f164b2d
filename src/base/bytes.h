// Little-endian reads and writes on byte buffers. Fixed binary layouts are read
// and written through these, never by casting a struct over a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

inline uint16_t LoadU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline uint64_t LoadU64(const uint8_t* p) {
  return static_cast<uint64_t>(LoadU32(p)) | (static_cast<uint64_t>(LoadU32(p + 4)) << 32);
}

inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void StoreU64(uint8_t* p, uint64_t v) {
  StoreU32(p, static_cast<uint32_t>(v));
  StoreU32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Overwrites memory that held a secret in a way the optimiser keeps.
inline void SecureWipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  while (n--) *v++ = 0;
}

#include <string>

// Overwrites all of a string that held a secret, its unused capacity too
// (what it held before it shrank), and leaves it empty.
inline void SecureWipeString(std::string& s) {
  s.resize(s.capacity());  // within the capacity: nothing moves
  SecureWipe(s.data(), s.size());
  s.clear();
}
