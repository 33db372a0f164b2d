// Read-only management processor queries. Each builds one VUZA command, runs
// it and hands out plain values; outputs are written only on success and null
// output pointers are skipped. A null holder makes the query open a private
// channel for the call (not the NVMe backplane query, which needs a holder).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "images/fw_id.h"
#include "images/fw_version.h"
#include "mp/vuza.h"

namespace Vex {

// Management processor firmware: major, minor, generation and the packed date
// word. A success also fills the process-wide generation cache when empty.
bool GetFirmwareVersion(ChannelHolder* holder, uint32_t* major, uint32_t* minor,
                        uint32_t* generation, uint32_t* packedDate);
// The same as a version value: series := generation, major, minor and the
// date; other fields untouched (the caller passes a fresh value). Never
// touches the generation cache.
bool GetFirmwareVersion(ChannelHolder* holder, FwVersion* version);

// The management processor generation, 0 when it cannot be determined. Asked
// once per process; a failure is not remembered.
uint32_t GetGeneration(ChannelHolder* holder);

// One register of the system programmable logic device.
bool ReadCPLD(ChannelHolder* holder, uint32_t index, uint8_t* value);

// Platform definition table version.
bool GetPlatDefVersion(ChannelHolder* holder, uint32_t* major, uint32_t* minor,
                       uint32_t* revision, uint32_t* build);

namespace DeviceInfo {

namespace PowerPIC {
bool GetInformation(ChannelHolder* holder, uint8_t* flashId, uint32_t* major, uint32_t* minor,
                    uint32_t* revision, bool* inBootLoader);
}  // namespace PowerPIC

namespace Brenwick {
bool GetInformation(ChannelHolder* holder, uint8_t* family, uint32_t* major, uint32_t* minor,
                    uint32_t* revision);
// A fresh value with major.minor.revision, format "%d.%d.%d".
bool GetVersion(ChannelHolder* holder, FwVersion* version);
}  // namespace Brenwick

namespace NVMeBackplane {
struct Backplane {
  uint8_t major = 0;
  uint8_t minor = 0;
  uint8_t flags = 0;  // bit 0: controller in its boot loader
  uint8_t type = 0;
  std::array<uint8_t, 16> id{};  // identification text, not necessarily NUL-terminated
};
// The backplanes the response holds (the processor's count, clamped to the
// entries that fit). Needs a holder.
bool GetInformation(ChannelHolder* holder, int32_t* reportedCount, std::vector<Backplane>* backplanes);
}  // namespace NVMeBackplane

}  // namespace DeviceInfo

// One record of the processor's own inventory list.
struct InventoryEntry {
  static constexpr uint32_t KIND_DEVICE = 0;
  static constexpr uint32_t KIND_TARGET = 1;
  std::array<uint8_t, 48> bytes{};  // id, then version text; byte 47 is always 0
  uint32_t kind = KIND_DEVICE;

  FwId Id() const;
  std::string VersionText() const;
};

// The processor's inventory list: device entries, then target entries, in
// response order; empty on failure.
std::vector<InventoryEntry> GetQuillonInventory(ChannelHolder* holder);

}  // namespace Vex
