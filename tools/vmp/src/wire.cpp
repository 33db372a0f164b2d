/*
 * Formats bytes as lowercase hex pairs, and numbers as 0x-prefixed uppercase hex padded to at
 * least four digits.
 */
#include "wire.h"

#include <cstdio>

namespace vmp {

std::string Hex(std::span<const uint8_t> b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    // High nibble first: byte 0xA5 gives "a5".
    s += kDigits[x >> 4];
    s += kDigits[x & 0x0F];
  }
  return s;
}

std::string Hex16(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", v);
  return buf;
}

}  // namespace vmp
