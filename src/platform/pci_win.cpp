// The PCI functions present in the system, from the configuration manager:
// the present devices of the "PCI" enumerator, ids from their instance ids,
// locations from their device nodes.
#include "platform/win_text.h"

#include <cfgmgr32.h>

#include <string>
#include <vector>

#include "platform/pci.h"

namespace platform {

namespace {

constexpr ULONG kListFlags = CM_GETIDLIST_FILTER_ENUMERATOR | CM_GETIDLIST_FILTER_PRESENT;
// The list is asked for again when it grew between the size and the list;
// a system that keeps changing it gets an empty list rather than a hang.
constexpr int kListAttempts = 8;
// PCI device address: device number in the high word, function in the low.
constexpr unsigned kAddressDeviceShift = 16;
constexpr DWORD kAddressFunctionMask = 0xFFFF;

// The instance ids, one after the other, each with its terminator; empty on
// any error.
std::vector<wchar_t> DeviceIdList() {
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    ULONG length = 0;
    if (CM_Get_Device_ID_List_SizeW(&length, L"PCI", kListFlags) != CR_SUCCESS || length == 0) return {};
    // Two terminators more than asked for, so the walk below always ends.
    std::vector<wchar_t> list(static_cast<size_t>(length) + 2, L'\0');
    CONFIGRET r = CM_Get_Device_ID_ListW(L"PCI", list.data(), length, kListFlags);
    if (r == CR_BUFFER_SMALL) continue;
    if (r != CR_SUCCESS) return {};
    return list;
  }
  return {};
}

// A u32 registry property of a device node; 0 when it is not one.
DWORD NodeProperty(DEVINST node, ULONG property) {
  DWORD value = 0;
  ULONG type = 0;
  ULONG size = sizeof value;
  if (CM_Get_DevNode_Registry_PropertyW(node, property, &type, &value, &size, 0) != CR_SUCCESS ||
      type != REG_DWORD || size != sizeof value) {
    return 0;
  }
  return value;
}

}  // namespace

std::vector<PciFunction> ListPciFunctions() {
  std::vector<PciFunction> functions;
  std::vector<wchar_t> list = DeviceIdList();
  for (size_t at = 0; at < list.size() && list[at] != L'\0';) {
    std::wstring id(list.data() + at);
    at += id.size() + 1;
    PciFunction f;
    if (!ParsePciInstanceId(WideToUtf8(id), f)) continue;
    DEVINST node = 0;
    if (CM_Locate_DevNodeW(&node, id.data(), CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) {
      DWORD address = NodeProperty(node, CM_DRP_ADDRESS);
      DWORD bus = NodeProperty(node, CM_DRP_BUSNUMBER);
      f.bus = static_cast<uint8_t>(bus);
      f.device = static_cast<uint8_t>(address >> kAddressDeviceShift);
      f.function = static_cast<uint8_t>(address & kAddressFunctionMask);
    }
    f.name = PciLocationName(f.domain, f.bus, f.device, f.function);
    functions.push_back(std::move(f));
  }
  return functions;
}

}  // namespace platform
