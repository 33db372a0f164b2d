// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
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
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// Compares ASCII letters without regard to case; other bytes exactly.
bool EqualsNoCase(std::string_view a, std::string_view b);
