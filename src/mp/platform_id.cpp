/*
 * Keeps one process-wide platform target id whose last two bytes carry the platform identifier.
 * DeterminePlatformId takes the identifier from SMBIOS, or else from two programmable logic
 * registers, and writes it under the state's lock. PlatformTargetId returns a copy under the same
 * lock, so callers see the template until a determination succeeds.
 */
#include "mp/platform_id.h"

#include <mutex>

#include "mp/queries.h"
#include "mp/smbios.h"
#include "support/debug_log.h"

namespace {

constexpr size_t kOffPlatformId = 5;  // u16 in the type-195 record
constexpr size_t kMinPlatformRecord = 7;
constexpr uint32_t kRegisterHigh = 2;
constexpr uint32_t kRegisterLow = 1;

struct PlatformIdState {
  std::mutex lock;
  FwId id{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
};

PlatformIdState& State() {
  static PlatformIdState state;
  return state;
}

uint16_t IdentifierFromSmbios() {
  if (!LoadSmbiosTable()) return 0;
  SmbiosStructure record = FindSmbiosStructure(SMBIOS_TYPE_PLATFORM, 0);
  // A missing or too short record gives 0, the same as a zero identifier, which sends the caller
  // to the registers.
  if (!record || record.Length() < kMinPlatformRecord) return 0;
  return record.Word(kOffPlatformId);
}

bool ReadRegister(ChannelHolder* holder, uint32_t index, uint8_t& value) {
  if (!Vex::ReadCPLD(holder, index, &value)) {
    DEBUG_LOG(2, "Vex::ReadCPLD: Read failed: CPLD[%d]\n", static_cast<int>(index));
    DEBUG_LOG(2, "FwInventory::Collect: Can't determine platform ID\n");
    return false;
  }
  DEBUG_LOG(10, "Vex::ReadCPLD: CPLD[%d] = 0x%02X\n", static_cast<int>(index), value);
  return true;
}

}  // namespace

bool DeterminePlatformId(ChannelHolder* holder) {
  uint16_t identifier = IdentifierFromSmbios();
  if (identifier == 0) {
    uint8_t high = 0;
    uint8_t low = 0;
    if (!ReadRegister(holder, kRegisterHigh, high)) return false;
    if (!ReadRegister(holder, kRegisterLow, low)) return false;
    // E.g. high 0x01 and low 0x2A give 0x012A; a failed read of either register returns before the
    // state is touched.
    identifier = static_cast<uint16_t>((high << 8) | low);
  }
  DEBUG_LOG(8, "FwInventory::Collect: PlatformID = %04X\n", identifier);
  PlatformIdState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  state.id[13] = 0;
  state.id[14] = static_cast<uint8_t>(identifier >> 8);
  state.id[15] = static_cast<uint8_t>(identifier);
  return true;
}

FwId PlatformTargetId() {
  PlatformIdState& state = State();
  std::lock_guard<std::mutex> guard(state.lock);
  return state.id;
}
