#include "images/fw_version.h"

#include <cstdio>
#include <cstring>
#include <string_view>

#include "support/text.h"

namespace {

// Character classes are ASCII only: version texts come from package headers
// and processor replies, and a byte above 0x7F never fits a template.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsAlnum(char c) { return IsDigit(c) || IsLetter(c); }
bool IsHex(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string UpperPrefix(std::string_view s, size_t n) {
  std::string out(s.substr(0, n));
  for (char& c : out) c = Upper(c);
  return out;
}

bool SameFormat(const char* a, const char* b) {
  return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}

// A shape mask tests a text of the mask's length position by position:
// '#' digit, '@' letter, '*' letter or digit, '~' anything, any other
// character must be present as it stands.
bool FitsMask(std::string_view s, std::string_view mask) {
  if (s.size() != mask.size()) return false;
  for (size_t i = 0; i < mask.size(); ++i) {
    char m = mask[i];
    char c = s[i];
    bool ok = m == '~' ? true : m == '#' ? IsDigit(c) : m == '@' ? IsLetter(c) : m == '*' ? IsAlnum(c) : c == m;
    if (!ok) return false;
  }
  return true;
}

// Decimal reading of a short piece: leading white space, an optional sign,
// then digits up to the first non-digit ("05" is 5, "1x" is 1).
uint32_t ReadDecimal(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  uint32_t value = 0;
  while (i < s.size() && IsDigit(s[i])) value = value * 10u + static_cast<uint32_t>(s[i++] - '0');
  return negative ? 0u - value : value;
}

// One "%d" conversion at `pos`: white space, an optional sign, at least one
// digit. Values beyond 32 bits wrap around.
bool ScanDecimal(std::string_view s, size_t& pos, uint32_t& out) {
  size_t i = pos;
  while (i < s.size() && IsSpace(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i >= s.size() || !IsDigit(s[i])) return false;
  uint32_t value = 0;
  while (i < s.size() && IsDigit(s[i])) value = value * 10u + static_cast<uint32_t>(s[i++] - '0');
  out = negative ? 0u - value : value;
  pos = i;
  return true;
}

uint32_t ReadHex(std::string_view s) {
  uint32_t value = 0;
  for (char c : s) {
    uint32_t d = IsDigit(c) ? static_cast<uint32_t>(c - '0') : static_cast<uint32_t>(Upper(c) - 'A' + 10);
    value = value * 16u + d;
  }
  return value;
}

enum class Field { Series, Major, Minor, Revision };

struct NumberPiece {
  Field field;
  uint8_t pos;
  uint8_t len;
};

struct VersionTemplate {
  std::string_view mask;
  uint8_t datePos;
  uint8_t dateLen;  // 0: no date piece
  bool pass;        // a pass-number shape
  NumberPiece numbers[3];
  uint8_t numberCount;
};

// Tried in this order; the first that fits is used.
constexpr VersionTemplate kTemplates[] = {
    // A: "2.10 (05/21/2019)"
    {"#.## (~~~~~~~~~~)", 6, 10, false, {{Field::Major, 0, 1}, {Field::Minor, 2, 2}, {}}, 2},
    // B: "2.10_05/21/2019"
    {"#.##_~~~~~~~~~~", 5, 10, false, {{Field::Major, 0, 1}, {Field::Minor, 2, 2}, {}}, 2},
    // C: family, series and name before "2.10 (05/21/2019)"
    {"~~~ # ~~~~~~~ #.## (~~~~~~~~~~)", 20, 10, false,
     {{Field::Series, 4, 1}, {Field::Major, 14, 1}, {Field::Minor, 16, 2}}, 3},
    // D: the same without the date
    {"~~~ # ~~~~~~~ #.##", 0, 0, false, {{Field::Series, 4, 1}, {Field::Major, 14, 1}, {Field::Minor, 16, 2}}, 3},
    // E: "1.40 Jan 14 2020"
    {"#.## @@@ ~~ ~~~~", 5, 11, false, {{Field::Major, 0, 1}, {Field::Minor, 2, 2}, {}}, 2},
    // F, G, H: "2.30 pass 1 Jan 01 2020" with a pass number of one to three digits
    {"#.## pass #~~~~ ~~ ~~~~", 12, 11, true,
     {{Field::Major, 0, 1}, {Field::Minor, 2, 2}, {Field::Revision, 10, 1}}, 3},
    {"#.## pass ##~~~~ ~~ ~~~~", 13, 11, true,
     {{Field::Major, 0, 1}, {Field::Minor, 2, 2}, {Field::Revision, 10, 2}}, 3},
    {"#.## pass ###~~~~ ~~ ~~~~", 14, 11, true,
     {{Field::Major, 0, 1}, {Field::Minor, 2, 2}, {Field::Revision, 10, 3}}, 3},
};

static_assert(kTemplates[0].mask.size() == 17 && kTemplates[1].mask.size() == 15 &&
              kTemplates[2].mask.size() == 31 && kTemplates[3].mask.size() == 18 &&
              kTemplates[4].mask.size() == 16 && kTemplates[5].mask.size() == 23 &&
              kTemplates[6].mask.size() == 24 && kTemplates[7].mask.size() == 25);

// "ABC v2.10 (05/21/2019)": a family name and a lower-case v in front.
constexpr std::string_view kFamilyPrefixShape = "@** v~.~~~(~~~~~~~~~~)";
// "v2.10 (05/21/2019)"
constexpr std::string_view kVPrefixShape = "v~.~~~(~~~~~~~~~~)";
static_assert(kFamilyPrefixShape.size() == 22 && kVPrefixShape.size() == 18);

void ClearNumbers(FwVersion& v) {
  v.hexByte = v.hexWord = v.series = v.major = v.minor = v.revision = v.build = 0;
}

void SetField(FwVersion& v, Field field, uint32_t value) {
  switch (field) {
    case Field::Series: v.series = value; break;
    case Field::Major: v.major = value; break;
    case Field::Minor: v.minor = value; break;
    case Field::Revision: v.revision = value; break;
  }
}

// Sign of the first compared field that differs: <0 when `a` is older.
int Compare(const FwVersion& a, const FwVersion& b) {
  // The difference is read as a signed 32-bit number, wrapping around.
  auto diff = [](uint32_t x, uint32_t y) {
    int32_t d = static_cast<int32_t>(x - y);
    return d < 0 ? -1 : d > 0 ? 1 : 0;
  };
  int d = 0;
  if (a.major == 0 && a.minor == 0 && b.major == 0 && b.minor == 0) {
    if (a.hexByte != 0 || b.hexByte != 0) {
      d = diff(a.hexByte, b.hexByte);
    } else if (a.hexWord != 0 || b.hexWord != 0) {
      d = diff(a.hexWord, b.hexWord);
    }
  } else {
    if (a.series != 0 && b.series != 0) d = diff(a.series, b.series);
    if (d == 0) d = diff(a.major, b.major);
    if (d == 0) d = diff(a.minor, b.minor);
    if (d == 0 && a.hasRevision && b.hasRevision) d = diff(a.revision, b.revision);
    if (d == 0 && a.hasBuild && b.hasBuild) d = diff(a.build, b.build);
  }
  if (d == 0 && a.year != 0 && b.year != 0) {
    d = diff(a.year, b.year);
    if (d == 0) d = diff(a.month, b.month);
    if (d == 0) d = diff(a.day, b.day);
  }
  return d;
}

constexpr const char* kMonthNames[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                       "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

}  // namespace

bool ParseVersionDate(FwVersion& v, const std::string& text) {
  v.year = v.month = v.day = 0;
  // Bytes that are not text fail the way a text that cannot be converted does.
  if (!IsValidUtf8(text)) return false;
  std::string_view s = text;
  if (s.size() == 10 && (s[4] == '.' || s[4] == '/' || s[4] == '-') && s[7] == s[4] && IsDigit(s[0]) &&
      IsDigit(s[2]) && IsDigit(s[5]) && IsDigit(s[8])) {
    v.year = ReadDecimal(s.substr(0, 4));
    v.month = ReadDecimal(s.substr(5, 2));
    v.day = ReadDecimal(s.substr(8, 2));
    return true;
  }
  if (s.size() == 10 && (s[2] == '/' || s[2] == '-') && s[5] == s[2] && IsDigit(s[0]) && IsDigit(s[3]) &&
      IsDigit(s[6]) && IsDigit(s[8])) {
    v.month = ReadDecimal(s.substr(0, 2));
    v.day = ReadDecimal(s.substr(3, 2));
    v.year = ReadDecimal(s.substr(6, 4));
    return true;
  }
  if (s.size() == 11 && s[3] == ' ' && s[6] == ' ' && IsDigit(s[4]) && IsDigit(s[7]) && IsDigit(s[9])) {
    std::string name = UpperPrefix(s, 3);
    for (uint32_t m = 0; m < 12; ++m) {
      if (name == kMonthNames[m]) {
        v.month = m + 1;
        v.day = ReadDecimal(s.substr(4, 2));
        v.year = ReadDecimal(s.substr(7, 4));
        return true;
      }
    }
    return false;
  }
  return false;
}

bool ParseDottedVersion(FwVersion& v, const std::string& text) {
  ClearNumbers(v);
  if (!IsValidUtf8(text)) return false;
  std::string_view s = text;
  uint32_t numbers[4] = {};
  size_t count = 0;
  size_t pos = 0;
  // Like "%d.%d.%d.%d": each '.' must follow its number directly.
  while (count < 4 && ScanDecimal(s, pos, numbers[count])) {
    ++count;
    if (count == 4 || pos >= s.size() || s[pos] != '.') break;
    ++pos;
  }
  if (count < 2) return false;
  v.major = numbers[0];
  v.minor = numbers[1];
  v.revision = count >= 3 ? numbers[2] : 0;
  v.build = count == 4 ? numbers[3] : 0;
  if (SameFormat(v.format, kFwFormatDefault)) {
    if (count == 3) v.format = kFwFormatThree;
    if (count == 4) v.format = kFwFormatFour;
    v.hasRevision = count > 2;
    v.hasBuild = count > 3;
  }
  return true;
}

bool ParseVersionText(FwVersion& v, const std::string& text) {
  ClearNumbers(v);
  v.year = v.month = v.day = 0;
  // Not text in the host's encoding: no version at all, rather than the
  // numbers in front of the bytes that could not be converted.
  if (!IsValidUtf8(text)) return false;

  std::string_view s = text;
  if (FitsMask(s, kFamilyPrefixShape)) s.remove_prefix(5);
  if (FitsMask(s, kVPrefixShape)) s.remove_prefix(1);

  for (const VersionTemplate& t : kTemplates) {
    if (!FitsMask(s, t.mask)) continue;
    if (t.dateLen != 0 && !ParseVersionDate(v, std::string(s.substr(t.datePos, t.dateLen)))) return false;
    for (uint8_t i = 0; i < t.numberCount; ++i) {
      const NumberPiece& n = t.numbers[i];
      SetField(v, n.field, ReadDecimal(s.substr(n.pos, n.len)));
    }
    if (t.pass && SameFormat(v.format, kFwFormatDefault)) {
      v.format = kFwFormatPass;
      v.hasRevision = true;
    }
    return true;
  }

  // No template: a date alone, a hexadecimal byte or word, or dotted numbers.
  if (ParseVersionDate(v, std::string(s))) return true;

  if (!s.empty() && (s[0] == 'V' || s[0] == 'v')) {
    if (UpperPrefix(s, 7) == "VERSION") s.remove_prefix(7);
    if (UpperPrefix(s, 3) == "VER") s.remove_prefix(3);
    if (!s.empty() && Upper(s[0]) == 'V') s.remove_prefix(1);
    while (!s.empty() && IsSpace(s[0])) s.remove_prefix(1);
  }

  std::string_view t = s;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t.remove_prefix(2);
  bool allHex = !t.empty();
  for (char c : t) allHex = allHex && IsHex(c);
  if (allHex && t.size() == 2) {
    ClearNumbers(v);
    v.hexByte = ReadHex(t);
    return true;
  }
  if (allHex && (t.size() == 3 || t.size() == 4)) {
    ClearNumbers(v);
    v.hexWord = ReadHex(t);
    return true;
  }
  return ParseDottedVersion(v, std::string(s));
}

std::string FormatVersion(const FwVersion& v) {
  if (IsEmptyVersion(v)) return "Unknown";
  char number[96] = "";
  if (v.major == 0 && v.minor == 0) {
    if (v.hexByte != 0) {
      std::snprintf(number, sizeof number, "%02X", v.hexByte);
    } else if (v.hexWord != 0) {
      std::snprintf(number, sizeof number, "%04X", v.hexWord);
    }
  } else {
    // The numbers print as signed, the way they were read.
    int major = static_cast<int>(v.major);
    int minor = static_cast<int>(v.minor);
    int revision = static_cast<int>(v.revision);
    int build = static_cast<int>(v.build);
    if (SameFormat(v.format, kFwFormatPass)) {
      std::snprintf(number, sizeof number, "%d.%02d.%d", major, minor, revision);
    } else if (SameFormat(v.format, kFwFormatThree)) {
      std::snprintf(number, sizeof number, "%d.%d.%d", major, minor, revision);
    } else if (SameFormat(v.format, kFwFormatFour)) {
      std::snprintf(number, sizeof number, "%d.%d.%d.%d", major, minor, revision, build);
    } else if (SameFormat(v.format, kFwFormatBuild)) {
      std::snprintf(number, sizeof number, "%d.%d.%d build %d", major, minor, revision, build);
    } else {
      std::snprintf(number, sizeof number, "%d.%02d", major, minor);
    }
  }
  char date[48] = "";
  if (v.year != 0) {
    std::snprintf(date, sizeof date, "%02d/%02d/%04d", static_cast<int>(v.month), static_cast<int>(v.day),
                  static_cast<int>(v.year));
  }
  if (number[0] == '\0') return date;
  if (date[0] == '\0') return number;
  return std::string(number) + " (" + date + ")";
}

bool IsNewer(const FwVersion& a, const FwVersion& b) {
  if (&a == &b) return false;
  return Compare(a, b) > 0;
}

bool IsOlder(const FwVersion& a, const FwVersion& b) {
  if (&a == &b) return false;
  return Compare(a, b) < 0;
}

bool IsEmptyVersion(const FwVersion& v) {
  return v.major == 0 && v.minor == 0 && v.hexByte == 0 && v.hexWord == 0 && v.year == 0;
}
