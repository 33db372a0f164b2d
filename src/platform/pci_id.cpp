// The texts of PCI functions that do not depend on the system: instance ids
// of the configuration manager and location names. Portable, so both are
// parsed and written (and tested) the same everywhere.
#include <cstdio>
#include <string>

#include "platform/pci.h"

namespace platform {

namespace {

// Places in "PCI\VEN_vvvv&DEV_dddd&SUBSYS_ssssuuuu&REV_rr".
constexpr size_t kPosEnumerator = 0;  // "PCI\"
constexpr size_t kPosVendorTag = 4;   // "VEN_"
// Worked places in "PCI\VEN_1AF4&DEV_1000&SUBSYS_00011AF4&REV_00": vendor digits at 8 to 11, DEV_
// at 13, device at 17 to 20, SUBSYS_ at 22, subsystem at 29 to 32, subsystem vendor at 33 to 36,
// REV_ at 38.
constexpr size_t kPosVendor = 8;
constexpr size_t kPosDeviceTag = 13;  // "DEV_"
constexpr size_t kPosDevice = 17;
constexpr size_t kPosSubsysTag = 22;  // "SUBSYS_"
constexpr size_t kPosSubsystem = 29;
constexpr size_t kPosSubsystemVendor = 33;
constexpr size_t kPosRevisionTag = 38;  // "REV_"
constexpr size_t kIdDigits = 4;

// Checks pos <= size first so that size - pos cannot wrap for a position past the end; a text too
// short for the literal at pos is no match.
bool LiteralAt(const std::string& text, size_t pos, const char* literal) {
  size_t n = std::char_traits<char>::length(literal);
  return pos <= text.size() && text.size() - pos >= n && text.compare(pos, n, literal) == 0;
}

// Four hex digits at `pos`.
bool HexAt(const std::string& text, size_t pos, uint16_t& value) {
  // A text too short for four digits fails before any is read; letters of either case count, so
  // "1af4" and "1AF4" both give 0x1af4.
  if (pos + kIdDigits > text.size()) return false;
  uint32_t v = 0;
  for (size_t i = 0; i < kIdDigits; ++i) {
    char c = text[pos + i];
    uint32_t digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<uint32_t>(c - 'A' + 10);
    } else {
      return false;
    }
    // Digits shift in from the right: "1af4" builds 0x1, 0x1a, 0x1af, 0x1af4, and four digits
    // always fit the 16 bits kept.
    v = (v << 4) | digit;
  }
  value = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

bool ParsePciInstanceId(const std::string& text, PciFunction& f) {
  // The ids are zeroed first and parsed into locals, so a failure leaves all four 0 rather than
  // partly filled.
  f.vendorId = f.deviceId = f.subsystemVendorId = f.subsystemId = 0;
  uint16_t vendor = 0, device = 0, subsystem = 0, subsystemVendor = 0;
  // All tags are checked before any digit is read; nothing after "REV_" is examined.
  if (!LiteralAt(text, kPosEnumerator, "PCI\\") || !LiteralAt(text, kPosVendorTag, "VEN_") ||
      !LiteralAt(text, kPosDeviceTag, "DEV_") || !LiteralAt(text, kPosSubsysTag, "SUBSYS_") ||
      !LiteralAt(text, kPosRevisionTag, "REV_") || !HexAt(text, kPosVendor, vendor) ||
      !HexAt(text, kPosDevice, device) || !HexAt(text, kPosSubsystem, subsystem) ||
      !HexAt(text, kPosSubsystemVendor, subsystemVendor)) {
    return false;
  }
  f.vendorId = vendor;
  f.deviceId = device;
  f.subsystemId = subsystem;
  f.subsystemVendorId = subsystemVendor;
  return true;
}

std::string PciLocationName(uint32_t domain, uint8_t bus, uint8_t device, uint8_t function) {
  char name[32];
  // %04x pads the domain to four digits but lets a larger one run longer: domain 0x10000, bus
  // 0xe1, device 0, function 0 gives "10000:e1:00.0".
  std::snprintf(name, sizeof name, "%04x:%02x:%02x.%x", static_cast<unsigned>(domain), static_cast<unsigned>(bus),
                static_cast<unsigned>(device), static_cast<unsigned>(function));
  return name;
}

}  // namespace platform
