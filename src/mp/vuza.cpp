/*
 * Runs VUZA commands over a replaceable channel layer: Channels() takes the test routing from
 * g_api when one is set, else the library default. COMMAND::Execute stamps a fresh sequence
 * number, clears the response and exchanges one packet; when the channel fails and retryAfterReset
 * is set, it resets the channel and exchanges once more. It then lets the command's
 * ProcessResponse check the size and read the status. Each CMD constructor hands its own storage,
 * timeout, retry flag and minimum response size to COMMAND and writes the request header.
 * Process-wide atomics hold the sequence counter and a generation cache.
 */
#include "mp/vuza.h"

#include <atomic>
#include <cstring>

namespace VUZA {

ChannelApi& DefaultChannelApi();  // mp/vuza_chif.cpp

namespace {

std::atomic<ChannelApi*> g_api{nullptr};
std::atomic<uint32_t> g_sequence{0};
std::atomic<uint32_t> g_generation{0};

// Exchange results that a reset cannot mend: success, the device gone, access
// refused, and any other error answer from the processor.
bool IsFinalResult(uint32_t r) {
  // Any other code, a timeout for instance, makes Execute reset the channel and repeat when the
  // command allows it.
  return r == win32::ERROR_SUCCESS || r == win32::ERROR_FILE_NOT_FOUND ||
         r == win32::ERROR_ACCESS_DENIED || r == kChifErrorReply;
}

// The low 16 bits are 0xFFFF or 0x0000.
bool IsReservedSequence(uint32_t n) { return (static_cast<uint16_t>(n + 1) & 0xFFFE) == 0; }

}  // namespace

ChannelApi& Channels() {
  ChannelApi* api = g_api.load();
  return api != nullptr ? *api : DefaultChannelApi();
}

ChannelApi* SetChannelApiForTesting(ChannelApi* api) { return g_api.exchange(api); }

uint16_t NextSequence() {
  uint32_t n = ++g_sequence;
  // Worked case: with the counter at 0xFFFE the draw gives 0xFFFF (reserved), the next gives
  // 0x10000, whose low 16 bits are 0 (reserved), and the third gives 0x10001, returned as 1.
  if (IsReservedSequence(n)) {
    n = ++g_sequence;
    // The two reserved values are adjacent, so a third draw is always usable.
    if (IsReservedSequence(n)) n = ++g_sequence;
  }
  return static_cast<uint16_t>(n);
}

// The next NextSequence call then returns 1.
void ResetSequenceForTesting() { g_sequence = 0; }

// ---- COMMAND -------------------------------------------------------------------------

size_t COMMAND::ResponseSize() const {
  // The size field is capped at the buffer: a size of 500 in a 100-byte response gives 100.
  if (response == nullptr || responseLength < static_cast<int32_t>(CHIF_HDR_SIZE)) return 0;
  size_t size = LoadU16(response + CHIF_HDR_OFF_SIZE);
  size_t capacity = static_cast<size_t>(responseLength);
  return size < capacity ? size : capacity;
}

void COMMAND::StartRequest(uint16_t code, uint16_t size) {
  // `size` must not exceed the request storage; Flash for generation 5 asks for 60 + 2048 = 2108,
  // exactly its capacity.
  std::memset(request, 0, size);
  StoreU16(request + CHIF_HDR_OFF_SIZE, size);
  StoreU16(request + CHIF_HDR_OFF_COMMAND, code);
}

void COMMAND::ProcessResponse() {
  if (!statusInResponse) {
    // Without a status field only the length is checked, and `status` keeps the 0 that Execute
    // set.
    if (ResponseSize() < minimumResponse_) error = win32::ERROR_INVALID_DATA;
    return;
  }
  if (ResponseSize() < kOffStatus + 4) {
    error = win32::ERROR_INVALID_DATA;
    return;
  }
  status = LoadU32(response + kOffStatus);
  // A refusal needs no more than its status; an answer must hold its fields.
  if (status == 0 && ResponseSize() < minimumResponse_) error = win32::ERROR_INVALID_DATA;
}

uint32_t COMMAND::ExchangeOnce(ChannelHolder* holder) {
  // Every attempt, the repeat after a reset included, gets its own sequence number.
  StoreU16(request + CHIF_HDR_OFF_SEQUENCE, NextSequence());
  // A failed first attempt must not leave its bytes for the decoders.
  std::memset(response, 0, static_cast<size_t>(responseLength));
  uint32_t r = Channels().PacketExchange(holder->handle, request, response, responseLength,
                                         static_cast<int32_t>(receiveTimeout));
  holder->lastStatus = r;
  return r;
}

bool COMMAND::Execute(ChannelHolder* holder) {
  if (holder == nullptr || request == nullptr || response == nullptr ||
      responseLength < static_cast<int32_t>(CHIF_HDR_SIZE)) {
    error = win32::ERROR_INVALID_PARAMETER;
    return false;
  }
  if (holder->handle == nullptr) {
    error = win32::ERROR_NOT_READY;
    return false;
  }
  uint32_t r = ExchangeOnce(holder);
  // If the reset fails, `r` keeps the first exchange's failure while lastStatus records the
  // reset's result.
  if (!IsFinalResult(r) && retryAfterReset) {
    uint32_t reset = Channels().ResetAndVerify(holder->handle);
    holder->lastStatus = reset;
    if (reset == win32::ERROR_SUCCESS) r = ExchangeOnce(holder);
  }
  error = r;
  if (r == win32::ERROR_SUCCESS) {
    // Cleared before parsing so that a status from an earlier Execute of this object does not
    // decide the result.
    status = 0;
    ProcessResponse();
  }
  // A successful exchange can still fail here when ProcessResponse marked the response as invalid
  // data.
  return error == 0 && status == 0;
}

// ---- Commands ---------------------------------------------------------------------------

namespace CMD {

namespace {
constexpr uint16_t kBareRequest = static_cast<uint16_t>(CHIF_HDR_SIZE);
}

GetStatus::GetStatus()
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              0, true, true, kOffGeneration + 1) {
  StartRequest(CODE_GET_STATUS, kBareRequest);
}

IoAccess::IoAccess(uint32_t selector, uint32_t index)
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              0, false, true, kOffValue + 1) {
  StartRequest(CODE_IO_ACCESS, static_cast<uint16_t>(requestBytes.size()));
  StoreU32(request + kOffSelector, selector);
  StoreU32(request + kOffIndex, index);
}

// Overrides the base check, which would skip the status because statusInResponse is false here.
void IoAccess::ProcessResponse() {
  // The status sits at offset 20 whatever statusInResponse says.
  if (ResponseSize() < kOffStatus + 4) {
    error = win32::ERROR_INVALID_DATA;
    return;
  }
  status = LoadU32(response + kOffStatus);
  if (status == 0 && ResponseSize() < minimumResponse_) error = win32::ERROR_INVALID_DATA;
}

Flash::Flash(uint32_t generation)
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              kTimeoutMs, false, false, CHIF_HDR_SIZE) {
  StartRequest(CODE_FLASH, static_cast<uint16_t>(kHeaderBytes + DataCapacity(generation)));
}

namespace DeviceInfo {

PowerPIC::PowerPIC()
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              0, true, true, kOffFlags + 1) {
  StartRequest(CODE_POWER_PIC, kBareRequest);
}

Brenwick::Brenwick()
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              0, true, true, kOffFamily + 1) {
  StartRequest(CODE_BRENWICK, kBareRequest);
}

NVMeBackplane::NVMeBackplane()
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              0, true, true, kOffCount + 4) {
  StartRequest(CODE_NVME_BACKPLANE, kBareRequest);
}

size_t NVMeBackplane::EntryCount() const {
  int32_t reported = ReportedCount();
  if (reported <= 0) return 0;
  size_t size = ResponseSize();
  // Worked case: a reported count of 10 with a size of 200 gives (200 - 16) / 88 = 2 held entries,
  // so 2 is returned; the 368-byte buffer caps this at 4.
  size_t held = size > kOffEntries ? (size - kOffEntries) / kEntrySize : 0;
  return static_cast<size_t>(reported) < held ? static_cast<size_t>(reported) : held;
}

}  // namespace DeviceInfo

QuillonInventory::QuillonInventory()
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              0, true, true, kOffEntries) {
  StartRequest(CODE_QUILLON_INVENTORY, kBareRequest);
}

size_t QuillonInventory::EntriesHeld() const {
  size_t size = ResponseSize();
  // Uses only the response size, not the device or target counts: (4004 - 20) / 48 = 83 at most.
  return size > kOffEntries ? (size - kOffEntries) / kEntrySize : 0;
}

APML::APML()
    : COMMAND(requestBytes.data(), responseBytes.data(), static_cast<int32_t>(responseBytes.size()),
              0, true, true, kOffBuild + 1) {
  StartRequest(CODE_APML, static_cast<uint16_t>(requestBytes.size()));
  StoreU16(request + kOffRequestWord12, 6);
  StoreU16(request + kOffRequestWord28, 1);
}

}  // namespace CMD

// ---- Generation ---------------------------------------------------------------------------

uint32_t GenerationFromStatus(uint8_t typeByte, uint8_t generationByte) {
  // Type bytes 0 to 3 give 1, 4 gives 2 and 5 gives 3; above 5 the generation byte counts, e.g.
  // type 7 with byte 6 gives 6, and a zero byte falls back to 3.
  if (typeByte <= 3) return 1;
  if (typeByte == 4) return 2;
  if (typeByte == 5) return 3;
  return generationByte != 0 ? generationByte : 3;
}

uint32_t CachedGeneration() { return g_generation.load(); }

void OfferGeneration(uint32_t generation) {
  uint32_t unknown = 0;
  // Replaces only 0, so among concurrent callers the first nonzero offer stays and later ones are
  // ignored; offering 0 changes nothing.
  g_generation.compare_exchange_strong(unknown, generation);
}

void ResetGenerationCacheForTesting() { g_generation = 0; }

}  // namespace VUZA
