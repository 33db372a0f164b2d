/*
 * Converts between UTF-8, UTF-16 and the host's text type, and formats a printf-style host call
 * into UTF-8. UTF-8 is decoded with hosttext::NextCodePoint. UTF-16 goes back to UTF-8 through one
 * template fed by any unit source, so the std::u16string path and unaligned host buffers read by
 * GetUnit share it. FormatHostText copies literal runs through HostTextToUtf8 and rebuilds each
 * numeric conversion as a narrow spec for snprintf.
 */
#include "support/host_text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>


namespace {

using hosttext::kReplacement;
using hosttext::kUtf8Host;
using hosttext::GetUnit;
using hosttext::NextCodePoint;

// Picks 1 to 4 bytes by range; e.g. U+1F600 gives F0 9F 98 80. Its only caller passes a lone unit,
// a joined pair or U+FFFD, so values stay at or below U+10FFFF.
void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Units of a UTF-16 text, however they are stored, to UTF-8.
template <typename Units>
std::string Utf16UnitsToUtf8(size_t count, Units unitAt) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    char16_t u = unitAt(i);
    // A pair joins as 0x10000 plus 10 bits from each unit: D83D DE00 gives 0x10000 + (0x3D << 10)
    // + 0x200 = U+1F600, and the low unit is skipped.
    if (IsHighSurrogate(u) && i + 1 < count && IsLowSurrogate(unitAt(i + 1))) {
      char32_t cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00);
      AppendUtf8(out, cp);
      ++i;
    } else if (IsHighSurrogate(u) || IsLowSurrogate(u)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  // Enough: each consumed part yields one unit per byte at most, and four-byte characters yield
  // two.
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = NextCodePoint(text, &pos);
    // U+1F600 less 0x10000 is 0xF600, giving D800 + 0x3D and DC00 + 0x200.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  return Utf16UnitsToUtf8(text.size(), [&text](size_t i) { return text[i]; });
}

HostString ToHostText(std::string_view text) {
  HostString out;
  // A UTF-8 host gets the bytes unchecked, ill-formed ones included.
  if constexpr (kUtf8Host) {
    out.assign(text.begin(), text.end());
  } else {
    std::u16string units = Utf8ToUtf16(text);
    out.reserve(units.size());
    for (char16_t u : units) out.push_back(static_cast<quillon_char>(u));
  }
  return out;
}

std::string HostTextToUtf8(const void* buffer, size_t size) {
  if (buffer == nullptr) return {};
  const auto* in = static_cast<const unsigned char*>(buffer);
  if constexpr (kUtf8Host) {
    const void* end = std::memchr(in, '\0', size);
    size_t n = end != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(end) - in) : size;
    return std::string(reinterpret_cast<const char*>(in), n);
  } else {
    // An odd trailing byte is ignored, so 7 bytes read as 3 units; GetUnit copies each unit out,
    // so no alignment is needed.
    size_t units = size / sizeof(char16_t);
    size_t n = 0;
    while (n < units && GetUnit(in, n) != u'\0') ++n;
    return Utf16UnitsToUtf8(n, [in](size_t i) { return GetUnit(in, i); });
  }
}

std::string HostTextToUtf8(const quillon_char* text) {
  if (text == nullptr) return {};
  size_t n = 0;
  while (text[n] != 0) ++n;
  return HostTextToUtf8(text, n * sizeof(quillon_char));
}

namespace {

// The format's characters are ASCII wherever it matters; anything beyond is
// copied as text.
char AsciiOf(quillon_char c) {
  // Non-ASCII units map to '\0', so a character above 0x7F is never taken for '%', a digit, '.',
  // '*' or a conversion letter.
  auto value = static_cast<std::make_unsigned_t<quillon_char>>(c);
  return value < 0x80 ? static_cast<char>(value) : '\0';
}

// Up to `limit` units of a terminated text of the host's type.
std::string HostTextPrefix(const quillon_char* text, size_t limit) {
  size_t n = 0;
  while (n < limit && text[n] != 0) ++n;
  return HostTextToUtf8(text, n * sizeof(quillon_char));
}

// One number formatted by the C library from the narrow copy of its
// conversion; an overlong result is cut, a failed one adds nothing.
template <typename T>
void AppendNumber(std::string& out, const std::string& spec, T value) {
  // snprintf returns the full length even when it cuts, so the append is capped at 127: a width of
  // 200 keeps 127, and a negative return adds nothing.
  char buffer[128];
  int n = std::snprintf(buffer, sizeof buffer, spec.c_str(), value);
  if (n > 0) out.append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

size_t NarrowLength(const char* text, long precision) {
  // A negative precision means no limit; otherwise at most that many bytes, e.g. 3 of "hello", and
  // never past the terminator.
  size_t n = 0;
  while ((precision < 0 || n < static_cast<size_t>(precision)) && text[n] != '\0') ++n;
  return n;
}

}  // namespace

std::string FormatHostText(const quillon_char* format, va_list args) {
  std::string out;
  if (format == nullptr) return out;
  // Copies the rest of the format from `from` as it stands.
  auto copyRest = [&out, format](size_t from) {
    size_t end = from;
    while (format[end] != 0) ++end;
    out += HostTextToUtf8(format + from, (end - from) * sizeof(quillon_char));
  };
  size_t i = 0;
  size_t literal = 0;  // start of the text not yet copied
  while (format[i] != 0) {
    if (AsciiOf(format[i]) != '%') {
      ++i;
      continue;
    }
    out += HostTextToUtf8(format + literal, (i - literal) * sizeof(quillon_char));
    // `start` keeps the '%', so a conversion that cannot be finished is copied from it as written.
    size_t start = i++;
    // A narrow copy of the conversion for snprintf, e.g. "%-08.3ll".
    std::string spec = "%";
    while (format[i] != 0 && std::strchr("-+ #0", AsciiOf(format[i])) != nullptr) spec += AsciiOf(format[i++]);
    int width = -1;
    // A negative '*' width such as -5 makes "%-5", which snprintf reads as left-justified width 5.
    if (AsciiOf(format[i]) == '*') {
      width = va_arg(args, int);
      spec += std::to_string(width);
      ++i;
    } else {
      while (AsciiOf(format[i]) >= '0' && AsciiOf(format[i]) <= '9') spec += AsciiOf(format[i++]);
    }
    long precision = -1;
    if (AsciiOf(format[i]) == '.') {
      spec += AsciiOf(format[i++]);
      if (AsciiOf(format[i]) == '*') {
        int p = va_arg(args, int);
        precision = p < 0 ? -1 : p;
        spec += std::to_string(p < 0 ? 0 : p);
        ++i;
      } else {
        precision = 0;
        while (AsciiOf(format[i]) >= '0' && AsciiOf(format[i]) <= '9') {
          // Growth stops once it reaches 100000, so any run of digits stays below a million; the
          // spec still gets every digit.
          if (precision < 100000) precision = precision * 10 + (AsciiOf(format[i]) - '0');
          spec += AsciiOf(format[i++]);
        }
      }
    }
    // Length: none, h, hh, l, ll, w, z, j, I64.
    std::string length;
    // Letters pile up as written, so a mix such as "hl" matches no test below and takes each
    // conversion's default.
    for (;;) {
      char c = AsciiOf(format[i]);
      if (c == 'h' || c == 'l' || c == 'w' || c == 'z' || c == 'j') {
        length += c;
        ++i;
      } else if (c == 'I' && AsciiOf(format[i + 1]) == '6' && AsciiOf(format[i + 2]) == '4') {
        length += "ll";
        i += 3;
      } else {
        break;
      }
    }
    // E.g. "abc%-5" ends the output as "abc%-5".
    if (format[i] == 0) {
      // A format that ends inside a conversion: copied as it stands.
      copyRest(start);
      return out;
    }
    char conversion = AsciiOf(format[i++]);
    switch (conversion) {
      case '%':
        out += '%';
        break;
      case 's':
        // Only "h" takes narrow UTF-8; "l", "w" or none take the host's type. The precision counts
        // bytes for narrow text and host units otherwise.
        if (length == "h") {
          const char* text = va_arg(args, const char*);
          if (text == nullptr) text = "(null)";
          out.append(text, NarrowLength(text, precision));
        } else {
          const quillon_char* text = va_arg(args, const quillon_char*);
          out += text == nullptr ? std::string("(null)")
                                 : HostTextPrefix(text, precision < 0 ? SIZE_MAX : static_cast<size_t>(precision));
        }
        break;
      case 'c': {
        // The character arrives promoted to int and is converted with its terminator, so a zero
        // character adds nothing.
        quillon_char c[2] = {static_cast<quillon_char>(va_arg(args, int)), 0};
        out += HostTextToUtf8(c, sizeof c);
        break;
      }
      case 'd':
      case 'i':
        // z reads a ptrdiff_t and widens it, so every wide case prints with "lld"; h and hh narrow
        // the int again, so 0x1FF with hh gives -1.
        if (length == "ll" || length == "j") {
          AppendNumber(out, spec + "lld", va_arg(args, long long));
        } else if (length == "l") {
          AppendNumber(out, spec + "ld", va_arg(args, long));
        } else if (length == "z") {
          AppendNumber(out, spec + "lld", static_cast<long long>(va_arg(args, ptrdiff_t)));
        } else {
          int value = va_arg(args, int);
          if (length == "h") value = static_cast<short>(value);
          if (length == "hh") value = static_cast<signed char>(value);
          AppendNumber(out, spec + "d", value);
        }
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        // Every unsigned value is widened and printed with "ll" before its letter; h cuts 0x12345
        // to 0x2345.
        std::string tail = std::string("ll") + conversion;
        unsigned long long value;
        if (length == "ll" || length == "j") {
          value = va_arg(args, unsigned long long);
        } else if (length == "l") {
          value = va_arg(args, unsigned long);
        } else if (length == "z") {
          value = va_arg(args, size_t);
        } else {
          unsigned int v = va_arg(args, unsigned int);
          if (length == "h") v = static_cast<unsigned short>(v);
          if (length == "hh") v = static_cast<unsigned char>(v);
          value = v;
        }
        AppendNumber(out, spec + tail, value);
        break;
      }
      case 'e':
      case 'E':
      case 'f':
      case 'F':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        // Floats arrive as double; length letters are dropped from the spec.
        AppendNumber(out, spec + conversion, va_arg(args, double));
        break;
      case 'p':
        AppendNumber(out, "%p", va_arg(args, void*));
        break;
      // The pointer is still consumed, so the arguments after it line up.
      case 'n':
        (void)va_arg(args, void*);  // never written to
        break;
      default:
        // The arguments' types are unknown from here on.
        copyRest(start);
        return out;
    }
    literal = i;
  }
  out += HostTextToUtf8(format + literal, (i - literal) * sizeof(quillon_char));
  return out;
}
