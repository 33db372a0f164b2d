/*
 * Converts 16-byte firmware ids to and from the braced GUID text, the first three groups
 * little-endian in the bytes and the last eight bytes in order.
 */
#include "images/fw_id.h"

#include <cstdio>

#include "support/bytes.h"

std::string FormatFwId(const uint8_t* id) {
  char text[48];
  // 38 characters plus the terminator fit in 48.
  std::snprintf(text, sizeof text, "%s%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x%s", "{",
                static_cast<unsigned>(LoadU32(id)), static_cast<unsigned>(LoadU16(id + 4)),
                static_cast<unsigned>(LoadU16(id + 6)), id[8], id[9], id[10], id[11], id[12], id[13],
                id[14], id[15], "}");
  return text;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseFwId(std::string_view text, FwId& out) {
  // 38 characters must be the braced form; any other length must be exactly 36.
  if (text.size() == 38) {
    if (text.front() != '{' || text.back() != '}') return false;
    text = text.substr(1, 36);
  }
  if (text.size() != 36) return false;
  // Digits of the text in the order they are written.
  uint8_t digits[32];
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Dashes sit at the 8-4-4-4-12 group boundaries; the remaining 32 positions fill `digits`
    // exactly.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      continue;
    }
    int v = HexValue(text[i]);
    if (v < 0) return false;
    digits[n++] = static_cast<uint8_t>(v);
  }
  // byteAt(k) joins text digits 2k and 2k+1: "3f" gives 0x3f.
  auto byteAt = [&digits](size_t k) { return static_cast<uint8_t>(digits[2 * k] << 4 | digits[2 * k + 1]); };
  FwId id{};
  // The first three groups are stored little-endian.
  for (size_t k = 0; k < 4; ++k) id[k] = byteAt(3 - k);
  id[4] = byteAt(5);
  id[5] = byteAt(4);
  id[6] = byteAt(7);
  id[7] = byteAt(6);
  for (size_t k = 8; k < 16; ++k) id[k] = byteAt(k);
  // Written only after every check, so a refusal leaves `out` as it was.
  out = id;
  return true;
}
