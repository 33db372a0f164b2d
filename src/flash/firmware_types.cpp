/*
 * Maps a component's software key to the firmware kind it carries: a display name, an optional
 * short name and an expected update time. ClassifyFirmware lowercases the expected path and turns
 * every ":sd:" into ":". For the generic "firmware:qlogic" path, it swaps in an id chosen by the
 * start of the lowercased key name. The resulting id is then looked up in kTypes, and anything not
 * found keeps the defaults "Unknown", no short name and 300 seconds.
 */
#include "flash/firmware_types.h"

#include <string_view>

namespace {

// One lookup row: the id is compared with the normalized expected path, and the other fields are
// copied into the result.
struct TypeRow {
  const char* id;
  const char* displayName;
  const char* shortName;
  uint32_t duration;
};

constexpr uint32_t kDefaultDuration = 300;
// The CPLD and FPGA rows get an hour instead of the default five minutes.
constexpr uint32_t kLogicDeviceDuration = 3600;

// Several ids share the same texts, e.g. "firmware:cpld" and "firmware:fpga" both report "CPLD";
// the first row whose id matches wins.
const TypeRow kTypes[] = {
    {"firmware:vex4", "Vex 4", "Vex", kDefaultDuration},
    {"firmware:vex5", "Vex 5", "Vex", kDefaultDuration},
    {"firmware:system", "System ROM", "SysROM", kDefaultDuration},
    {"firmware:system-oem", "OEM Customization", "OEMROM", kDefaultDuration},
    {"firmware:system-slp", "SLP Marker", "SLP", kDefaultDuration},
    {"firmware:system-platdef", "Platform Definition", "PlatDef", kDefaultDuration},
    {"firmware:platdef", "Platform Definition", "PlatDef", kDefaultDuration},
    {"firmware:cpld", "System Programmable Logic Device", "CPLD", kLogicDeviceDuration},
    {"firmware:fpga", "System Programmable Logic Device", "CPLD", kLogicDeviceDuration},
    {"firmware:bwick", "Chassis Power Controller", "CPC", kDefaultDuration},
    {"firmware:chassispower", "Chassis Power Controller", "CPC", kDefaultDuration},
    {"firmware:powerpic", "Power Management Controller", "PMC", kDefaultDuration},
    {"firmware:systempower", "Power Management Controller", "PMC", kDefaultDuration},
    {"firmware:powersupply", "Power Supply", "PS", kDefaultDuration},
    {"firmware:nvmebackplane", "NVMe Backplane", "NVMBP", kDefaultDuration},
    {"firmware:sps", "Sever Platform Services", "SPS", kDefaultDuration},
    {"firmware:ie", "Innovation Engine", "IE", kDefaultDuration},
    {"firmware:tpm", "Trusted Platform Module", "TPM", kDefaultDuration},
    {"firmware:nvdimm", "Persistent Memory Module", "NVDIMM", kDefaultDuration},
};

// Generic components name their real type at the start of the key name.
const struct {
  const char* keyPrefix;
  const char* id;
} kAliases[] = {
    {"powerpic", "firmware:powerpic"},
    {"cpld", "firmware:cpld"},
    {"fpga", "firmware:fpga"},
    {"bwick", "firmware:bwick"},
};

// ASCII only: bytes outside 'A'..'Z' pass unchanged.
std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

FirmwareType ClassifyFirmware(const std::string& keyName, const std::string& expectedPath) {
  FirmwareType type{"Unknown", std::nullopt, kDefaultDuration};

  std::string id = LowerAscii(expectedPath);
  // Example: "Firmware:SD:System" becomes "firmware:sd:system" and then "firmware:system"; the
  // search resumes one past the inserted colon.
  for (size_t pos = 0; (pos = id.find(":sd:", pos)) != std::string::npos;) {
    id.replace(pos, 4, ":");
    pos += 1;
  }
  std::string key = LowerAscii(keyName);
  // Only the generic path is refined, and the first matching prefix wins: key "CPLD_A" gives
  // "firmware:cpld". With no match, the id has no row, so the result stays Unknown.
  if (id == "firmware:qlogic") {
    for (const auto& alias : kAliases) {
      if (std::string_view(key).starts_with(alias.keyPrefix)) {
        id = alias.id;
        break;
      }
    }
  }
  for (const auto& row : kTypes) {
    if (id == row.id) {
      type.displayName = row.displayName;
      type.shortName = row.shortName;
      type.duration = row.duration;
      break;
    }
  }
  return type;
}
