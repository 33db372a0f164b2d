// Feeds the management processor's replies to every query, to the Flash
// command and to the two inventory collections, through a scripted channel
// (VUZA::SetChannelApiForTesting): each exchange gets the next reply and
// channel result of the input. What the queries hand out must stay within
// what they promise.
//
// Input: byte 0 picks the operation (modulo their number); byte 1: bit 0 a
// reset after a failed exchange succeeds, bit 1 the holder is absent (the
// query opens its own channel), bits 2-3 the generation the Flash command is
// built for (3, 4, 5, 6). Then the exchanges, each: u8 channel result (an
// index into kResults), u16 length (little-endian), the reply bytes. When
// they run out, every exchange fails with 109.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "images/fw_version.h"
#include "mp/fw_inventory.h"
#include "mp/queries.h"
#include "mp/smbios.h"
#include "mp/vuza.h"
#include "support/bytes.h"
#include "support/win32_status.h"

namespace {

// Channel results an exchange may end with.
constexpr uint32_t kResults[] = {
    win32::ERROR_SUCCESS,       win32::ERROR_SUCCESS,      win32::ERROR_SUCCESS,        win32::ERROR_SUCCESS,
    win32::ERROR_FILE_NOT_FOUND, win32::ERROR_ACCESS_DENIED, win32::ERROR_BROKEN_PIPE,  win32::ERROR_SEM_TIMEOUT,
    win32::ERROR_INVALID_DATA,  win32::ERROR_CHIF_ERROR,   win32::ERROR_INSUFFICIENT_BUFFER, win32::ERROR_NO_DATA,
};

struct Exchange {
  uint32_t result = win32::ERROR_SUCCESS;
  const uint8_t* reply = nullptr;
  size_t length = 0;
};

class ScriptedChannels final : public VUZA::ChannelApi {
 public:
  void Start(std::vector<Exchange> exchanges, bool resetWorks) {
    exchanges_ = std::move(exchanges);
    next_ = 0;
    resetWorks_ = resetWorks;
  }

  uint32_t Initialize() override { return 0; }
  uint32_t Terminate() override { return 0; }
  uint32_t Create(HCHANNEL* channel, uint32_t) override {
    *channel = reinterpret_cast<HCHANNEL>(&token_);
    return 0;
  }
  uint32_t Close(HCHANNEL channel) override {
    if (channel != reinterpret_cast<HCHANNEL>(&token_)) std::abort();
    return 0;
  }
  uint32_t PacketExchange(HCHANNEL channel, const void* request, void* response, int32_t responseLength,
                          int32_t) override {
    if (channel == nullptr || request == nullptr || response == nullptr || responseLength < 8) std::abort();
    // The request must be a whole packet that fits what the command owns.
    const uint8_t* req = static_cast<const uint8_t*>(request);
    if (LoadU16(req) < 8) std::abort();
    if (next_ >= exchanges_.size()) return win32::ERROR_BROKEN_PIPE;
    const Exchange& e = exchanges_[next_++];
    size_t n = e.length < static_cast<size_t>(responseLength) ? e.length : static_cast<size_t>(responseLength);
    if (n != 0) std::memcpy(response, e.reply, n);
    return e.result;
  }
  uint32_t ResetAndVerify(HCHANNEL) override {
    return resetWorks_ ? win32::ERROR_SUCCESS : win32::ERROR_BROKEN_PIPE;
  }

 private:
  std::vector<Exchange> exchanges_;
  size_t next_ = 0;
  bool resetWorks_ = false;
  int token_ = 0;
};

void CheckVersion(const FwVersion& v) { FormatVersion(v); }

void CheckInventory(const FwInventory& inventory) {
  for (const auto& e : inventory.devices) CheckVersion(e.version);
  for (const auto& e : inventory.targets) CheckVersion(e.version);
}

// The Flash command as the flash session runs it: a request with its chunk,
// then the result code (offset 12) and output (offset 32) when the response
// holds them.
void RunFlash(ChannelHolder* holder, uint32_t generation, const uint8_t* data, size_t size) {
  VUZA::CMD::Flash cmd(generation);
  const size_t capacity = VUZA::CMD::Flash::DataCapacity(generation);
  StoreU32(cmd.request + 8, 3);  // sub-command: upload
  size_t chunk = size < capacity ? size : capacity;
  if (chunk != 0) std::memcpy(cmd.request + VUZA::CMD::Flash::kHeaderBytes, data, chunk);
  bool ok = cmd.Execute(holder);
  if (ok && cmd.ResponseSize() > static_cast<size_t>(cmd.responseLength)) std::abort();
  if (ok && cmd.ResponseSize() >= 16) LoadU32(cmd.response + 12);
  if (ok && cmd.ResponseSize() >= 36) LoadU32(cmd.response + 32);
}

const std::vector<uint8_t>& SmbiosSample() {
  // A small table, so the collections also take their SMBIOS steps.
  static const std::vector<uint8_t> table = [] {
    std::vector<uint8_t> t = {0, 24, 0, 0, 0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 10, 0, 0};
    const char strings[] = "P89 v2.10\0" "05/21/2019\0";
    t.insert(t.end(), strings, strings + sizeof strings);  // both NULs of the set
    const uint8_t platform[] = {195, 7, 1, 0, 0, 0x2A, 0x01, 0, 0};
    t.insert(t.end(), platform, platform + sizeof platform);
    const uint8_t end[] = {127, 4, 0xFF, 0xFE, 0, 0};
    t.insert(t.end(), end, end + sizeof end);
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScriptedChannels channels;
  static bool routed = [] {
    VUZA::SetChannelApiForTesting(&channels);
    return true;
  }();
  (void)routed;
  if (size < 2) return 0;
  const uint8_t op = data[0];
  const uint8_t flags = data[1];
  std::vector<Exchange> exchanges;
  for (size_t at = 2; at + 3 <= size;) {
    Exchange e;
    e.result = kResults[data[at] % (sizeof kResults / sizeof kResults[0])];
    size_t length = LoadU16(data + at + 1);
    at += 3;
    if (length > size - at) length = size - at;
    e.reply = data + at;
    e.length = length;
    at += length;
    exchanges.push_back(e);
  }
  channels.Start(std::move(exchanges), (flags & 0x01) != 0);
  VUZA::ResetGenerationCacheForTesting();
  SetSmbiosSnapshotForTesting(SmbiosSample());

  ChannelHolder owned;
  channels.Create(&owned.handle, 0);
  ChannelHolder* holder = (flags & 0x02) ? nullptr : &owned;
  switch (op % 14) {
    case 0: {
      uint32_t major = 0, minor = 0, generation = 0, date = 0;
      Vex::GetFirmwareVersion(holder, &major, &minor, &generation, &date);
      break;
    }
    case 1: {
      FwVersion v;
      if (Vex::GetFirmwareVersion(holder, &v)) CheckVersion(v);
      break;
    }
    case 2:
      Vex::GetGeneration(holder);
      break;
    case 3: {
      uint8_t value = 0;
      Vex::ReadCPLD(holder, 2, &value);
      break;
    }
    case 4: {
      uint32_t major = 0, minor = 0, revision = 0, build = 0;
      Vex::GetPlatDefVersion(holder, &major, &minor, &revision, &build);
      break;
    }
    case 5: {
      uint8_t flashId = 0;
      uint32_t major = 0, minor = 0, revision = 0;
      bool boot = false;
      if (Vex::DeviceInfo::PowerPIC::GetInformation(holder, &flashId, &major, &minor, &revision, &boot)) {
        if (major > 15 || minor > 15 || revision > 255) std::abort();
      }
      break;
    }
    case 6: {
      uint8_t family = 0;
      uint32_t major = 0, minor = 0, revision = 0;
      if (Vex::DeviceInfo::Brenwick::GetInformation(holder, &family, &major, &minor, &revision)) {
        if (major > 15 || minor > 15 || revision > 127) std::abort();
      }
      break;
    }
    case 7: {
      FwVersion v;
      if (Vex::DeviceInfo::Brenwick::GetVersion(holder, &v)) CheckVersion(v);
      break;
    }
    case 8: {
      int32_t reported = 0;
      std::vector<Vex::DeviceInfo::NVMeBackplane::Backplane> backplanes;
      if (Vex::DeviceInfo::NVMeBackplane::GetInformation(&owned, &reported, &backplanes)) {
        // Never more than the processor reported, nor than the response holds.
        if (backplanes.size() > 4 || (reported <= 0 && !backplanes.empty()) ||
            (reported > 0 && backplanes.size() > static_cast<size_t>(reported))) {
          std::abort();
        }
      }
      break;
    }
    case 9: {
      std::vector<Vex::InventoryEntry> list = Vex::GetQuillonInventory(holder);
      if (list.size() > 83) std::abort();
      for (const auto& entry : list) {
        if (entry.VersionText().size() > 47 || entry.bytes[47] != 0) std::abort();
        entry.Id();
      }
      break;
    }
    case 10:
    case 11: {
      static const uint32_t kGenerations[] = {3, 4, 5, 6};
      RunFlash(holder, kGenerations[(flags >> 2) & 0x03], data, size);
      break;
    }
    case 12: {
      FwInventory inventory;
      inventory.CollectQuillonInventory(holder);
      CheckInventory(inventory);
      break;
    }
    case 13: {
      FwInventory inventory;
      inventory.Collect(holder);
      CheckInventory(inventory);
      break;
    }
  }
  return 0;
}
