// The PCI functions present in the system, with their ids and locations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct PciFunction {
  std::string name;  // the system's name of the function ("0000:01:00.2")
  uint16_t vendorId = 0;
  uint16_t deviceId = 0;
  uint16_t subsystemVendorId = 0;
  uint16_t subsystemId = 0;
  uint32_t domain = 0;  // PCI segment: four hex digits in the name, or more
  uint8_t bus = 0;
  uint8_t device = 0;
  uint8_t function = 0;
};

// Lists the functions below /sys/bus/pci/devices, or below the directory
// named by QUILLON_PCI_ROOT. An id file that is missing or unreadable gives
// 0 for that id; an entry whose name is not a PCI location ("0000:01:00.2",
// "10000:e1:00.0") is skipped.
std::vector<PciFunction> ListPciFunctions();

}  // namespace platform
