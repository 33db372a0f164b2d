// The engine's UTF-8 as the host's text (UTF-8 on POSIX, UTF-16 on Windows)
// and back. Every expected value is written out by hand.
#include "support/host_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The replacement character: each ill-formed part of the UTF-8 input becomes one of these in the
// expected UTF-16.
constexpr char16_t kBad = 0xFFFD;

// One table row: utf8 is the input to Utf8ToUtf16, utf16 the exact units expected, and name labels
// a failure.
struct ConvertCase {
  const char* name;
  std::string utf8;
  std::u16string utf16;
};

// The lowest and highest rows sit at the edges of each length class, so an off-by-one in a range
// check changes a row. Overlong, surrogate and beyond-range sequences give one replacement per
// byte, while a sequence cut short by the end, by ASCII or by a new lead gives a single one before
// the byte that broke it.
const ConvertCase kConvertCases[] = {
    {"empty", "", u""},
    {"ascii", "Firmware 2.10", u"Firmware 2.10"},
    {"two bytes", "\xC3\xA9t\xC3\xA9", {0x00E9, u't', 0x00E9}},
    {"two bytes, lowest", "\xC2\x80", {0x0080}},
    {"three bytes", "\xE2\x82\xAC", {0x20AC}},
    {"three bytes, lowest", "\xE0\xA0\x80", {0x0800}},
    {"three bytes, below the surrogates", "\xED\x9F\xBF", {0xD7FF}},
    {"three bytes, above the surrogates", "\xEE\x80\x80", {0xE000}},
    {"byte order mark", "\xEF\xBB\xBF", {0xFEFF}},
    {"four bytes: surrogate pair", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
    {"four bytes, lowest", "\xF0\x90\x80\x80", {0xD800, 0xDC00}},
    {"four bytes, highest", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    {"mixed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z", {u'a', 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}},
    // Not well-formed: one U+FFFD per maximal ill-formed part.
    {"lone continuation byte", "a\x80z", {u'a', kBad, u'z'}},
    {"two continuation bytes", "\x80\xBF", {kBad, kBad}},
    {"overlong two bytes", "\xC0\xAF", {kBad, kBad}},
    {"C1 lead", "\xC1\xBF", {kBad, kBad}},
    {"overlong three bytes", "\xE0\x80\xAF", {kBad, kBad, kBad}},
    {"overlong four bytes", "\xF0\x80\x80\x80", {kBad, kBad, kBad, kBad}},
    {"encoded surrogate", "\xED\xA0\x80", {kBad, kBad, kBad}},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", {kBad, kBad, kBad, kBad}},
    {"F5 lead", "\xF5\x80", {kBad, kBad}},
    {"FF byte", "x\xFFy", {u'x', kBad, u'y'}},
    {"three bytes cut at the end", "a\xE2\x82", {u'a', kBad}},
    {"four bytes cut at the end", "a\xF0\x9F\x98", {u'a', kBad}},
    {"sequence broken by ASCII", "\xE2\x82" "A", {kBad, u'A'}},
    {"sequence broken by a new lead", "\xC3\xC3\xA9", {kBad, 0x00E9}},
    {"NUL inside", std::string("a\0b", 3), {u'a', 0, u'b'}},
};

// Each row is checked through both overloads: the one returning a string, and the buffer writer
// given room for every unit plus a terminator.
TEST(HostTextUtf16, FromUtf8) {
  for (const auto& c : kConvertCases) {
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16) << c.name;
    // The buffer writer agrees when the buffer is large enough.
    std::vector<char16_t> buffer(c.utf16.size() + 1, u'#');
    // The buffer writer returns the units written without the terminator, so "empty" returns 0 and
    // "mixed" returns 6.
    EXPECT_EQ(Utf8ToUtf16(c.utf8, buffer.data(), buffer.size()), c.utf16.size()) << c.name;
    EXPECT_EQ(std::u16string(buffer.data(), c.utf16.size()), c.utf16) << c.name;
    // The terminator lands right after the text, in the last place; for "empty" it is the only
    // unit written.
    EXPECT_EQ(buffer.back(), u'\0') << c.name;
  }
}

// Each surrogate pair becomes one four-byte sequence, and a surrogate not paired as high-then-low
// becomes the three-byte replacement. In the last row the first high surrogate is unpaired because
// another high one follows it, and that second one pairs with the low one.
TEST(HostTextUtf16, ToUtf8) {
  struct Case {
    const char* name;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"empty", u"", ""},
      {"ascii", u"Firmware", "Firmware"},
      {"two and three bytes", {0x00E9, 0x20AC}, "\xC3\xA9\xE2\x82\xAC"},
      {"pair", {u'a', 0xD83D, 0xDE00, u'b'}, "a\xF0\x9F\x98\x80" "b"},
      {"highest pair", {0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
      {"lone high surrogate at the end", {u'a', 0xD83D}, "a\xEF\xBF\xBD"},
      {"high surrogate before a letter", {0xD83D, u'a'}, "\xEF\xBF\xBD" "a"},
      {"lone low surrogate", {0xDE00, u'a'}, "\xEF\xBF\xBD" "a"},
      {"two high surrogates then a low one", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8) << c.name;
}

// A buffer too small for the whole text ends it between two characters.
TEST(HostTextUtf16, CutToTheBuffer) {
  // capacity counts char16_t places including the terminator. So capacity 3 leaves two places for
  // text, and a pair after "a" needs four places in all.
  struct Case {
    std::string utf8;
    size_t capacity;
    std::u16string written;
  } cases[] = {
      {"abc", 1, u""},
      {"abc", 3, u"ab"},
      {"abc", 4, u"abc"},
      {"a\xF0\x9F\x98\x80", 2, u"a"},
      {"a\xF0\x9F\x98\x80", 3, u"a"},  // the pair needs both places
      {"a\xF0\x9F\x98\x80", 4, {u'a', 0xD83D, 0xDE00}},
      {"\xC3\xA9\xE2\x82\xAC", 2, {0x00E9}},
      {"\xE2\x82\xAC\xE2\x82\xAC", 2, {0x20AC}},
      {"\x80\x80\x80", 3, {kBad, kBad}},
  };
  for (const auto& c : cases) {
    // Eight places, more than any capacity in the table, so places past the capacity can be
    // checked.
    char16_t buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    EXPECT_EQ(Utf8ToUtf16(c.utf8, buffer, c.capacity), c.written.size()) << c.utf8 << " " << c.capacity;
    // Reading up to the first terminator works because every row's capacity leaves room for the
    // terminator.
    EXPECT_EQ(std::u16string(buffer), c.written) << c.utf8 << " " << c.capacity;
    // Places at and past the capacity must still hold '#'; not even the terminator is written
    // there.
    for (size_t i = c.capacity; i < std::size(buffer); ++i) EXPECT_EQ(buffer[i], u'#') << c.capacity << " " << i;
  }
  // A zero capacity leaves no room even for the terminator, so nothing is written and 0 comes
  // back.
  char16_t untouched = u'#';
  EXPECT_EQ(Utf8ToUtf16("abc", &untouched, 0), 0u);
  EXPECT_EQ(untouched, u'#');
  // A null buffer returns 0 whatever the capacity.
  EXPECT_EQ(Utf8ToUtf16("abc", nullptr, 4), 0u);
}

// This writer takes a byte pointer and a byte count, and the pointer need not suit char16_t
// alignment.
TEST(HostTextUtf16, ByteBufferOfAnyAlignment) {
  unsigned char buffer[12];
  std::memset(buffer, '#', sizeof buffer);
  // 7 bytes from an odd address: 3 units, the text gets 2.
  EXPECT_EQ(Utf8ToUtf16Bytes("\xC3\xA9xyz", buffer + 1, 7), 2u);
  char16_t units[3];
  // Copied out rather than read through a cast, because buffer + 1 is misaligned for char16_t.
  std::memcpy(units, buffer + 1, sizeof units);
  EXPECT_EQ(units[0], 0x00E9);
  EXPECT_EQ(units[1], u'x');
  EXPECT_EQ(units[2], u'\0');
  EXPECT_EQ(buffer[0], '#');
  EXPECT_EQ(buffer[7], '#');  // the odd last byte stays as it was
}

// ---- The host's text: UTF-8 on POSIX, UTF-16 on Windows ------------------------

constexpr bool kUtf16Host = sizeof(quillon_char) == 2;

// "a", e-acute, a face: 1 + 2 + 4 UTF-8 bytes, 1 + 1 + 2 UTF-16 units.
const char kMixed[] = "a\xC3\xA9\xF0\x9F\x98\x80";

// The size is in bytes on both hosts: a UTF-8 host gets size chars and a UTF-16 host size / 2
// units, one of them kept for the terminator. For example, size 8 on a UTF-16 host gives 4 units:
// a, é and the terminator take three, and the pair cannot fit in the last one.
TEST(HostText, WriteCutsBetweenCharacters) {
  struct Case {
    size_t size;  // bytes
    bool ok;
    std::string asUtf8Host;      // what a UTF-8 host reads
    std::u16string asUtf16Host;  // what a UTF-16 host reads
  } cases[] = {
      {0, false, "", u""},
      {1, true, "", u""},  // UTF-16: not even the terminator fits
      {2, true, "a", u""},
      {3, true, "a", u""},
      {4, true, "a\xC3\xA9", u"a"},
      {6, true, "a\xC3\xA9", {u'a', 0x00E9}},
      {8, true, kMixed, {u'a', 0x00E9}},  // UTF-16: one place left, the pair needs two
      {9, true, kMixed, {u'a', 0x00E9}},
      {10, true, kMixed, {u'a', 0x00E9, 0xD83D, 0xDE00}},
  };
  for (const auto& c : cases) {
    unsigned char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // A UTF-16 host succeeds once one unit fits, so the ok column applies only to UTF-8 hosts,
    // where only size 0 fails.
    bool ok = kUtf16Host ? c.size >= 2 : c.ok;
    ASSERT_EQ(WriteHostText(kMixed, buffer, c.size), ok) << c.size;
    if (ok) {
      if (kUtf16Host) {
        std::u16string read;
        // Units are read two bytes at a time through memcpy until the terminator that each
        // successful write places.
        for (size_t i = 0;; i += 2) {
          char16_t u;
          std::memcpy(&u, buffer + i, 2);
          if (u == 0) break;
          read += u;
        }
        EXPECT_EQ(read, c.asUtf16Host) << c.size;
      } else {
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer)), c.asUtf8Host) << c.size;
      }
    }
    // No byte at or past size may change, whether the write succeeded or not.
    for (size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << c.size << " at " << i;
  }
  // A null buffer fails even with room to spare.
  EXPECT_FALSE(WriteHostText("a", nullptr, 8));
}

TEST(HostText, ConvertsBothWays) {
  // The engine's UTF-8 and a host literal of the same three characters must convert into each
  // other exactly.
  EXPECT_EQ(ToHostText(kMixed), HostString(QUILLON_TEXT("a\u00E9\U0001F600")));
  EXPECT_EQ(ToHostText(""), HostString());
  EXPECT_EQ(HostTextToUtf8(QUILLON_TEXT("a\u00E9\U0001F600")), kMixed);
  // A null pointer converts to the empty string.
  EXPECT_EQ(HostTextToUtf8(static_cast<const quillon_char*>(nullptr)), "");

  // From a buffer: up to the terminator, and never beyond the buffer.
  const quillon_char text[] = QUILLON_TEXT("ab\0cd");
  // sizeof text counts all six host characters, both terminators included in bytes, and conversion
  // still stops at the embedded one.
  EXPECT_EQ(HostTextToUtf8(text, sizeof text), "ab");
  const quillon_char unterminated[3] = {QUILLON_TEXT('x'), QUILLON_TEXT('y'), QUILLON_TEXT('z')};
  // The byte limit ends the read before 'z', so text without a terminator is read only within its
  // size.
  EXPECT_EQ(HostTextToUtf8(unterminated, 2 * sizeof(quillon_char)), "xy");
  EXPECT_EQ(HostTextToUtf8(nullptr, 8), "");
}

}  // namespace

// ---- A printf-style host's reading of the engine's callback --------------------

namespace format {

// Packs the variadic arguments into a va_list, the form in which FormatHostText receives them.
// va_end runs before the result is returned.
std::string Format(const quillon_char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatHostText(format, args);
  va_end(args);
  return text;
}

// Each row formats while the array is built. "%hd" of 70000 prints 4464 (70000 − 65536) and "%hhu"
// of 300 prints 44 (300 − 256), so length modifiers narrow the argument. At the unknown "%q", the
// rest of the format is copied as written and no later argument is read. A format ending in "%" or
// in flags is also copied as it stands.
TEST(HostTextFormat, TheEnginesCallAndOthers) {
  // Target of the %n row; it must still hold 7 afterwards.
  int written = 7;
  // Without a terminator, only the precision in "%.2s" keeps the read inside these two characters.
  const quillon_char unterminated[2] = {QUILLON_TEXT('o'), QUILLON_TEXT('k')};
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  } cases[] = {
      {"the engine's call", Format(QUILLON_TEXT("%s\n"), QUILLON_TEXT("Discovery complete.")), "Discovery complete.\n"},
      {"non-ASCII text", Format(QUILLON_TEXT("%s\n"), QUILLON_TEXT("\u00E9t\u00E9 \U0001F600")),
       "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80\n"},
      {"non-ASCII format", Format(QUILLON_TEXT("\u00E9: %s"), QUILLON_TEXT("x")), "\xC3\xA9: x"},
      {"no conversion", Format(QUILLON_TEXT("plain")), "plain"},
      {"percent", Format(QUILLON_TEXT("100%% done")), "100% done"},
      {"wide spellings", Format(QUILLON_TEXT("%ls|%ws"), QUILLON_TEXT("a"), QUILLON_TEXT("b")), "a|b"},
      {"narrow text", Format(QUILLON_TEXT("%hs!"), "narrow \xC3\xA9"), "narrow \xC3\xA9!"},
      {"null texts", Format(QUILLON_TEXT("%s %hs"), static_cast<const quillon_char*>(nullptr),
                            static_cast<const char*>(nullptr)),
       "(null) (null)"},
      {"precision limits the text", Format(QUILLON_TEXT("%.3s|%.2hs"), QUILLON_TEXT("abcdef"), "xyz"), "abc|xy"},
      {"precision on an unterminated text", Format(QUILLON_TEXT("%.2s"), unterminated), "ok"},
      {"character", Format(QUILLON_TEXT("[%c]"), QUILLON_TEXT('A')), "[A]"},
      {"integers", Format(QUILLON_TEXT("%d %i %u %x %X %o"), -5, 6, 7u, 255u, 255u, 8u), "-5 6 7 ff FF 10"},
      {"flags and width", Format(QUILLON_TEXT("%5d|%-4u|%05d|%+d"), 42, 7u, 3, 9), "   42|7   |00003|+9"},
      {"star width", Format(QUILLON_TEXT("%*d|%.*s"), 4, 1, 2, QUILLON_TEXT("abc")), "   1|ab"},
      {"lengths", Format(QUILLON_TEXT("%ld %lld %llu %I64d %zu %hd %hhu"), 40L, -(1LL << 40), 1ULL << 63,
                         5LL, static_cast<size_t>(9), 70000, 300),
       "40 -1099511627776 9223372036854775808 5 9 4464 44"},
      {"double", Format(QUILLON_TEXT("%.2f"), 2.5), "2.50"},
      {"%n writes nothing", Format(QUILLON_TEXT("a%nb"), &written), "ab"},
      {"unknown conversion: the rest as it stands",
       Format(QUILLON_TEXT("x=%d %q %s %d"), 1, QUILLON_TEXT("never read"), 2), "x=1 %q %s %d"},
      {"format ends in a conversion", Format(QUILLON_TEXT("50%")), "50%"},
      {"format ends after flags", Format(QUILLON_TEXT("a %-5")), "a %-5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << c.name;
  // %n took the pointer from the list but stored nothing through it.
  EXPECT_EQ(written, 7);
  // A null format returns an empty result, and this value-initialized list is only passed along.
  va_list none{};
  EXPECT_EQ(FormatHostText(nullptr, none), "");
}

}  // namespace format
