// Whether the management device is on the PCI bus at all: tells a missing
// channel driver apart from a server without a management processor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/pci.h"

namespace Vex {

struct ManagementDeviceId {
  uint16_t vendorId;
  uint16_t deviceId;
  uint16_t subsystemVendorId;
  uint16_t subsystemId;
};

// The ids by which the management device is recognised, tried in this order.
extern const ManagementDeviceId kManagementDeviceIds[7];

bool IsManagementDevicePresent();

// The function that IsManagementDevicePresent would pick from a list, or null:
// the first table entry that any function matches, and of its matches the
// lowest by domain, then bus, device and function.
const platform::PciFunction* FindManagementDevice(const std::vector<platform::PciFunction>& functions);

// Forgets a device found earlier (tests only).
void ResetManagementDevicePresence();

}  // namespace Vex
