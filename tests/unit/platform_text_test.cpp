// The texts and buffers the Windows platform layer takes apart: PCI instance
// ids of the configuration manager and the SMBIOS buffer of the firmware
// table call. The parsers are portable, so they are tested on every system.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pci.h"
#include "platform/smbios.h"

namespace {

using platform::PciFunction;

// One table row: parsed is the expected return value, and the four ids are what the PciFunction
// must hold afterwards, all 0 for every row that should fail.
struct InstanceIdCase {
  const char* name;
  std::string text;
  bool parsed;
  uint16_t vendorId, deviceId, subsystemVendorId, subsystemId;
};

// Each row is parsed into a PciFunction prefilled with 0x7777. In the typical row,
// "SUBSYS_00025A1E" yields subsystemId 0x0002 from its first four digits and subsystemVendorId
// 0x5A1E from its last four. Lower-case hex digits are accepted, but lower-case tags are not. A
// failed parse must leave all four ids at 0, not at the prefilled 0x7777.
TEST(PciInstanceId, IdsComeFromTheirFixedPlacesAndAnyOtherLayoutGivesNone) {
  const InstanceIdCase cases[] = {
      {"typical", "PCI\\VEN_5A1E&DEV_0B10&SUBSYS_00025A1E&REV_01\\4&2a2e2b6b&0&0010", true, 0x5A1E, 0x0B10,
       0x5A1E, 0x0002},
      {"subsystem id first, then its vendor", "PCI\\VEN_1234&DEV_5678&SUBSYS_9ABCDEF0&REV_FF", true, 0x1234,
       0x5678, 0xDEF0, 0x9ABC},
      {"lower-case digits", "PCI\\VEN_abcd&DEV_ef01&SUBSYS_23456789&REV_0a\\x", true, 0xABCD, 0xEF01, 0x6789,
       0x2345},
      {"revision tag at the very end", "PCI\\VEN_0001&DEV_0002&SUBSYS_00030004&REV_", true, 0x0001, 0x0002,
       0x0004, 0x0003},
      {"empty", "", false, 0, 0, 0, 0},
      {"enumerator only", "PCI\\", false, 0, 0, 0, 0},
      {"cut in the subsystem", "PCI\\VEN_5A1E&DEV_0B10&SUBSYS_0002", false, 0, 0, 0, 0},
      {"no revision", "PCI\\VEN_5A1E&DEV_0B10&SUBSYS_00025A1E\\4&2a2e2b6b&0&0010", false, 0, 0, 0, 0},
      {"no subsystem", "PCI\\VEN_5A1E&DEV_0B10&REV_01\\3&11583659&0&10", false, 0, 0, 0, 0},
      {"short vendor shifts every field", "PCI\\VEN_5A1&DEV_0B10&SUBSYS_00025A1E&REV_01", false, 0, 0, 0, 0},
      {"not a hex digit", "PCI\\VEN_5A1G&DEV_0B10&SUBSYS_00025A1E&REV_01", false, 0, 0, 0, 0},
      {"sign in a field", "PCI\\VEN_+A1E&DEV_0B10&SUBSYS_00025A1E&REV_01", false, 0, 0, 0, 0},
      {"blank in the subsystem", "PCI\\VEN_5A1E&DEV_0B10&SUBSYS_0002 A1E&REV_01", false, 0, 0, 0, 0},
      {"other enumerator", "USB\\VEN_5A1E&DEV_0B10&SUBSYS_00025A1E&REV_01", false, 0, 0, 0, 0},
      {"tags in lower case", "PCI\\ven_5A1E&dev_0B10&subsys_00025A1E&rev_01", false, 0, 0, 0, 0},
      {"nothing but the enumerator is right", "PCI\\XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX", false, 0, 0, 0,
       0},
  };
  for (const auto& c : cases) {
    // Adds the row's name to any failure reported in this iteration, so a failing row can be told
    // apart from the others.
    SCOPED_TRACE(c.name);
    PciFunction f;
    // Left over from an earlier record: a failed parse must not keep them.
    f.vendorId = f.deviceId = f.subsystemVendorId = f.subsystemId = 0x7777;
    // The ids are checked even when the parse fails, which is how the reset to 0 on failure is
    // enforced.
    EXPECT_EQ(platform::ParsePciInstanceId(c.text, f), c.parsed);
    EXPECT_EQ(f.vendorId, c.vendorId);
    EXPECT_EQ(f.deviceId, c.deviceId);
    EXPECT_EQ(f.subsystemVendorId, c.subsystemVendorId);
    EXPECT_EQ(f.subsystemId, c.subsystemId);
  }
}

// Expected text is four hex digits of domain, then two each of bus and device, then one of
// function. Hex is lower case, as in "e1:1f". The third call shows the four-digit domain width is
// a minimum, not a cut: 0x10000 prints as "10000".
TEST(PciInstanceId, LocationNamesHaveTheLinuxForm) {
  EXPECT_EQ(platform::PciLocationName(0, 0x01, 0x00, 2), "0000:01:00.2");
  EXPECT_EQ(platform::PciLocationName(0, 0xE1, 0x1F, 7), "0000:e1:1f.7");
  EXPECT_EQ(platform::PciLocationName(0x10000, 0x00, 0x00, 0), "10000:00:00.0");
}

// The buffer of the firmware table call: calling method, major, minor, DMI
// revision, u32 length of the table, then the table.
std::vector<uint8_t> RawSmbios(uint32_t length, const std::vector<uint8_t>& table) {
  // Four fixed leading fields, then the length in little-endian order: a length of 6 gives the
  // bytes 06 00 00 00.
  std::vector<uint8_t> raw = {0x00, 0x03, 0x04, 0x00, static_cast<uint8_t>(length),
                              static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length >> 16),
                              static_cast<uint8_t>(length >> 24)};
  // The table bytes are appended whatever the length field says, so cases can make the declared
  // length disagree with the bytes that follow.
  for (uint8_t b : table) raw.push_back(b);
  return raw;
}

// table holds the bytes expected to be taken out, and problem holds the expected text, which is
// empty for every success.
struct FirmwareCase {
  const char* name;
  std::vector<uint8_t> raw;
  bool ok;
  std::vector<uint8_t> table;
  const char* problem;
};

// The header is 8 bytes. RawSmbios(4, end) is 14 bytes long, and only the 4 declared bytes are
// taken. RawSmbios(0x1000, end) has just 6 bytes after the header, so the table is cut to those 6.
// A declared length with nothing after the header, or a length of 0, is reported as empty. 7 bytes
// is shorter than the header.
TEST(SmbiosFirmwareTable, TheTableFollowsTheHeaderAndIsClampedToTheBuffer) {
  // A type-127 end-of-table record: type, length 4, handle, two NULs.
  const std::vector<uint8_t> end = {0x7F, 0x04, 0xFF, 0xFE, 0x00, 0x00};
  const FirmwareCase cases[] = {
      {"exact length", RawSmbios(6, end), true, end, ""},
      {"bytes after the table are not part of it", RawSmbios(4, end), true, {0x7F, 0x04, 0xFF, 0xFE}, ""},
      {"length beyond the buffer", RawSmbios(0x1000, end), true, end, ""},
      {"length with every bit set", RawSmbios(0xFFFFFFFFu, end), true, end, ""},
      {"header only, length 0", RawSmbios(0, {}), false, {}, "the firmware table is empty"},
      {"header only, length given", RawSmbios(6, {}), false, {}, "the firmware table is empty"},
      {"length 0 before data", RawSmbios(0, end), false, {}, "the firmware table is empty"},
      {"shorter than the header", {0x00, 0x03, 0x04, 0x00, 0x06, 0x00, 0x00}, false, {},
       "the firmware table is shorter than its header"},
      {"nothing", {}, false, {}, "the firmware table is shorter than its header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SmbiosTableData table;
    // The stale bytes and count show that every call overwrites both fields; a failure leaves
    // bytes empty.
    table.bytes = {1, 2, 3};
    table.structureCount = 9;
    std::string problem;
    // An empty vector is passed as nullptr rather than data(), so the "nothing" row checks a null
    // pointer with size 0.
    EXPECT_EQ(platform::SmbiosTableFromFirmware(c.raw.empty() ? nullptr : c.raw.data(), c.raw.size(), table,
                                                &problem),
              c.ok);
    EXPECT_EQ(table.bytes, c.table);
    // The count is expected to be 0 after every call, successful ones included.
    EXPECT_EQ(table.structureCount, 0u);
    EXPECT_EQ(problem, c.problem);
  }
}

}  // namespace
