// Texts at the host contract. Inside, the engine's text is UTF-8; the host's
// text (quillon_char) is UTF-8 on POSIX and UTF-16 on Windows. These helpers
// make one into the other. They are written by hand, so that the conversion is
// the same on every system and can be tested on any of them, and the writers
// into a buffer allocate nothing (they also run where memory has run out).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "quillon/plugin.h"
#include "support/text.h"

static_assert(sizeof(quillon_char) == 1 || sizeof(quillon_char) == 2, "the host's text is UTF-8 or UTF-16");

// The writers into a buffer are inline, so that modules built on their own
// (the fuzzers) need no more.
namespace hosttext {

inline constexpr bool kUtf8Host = sizeof(quillon_char) == 1;
inline constexpr char32_t kReplacement = 0xFFFD;

// The character that starts at *pos, and *pos moved past it. An ill-formed
// part (a byte that cannot start a character, or a start whose following
// bytes break off) is one U+FFFD and is consumed only as far as it went, so
// the byte that broke it off starts the next character.
inline char32_t NextCodePoint(std::string_view text, size_t* pos) {
  size_t i = *pos;
  auto byte = [&text](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i++);
  if (lead < 0x80) {
    *pos = i;
    return lead;
  }
  size_t more;
  char32_t cp;
  // Range of the second byte: it excludes overlong forms, surrogates and
  // values beyond U+10FFFF.
  uint8_t low = 0x80;
  uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    more = 1;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    more = 2;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    more = 3;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    *pos = i;
    return kReplacement;
  }
  for (size_t k = 0; k < more; ++k) {
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      *pos = i;
      return kReplacement;
    }
    cp = (cp << 6) | (byte(i) & 0x3F);
    low = 0x80;
    high = 0xBF;
    ++i;
  }
  *pos = i;
  return cp;
}

inline void PutUnit(unsigned char* out, size_t index, char16_t unit) {
  std::memcpy(out + index * sizeof unit, &unit, sizeof unit);
}

inline char16_t GetUnit(const unsigned char* in, size_t index) {
  char16_t unit;
  std::memcpy(&unit, in + index * sizeof unit, sizeof unit);
  return unit;
}

// Writes at most capacity - 1 units and the terminator.
inline size_t WriteUtf16(std::string_view text, unsigned char* out, size_t capacity) {
  if (capacity == 0) return 0;
  size_t written = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    char32_t cp = NextCodePoint(text, &next);
    size_t units = cp >= 0x10000 ? 2 : 1;
    if (written + units > capacity - 1) break;
    if (units == 2) {
      cp -= 0x10000;
      PutUnit(out, written++, static_cast<char16_t>(0xD800 + (cp >> 10)));
      PutUnit(out, written++, static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      PutUnit(out, written++, static_cast<char16_t>(cp));
    }
    pos = next;
  }
  PutUnit(out, written, u'\0');
  return written;
}

}  // namespace hosttext

// A text in the host's form.
using HostString = std::basic_string<quillon_char>;

// ---- UTF-8 and UTF-16, on every system --------------------------------------------

// Writes `text` as UTF-16 into `out`, which holds `capacity` units, and
// terminates it. Only whole characters are written: a character (one unit,
// or a surrogate pair) that does not fit before the terminator ends the text
// there. Bytes that are not well-formed UTF-8 become U+FFFD, one for each
// maximal ill-formed part. Returns the number of units written before the
// terminator; with a capacity of 0 nothing is written and 0 is returned.
inline size_t Utf8ToUtf16(std::string_view text, char16_t* out, size_t capacity) {
  if (out == nullptr) return 0;
  return hosttext::WriteUtf16(text, reinterpret_cast<unsigned char*>(out), capacity);
}
// The same into a buffer of `size` bytes of any alignment (size / 2 units, in
// the machine's byte order).
inline size_t Utf8ToUtf16Bytes(std::string_view text, void* out, size_t size) {
  if (out == nullptr) return 0;
  return hosttext::WriteUtf16(text, static_cast<unsigned char*>(out), size / sizeof(char16_t));
}
// The whole text, converted as above.
std::u16string Utf8ToUtf16(std::string_view text);
// UTF-16 to UTF-8; a surrogate without its partner becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// ---- The host's text ---------------------------------------------------------------

// Writes `text` in the host's form, with its terminator, into `buffer` of
// `size` bytes of any alignment, cut to fit between two characters (a UTF-8
// host: size - 1 bytes of text; a UTF-16 host: size / 2 - 1 units, a
// surrogate pair never split). False, with nothing written, when not even the
// terminator fits. Allocates nothing.
inline bool WriteHostText(std::string_view text, void* buffer, size_t size) {
  if (buffer == nullptr) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  if constexpr (hosttext::kUtf8Host) {
    if (size == 0) return false;
    size_t n = Utf8CutLength(text, size - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
  } else {
    if (size < sizeof(char16_t)) return false;
    hosttext::WriteUtf16(text, out, size / sizeof(char16_t));
  }
  return true;
}

// `text` in the host's form. A UTF-8 host gets the bytes as they are.
HostString ToHostText(std::string_view text);

// A host text back in UTF-8: up to its terminator, and at most `size` bytes
// of `buffer` (of any alignment) are read. A UTF-8 host's bytes are taken as
// they are.
std::string HostTextToUtf8(const void* buffer, size_t size);
// A terminated host text in UTF-8 ("" for null).
std::string HostTextToUtf8(const quillon_char* text);

// ---- For hosts -----------------------------------------------------------------------

// What a printf-style host makes of a call of its reporting function, in
// UTF-8, written by hand so that a host need not rely on its C runtime's
// reading of wide formats. The engine only ever calls it with "%s\n" and a
// text of the host's type. Understood: %% ; %s, %ls and %ws take a text of
// the host's type (on Windows the wide printf convention), %hs a narrow
// UTF-8 text, a null text is "(null)", a precision limits the characters
// read; %c a character of the host's type; d i u x X o with h, hh, l, ll, z,
// j, I64; e f g a (double); p; flags, width, precision and '*' for numbers.
// %n writes nothing. At any other conversion the rest of the format is
// copied as it stands and no more arguments are read.
std::string FormatHostText(const quillon_char* format, va_list args);
