// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, size_t max);
// How many bytes of `text` CutUtf8 would keep; allocates nothing.
inline size_t Utf8CutLength(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}
// True when the bytes are well-formed UTF-8 (the host's text on POSIX).
// Inline, so that modules built on their own (the fuzzers) need no more.
inline bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<uint8_t>(text[i]);
    size_t extra;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + extra >= text.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      auto cc = static_cast<uint8_t>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Compares ASCII letters without regard to case; other bytes exactly.
bool EqualsNoCase(std::string_view a, std::string_view b);
