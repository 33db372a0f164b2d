// FwVersion: the one version value of installed firmware and of image
// packages, with its parsing, ordering and printing.
#pragma once

#include <cstdint>
#include <string>

// The only format texts a version ever points at. Each renders major, minor,
// revision and build in that order (a shorter one uses the leading numbers).
inline constexpr const char* kFwFormatDefault = "%d.%02d";
inline constexpr const char* kFwFormatPass = "%d.%02d.%d";
inline constexpr const char* kFwFormatThree = "%d.%d.%d";
inline constexpr const char* kFwFormatFour = "%d.%d.%d.%d";
inline constexpr const char* kFwFormatBuild = "%d.%d.%d build %d";

struct FwVersion {
  uint32_t hexByte = 0;   // meaningful only while major and minor are 0
  uint32_t hexWord = 0;   // meaningful only while major, minor and hexByte are 0
  uint32_t series = 0;    // orders only when both sides have one; never printed
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t revision = 0;  // third dotted number or pass number
  uint32_t build = 0;
  uint32_t year = 0;      // 0: no date
  uint32_t month = 0;
  uint32_t day = 0;
  bool hasRevision = false;  // revision takes part in ordering
  bool hasBuild = false;     // build takes part in ordering
  const char* format = kFwFormatDefault;
};

// General parser for every version shape the firmware uses. Clears the ten
// numbers first and keeps the flags and format `v` had (pass a fresh value).
// A failure leaves all ten numbers 0.
bool ParseVersionText(FwVersion& v, const std::string& text);

// Two to four dotted decimal numbers ("2.10", "1.2.3", "1.2.3.4"). Clears
// every number but the date first. A value still on the default format gets
// the format and flags that match the count.
bool ParseDottedVersion(FwVersion& v, const std::string& text);

// Sets year, month and day only, from "YYYY.MM.DD" (also '/' or '-'),
// "MM/DD/YYYY" (also '-') or "Mon DD YYYY". No range check.
bool ParseVersionDate(FwVersion& v, const std::string& text);

// "Unknown" for an empty value; else the number part, the date part
// ("MM/DD/YYYY"), or "number (date)".
std::string FormatVersion(const FwVersion& v);

// Ordering: the first compared field that differs decides; the date only
// breaks ties. The same version is neither newer nor older.
bool IsNewer(const FwVersion& a, const FwVersion& b);
bool IsOlder(const FwVersion& a, const FwVersion& b);

// True when major, minor, hexByte, hexWord and year are all 0.
bool IsEmptyVersion(const FwVersion& v);
