/*
 * Builds the server's firmware inventory from the processor's queries and from SMBIOS structures.
 * CollectQuillonInventory copies the processor's own list and then appends the customization ROM
 * and NVDIMM entries. Collect identifies the platform and runs the Inventory_ steps in a fixed
 * order, each appending device and target entries. Because the first entry with a matching id
 * wins, that order decides which entry an image is matched against. Some steps append an entry
 * even when nothing could be read (CustomizationROM, PlatDef). Others, such as PowerPIC, Brenwick
 * and NVMe backplane, append nothing then.
 */
#include "mp/inventory.h"

#include <cstring>
#include <string>

#include "mp/platform_id.h"
#include "mp/queries.h"
#include "mp/smbios.h"
#include "support/debug_log.h"

namespace {

// A firmware id from its text form's fields, in the Windows byte layout.
constexpr FwId MakeId(uint32_t d1, uint16_t d2, uint16_t d3, std::array<uint8_t, 8> d4) {
  // d1 goes in as little-endian bytes 0-3, d2 as bytes 4-5 and d3 as bytes 6-7, and d4 is copied
  // as is; for example, d1 = 0x12345678 gives bytes 78 56 34 12.
  return FwId{static_cast<uint8_t>(d1),       static_cast<uint8_t>(d1 >> 8),
              static_cast<uint8_t>(d1 >> 16), static_cast<uint8_t>(d1 >> 24),
              static_cast<uint8_t>(d2),       static_cast<uint8_t>(d2 >> 8),
              static_cast<uint8_t>(d3),       static_cast<uint8_t>(d3 >> 8),
              d4[0], d4[1], d4[2], d4[3], d4[4], d4[5], d4[6], d4[7]};
}

// Templates whose trailing bytes are filled in.
// {00000000-0000-0000-0000-000001AABBCC}
constexpr FwId kSystemRomFamilyTemplate = MakeId(0, 0, 0, {0, 0, 0, 0, 0x01, 0, 0, 0});
// {00000000-0000-0000-0000-000000504dXX}
constexpr FwId kPowerPicFlashIdTemplate = MakeId(0, 0, 0, {0, 0, 0, 0, 0, 0x50, 0x4D, 0});
// {00000000-0000-0000-0000-00000000cdXX}
constexpr FwId kBrenwickFamilyTemplate = MakeId(0, 0, 0, {0, 0, 0, 0, 0, 0, 0xCD, 0});
// {00000000-0000-0000-0000-0000WWXXYYZZ}
constexpr FwId kNvmeBackplaneTemplate = MakeId(0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0});
// {805dd01c-eb5a-1e76-XXXX-XXXXXXXXXXXX}
constexpr FwId kNvdimmModuleTemplate = MakeId(0x805dd01c, 0xeb5a, 0x1e76, {0, 0, 0, 0, 0, 0, 0, 0});

// A logic device whose name equals one of these exactly is appended in the first pass of
// Inventory_CPLD, ahead of the others.
constexpr const char* kSpecialCpldNames[] = {"System Board PAL", "System Programmable Logic Device"};
// Number of slots Inventory_CPLD reads, both as OEM structure indexes and as field positions in
// the type-193 structure.
constexpr size_t kCpldCount = 6;
// Date parsed into the version of the customization ROM baseline entry, which is appended
// unchanged every time.
constexpr const char* kBaselineDate = "01/01/2012";

// SMBIOS fields read here (offsets from the start of the structure).
constexpr size_t kBiosOffVersion = 5;       // type 0: string number
constexpr size_t kBiosOffDate = 8;          // type 0: string number
// A field is read only when the structure's length covers it: the date's string number sits at
// offset 8, so the length must be at least 9.
constexpr size_t kRomExtMinDate = 9;        // type 193: length for the date
constexpr size_t kRomExtOffDate = 8;        // type 193: string number
// Six name bytes at 22..27 need a length of 28; the six u16 values at 10..21 fit within that too.
constexpr size_t kRomExtMinCpld = 28;       // type 193: length for the logic devices
constexpr size_t kRomExtOffCpldName = 22;   // type 193: string numbers, one per device
// Device i's value is at 10 + 2*i, so slot 5 reads bytes 20..21.
constexpr size_t kRomExtOffCpldValue = 10;  // type 193: u16 per device
constexpr size_t kOemOffCpldName = 6;       // type 216 kind 8: string number
// The value is high << 8 | low, so high 0x01 and low 0x23 give 0x0123.
constexpr size_t kOemOffCpldHigh = 10;      // type 216 kind 8
constexpr size_t kOemOffCpldLow = 11;
constexpr size_t kNvdimmOffHandle = 4;      // type 240: handle of the type-202 record
constexpr size_t kNvdimmOffVersion = 10;    // type 240: string number
// The 8 identity bytes at 17..24 need a length of at least 25.
constexpr size_t kModuleMinLength = 25;     // type 202
constexpr size_t kModuleOffIdentity = 17;   // type 202: 8 bytes

// Without a version argument the entry names only an id and keeps a fresh version.
FwInventoryEntry Entry(const FwId& id, const FwVersion& version = FwVersion{}) {
  return FwInventoryEntry{id, version};
}

// The same six characters isspace accepts in the C locale, checked directly so the current locale
// plays no part.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

namespace InventoryIds {
const FwId kManagementProcessor =
    MakeId(0x2f317b9d, 0xc9e3, 0x4d76, {0xbf, 0xf6, 0xb9, 0xd0, 0xd0, 0x85, 0xa9, 0x52});
const FwId kManagementProcessorGen4 =
    MakeId(0xaeec3229, 0x69cc, 0x43d8, {0xbd, 0x0e, 0x61, 0xdc, 0x34, 0x06, 0xf7, 0x1b});
const FwId kManagementProcessorGen5 =
    MakeId(0x4764a662, 0xb342, 0x4fc7, {0x9c, 0xe9, 0x25, 0x8c, 0x5d, 0x99, 0xe8, 0x15});
const FwId kSystemRom =
    MakeId(0xaa148d2e, 0x6e09, 0x453e, {0xbc, 0x6f, 0x63, 0xba, 0xa5, 0xf5, 0xcc, 0xc4});
const FwId kCustomizationRom =
    MakeId(0x99236b91, 0xc211, 0x4283, {0x9c, 0xa9, 0x74, 0x23, 0xf2, 0x56, 0x87, 0xf3});
const FwId kCustomizationRomBaseline =
    MakeId(0xe727220b, 0x3ed1, 0x4553, {0x94, 0x55, 0x2e, 0xe5, 0xf0, 0x14, 0x2a, 0xc0});
const FwId kPlatDef =
    MakeId(0xb8f46d06, 0x85db, 0x465c, {0x94, 0xfb, 0xd1, 0x06, 0xe6, 0x13, 0x78, 0xed});
const FwId kCpld =
    MakeId(0xb1ad439a, 0x9dd1, 0x41c1, {0xa4, 0x96, 0x2d, 0xa9, 0x31, 0x3f, 0x1f, 0x07});
const FwId kPowerPic =
    MakeId(0x9e48a28a, 0x586c, 0x4519, {0x84, 0x05, 0xa0, 0x4f, 0x84, 0xe2, 0x7f, 0x0f});
const FwId kBrenwick =
    MakeId(0x0a18ad3b, 0xcb84, 0x470c, {0x90, 0x50, 0xca, 0xfb, 0x33, 0x37, 0x1a, 0x14});
const FwId kNvdimm =
    MakeId(0xac963eeb, 0xed78, 0x4f36, {0x8c, 0xc1, 0x29, 0xd8, 0x5f, 0x34, 0xa0, 0xac});
}  // namespace InventoryIds

// ---- Collection --------------------------------------------------------------------

bool FwInventory::CollectQuillonInventory(ChannelHolder* holder) {
  std::vector<Vex::InventoryEntry> list = Vex::GetQuillonInventory(holder);
  // An empty or unreadable list returns false before anything is appended.
  if (list.empty()) return false;
  for (const auto& item : list) {
    const bool isTarget = item.kind == Vex::InventoryEntry::KIND_TARGET;
    const char* kindWord = isTarget ? "Target" : "Device";
    // The version stays fresh unless the item carries version text.
    FwInventoryEntry entry = Entry(item.Id());
    const std::string text = item.VersionText();
    if (!text.empty()) {
      ParseVersionText(entry.version, text);
      DEBUG_LOG(8, "FwInventory: %s: %s, Version: \"%s\" -> \"%s\"\n", kindWord,
                FormatFwId(entry.id).c_str(), text.c_str(), FormatVersion(entry.version).c_str());
    } else {
      DEBUG_LOG(8, "FwInventory: %s: %s\n", kindWord, FormatFwId(entry.id).c_str());
    }
    // Any kind other than KIND_TARGET goes to the device list.
    if (isTarget) {
      AddTarget(entry);
    } else {
      AddDevice(entry);
    }
  }
  // These are appended after the processor's list, so a list entry with the same id is matched
  // first.
  Inventory_CustomizationROM(*this);
  Inventory_NVDIMM(*this);
  return true;
}

bool FwInventory::Collect(ChannelHolder* holder) {
  // Failing here adds nothing; if Inventory_Vex fails next, the platform target has already been
  // appended when false is returned.
  if (!DeterminePlatformId(holder)) return false;
  AddTargetId(PlatformTargetId());
  if (!Inventory_Vex(*this, holder)) return false;
  // Only Inventory_Vex can end the collection; the steps after it return nothing and append what
  // they find.
  Inventory_SystemROM(*this);
  Inventory_CustomizationROM(*this);
  Inventory_PlatDef(*this, holder);
  Inventory_CPLD(*this);
  Inventory_PowerPIC(*this, holder);
  Inventory_Brenwick(*this, holder);
  Inventory_NVMeBackplane(*this, holder);
  return true;
}

// ---- Steps ------------------------------------------------------------------------------

bool Inventory_Vex(FwInventory& inventory, ChannelHolder* holder) {
  FwVersion version;
  if (!Vex::GetFirmwareVersion(holder, &version)) {
    DEBUG_LOG(2, "Inventory_Vex: Can't get management controller version\n");
    return false;
  }
  const FwId* target = nullptr;
  // Only series 4 and 5 are known; any other series appends nothing and fails the collection.
  if (version.series == 4) {
    target = &InventoryIds::kManagementProcessorGen4;
  } else if (version.series == 5) {
    target = &InventoryIds::kManagementProcessorGen5;
  } else {
    DEBUG_LOG(2, "Inventory_Vex: Unknown management controller\n");
    return false;
  }
  // The device entry carries the version, while the target names only the generation's id.
  inventory.AddDeviceAndTarget(Entry(InventoryIds::kManagementProcessor, version), Entry(*target));
  DEBUG_LOG(8, "Inventory_Vex: Version = %s\n", FormatVersion(version).c_str());
  return true;
}

void Inventory_SystemROM(FwInventory& inventory) {
  FwVersion version;
  // Version numbers come from the ROM version text; the date is then added from the type-0 date
  // string.
  ParseDottedVersion(version, GetSystemRomVersionText());
  SmbiosStructure bios = FindSmbiosStructure(SMBIOS_TYPE_BIOS, 0);
  ParseVersionDate(version, GetSmbiosString(bios, bios.Byte(kBiosOffDate)));
  const std::string versionText = GetSmbiosString(bios, bios.Byte(kBiosOffVersion));
  // The first three characters of the SMBIOS version string fill bytes 13..15; a shorter string
  // leaves zeros, so "AB" gives 'A', 'B', 0 after the template's 0x01 at byte 12.
  FwId family = kSystemRomFamilyTemplate;
  for (size_t i = 0; i < 3; ++i) {
    family[13 + i] = i < versionText.size() ? static_cast<uint8_t>(versionText[i]) : 0;
  }
  inventory.AddDeviceAndTarget(Entry(InventoryIds::kSystemRom, version), Entry(family));
  DEBUG_LOG(8, "Inventory_SystemROM: Family  = %s\n", versionText.substr(0, 3).c_str());
  DEBUG_LOG(8, "Inventory_SystemROM: Version = %s\n", FormatVersion(version).c_str());
}

void Inventory_CustomizationROM(FwInventory& inventory) {
  std::string text;
  SmbiosStructure ext = FindSmbiosStructure(SMBIOS_TYPE_ROM_EXTENSION, 0);
  // With no type-193 structure, or one too short for the date, the text stays empty.
  if (ext && ext.Length() >= kRomExtMinDate) text = GetSmbiosString(ext, ext.Byte(kRomExtOffDate));
  size_t first = 0;
  while (first < text.size() && IsBlank(text[first])) ++first;
  size_t last = text.size();
  while (last > first && (IsBlank(text[last - 1]) || text[last - 1] == '\0')) --last;
  text = text.substr(first, last - first);

  FwVersion version;
  // An empty date still appends the device, with a fresh version.
  if (!text.empty()) {
    ParseVersionDate(version, text);
    DEBUG_LOG(8, "Inventory_CustomizationROM: Version = %s\n", FormatVersion(version).c_str());
  }
  inventory.AddDevice(Entry(InventoryIds::kCustomizationRom, version));
  FwVersion baseline;
  ParseVersionDate(baseline, kBaselineDate);
  inventory.AddDevice(Entry(InventoryIds::kCustomizationRomBaseline, baseline));
}

void Inventory_PlatDef(FwInventory& inventory, ChannelHolder* holder) {
  FwVersion version;
  // The three-part format is set before the query, so a failed query still appends an entry in
  // that format.
  version.hasRevision = true;
  version.format = kFwFormatThree;
  uint32_t major = 0, minor = 0, revision = 0, build = 0;
  if (Vex::GetPlatDefVersion(holder, &major, &minor, &revision, &build)) {
    version.major = major;
    version.minor = minor;
    version.revision = revision;
    version.build = build;
    // A zero build keeps the three-part format; only a non-zero build switches to the build
    // format.
    if (build != 0) {
      version.hasBuild = true;
      version.format = kFwFormatBuild;
    }
    DEBUG_LOG(8, "Inventory_PlatDef: Version = %s\n", FormatVersion(version).c_str());
  } else {
    DEBUG_LOG(8, "Inventory_PlatDef: No information available\n");
  }
  inventory.AddDevice(Entry(InventoryIds::kPlatDef, version));
}

void Inventory_CPLD(FwInventory& inventory) {
  struct Device {
    std::string name;
    uint16_t value = 0;
  };
  Device devices[kCpldCount];
  SmbiosStructure ext = FindSmbiosStructure(SMBIOS_TYPE_ROM_EXTENSION, 0);
  // The type-193 fields are used only for slots without an OEM kind-8 structure of the same index.
  const bool extUsable = ext && ext.Length() >= kRomExtMinCpld;
  for (size_t i = 0; i < kCpldCount; ++i) {
    if (SmbiosStructure oem = FindOemStructure(SMBIOS_OEM_KIND_CPLD, i)) {
      devices[i].name = GetSmbiosString(oem, oem.Byte(kOemOffCpldName));
      devices[i].value = static_cast<uint16_t>((oem.Byte(kOemOffCpldHigh) << 8) | oem.Byte(kOemOffCpldLow));
    } else if (extUsable) {
      devices[i].name = GetSmbiosString(ext, ext.Byte(kRomExtOffCpldName + i));
      devices[i].value = ext.Word(kRomExtOffCpldValue + 2 * i);
    }
  }
  auto isSpecial = [](const std::string& name) {
    for (const char* special : kSpecialCpldNames) {
      if (name == special) return true;
    }
    return false;
  };
  // The system board's device goes first, so that it is the one images match.
  for (bool specialPass : {true, false}) {
    for (const Device& d : devices) {
      // A slot with no name and a zero value had no source or was empty, and is skipped.
      if (d.name.empty() && d.value == 0) continue;
      if (isSpecial(d.name) != specialPass) continue;
      FwVersion version;
      // The high byte is used unless it is zero, then the low byte: 0x0123 gives 0x01 and 0x0042
      // gives 0x42.
      version.hexByte = (d.value >> 8) != 0 ? (d.value >> 8) : (d.value & 0xFF);
      inventory.AddDevice(Entry(InventoryIds::kCpld, version));
      DEBUG_LOG(8, "Inventory_CPLD: Name    = %s\n", d.name.c_str());
      DEBUG_LOG(8, "Inventory_CPLD: Version = %s\n", FormatVersion(version).c_str());
    }
  }
}

void Inventory_PowerPIC(FwInventory& inventory, ChannelHolder* holder) {
  FwVersion version;
  version.hasRevision = true;
  version.format = kFwFormatThree;
  uint8_t flashId = 0;
  bool inBootLoader = false;
  // A failed query or a zero flash id appends nothing, since the target needs the id.
  if (!Vex::DeviceInfo::PowerPIC::GetInformation(holder, &flashId, &version.major, &version.minor,
                                                 &version.revision, &inBootLoader) ||
      flashId == 0) {
    DEBUG_LOG(8, "Inventory_PowerPIC: No information available\n");
    return;
  }
  DEBUG_LOG(8, "Inventory_PowerPIC: Flash ID = 0x%02X\n", flashId);
  // In the boot loader the numbers read are not the main version, so they are zeroed, but the
  // device and target are still appended.
  if (inBootLoader) {
    DEBUG_LOG(2, "Inventory_PowerPIC: PIC in boot loader; can't get main version\n");
    if (version.major != 0 || version.minor != 0) {
      DEBUG_LOG(2, "Inventory_PowerPIC: Boot loader version = %s\n", FormatVersion(version).c_str());
    }
    version.hexByte = version.hexWord = version.series = 0;
    version.major = version.minor = version.revision = version.build = 0;
  } else {
    DEBUG_LOG(8, "Inventory_PowerPIC: Version = %s\n", FormatVersion(version).c_str());
  }
  FwId target = kPowerPicFlashIdTemplate;
  // The flash id fills the last byte after the template's fixed bytes 13 and 14.
  target[15] = flashId;
  inventory.AddDeviceAndTarget(Entry(InventoryIds::kPowerPic, version), Entry(target));
}

void Inventory_Brenwick(FwInventory& inventory, ChannelHolder* holder) {
  uint8_t family = 0;
  FwVersion version;
  // Both queries must succeed; otherwise neither entry is appended.
  if (Vex::DeviceInfo::Brenwick::GetInformation(holder, &family, nullptr, nullptr, nullptr) &&
      Vex::DeviceInfo::Brenwick::GetVersion(holder, &version)) {
    FwId target = kBrenwickFamilyTemplate;
    target[15] = family;
    inventory.AddDeviceAndTarget(Entry(InventoryIds::kBrenwick, version), Entry(target));
    DEBUG_LOG(8, "Inventory_Brenwick: Family  = 0x%02X\n", family);
    DEBUG_LOG(8, "Inventory_Brenwick: Version = %s\n", FormatVersion(version).c_str());
  } else {
    DEBUG_LOG(8, "Inventory_Brenwick: No information available\n");
  }
}

void Inventory_NVMeBackplane(FwInventory& inventory, ChannelHolder* holder) {
  int32_t reported = 0;
  std::vector<Vex::DeviceInfo::NVMeBackplane::Backplane> backplanes;
  if (!Vex::DeviceInfo::NVMeBackplane::GetInformation(holder, &reported, &backplanes)) {
    DEBUG_LOG(8, "Inventory_NVMeBackplane: No information available\n");
    return;
  }
  DEBUG_LOG(8, "Inventory_NVMeBackplane: Backplane count = %d\n", reported);
  // A count that differs from the entries received is only logged; the loop uses the entries
  // actually returned.
  if (reported > 0 && static_cast<size_t>(reported) != backplanes.size()) {
    DEBUG_LOG(2, "Inventory_NVMeBackplane: Response holds only %zu backplanes\n", backplanes.size());
  }
  int n = 0;
  for (const auto& b : backplanes) {
    ++n;
    // Flag bit 0 or a version of 0xFF.0xFF only changes the log line; the target is appended
    // either way.
    if ((b.flags & 0x01) != 0 || (b.major == 0xFF && b.minor == 0xFF)) {
      DEBUG_LOG(2, "Inventory_NVMeBackplane: Backplane #%d: PIC in boot loader; can't get main version\n", n);
    } else {
      DEBUG_LOG(8, "Inventory_NVMeBackplane: Backplane #%d: Version = %d.%d\n", n, b.major, b.minor);
    }
    FwId id = kNvmeBackplaneTemplate;
    // The first four id bytes become bytes 12..15 of the target, which names only an id and has no
    // device entry.
    std::memcpy(id.data() + 12, b.id.data(), 4);
    inventory.AddTargetId(id);
    // strnlen stops at the array's size, so an id without a terminating NUL still gives bounded
    // text.
    const std::string text(reinterpret_cast<const char*>(b.id.data()), strnlen(reinterpret_cast<const char*>(b.id.data()), b.id.size()));
    DEBUG_LOG(8, "Inventory_NVMeBackplane: Backplane #%d Type = 0x%02X\n", n, b.type);
    DEBUG_LOG(8, "Inventory_NVMeBackplane: Backplane #%d ID   = \"%s\"\n", n, text.c_str());
  }
}

void Inventory_NVDIMM(FwInventory& inventory) {
  bool deviceAdded = false;
  for (const SmbiosStructure& record : CollectSmbiosStructures(SMBIOS_TYPE_NVDIMM_VERSION)) {
    const uint16_t handle = record.Word(kNvdimmOffHandle);
    // Handle 0 and handles above 0xFFFD are skipped without a lookup.
    if (handle < 1 || handle > 0xFFFD) continue;
    SmbiosStructure module = FindSmbiosStructureByHandle(handle);
    // The referenced record must exist, be a module record and be long enough for its identity
    // bytes.
    if (!module || module.Type() != SMBIOS_TYPE_NVDIMM_MODULE || module.Length() < kModuleMinLength) continue;
    const std::string text = GetSmbiosString(record, record.Byte(kNvdimmOffVersion));
    // A single kNvdimm device entry is appended, at the first usable record; each usable record
    // then adds its own target.
    if (!deviceAdded) {
      inventory.AddDevice(Entry(InventoryIds::kNvdimm));
      deviceAdded = true;
      DEBUG_LOG(8, "Inventory_NVDIMM: Device: %s\n", FormatFwId(InventoryIds::kNvdimm).c_str());
    }
    FwInventoryEntry target = Entry(kNvdimmModuleTemplate);
    // The module's 8 identity bytes replace the template's zero tail at bytes 8..15, behind its
    // fixed first 8 bytes.
    std::memcpy(target.id.data() + 8, module.Data() + kModuleOffIdentity, 8);
    ParseVersionText(target.version, text);
    inventory.AddTarget(target);
    DEBUG_LOG(8, "Inventory_NVDIMM: Target: %s, Version: \"%s\" -> \"%s\"\n", FormatFwId(target.id).c_str(),
              text.c_str(), FormatVersion(target.version).c_str());
  }
}
