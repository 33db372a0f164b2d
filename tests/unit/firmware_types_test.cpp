/*
 * Checks ClassifyFirmware against a table of key and path pairs, comparing for each row the
 * display name, whether a short name is present and its value, and the duration. The rows show
 * that a recognised path decides on its own whatever the key, in any letter case and with or
 * without the sd: part. For the qlogic paths the key decides instead. Anything else, a trailing
 * space included, yields Unknown with no short name and 300.
 */
#include "flash/firmware_types.h"

#include <gtest/gtest.h>

namespace {

TEST(FirmwareTypes, Classification) {
  struct Case {
    const char* key;
    const char* path;
    const char* display;
    // The 3600 rows are exactly the ones classified as CPLD; every other row, Unknown included,
    // expects 300.
    const char* shortName;  // null: unclassified
    uint32_t duration;
  } cases[] = {
      {"ROM", "firmware:sd:system", "System ROM", "SysROM", 300},
      {"ROM", "Firmware:SD:System", "System ROM", "SysROM", 300},
      {"x", "firmware:system", "System ROM", "SysROM", 300},
      {"x", "firmware:sd:vex5", "Vex 5", "Vex", 300},
      {"x", "firmware:sd:cpld", "System Programmable Logic Device", "CPLD", 3600},
      {"x", "firmware:fpga", "System Programmable Logic Device", "CPLD", 3600},
      {"x", "firmware:sd:platdef", "Platform Definition", "PlatDef", 300},
      {"x", "firmware:sd:system-platdef", "Platform Definition", "PlatDef", 300},
      {"x", "firmware:nvmebackplane", "NVMe Backplane", "NVMBP", 300},
      {"x", "firmware:sd:sps", "Sever Platform Services", "SPS", 300},
      {"PowerPIC_xyz", "firmware:sd:qlogic", "Power Management Controller", "PMC", 300},
      {"CPLD_board", "firmware:qlogic", "System Programmable Logic Device", "CPLD", 3600},
      {"fpga", "firmware:qlogic", "System Programmable Logic Device", "CPLD", 3600},
      {"BWICK2", "firmware:qlogic", "Chassis Power Controller", "CPC", 300},
      {"qlogic_nic", "firmware:sd:qlogic", "Unknown", nullptr, 300},
      {"PowerPIC", "firmware:sd:nic", "Unknown", nullptr, 300},
      {"", "", "Unknown", nullptr, 300},
      {"ROM", "firmware:system ", "Unknown", nullptr, 300},  // exact comparison
  };
  for (const auto& c : cases) {
    FirmwareType t = ClassifyFirmware(c.key, c.path);
    EXPECT_EQ(t.displayName, c.display) << c.key << " " << c.path;
    // Presence is compared on its own so that a row expecting no short name fails if one comes
    // back; the value is compared only when both sides have one, so an empty optional is never
    // dereferenced.
    EXPECT_EQ(t.shortName.has_value(), c.shortName != nullptr) << c.path;
    if (c.shortName && t.shortName) {
      EXPECT_EQ(*t.shortName, c.shortName) << c.path;
    }
    EXPECT_EQ(t.duration, c.duration) << c.path;
  }
}

}  // namespace
