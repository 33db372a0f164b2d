/*
 * Checks how the management device is picked from a list of PCI functions and how its presence is
 * read from a directory laid out like the Linux PCI device tree. FindManagementDevice takes a list
 * directly and ranks a match first by its entry's position in kManagementDeviceIds, then by PCI
 * location. ListPciFunctions and IsManagementDevicePresent read the directory named by
 * QUILLON_PCI_ROOT. Once the device is found, presence stays true, so each directory test calls
 * ResetManagementDevicePresence before asking and again before unsetting the variable, leaving no
 * cached answer for the next test.
 */
#include "mp/presence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/pci.h"

#include "support/temp_dir.h"

namespace {

using platform::PciFunction;

// Builds a function whose four IDs are copied from one table entry. The domain is left at its
// default and the name is only a label: nothing parses it here, so a test that needs another
// domain sets it by hand.
PciFunction Function(const char* name, uint8_t bus, uint8_t device, uint8_t fn, Vex::ManagementDeviceId id) {
  PciFunction f;
  f.name = name;
  f.bus = bus;
  f.device = device;
  f.function = fn;
  f.vendorId = id.vendorId;
  f.deviceId = id.deviceId;
  f.subsystemVendorId = id.subsystemVendorId;
  f.subsystemId = id.subsystemId;
  return f;
}

// ids[1] comes before ids[6] in the table, so both ids[1] functions outrank the one on bus 0.
// Between the two ids[1] functions the lower bus wins: bus 9 beats bus 10. The function with
// unrelated IDs never matches.
TEST(Presence, TableOrderThenLocation) {
  const auto& ids = Vex::kManagementDeviceIds;
  std::vector<PciFunction> functions = {
      Function("late-table-low-bus", 0, 1, 0, ids[6]),
      Function("early-table-high-bus", 9, 0, 2, ids[1]),
      Function("early-table-higher-bus", 10, 0, 0, ids[1]),
      Function("other", 0, 0, 0, {0x1111, 0x2222, 0x3333, 0x4444}),
  };
  const PciFunction* found = Vex::FindManagementDevice(functions);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "early-table-high-bus");

  // With bus 11 the first ids[1] function now sits above bus 10, so the same entry's other
  // instance wins.
  functions[1].bus = 11;  // now the other instance of the same entry sits lower
  EXPECT_EQ(Vex::FindManagementDevice(functions)->name, "early-table-higher-bus");

  // Vendor and device equal ids[0] but both subsystem IDs are zero, and this is expected to match
  // nothing.
  std::vector<PciFunction> none = {Function("other", 0, 0, 0, {ids[0].vendorId, ids[0].deviceId, 0, 0})};
  EXPECT_EQ(Vex::FindManagementDevice(none), nullptr);
}

// A directory of the shape of /sys/bus/pci/devices.
void AddSysfsFunction(const TempDir& dir, const std::string& name, const char* vendor, const char* device,
                      const char* subVendor, const char* subDevice) {
  // Each ID file holds "0x"-prefixed hex and a trailing newline, as the system writes them.
  std::filesystem::create_directories(dir.File(name));
  dir.Write(name + "/vendor", std::string(vendor) + "\n");
  dir.Write(name + "/device", std::string(device) + "\n");
  dir.Write(name + "/subsystem_vendor", std::string(subVendor) + "\n");
  dir.Write(name + "/subsystem_device", std::string(subDevice) + "\n");
}

TEST(Presence, FromAPciDirectoryAndCached) {
#ifdef _WIN32
  GTEST_SKIP() << "QUILLON_PCI_ROOT (a folder shaped like /sys/bus/pci/devices) is read on Linux only";
#endif
  TempDir dir;
  AddSysfsFunction(dir, "0000:00:1f.0", "0x1111", "0x2222", "0x1111", "0x0001");
  AddSysfsFunction(dir, "0000:01:00.2", "0x5a1e", "garbage", "0x5a1e", "0x0001");
  // Points the PCI listing at the temporary tree. The reset that follows drops any answer cached
  // by an earlier test.
  setenv("QUILLON_PCI_ROOT", dir.path().c_str(), 1);
  Vex::ResetManagementDevicePresence();
  // Neither function matches: one has unrelated IDs, the other an unreadable device file. Asking
  // twice stays false, and a device added later is still found, so a negative answer is not
  // cached.
  EXPECT_FALSE(Vex::IsManagementDevicePresent());
  EXPECT_FALSE(Vex::IsManagementDevicePresent());

  // The same IDs are used as a management device in the five-digit-domain test. The
  // "not-a-location" directory beside it is not needed for the true result.
  AddSysfsFunction(dir, "0000:02:00.0", "0x5a1e", "0x0b20", "0x5a1e", "0x0013");
  AddSysfsFunction(dir, "not-a-location", "0x5a1e", "0x0b10", "0x5a1e", "0x0001");
  EXPECT_TRUE(Vex::IsManagementDevicePresent());
  std::filesystem::remove_all(dir.File("0000:02:00.0"));
  // Removing the directory after a positive answer changes nothing, because the positive answer is
  // cached until reset.
  EXPECT_TRUE(Vex::IsManagementDevicePresent());  // once found, it stays present

  // The reset and the unset keep the cached result and the variable from reaching later tests.
  Vex::ResetManagementDevicePresence();
  unsetenv("QUILLON_PCI_ROOT");
}

// Function names as the system writes them: the domain has four hex digits
// or more (five on servers with many PCI segments), bus and device two, the
// function one.
TEST(Presence, PciLocationsOfEveryDomainWidth) {
#ifdef _WIN32
  GTEST_SKIP() << "QUILLON_PCI_ROOT (a folder shaped like /sys/bus/pci/devices) is read on Linux only";
#endif
  // listed tells whether ListPciFunctions should return the name. Accepted domains run from four
  // hex digits up to eight ("ffffffff"), in either letter case. The device must be at most 0x1f
  // and the function at most 7. Prefixes, signs, spaces, wrong separators and trailing characters
  // are rejected.
  struct Case {
    const char* name;
    bool listed;
    uint32_t domain;
    uint8_t bus, device, function;
  } cases[] = {
      {"0000:01:00.2", true, 0x0000, 0x01, 0x00, 2},
      {"10000:e1:1f.7", true, 0x10000, 0xE1, 0x1F, 7},
      {"ffffffff:00:00.0", true, 0xFFFFFFFF, 0x00, 0x00, 0},
      {"00aB:Fe:0c.1", true, 0x00AB, 0xFE, 0x0C, 1},
      {"000:01:00.2", false, 0, 0, 0, 0},        // domain too short
      {"100000000:00:00.0", false, 0, 0, 0, 0},  // domain too long
      {"0000:1:00.2", false, 0, 0, 0, 0},        // bus too short
      {"0000:01:0.2", false, 0, 0, 0, 0},        // device too short
      {"0000:01:20.0", false, 0, 0, 0, 0},       // device beyond 0x1f
      {"0000:01:00.8", false, 0, 0, 0, 0},       // function beyond 7
      {"0000:01:00.2x", false, 0, 0, 0, 0},
      {"0000:01:00.", false, 0, 0, 0, 0},
      {"0x00:01:00.2", false, 0, 0, 0, 0},
      {"+000:01:00.2", false, 0, 0, 0, 0},
      {" 0000:01:00.2", false, 0, 0, 0, 0},
      {"0000:01:00:2", false, 0, 0, 0, 0},
      {"0000-01:00.2", false, 0, 0, 0, 0},
      {"pci0000:00", false, 0, 0, 0, 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    AddSysfsFunction(dir, c.name, "0x5a1e", "0x0b10", "0x5a1e", "0x0002");
  }
  setenv("QUILLON_PCI_ROOT", dir.path().c_str(), 1);
  // The variable is unset right after the listing, so a failing assertion below cannot leave it
  // set.
  std::vector<PciFunction> listed = platform::ListPciFunctions();
  unsetenv("QUILLON_PCI_ROOT");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PciFunction* found = nullptr;
    for (const auto& f : listed) {
      if (f.name == c.name) found = &f;
    }
    // ASSERT stops at the first wrongly listed name, so later checks never read a null pointer.
    ASSERT_EQ(found != nullptr, c.listed);
    if (found == nullptr) continue;
    EXPECT_EQ(found->domain, c.domain);
    EXPECT_EQ(found->bus, c.bus);
    EXPECT_EQ(found->device, c.device);
    EXPECT_EQ(found->function, c.function);
    // The ID files hold "0x5a1e" and "0x0002", which should parse to the values checked here.
    EXPECT_EQ(found->vendorId, 0x5A1E);
    EXPECT_EQ(found->subsystemId, 0x0002);
  }
}

// A five-digit domain must survive the listing for the device at 10000:01:00.2 to be found. The
// first function has unrelated IDs.
TEST(Presence, ADeviceInAFiveDigitDomainIsFound) {
#ifdef _WIN32
  GTEST_SKIP() << "QUILLON_PCI_ROOT (a folder shaped like /sys/bus/pci/devices) is read on Linux only";
#endif
  TempDir dir;
  AddSysfsFunction(dir, "0000:00:1f.0", "0x1111", "0x2222", "0x1111", "0x0001");
  AddSysfsFunction(dir, "10000:01:00.2", "0x5a1e", "0x0b20", "0x5a1e", "0x0013");
  setenv("QUILLON_PCI_ROOT", dir.path().c_str(), 1);
  Vex::ResetManagementDevicePresence();
  EXPECT_TRUE(Vex::IsManagementDevicePresent());
  Vex::ResetManagementDevicePresence();
  unsetenv("QUILLON_PCI_ROOT");
}

// Location order puts the domain first: bus numbers start again in each.
TEST(Presence, LocationOrderComparesTheDomainFirst) {
  const auto& ids = Vex::kManagementDeviceIds;
  std::vector<PciFunction> functions = {
      Function("10000:00:00.0", 0, 0, 0, ids[2]),
      Function("0000:05:00.0", 5, 0, 0, ids[2]),
  };
  // Both functions use table entry ids[2], so only location decides. Domain 0x10000 with bus 0
  // must lose to domain 0 with bus 5, which shows the domain is compared before the bus.
  functions[0].domain = 0x10000;
  const PciFunction* found = Vex::FindManagementDevice(functions);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "0000:05:00.0");
}

}  // namespace
