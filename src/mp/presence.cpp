#include "mp/presence.h"

#include <algorithm>
#include <mutex>

#include "support/debug_log.h"

namespace Vex {

// The simulated management device: one device id with three board variants,
// a second with four. Documented in tools/vmp/README.md.
const ManagementDeviceId kManagementDeviceIds[7] = {
    {0x5A1E, 0x0B10, 0x5A1E, 0x0001}, {0x5A1E, 0x0B10, 0x5A1E, 0x0002}, {0x5A1E, 0x0B10, 0x5A1E, 0x0003},
    {0x5A1E, 0x0B20, 0x5A1E, 0x0011}, {0x5A1E, 0x0B20, 0x5A1E, 0x0012}, {0x5A1E, 0x0B20, 0x5A1E, 0x0013},
    {0x5A1E, 0x0B20, 0x5A1E, 0x0014},
};

namespace {

std::mutex g_presenceLock;
std::string g_foundDevice;  // once found, the device stays present for the process

uint32_t LocationWord(const platform::PciFunction& f) {
  return (static_cast<uint32_t>(f.bus) << 16) | (static_cast<uint32_t>(f.device) << 8) | f.function;
}

}  // namespace

const platform::PciFunction* FindManagementDevice(const std::vector<platform::PciFunction>& functions) {
  std::vector<const platform::PciFunction*> sorted;
  for (const auto& f : functions) sorted.push_back(&f);
  // Bus numbers start again in each PCI domain, so the domain comes first.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
    if (a->domain != b->domain) return a->domain < b->domain;
    return LocationWord(*a) < LocationWord(*b);
  });
  for (const auto& id : kManagementDeviceIds) {
    for (const auto* f : sorted) {
      if (f->vendorId == id.vendorId && f->deviceId == id.deviceId &&
          f->subsystemVendorId == id.subsystemVendorId && f->subsystemId == id.subsystemId) {
        return f;
      }
    }
  }
  return nullptr;
}

bool IsManagementDevicePresent() {
  std::lock_guard<std::mutex> lock(g_presenceLock);
  if (!g_foundDevice.empty()) return true;
  std::vector<platform::PciFunction> functions = platform::ListPciFunctions();
  const platform::PciFunction* found = FindManagementDevice(functions);
  if (found == nullptr) {
    DEBUG_LOG(2, "Vex::IsManagementDevicePresent: Device not found\n");
    return false;
  }
  g_foundDevice = found->name;
  DEBUG_LOG(8, "Vex::IsManagementDevicePresent: Found %s\n", g_foundDevice.c_str());
  return true;
}

void ResetManagementDevicePresence() {
  std::lock_guard<std::mutex> lock(g_presenceLock);
  g_foundDevice.clear();
}

}  // namespace Vex
