/*
 * Tests the firmware version parser, printer, emptiness check and ordering. A table of texts
 * drives a parameterized test that parses each text, compares all ten numbers and both flags, and
 * checks the printed form. Separate tests cover what a failed parse clears and what it keeps, how
 * a preset format survives parsing, how hand-built values print, which fields count toward
 * emptiness, and a table of pairs checked with IsNewer and IsOlder in both directions. Each test
 * builds its own FwVersion; the helpers Make and Parsed are the only shared pieces.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "images/fw_version.h"

namespace {

// The ten numeric fields of FwVersion in a fixed order, so table rows can list them by position:
// k210Dated puts 2 in major, 10 in minor and 2019, 5, 21 in year, month and day.
struct Expected {
  uint32_t hexByte, hexWord, series, major, minor, revision, build, year, month, day;
};

// One parse row: the input, the expected return of ParseVersionText, the fields and flags
// afterwards, and what FormatVersion prints then.
struct ParseCase {
  const char* text;
  bool ok;
  Expected fields;
  bool hasRevision;
  bool hasBuild;
  const char* printed;
};

// Used by every failing row, since a failed parse leaves every number at zero and prints
// "Unknown".
constexpr Expected kZero{0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr Expected k210Dated{0, 0, 0, 2, 10, 0, 0, 2019, 5, 21};

// Worked examples of the printing rules: "1.5" has no third number, so the minor is printed with
// two digits as "1.05". "1.2.3.4.5" keeps only four numbers. "10" is read as the hex byte 0x10.
// "ABC" lands in hexWord and prints with four digits as "0ABC". "V1A" drops its prefix and reads
// 1A as a hex byte.
const ParseCase kParseCases[] = {
    // Templates, with and without the prefixes.
    {"2.10 (05/21/2019)", true, k210Dated, false, false, "2.10 (05/21/2019)"},
    {"v2.10 (05/21/2019)", true, k210Dated, false, false, "2.10 (05/21/2019)"},
    {"ABC v2.10 (05/21/2019)", true, k210Dated, false, false, "2.10 (05/21/2019)"},
    {"A1b v2.10 (05/21/2019)", true, k210Dated, false, false, "2.10 (05/21/2019)"},
    {"1BC v2.10 (05/21/2019)", false, kZero, false, false, "Unknown"},  // family must start with a letter
    {"ABC V2.10 (05/21/2019)", false, kZero, false, false, "Unknown"},  // the v is lower case only
    {"2.10_05/21/2019", true, k210Dated, false, false, "2.10 (05/21/2019)"},
    {"2.10_2019-05-21", true, k210Dated, false, false, "2.10 (05/21/2019)"},
    {"2.10 (2019.05.21)", true, k210Dated, false, false, "2.10 (05/21/2019)"},
    {"XYZ 3 ABCDEFG 2.10 (05/21/2019)", true, {0, 0, 3, 2, 10, 0, 0, 2019, 5, 21}, false, false, "2.10 (05/21/2019)"},
    {"XYZ 3 ABCDEFG 2.10", true, {0, 0, 3, 2, 10, 0, 0, 0, 0, 0}, false, false, "2.10"},
    {"1.40 Jan 14 2020", true, {0, 0, 0, 1, 40, 0, 0, 2020, 1, 14}, false, false, "1.40 (01/14/2020)"},
    {"1.40 Foo 14 2020", false, kZero, false, false, "Unknown"},
    {"2.30 pass 1 Jan 01 2020", true, {0, 0, 0, 2, 30, 1, 0, 2020, 1, 1}, true, false, "2.30.1 (01/01/2020)"},
    {"2.30 pass 12 feb 03 2021", true, {0, 0, 0, 2, 30, 12, 0, 2021, 2, 3}, true, false, "2.30.12 (02/03/2021)"},
    {"2.30 pass 123 DEC 31 2022", true, {0, 0, 0, 2, 30, 123, 0, 2022, 12, 31}, true, false, "2.30.123 (12/31/2022)"},
    // "pass" is compared exactly; the text then falls through to the dotted scan.
    {"2.30 Pass 1 Jan 01 2020", true, {0, 0, 0, 2, 30, 0, 0, 0, 0, 0}, false, false, "2.30"},
    // A template's date piece that is not a date fails the whole text.
    {"2.10 (05.21.2019)", false, kZero, false, false, "Unknown"},
    // No range check on dates.
    {"2.10 (13/40/2019)", true, {0, 0, 0, 2, 10, 0, 0, 2019, 13, 40}, false, false, "2.10 (13/40/2019)"},
    // Dotted numbers.
    {"1.5", true, {0, 0, 0, 1, 5, 0, 0, 0, 0, 0}, false, false, "1.05"},
    {"1.2.3", true, {0, 0, 0, 1, 2, 3, 0, 0, 0, 0}, true, false, "1.2.3"},
    {"1.2.3.4", true, {0, 0, 0, 1, 2, 3, 4, 0, 0, 0}, true, true, "1.2.3.4"},
    {"1.2.3.4.5", true, {0, 0, 0, 1, 2, 3, 4, 0, 0, 0}, true, true, "1.2.3.4"},
    {"1. 2", true, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0}, false, false, "1.02"},  // white space before a number
    {"1 .2", false, kZero, false, false, "Unknown"},                       // but not before a dot
    {"2.10 (build 7)", true, {0, 0, 0, 2, 10, 0, 0, 0, 0, 0}, false, false, "2.10"},
    {"5", false, kZero, false, false, "Unknown"},
    {"", false, kZero, false, false, "Unknown"},
    {"12345", false, kZero, false, false, "Unknown"},
    // Prefixes of the fallback.
    {"Version 1.2", true, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0}, false, false, "1.02"},
    {"ver1.2", true, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0}, false, false, "1.02"},
    {"VERSION2.5.1", true, {0, 0, 0, 2, 5, 1, 0, 0, 0, 0}, true, false, "2.5.1"},
    {"v 1.2", true, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0}, false, false, "1.02"},
    {"V1A", true, {0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, "1A"},
    // Hexadecimal bytes and words.
    {"10", true, {0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, "10"},
    {"0x1A", true, {0x1A, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, "1A"},
    {"ABC", true, {0, 0xABC, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, "0ABC"},
    {"0X1234", true, {0, 0x1234, 0, 0, 0, 0, 0, 0, 0, 0}, false, false, "1234"},
    {"0x", false, kZero, false, false, "Unknown"},
    // A date alone.
    {"05/21/2019", true, {0, 0, 0, 0, 0, 0, 0, 2019, 5, 21}, false, false, "05/21/2019"},
    {"2019-05-21", true, {0, 0, 0, 0, 0, 0, 0, 2019, 5, 21}, false, false, "05/21/2019"},
    {"05-21-2019", true, {0, 0, 0, 0, 0, 0, 0, 2019, 5, 21}, false, false, "05/21/2019"},
    {"Jan 14 2020", true, {0, 0, 0, 0, 0, 0, 0, 2020, 1, 14}, false, false, "01/14/2020"},
    {"Foo 14 2020", false, kZero, false, false, "Unknown"},
    {"2019/05-21", false, kZero, false, false, "Unknown"},  // mixed separators
    // Bytes that are not text (not UTF-8) make the whole text fail, as a text
    // that cannot be converted does, instead of being skipped.
    {"1.2\xff", false, kZero, false, false, "Unknown"},
    {"2.10 (05/21/2019)\xc3", false, kZero, false, false, "Unknown"},
    {"\x80" "10", false, kZero, false, false, "Unknown"},
    {"1.2.3\xed\xa0\x80", false, kZero, false, false, "Unknown"},  // an encoded surrogate
    // Characters beyond ASCII are text: they stop a number like any other letter.
    {"1.2\xc3\xa9", true, {0, 0, 0, 1, 2, 0, 0, 0, 0, 0}, false, false, "1.02"},
};

// gtest finds this by argument-dependent lookup and uses it to name each parameter by its input
// text instead of dumping the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

// Empty fixture; it exists only to carry the parameter type.
class FwVersionParse : public ::testing::TestWithParam<ParseCase> {};

// Starts from a default FwVersion, so every field the parser leaves alone must still be zero for
// the row to pass.
TEST_P(FwVersionParse, FieldsFlagsAndText) {
  const ParseCase& c = GetParam();
  FwVersion v;
  EXPECT_EQ(ParseVersionText(v, c.text), c.ok);
  const Expected& e = c.fields;
  EXPECT_EQ(v.hexByte, e.hexByte);
  EXPECT_EQ(v.hexWord, e.hexWord);
  EXPECT_EQ(v.series, e.series);
  EXPECT_EQ(v.major, e.major);
  EXPECT_EQ(v.minor, e.minor);
  EXPECT_EQ(v.revision, e.revision);
  EXPECT_EQ(v.build, e.build);
  EXPECT_EQ(v.year, e.year);
  EXPECT_EQ(v.month, e.month);
  EXPECT_EQ(v.day, e.day);
  EXPECT_EQ(v.hasRevision, c.hasRevision);
  EXPECT_EQ(v.hasBuild, c.hasBuild);
  // Checked on failing rows too, where every row expects "Unknown".
  EXPECT_EQ(FormatVersion(v), c.printed);
}

INSTANTIATE_TEST_SUITE_P(Shapes, FwVersionParse, ::testing::ValuesIn(kParseCases));

// The pass-form parse sets hasRevision and the pass format first. series and hexWord are then
// planted by hand, which shows the failing parse clears fields its own text never writes. The
// second text fails at the month name "Foo".
TEST(FwVersionParse, FailureClearsEveryNumberAndKeepsFlags) {
  FwVersion v;
  ASSERT_TRUE(ParseVersionText(v, "2.30 pass 1 Jan 01 2020"));
  v.series = 4;
  v.hexWord = 9;
  EXPECT_FALSE(ParseVersionText(v, "1.40 Foo 14 2020"));
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.minor, 0u);
  EXPECT_EQ(v.revision, 0u);
  EXPECT_EQ(v.series, 0u);
  EXPECT_EQ(v.hexWord, 0u);
  EXPECT_EQ(v.year, 0u);
  EXPECT_EQ(v.month, 0u);
  EXPECT_EQ(v.day, 0u);
  // Confirms that no counting field is left after the clear.
  EXPECT_TRUE(IsEmptyVersion(v));
  // Flags and format stay as the earlier parse left them.
  EXPECT_TRUE(v.hasRevision);
  EXPECT_STREQ(v.format, kFwFormatPass);
}

TEST(FwVersionParse, OtherFormatIsKept) {
  FwVersion v;
  v.format = kFwFormatBuild;
  v.hasBuild = true;
  ASSERT_TRUE(ParseVersionText(v, "1.2.3.4"));
  EXPECT_STREQ(v.format, kFwFormatBuild);
  EXPECT_FALSE(v.hasRevision);
  EXPECT_TRUE(v.hasBuild);
  EXPECT_EQ(FormatVersion(v), "1.2.3 build 4");

  // Under kFwFormatThree, the pass number still prints as the third number, giving "2.30.7".
  FwVersion w;
  w.format = kFwFormatThree;
  ASSERT_TRUE(ParseVersionText(w, "2.30 pass 7 Jan 01 2020"));
  EXPECT_STREQ(w.format, kFwFormatThree);
  EXPECT_FALSE(w.hasRevision);
  EXPECT_EQ(FormatVersion(w), "2.30.7 (01/01/2020)");
}

// Calls the dotted parser directly. "7" has no dot, so the parse fails and zeroes major and
// hexByte but keeps the preset date. The next successful dotted parse then prints with that kept
// date.
TEST(FwVersionParse, DottedFailureLeavesTheDate) {
  FwVersion v;
  v.year = 2019;
  v.month = 5;
  v.day = 21;
  v.major = 3;
  v.hexByte = 7;
  EXPECT_FALSE(ParseDottedVersion(v, "7"));
  EXPECT_EQ(v.major, 0u);
  EXPECT_EQ(v.hexByte, 0u);
  EXPECT_EQ(v.year, 2019u);
  EXPECT_EQ(v.day, 21u);

  EXPECT_TRUE(ParseDottedVersion(v, "4.5.6"));
  EXPECT_EQ(FormatVersion(v), "4.5.6 (05/21/2019)");
}

// The date parser's failure clears only the date fields; major stays 1. Each sub-parser therefore
// clears just its own fields.
TEST(FwVersionParse, DateFailureClearsTheDate) {
  FwVersion v;
  v.year = 2019;
  v.month = 5;
  v.day = 21;
  v.major = 1;
  EXPECT_FALSE(ParseVersionDate(v, "Xyz 01 2020"));
  EXPECT_EQ(v.year, 0u);
  EXPECT_EQ(v.month, 0u);
  EXPECT_EQ(v.day, 0u);
  EXPECT_EQ(v.major, 1u);
}

struct FormatCase {
  FwVersion v;
  const char* printed;
};

// Sets only major, minor and format; every other field keeps its default.
FwVersion Make(uint32_t major, uint32_t minor, const char* format = kFwFormatDefault) {
  FwVersion v;
  v.major = major;
  v.minor = minor;
  v.format = format;
  return v;
}

// Hand-built values show the printing rules. A hex byte wins over a hex word: 5 with 0x1234 prints
// "05". A word prints with four digits, as in "0012". A date follows a hex value in parentheses
// but stands bare when alone. Hex is ignored once major or minor is set. kFwFormatFour pads the
// missing numbers with zeros.
TEST(FwVersionFormat, Table) {
  FwVersion hexByte;
  hexByte.hexByte = 5;
  FwVersion hexWord;
  hexWord.hexWord = 0x12;
  FwVersion hexByteBeatsWord = hexByte;
  hexByteBeatsWord.hexWord = 0x1234;
  FwVersion dateOnly;
  dateOnly.year = 2020;
  dateOnly.month = 2;
  dateOnly.day = 3;
  FwVersion hexDated = hexByte;
  hexDated.year = 2020;
  hexDated.month = 1;
  hexDated.day = 2;
  FwVersion build = Make(1, 2, kFwFormatBuild);
  build.revision = 3;
  build.build = 4;
  // Series and revision alone print "Unknown", matching IsEmptyVersion below.
  FwVersion seriesOnly;
  seriesOnly.series = 3;
  seriesOnly.revision = 4;
  FwVersion hexIgnored = Make(1, 0);
  hexIgnored.hexByte = 0x55;

  const FormatCase cases[] = {
      {FwVersion{}, "Unknown"},
      {seriesOnly, "Unknown"},  // series and revision do not make a value
      {hexByte, "05"},
      {hexWord, "0012"},
      {hexByteBeatsWord, "05"},
      {dateOnly, "02/03/2020"},
      {hexDated, "05 (01/02/2020)"},
      {Make(0, 5), "0.05"},
      {Make(2, 100), "2.100"},
      {hexIgnored, "1.00"},
      {build, "1.2.3 build 4"},
      {Make(1, 2, kFwFormatFour), "1.2.0.0"},
  };
  for (const FormatCase& c : cases) EXPECT_EQ(FormatVersion(c.v), c.printed);
}

// series, revision, build, month and day set together still count as empty. Each of major, minor,
// hexByte, hexWord and year makes a version non-empty on its own, so a date counts through its
// year only.
TEST(FwVersionEmpty, OnlyNumbersAndYearCount) {
  FwVersion v;
  EXPECT_TRUE(IsEmptyVersion(v));
  v.series = 1;
  v.revision = 2;
  v.build = 3;
  v.month = 4;
  v.day = 5;
  EXPECT_TRUE(IsEmptyVersion(v));
  // Each pass starts from a fresh default w, so only one field is set at a time.
  for (uint32_t FwVersion::*field : {&FwVersion::major, &FwVersion::minor, &FwVersion::hexByte,
                                     &FwVersion::hexWord, &FwVersion::year}) {
    FwVersion w;
    w.*field = 1;
    EXPECT_FALSE(IsEmptyVersion(w));
  }
}

// Uses EXPECT rather than ASSERT because ASSERT cannot return a value. A failure reports the text
// and still returns what was parsed.
FwVersion Parsed(const char* text) {
  FwVersion v;
  EXPECT_TRUE(ParseVersionText(v, text)) << text;
  return v;
}

struct OrderCase {
  const char* name;
  FwVersion a;
  FwVersion b;
  // Each row is checked in both argument orders. 0 means neither IsNewer nor IsOlder holds either
  // way.
  int expected;  // 1 a newer, -1 a older, 0 neither
};

// The rows show the comparison order. Major and minor compare first. The third number counts only
// when both sides have hasRevision, and the build number only when both have hasBuild; otherwise
// the date decides. The date and the series count only when both sides carry one. A hex byte ranks
// above a hex word of greater value. An empty or date-only version is older than any numbered one.
TEST(FwVersionOrder, Table) {
  FwVersion hexByte10;
  hexByte10.hexByte = 10;
  FwVersion hexByte11;
  hexByte11.hexByte = 11;
  FwVersion hexByte10Dated2019 = hexByte10;
  hexByte10Dated2019.year = 2019;
  FwVersion hexByte10Dated2020 = hexByte10;
  hexByte10Dated2020.year = 2020;
  FwVersion hexWordBig;
  hexWordBig.hexWord = 0x1000;
  FwVersion build5 = Parsed("1.2.3.5");
  FwVersion noBuild5 = build5;
  noBuild5.hasBuild = false;
  // The row below expects huge to be older than one. That is the result when the 32-bit difference
  // 0x80000002 - 1 = 0x80000001 is read as signed, which makes it negative.
  FwVersion huge = Make(0x80000002u, 0);
  // Takes v by value, so the parsed versions passed in stay unchanged.
  auto dated = [](FwVersion v, uint32_t year) {
    v.year = year;
    v.month = 1;
    v.day = 1;
    return v;
  };
  FwVersion thirdDated2020 = dated(Parsed("1.2.3"), 2020);
  FwVersion thirdDated2019 = dated(Parsed("1.2.3"), 2019);
  FwVersion plainDated2019 = dated(Parsed("1.2"), 2019);
  FwVersion one = Make(1, 0);

  const OrderCase cases[] = {
      {"minor decides", Parsed("2.10"), Parsed("2.09"), 1},
      {"major decides", Parsed("1.99"), Parsed("2.00"), -1},
      {"third number needs both flags", Parsed("1.2.3"), Parsed("1.2"), 0},
      {"third number decides with both flags", Parsed("1.2.3"), Parsed("1.2.4"), -1},
      {"third number does not decide, the date does", thirdDated2020, plainDated2019, 1},
      {"third number does not decide, nor the same date", thirdDated2019, plainDated2019, 0},
      {"date breaks a tie", Parsed("2.10 (05/21/2019)"), Parsed("2.10 (05/21/2020)"), -1},
      {"month breaks a tie", Parsed("2.10 (05/21/2019)"), Parsed("2.10 (04/21/2019)"), 1},
      {"day breaks a tie", Parsed("2.10 (05/21/2019)"), Parsed("2.10 (05/22/2019)"), -1},
      {"date needs both sides", Parsed("2.10 (05/21/2019)"), Parsed("2.10"), 0},
      {"numbers before the date", Parsed("2.11 (05/21/2019)"), Parsed("2.10 (05/21/2020)"), 1},
      {"pass numbers", Parsed("2.30 pass 2 Jan 01 2020"), Parsed("2.30 pass 1 Jan 01 2021"), 1},
      {"pass against plain: date decides", Parsed("2.30 pass 2 Jan 01 2020"), Parsed("2.30 (01/01/2021)"), -1},
      {"build needs both flags", build5, Parsed("1.2.3.4"), 1},
      {"build ignored without the flag", noBuild5, Parsed("1.2.3.4"), 0},
      {"series decides when both have one", Parsed("XYZ 3 ABCDEFG 2.10"), Parsed("XYZ 4 ABCDEFG 2.05"), -1},
      {"series skipped when one lacks it", Parsed("XYZ 3 ABCDEFG 2.10"), Parsed("2.05"), 1},
      {"hex byte", hexByte10, hexByte11, -1},
      {"hex byte against a word", hexByte10, hexWordBig, 1},
      {"hex word", Parsed("0100"), Parsed("0FF"), 1},
      {"hex tie broken by date", hexByte10Dated2019, hexByte10Dated2020, -1},
      {"empty against a version", FwVersion{}, Parsed("1.00"), -1},
      {"date only against a version", Parsed("05/21/2019"), Parsed("1.00"), -1},
      {"date only against date only", Parsed("05/21/2019"), Parsed("05/21/2020"), -1},
      {"empty against empty", FwVersion{}, FwVersion{}, 0},
      {"the difference wraps around", huge, one, -1},
  };
  for (const OrderCase& c : cases) {
    // Tags every failing expectation with the row's name, because the four checks share one loop.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsNewer(c.a, c.b), c.expected > 0);
    EXPECT_EQ(IsOlder(c.a, c.b), c.expected < 0);
    // The walk is symmetric.
    EXPECT_EQ(IsNewer(c.b, c.a), c.expected < 0);
    EXPECT_EQ(IsOlder(c.b, c.a), c.expected > 0);
  }
}

// The same object is passed as both arguments; neither function may report it as newer or older.
TEST(FwVersionOrder, SameObjectIsNeither) {
  FwVersion v = Parsed("2.10");
  EXPECT_FALSE(IsNewer(v, v));
  EXPECT_FALSE(IsOlder(v, v));
}

}  // namespace
