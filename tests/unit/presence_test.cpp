#include "mp/presence.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

using platform::PciFunction;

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

  functions[1].bus = 11;  // now the other instance of the same entry sits lower
  EXPECT_EQ(Vex::FindManagementDevice(functions)->name, "early-table-higher-bus");

  std::vector<PciFunction> none = {Function("other", 0, 0, 0, {ids[0].vendorId, ids[0].deviceId, 0, 0})};
  EXPECT_EQ(Vex::FindManagementDevice(none), nullptr);
}

// A directory of the shape of /sys/bus/pci/devices.
void AddSysfsFunction(const TempDir& dir, const std::string& name, const char* vendor, const char* device,
                      const char* subVendor, const char* subDevice) {
  std::filesystem::create_directories(dir.File(name));
  dir.Write(name + "/vendor", std::string(vendor) + "\n");
  dir.Write(name + "/device", std::string(device) + "\n");
  dir.Write(name + "/subsystem_vendor", std::string(subVendor) + "\n");
  dir.Write(name + "/subsystem_device", std::string(subDevice) + "\n");
}

TEST(Presence, FromAPciDirectoryAndCached) {
  TempDir dir;
  AddSysfsFunction(dir, "0000:00:1f.0", "0x1111", "0x2222", "0x1111", "0x0001");
  AddSysfsFunction(dir, "0000:01:00.2", "0x5a1e", "garbage", "0x5a1e", "0x0001");
  setenv("QUILLON_PCI_ROOT", dir.path().c_str(), 1);
  Vex::ResetManagementDevicePresence();
  EXPECT_FALSE(Vex::IsManagementDevicePresent());
  EXPECT_FALSE(Vex::IsManagementDevicePresent());

  AddSysfsFunction(dir, "0000:02:00.0", "0x5a1e", "0x0b20", "0x5a1e", "0x0013");
  AddSysfsFunction(dir, "not-a-location", "0x5a1e", "0x0b10", "0x5a1e", "0x0001");
  EXPECT_TRUE(Vex::IsManagementDevicePresent());
  std::filesystem::remove_all(dir.File("0000:02:00.0"));
  EXPECT_TRUE(Vex::IsManagementDevicePresent());  // once found, it stays present

  Vex::ResetManagementDevicePresence();
  unsetenv("QUILLON_PCI_ROOT");
}

}  // namespace
