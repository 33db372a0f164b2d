// VUZA commands: one request packet to the management processor and one
// response on the same channel. Every command object owns fixed-size request
// and response storage, so an exchange allocates nothing.
//
//   VUZA::CMD::GetStatus cmd;
//   if (cmd.Execute(holder)) use(cmd.MajorVersion());
//   else log(cmd.error, cmd.status);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "chif/chif.h"
#include "support/bytes.h"
#include "support/win32_status.h"

// The channel a management processor operation runs on. A caller that passes
// no holder gets a private channel for one call.
struct ChannelHolder {
  HCHANNEL handle = nullptr;
  // Status of the last channel call made for this holder (informational).
  uint32_t lastStatus = 0;
};

namespace VUZA {

// Response layout shared by every command but IoAccess.
inline constexpr size_t kOffStatus = 8;         // u32 command status, 0 = success

// Channel status for an error answer from the processor other than access
// denied; never retried.
inline constexpr uint32_t kChifErrorReply = win32::ERROR_CHIF_ERROR;

// ---- Channel seam ---------------------------------------------------------------
// The channel calls that commands make. The real implementation is the channel
// library; tests substitute a scripted one.
class ChannelApi {
 public:
  virtual ~ChannelApi() = default;
  virtual uint32_t Initialize() = 0;
  virtual uint32_t Terminate() = 0;
  virtual uint32_t Create(HCHANNEL* channel, uint32_t type) = 0;
  virtual uint32_t Close(HCHANNEL channel) = 0;
  virtual uint32_t PacketExchange(HCHANNEL channel, const void* request, void* response,
                                  int32_t responseLength, int32_t receiveTimeout) = 0;
  virtual uint32_t ResetAndVerify(HCHANNEL channel) = 0;
  // ChifReset and ChifPing, for the restart supervision. A test double that
  // does not script them answers "not supported": a processor that is not back.
  virtual uint32_t Reset(HCHANNEL) { return win32::ERROR_NOT_SUPPORTED; }
  virtual uint32_t Ping(HCHANNEL) { return win32::ERROR_NOT_SUPPORTED; }
};

ChannelApi& Channels();
// For tests: routes every command through `api` (nullptr restores the channel
// library) and returns the previous routing.
ChannelApi* SetChannelApiForTesting(ChannelApi* api);

// The next request sequence number: unique across all channels and threads of
// the process until the 16-bit space wraps, never 0x0000 or 0xFFFF.
uint16_t NextSequence();
// For tests: restarts the process-wide counter at 0.
void ResetSequenceForTesting();

// ---- COMMAND ----------------------------------------------------------------------

class COMMAND {
 public:
  virtual ~COMMAND() = default;
  COMMAND(const COMMAND&) = delete;
  COMMAND& operator=(const COMMAND&) = delete;

  // Runs the exchange on the holder's channel: one reset of the channel and
  // one repetition after a channel failure when `retryAfterReset` is set.
  // True only when both `error` and `status` are 0. Writes no log line.
  bool Execute(ChannelHolder* holder);

  int32_t responseLength;   // capacity of `response`, at least 8
  uint8_t* request;         // storage of the concrete command
  uint8_t* response;        // storage of the concrete command
  uint32_t error = win32::ERROR_NOT_READY;  // Win32 status of the transaction
  uint32_t status = 0;      // command status from the response
  uint32_t receiveTimeout;  // milliseconds; 0 = the channel default
  bool statusInResponse;    // the response carries the status at offset 8
  bool retryAfterReset;

  // Size field of the response as received (bounded by the buffer).
  size_t ResponseSize() const;

 protected:
  COMMAND(uint8_t* requestStorage, uint8_t* responseStorage, int32_t responseCapacity,
          uint32_t timeout, bool statusAtOffset8, bool retry, size_t minimumResponse)
      : responseLength(responseCapacity),
        request(requestStorage),
        response(responseStorage),
        receiveTimeout(timeout),
        statusInResponse(statusAtOffset8),
        retryAfterReset(retry),
        minimumResponse_(minimumResponse) {}

  // Sets `status` after a successful exchange. A response too short to hold
  // the status, or (on success) the fields the command reads, is invalid data.
  virtual void ProcessResponse();

  // Clears the request and writes its header (size, command code, flags 0).
  void StartRequest(uint16_t code, uint16_t size);
  // Smallest response, in bytes, that holds every field the command reads.
  size_t minimumResponse_;

 private:
  uint32_t ExchangeOnce(ChannelHolder* holder);
};

// Fixed storage for one command; a base listed before COMMAND so that it is
// built first.
template <size_t RequestCapacity, size_t ResponseCapacity>
struct CommandStorage {
  static_assert(ResponseCapacity >= CHIF_HDR_SIZE);
  std::array<uint8_t, RequestCapacity> requestBytes{};
  std::array<uint8_t, ResponseCapacity> responseBytes{};
};

namespace CMD {

inline constexpr uint16_t CODE_GET_STATUS = 0x0002;
inline constexpr uint16_t CODE_IO_ACCESS = 0x0088;
inline constexpr uint16_t CODE_FLASH = 0x0089;
inline constexpr uint16_t CODE_BRENWICK = 0x0113;
inline constexpr uint16_t CODE_POWER_PIC = 0x0126;
inline constexpr uint16_t CODE_NVME_BACKPLANE = 0x012A;
inline constexpr uint16_t CODE_QUILLON_INVENTORY = 0x0135;
inline constexpr uint16_t CODE_APML = 0x0200;

// Management processor status: firmware version and date, type and generation.
class GetStatus : private CommandStorage<8, 100>, public COMMAND {
 public:
  static constexpr size_t kOffMinor = 16;       // u8
  static constexpr size_t kOffMajor = 17;       // u8
  static constexpr size_t kOffDate = 18;        // u32 packed date
  static constexpr size_t kOffType = 68;        // u8
  static constexpr size_t kOffGeneration = 71;  // u8

  GetStatus();
  uint8_t MinorVersion() const { return response[kOffMinor]; }
  uint8_t MajorVersion() const { return response[kOffMajor]; }
  uint32_t PackedDate() const { return LoadU32(response + kOffDate); }
  uint8_t TypeByte() const { return response[kOffType]; }
  uint8_t GenerationByte() const { return response[kOffGeneration]; }
};

// Register access; the status is at offset 20 of the response.
class IoAccess : private CommandStorage<28, 28>, public COMMAND {
 public:
  static constexpr uint32_t SELECTOR_CPLD = 3;
  static constexpr size_t kOffSelector = 8;   // request u32
  static constexpr size_t kOffIndex = 12;     // request u32
  static constexpr size_t kOffStatus = 20;    // response u32
  static constexpr size_t kOffValue = 27;     // response u8

  IoAccess(uint32_t selector, uint32_t index);
  uint8_t Value() const { return response[kOffValue]; }

 protected:
  void ProcessResponse() override;
};

// Device flash transport. The request size follows the generation: 1024 data
// bytes for generation 4, 2048 from generation 5 on.
class Flash : private CommandStorage<2108, 2108>, public COMMAND {
 public:
  static constexpr size_t kHeaderBytes = 60;
  static constexpr uint32_t kTimeoutMs = 60000;
  static constexpr size_t DataCapacity(uint32_t generation) { return generation < 5 ? 1024 : 2048; }

  explicit Flash(uint32_t generation);
};

namespace DeviceInfo {

// Power controller information.
class PowerPIC : private CommandStorage<8, 272>, public COMMAND {
 public:
  static constexpr size_t kOffVersion = 12;     // u16: major 15..12, minor 11..8, revision 7..0
  static constexpr size_t kOffFlashId = 14;     // u8
  static constexpr size_t kOffFlags = 16;       // u8, bit 3 = in boot loader
  static constexpr uint8_t kFlagBootLoader = 0x08;

  PowerPIC();
  uint16_t VersionWord() const { return LoadU16(response + kOffVersion); }
  uint8_t FlashId() const { return response[kOffFlashId]; }
  bool InBootLoader() const { return (response[kOffFlags] & kFlagBootLoader) != 0; }
};

// Brenwick device information.
class Brenwick : private CommandStorage<8, 24>, public COMMAND {
 public:
  static constexpr size_t kOffVersion = 13;   // u8: major 7..4, minor 3..0
  static constexpr size_t kOffRevision = 16;  // u8, bits 6..0
  static constexpr size_t kOffFamily = 17;    // u8

  Brenwick();
  uint32_t Major() const { return response[kOffVersion] >> 4; }
  uint32_t Minor() const { return response[kOffVersion] & 0x0F; }
  uint32_t Revision() const { return response[kOffRevision] & 0x7F; }
  uint8_t Family() const { return response[kOffFamily]; }
};

// NVMe backplanes: a count, then one 88-byte entry per backplane.
class NVMeBackplane : private CommandStorage<8, 368>, public COMMAND {
 public:
  static constexpr size_t kOffCount = 12;  // i32
  static constexpr size_t kOffEntries = 16;
  static constexpr size_t kEntrySize = 88;
  static constexpr size_t kEntryOffMajor = 0;
  static constexpr size_t kEntryOffMinor = 1;
  static constexpr size_t kEntryOffFlags = 3;  // bit 0 = in boot loader
  static constexpr size_t kEntryOffType = 6;
  static constexpr size_t kEntryOffId = 8;     // 16 bytes, not necessarily NUL-terminated
  static constexpr size_t kIdLength = 16;

  NVMeBackplane();
  // The count the processor reported.
  int32_t ReportedCount() const { return static_cast<int32_t>(LoadU32(response + kOffCount)); }
  // The entries that the response actually holds (at most 4).
  size_t EntryCount() const;
  const uint8_t* Entry(size_t i) const { return response + kOffEntries + i * kEntrySize; }
};

}  // namespace DeviceInfo

// The processor's own firmware inventory: device entries, then target
// entries, 48 bytes each.
class QuillonInventory : private CommandStorage<8, 4004>, public COMMAND {
 public:
  static constexpr size_t kOffDeviceCount = 12;  // i32
  static constexpr size_t kOffTargetCount = 16;  // i32
  static constexpr size_t kOffEntries = 20;
  static constexpr size_t kEntrySize = 48;
  static constexpr size_t kEntryOffId = 0;       // 16 bytes
  static constexpr size_t kEntryOffVersion = 16;  // 32 bytes ASCII, NUL-terminated

  QuillonInventory();
  int32_t DeviceCount() const { return static_cast<int32_t>(LoadU32(response + kOffDeviceCount)); }
  int32_t TargetCount() const { return static_cast<int32_t>(LoadU32(response + kOffTargetCount)); }
  // Entries that the response actually holds (at most 83).
  size_t EntriesHeld() const;
  const uint8_t* Entry(size_t i) const { return response + kOffEntries + i * kEntrySize; }
};

// Platform definition table query.
class APML : private CommandStorage<4032, 4032>, public COMMAND {
 public:
  static constexpr size_t kOffRequestWord12 = 12;  // u16 = 6
  static constexpr size_t kOffRequestWord28 = 28;  // u16 = 1
  static constexpr size_t kOffValid = 32;          // u8, must be 1
  static constexpr size_t kOffTableData = 36;      // u8, low 4 bits: TableData version
  static constexpr size_t kOffMajor = 98;
  static constexpr size_t kOffMinor = 99;
  static constexpr size_t kOffRevision = 132;
  static constexpr size_t kOffBuild = 133;

  APML();
  uint8_t Valid() const { return response[kOffValid]; }
  uint8_t TableDataVersion() const { return response[kOffTableData] & 0x0F; }
  uint8_t Major() const { return response[kOffMajor]; }
  uint8_t Minor() const { return response[kOffMinor]; }
  uint8_t Revision() const { return response[kOffRevision]; }
  uint8_t Build() const { return response[kOffBuild]; }
};

}  // namespace CMD

// Runs `run(holder)`; with no holder, brackets it with a private channel of
// type 0 (initialize, create, run once, close, terminate). A channel that
// cannot be created leaves the handle null, so the command fails with 21.
template <typename Run>
bool WithChannel(ChannelHolder* holder, Run&& run) {
  if (holder != nullptr) return run(holder);
  ChannelApi& api = Channels();
  api.Initialize();
  ChannelHolder local;
  local.lastStatus = api.Create(&local.handle, CHIF_TYPE_COMMAND);
  bool result = run(&local);
  if (local.handle != nullptr) {
    local.lastStatus = api.Close(local.handle);
    local.handle = nullptr;
  }
  api.Terminate();
  return result;
}

// ---- Generation -----------------------------------------------------------------------

// The generation from the GetStatus type and generation bytes.
uint32_t GenerationFromStatus(uint8_t typeByte, uint8_t generationByte);
// The process-wide generation cache; 0 = not known yet. Set at most once.
uint32_t CachedGeneration();
void OfferGeneration(uint32_t generation);
// For tests: forgets the cached generation.
void ResetGenerationCacheForTesting();

}  // namespace VUZA
