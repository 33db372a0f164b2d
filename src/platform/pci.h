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

// Lists the present functions. On Linux: the entries below
// /sys/bus/pci/devices, or below the directory named by QUILLON_PCI_ROOT. An
// id file that is missing or unreadable gives 0 for that id; an entry whose
// name is not a PCI location ("0000:01:00.2", "10000:e1:00.0") is skipped.
// On Windows: the present devices of the configuration manager's "PCI"
// enumerator, ids from their instance ids (ParsePciInstanceId), bus, device
// and function from their device nodes, domain 0; an instance id of another
// layout is skipped. QUILLON_PCI_ROOT is not read there (its entry names
// hold colons, which Windows file names cannot).
std::vector<PciFunction> ListPciFunctions();

// Reads the ids from a PCI instance id of the configuration manager,
// "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssuuuu&REV_rr\...": vendor id vvvv,
// device id dddd, subsystem id ssss, subsystem vendor id uuuu, four hex
// digits each at fixed places. False, with the four ids left 0, for a text
// of any other layout.
bool ParsePciInstanceId(const std::string& text, PciFunction& f);

// The location's name in the form Linux gives it: "0000:01:00.2" (a domain
// of four hex digits, or more when it needs them).
std::string PciLocationName(uint32_t domain, uint8_t bus, uint8_t device, uint8_t function);

}  // namespace platform
