// The channel core: channel handles, lazy creation and preparation of their
// driver channels, packet exchange with sequence checking, and recovery.
#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>
#include <new>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/win32_status.h"

namespace {

// Owns every open channel record in a module-wide list and turns handles into records, creating
// each record's driver channel only when it is first used. ChifInitialize and ChifTerminate
// bracket all other calls through a counter. ChifCreate only builds a record; the first
// ChifPacketExchange or ChifReset creates, drains and prepares the driver channel, negotiating
// encryption and authenticating when the record allows it. An exchange sends one packet and reads
// until a reply carries the same sequence number. Driver errors can close the channel or set
// needsReset, after which exchanges fail with ERROR_BROKEN_PIPE until ChifReset or
// ChifResetAndVerify prepares the channel again.
constexpr uint32_t kReadWaitMs = 6000;
constexpr uint32_t kPrepareWaitMs = 100;
constexpr int kDrainReads = 8;
constexpr uint32_t kDrainBuffer = 8;
constexpr int kBusyRetries = 10;
constexpr uint32_t kBusyWaitMs = 50;
constexpr int kCreateAttempts = 3;
constexpr uint32_t kCreateRetryWaitMs = 2000;
constexpr int kReceiveAttempts = 3;
constexpr int32_t kPingTimeoutMs = 10000;
constexpr size_t kPingSize = 16;
constexpr uint64_t kVerifyLimitMs = 60000;
constexpr uint32_t kVerifyRetryWaitMs = 1000;

// Process-wide state behind Module(). initCount counts ChifInitialize calls not yet matched by
// ChifTerminate, and the list owns each channel record, whose address is also its handle.
struct ChifModule {
  std::atomic<int32_t> initCount{0};
  std::mutex listLock;
  // Newest first. Guarded by listLock.
  std::list<std::unique_ptr<ChifChannel>> channels;
};

ChifModule& Module() {
  static ChifModule module;
  return module;
}

// Driver buffer geometry for one channel type, and whether a channel of that type may negotiate
// encryption; ChifCreate copies these values into the record.
struct TypeInfo {
  uint32_t sendSize;
  uint32_t recvCount;
  uint32_t recvSize;
  bool mayEncrypt;
};

// Unlisted types get the same geometry as types 0, 1 and 4 but never encrypt: type 9, for example,
// yields 4096-byte buffers and two receive buffers, with no encryption.
TypeInfo InfoForType(uint32_t type) {
  switch (type) {
    case 0:
    case 1:
    case 4:
      return {4096, 2, 4096, true};
    case 2:
    case 6:
    case 7:
      return {1024, 2, 1024, false};
    case 3:
      return {1024, 4, 1024, false};
    case 5:
      return {4096, 4, 4096, true};
    default:
      return {4096, 2, 4096, false};
  }
}

// Finds a live channel by its handle; null when the handle is unknown or its
// record is not valid.
ChifChannel* FindChannel(HCHANNEL h) {
  ChifModule& m = Module();
  std::lock_guard<std::mutex> hold(m.listLock);
  for (auto& c : m.channels) {
    if (c.get() == h) return c->magic == CHIF_MAGIC ? c.get() : nullptr;
  }
  return nullptr;
}

// True only on the thread that is inside PrepareChannel, or inside a renegotiation for this
// channel, and so already holds the channel lock; callers use it to route nested calls around that
// lock.
bool PreparingHere(const ChifChannel* c) { return c->preparing.load() == std::this_thread::get_id(); }

// The channel's lock is held for all of the below.

void CloseChannel(ChifChannel* c) {
  // Does nothing when the record has no driver channel, so callers may close on every failure path
  // without checking first.
  if (c->driver == nullptr) return;
  DEBUG_LOG(8, "CloseChannel: Closing channel at %p\n", static_cast<void*>(c->driver));
  DEBUG_LOG(10, "QarCiClose: Handle = %p\n", static_cast<void*>(c->driver));
  QarCiClose(c->driver);
  c->driver = nullptr;
}

// Driver status to Win32 code, with what the status means for the channel.
uint32_t ConvertStatus(ChifChannel* c, uint32_t driverStatus) {
  uint32_t code = ChifDriverStatusToWin32(driverStatus);
  if (driverStatus == 1 && c->driver != nullptr) {
    CloseChannel(c);
    c->needsReset.store(1);
  } else if (driverStatus == 20 || driverStatus == 25 || driverStatus == 36 || driverStatus == 38) {
    c->needsReset.store(1);
  }
  return code;
}

// Encryption applies only when it was negotiated for the record, no renegotiation is pending and a
// security area exists. PrepareChannel sets renegotiate while it negotiates, so its own packets go
// out unencrypted.
bool Encrypted(const ChifChannel* c) {
  return c->encryption.load() != 0 && c->renegotiate.load() == 0 && c->security != nullptr;
}

// These four commands, and any packet whose clear byte is set, are sent unencrypted even on an
// encrypted channel.
bool TravelsInClear(const uint8_t* packet) {
  uint16_t command = LoadU16(packet + CHIF_HDR_OFF_COMMAND) & CHIF_COMMAND_MASK;
  return packet[CHIF_HDR_OFF_CLEAR] != 0 || command == CHIF_CMD_GET_STATUS || command == CHIF_CMD_GET_CERTIFICATE ||
         command == CHIF_CMD_SET_SYMMETRIC_KEYS || command == CHIF_CMD_PING;
}

// Sends as many bytes as the request's SIZE field gives, after encrypting them into sendWork when
// required. While the driver reports busy it writes again, up to ten more times and 50 ms apart.
// lastRequestEncrypted records which form went out.
uint32_t SendPacket(ChifChannel* c, const uint8_t* request) {
  size_t length = LoadU16(request + CHIF_HDR_OFF_SIZE) & CHIF_SIZE_MASK;
  if (c->driver == nullptr) return win32::ERROR_BROKEN_PIPE;
  const uint8_t* data = request;
  c->lastRequestEncrypted = Encrypted(c) && !TravelsInClear(request);
  if (c->lastRequestEncrypted) {
    size_t outLength = 0;
    uint32_t r = PrepareSendPacket(c, request, length, c->security->sendWork.data(), &outLength);
    if (r != win32::ERROR_SUCCESS) {
      DEBUG_LOG(2, "SendPacket: PrepareSendPacket failed\n");
      return r;
    }
    data = c->security->sendWork.data();
    length = outLength;
  }
  // The write result is converted to a driver status so that busy can be recognised here and
  // ConvertStatus applied at the end.
  uint32_t ci = QarCiWin32ToStatus(QarCiWrite(c->driver, data, static_cast<uint32_t>(length)));
  for (int retry = 0; ci == CI_STATUS_BUSY && retry < kBusyRetries; ++retry) {
    platform::SleepMs(kBusyWaitMs);
    ci = QarCiWin32ToStatus(QarCiWrite(c->driver, data, static_cast<uint32_t>(length)));
  }
  return ConvertStatus(c, ci);
}

// Reads one packet into buffer, or into recvWork and then decrypts it into buffer, and sets
// *received to the plain length. The timeout is rounded up to whole seconds: 1500 ms gives 2 and 0
// gives 0. With 0 seconds, a single read is made with no wait argument. Otherwise, reads that find
// no data or time out are repeated, each with the fixed kReadWaitMs wait, until that many whole
// seconds have passed or ConvertStatus has closed the driver channel.
uint32_t RecvPacket(ChifChannel* c, uint8_t* buffer, size_t capacity, uint32_t timeoutMs, size_t* received) {
  *received = 0;
  if (c->driver == nullptr) return win32::ERROR_BROKEN_PIPE;
  if (capacity < CHIF_HDR_SIZE) return win32::ERROR_INSUFFICIENT_BUFFER;
  bool encrypted = Encrypted(c);
  uint8_t* target = encrypted ? c->security->recvWork.data() : buffer;
  uint32_t targetLength = encrypted ? static_cast<uint32_t>(CHIF_WORK_BUFFER) : static_cast<uint32_t>(capacity);
  uint32_t seconds = timeoutMs / 1000 + (timeoutMs % 1000 != 0 ? 1 : 0);
  uint32_t wait = kReadWaitMs;
  const uint32_t* waitArg = seconds != 0 ? &wait : nullptr;
  uint64_t start = platform::TickMs();
  uint32_t ci = 0;
  uint32_t n = QarCiRead(c->driver, target, targetLength, &ci, waitArg);
  uint32_t status = ConvertStatus(c, ci);
  while ((status == win32::ERROR_NO_DATA || status == win32::ERROR_SEM_TIMEOUT) && seconds != 0 &&
         (platform::TickMs() - start) / 1000 < seconds && c->driver != nullptr) {
    DEBUG_LOG(10, "RecvPacket: Retry\n");
    n = QarCiRead(c->driver, target, targetLength, &ci, waitArg);
    status = ConvertStatus(c, ci);
  }
  if (status != win32::ERROR_SUCCESS) return status;
  // A reply shorter than a header can't be checked for its sequence number or size, so it is
  // refused even though the read succeeded.
  if (n < CHIF_HDR_SIZE) {
    DEBUG_LOG(2, "RecvPacket: Runt packet (Size=%d)\n", static_cast<int>(n));
    return win32::ERROR_INVALID_DATA;
  }
  if (encrypted) {
    // length goes in as the caller's capacity and comes back as the decrypted size.
    size_t length = capacity;
    uint32_t r = ChifSec_ProcessRecvPacket(c, target, n, buffer, &length);
    if (r != win32::ERROR_SUCCESS) {
      DEBUG_LOG(2, "RecvPacket: ProcessRecvPacket failed\n");
      return r;
    }
    *received = length;
  } else {
    *received = n;
  }
  return win32::ERROR_SUCCESS;
}

// Sends once, then reads up to kReceiveAttempts replies into the caller's buffer, dropping each
// one whose sequence number differs from the request's; three mismatches give ERROR_INVALID_DATA.
// A matched reply is then checked in order. An error command becomes ERROR_ACCESS_DENIED or
// ERROR_CHIF_ERROR, a SIZE field beyond capacity becomes ERROR_INSUFFICIENT_BUFFER, and fewer
// bytes than SIZE become ERROR_INVALID_DATA. The caller handles locking.
uint32_t SingleExchange(ChifChannel* c, const uint8_t* request, uint8_t* response, size_t capacity,
                        uint32_t timeoutMs) {
  uint32_t status = SendPacket(c, request);
  if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifPacketExchange: SendPacket failed (%lu)\n", static_cast<unsigned long>(status));
    return status;
  }
  // Read from the caller's plain request, so the comparison holds even when an encrypted copy was
  // what went out.
  uint16_t sent = LoadU16(request + CHIF_HDR_OFF_SEQUENCE);
  size_t received = 0;
  bool matched = false;
  for (int attempt = 0; attempt < kReceiveAttempts; ++attempt) {
    status = RecvPacket(c, response, capacity, timeoutMs, &received);
    if (status != win32::ERROR_SUCCESS) break;
    uint16_t got = LoadU16(response + CHIF_HDR_OFF_SEQUENCE);
    if (got == sent) {
      matched = true;
      break;
    }
    DEBUG_LOG(2, "ChifPacketExchange: Sequence number mismatch (Sent=%04X, Recv=%04X)\n", sent, got);
  }
  if (status == win32::ERROR_SUCCESS && !matched) status = win32::ERROR_INVALID_DATA;
  if (matched) {
    uint16_t size = LoadU16(response + CHIF_HDR_OFF_SIZE);
    // The error code is read only when the reply holds all four of its bytes; otherwise the code
    // stays 0xFFFFFFFF and maps to ERROR_CHIF_ERROR.
    if (received >= CHIF_HDR_SIZE && LoadU16(response + CHIF_HDR_OFF_COMMAND) == CHIF_COMMAND_ERROR) {
      uint32_t code = 0xFFFFFFFFu;
      if (received >= CHIF_ERROR_OFF_CODE + 4) {
        code = LoadU32(response + CHIF_ERROR_OFF_CODE);
        DEBUG_LOG(2, "ChifPacketExchange: CHIF error (%08X)\n", code);
      } else {
        DEBUG_LOG(2, "ChifPacketExchange: CHIF error\n");
      }
      status = code == CHIF_ERROR_ACCESS_DENIED ? win32::ERROR_ACCESS_DENIED : win32::ERROR_CHIF_ERROR;
    } else if (size > capacity) {
      DEBUG_LOG(2, "ChifPacketExchange: Buffer overflow (PktLen=%04X, BuffLen=%04X)\n", size,
                static_cast<unsigned>(capacity));
      status = win32::ERROR_INSUFFICIENT_BUFFER;
    } else if (received < size) {
      DEBUG_LOG(2, "ChifPacketExchange: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
                static_cast<unsigned>(received), size);
      status = win32::ERROR_INVALID_DATA;
    }
  }
  if (status == win32::ERROR_SEM_TIMEOUT || status == win32::ERROR_NO_DATA) {
    DEBUG_LOG(2, "ChifPacketExchange: Receive timeout\n");
  } else if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifPacketExchange: Exchange failed (%lu)\n", static_cast<unsigned long>(status));
  }
  return status;
}

// Asks the driver for a channel with the record's geometry. Only CI_STATUS_NO_MORE is retried, for
// up to kCreateAttempts tries 2 s apart, so a failing create waits about 4 s at most. The result
// goes through ConvertStatus, so driver status 1 or 2 reaches callers as ERROR_FILE_NOT_FOUND.
uint32_t CreateChannel(ChifChannel* c) {
  uint32_t ci = 0;
  for (int attempt = 1;; ++attempt) {
    ci = QarCiCreate(nullptr, &c->driver, c->sendCount, c->sendSize, c->recvCount, c->recvSize, c->priority);
    if (ci != CI_STATUS_NO_MORE || attempt >= kCreateAttempts) break;
    DEBUG_LOG(4, "CreateChannel: Retrying QarCiCreate\n");
    platform::SleepMs(kCreateRetryWaitMs);
  }
  if (ci != CI_STATUS_SUCCESS) {
    DEBUG_LOG(2, "CreateChannel: QarCiCreate failed (CiStatus=%d)\n", static_cast<int>(ci));
  } else {
    DEBUG_LOG(8, "CreateChannel: Channel created at %p\n", static_cast<void*>(c->driver));
  }
  return ConvertStatus(c, ci);
}

// Discards packets already queued for the channel before it is prepared. It reads with no wait, up
// to kDrainReads times, into an 8-byte scratch buffer, and stops at the first read that doesn't
// succeed; contents and errors are ignored.
void DrainRecvQueue(ChifChannel* c) {
  uint8_t scratch[kDrainBuffer];
  int drained = 0;
  for (int i = 0; i < kDrainReads; ++i) {
    uint32_t ci = 0;
    QarCiRead(c->driver, scratch, sizeof scratch, &ci, nullptr);
    if (ci != CI_STATUS_SUCCESS) break;
    ++drained;
  }
  if (drained != 0) DEBUG_LOG(4, "DrainRecvQueue: Drained %d packet(s)\n", drained);
}

// Runs after every create or reset, with the channel lock held. It marks this thread as preparing,
// so ChifPacketExchange calls made on this thread skip the lock and the reset check. It then
// negotiates encryption and authenticates while the record still wants encryption, treating
// ERROR_NOT_SUPPORTED from either step as not required. Any other failure closes the driver
// channel and becomes ERROR_ACCESS_DENIED or ERROR_BROKEN_PIPE, with needsReset untouched; only
// success clears it.
uint32_t PrepareChannel(ChifChannel* c) {
  platform::SleepMs(kPrepareWaitMs);
  DrainRecvQueue(c);
  c->preparing.store(std::this_thread::get_id());
  uint32_t status = win32::ERROR_SUCCESS;
  if (c->encryption.load() != 0) {
    int32_t supported = ChifSec_IsSupported();
    // A result of 0 turns encryption off for this record. A negative result fails preparation,
    // which reaches the caller as ERROR_BROKEN_PIPE.
    if (supported == 0) {
      DEBUG_LOG(10, "PrepareChannel: Encryption is not supported\n");
      c->encryption.store(0);
    } else if (supported < 0) {
      status = win32::ERROR_NOT_READY;
    }
  }
  if (status == win32::ERROR_SUCCESS && c->encryption.load() != 0) {
    DEBUG_LOG(10, "PrepareChannel: NegotiateEncryption for CHANNEL %p\n", static_cast<void*>(c));
    // Set while negotiating so that Encrypted() is false and the negotiation's own packets travel
    // unencrypted; it is cleared on every outcome except a failure.
    c->renegotiate.store(1);
    status = ChifSec_NegotiateEncryption(c);
    if (status == win32::ERROR_NOT_SUPPORTED) {
      DEBUG_LOG(10, "PrepareChannel: Encryption not required for CHANNEL %p\n", static_cast<void*>(c));
      c->encryption.store(0);
      status = win32::ERROR_SUCCESS;
      c->renegotiate.store(0);
    } else if (status != win32::ERROR_SUCCESS) {
      DEBUG_LOG(2, "PrepareChannel: NegotiateEncryption failed for CHANNEL %p\n", static_cast<void*>(c));
    } else {
      DEBUG_LOG(10, "PrepareChannel: Encryption enabled for CHANNEL %p\n", static_cast<void*>(c));
      c->renegotiate.store(0);
    }
  }
  if (status == win32::ERROR_SUCCESS && c->encryption.load() != 0) {
    DEBUG_LOG(10, "PrepareChannel: Authenticating CHANNEL %p\n", static_cast<void*>(c));
    status = ChifSec_Authenticate(c);
    if (status == win32::ERROR_NOT_SUPPORTED) {
      DEBUG_LOG(10, "PrepareChannel: Authentication not required for CHANNEL %p\n", static_cast<void*>(c));
      status = win32::ERROR_SUCCESS;
    } else if (status != win32::ERROR_SUCCESS) {
      DEBUG_LOG(2, "PrepareChannel: Authentication failed for CHANNEL %p\n", static_cast<void*>(c));
    } else {
      DEBUG_LOG(10, "PrepareChannel: Authentication successful for CHANNEL %p\n", static_cast<void*>(c));
    }
  }
  // Cleared before the failure check, so that a failed preparation doesn't leave later calls on
  // this thread bypassing the lock.
  c->preparing.store(std::thread::id());
  if (status != win32::ERROR_SUCCESS) {
    CloseChannel(c);
    return status == win32::ERROR_ACCESS_DENIED ? win32::ERROR_ACCESS_DENIED : win32::ERROR_BROKEN_PIPE;
  }
  c->needsReset.store(0);
  return win32::ERROR_SUCCESS;
}

// With a driver channel, a successful driver reset is followed by preparation. If the reset fails,
// the old handle is detached and a new channel is created while the old one is still open; only
// then is the old one closed, and a failed create is tried once more after that close. Without a
// driver channel, a new one is created. Every path that succeeds ends in PrepareChannel.
uint32_t CreateOrResetChannel(ChifChannel* c) {
  if (c->driver != nullptr) {
    if (QarCiReset(c->driver) == CI_STATUS_SUCCESS) {
      DEBUG_LOG(8, "CreateOrResetChannel: Reset channel %p\n", static_cast<void*>(c->driver));
      return PrepareChannel(c);
    }
    HQARCI old = c->driver;
    c->driver = nullptr;
    DEBUG_LOG(8, "CreateOrResetChannel: Will close channel at %p\n", static_cast<void*>(old));
    platform::SleepMs(kPrepareWaitMs);
    uint32_t status = CreateChannel(c);
    DEBUG_LOG(8, "CreateOrResetChannel: Closing channel at %p\n", static_cast<void*>(old));
    DEBUG_LOG(10, "QarCiClose: Handle = %p\n", static_cast<void*>(old));
    QarCiClose(old);
    if (status != win32::ERROR_SUCCESS) status = CreateChannel(c);
    if (status != win32::ERROR_SUCCESS) return status;
    return PrepareChannel(c);
  }
  uint32_t status = CreateChannel(c);
  if (status != win32::ERROR_SUCCESS) return status;
  return PrepareChannel(c);
}

// Validates the handle for the operations that need the module.
uint32_t CheckHandle(const char* op, HCHANNEL h, ChifChannel** out) {
  *out = nullptr;
  if (Module().initCount.load() <= 0) {
    DEBUG_LOG(2, "%s: CHIF module is not initialized\n", op);
    return win32::ERROR_NOT_READY;
  }
  if (h == nullptr) {
    DEBUG_LOG(2, "%s: Invalid parameter: hChannel == NULL\n", op);
    return win32::ERROR_INVALID_PARAMETER;
  }
  ChifChannel* c = FindChannel(h);
  if (c == nullptr) {
    DEBUG_LOG(2, "%s: Invalid HCHANNEL: %p\n", op, static_cast<void*>(h));
    return win32::ERROR_INVALID_PARAMETER;
  }
  *out = c;
  return win32::ERROR_SUCCESS;
}

uint32_t ResetLocked(ChifChannel* c) {
  uint32_t status = CreateOrResetChannel(c);
  if (status == win32::ERROR_SUCCESS) {
    DEBUG_LOG(8, "ChifReset: CHANNEL %p is ready\n", static_cast<void*>(c));
  } else {
    DEBUG_LOG(2, "ChifReset: CHANNEL %p is NOT ready\n", static_cast<void*>(c));
  }
  return status;
}

// Takes ownership, so the record is freed when this returns. Callers remove it from the list
// first, so FindChannel can't hand it out while it is torn down.
void DestroyChannel(std::unique_ptr<ChifChannel> c) {
  CloseChannel(c.get());
  c->magic = CHIF_MAGIC_CLOSED;
  DEBUG_LOG(8, "ChifClose: Closed CHANNEL %p\n", static_cast<void*>(c.get()));
}

}  // namespace

// Wipes the security context and all three work buffers before their storage goes.
ChifSecurityArea::~ChifSecurityArea() {
  SecureWipe(context.data(), context.size());
  SecureWipe(recvWork.data(), recvWork.size());
  SecureWipe(sendWork.data(), sendWork.size());
  SecureWipe(overflowWork.data(), overflowWork.size());
}

// Values above 41 are clamped to 41, so any unknown status becomes ERROR_GEN_FAILURE, as do the
// unlisted values below it.
uint32_t ChifDriverStatusToWin32(uint32_t s) {
  if (s > 41) s = 41;
  switch (s) {
    case 0:
      return win32::ERROR_SUCCESS;
    case 1:
    case 2:
      return win32::ERROR_FILE_NOT_FOUND;
    case 3:
    case 7:
    case 8:
    case 9:
    case 10:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
      return win32::ERROR_NOT_ENOUGH_MEMORY;
    case 5:
    case 6:
      return win32::ERROR_TOO_MANY_CMDS;
    case 11:
      return win32::ERROR_INVALID_LEVEL;
    case 12:
    case 13:
      return win32::ERROR_NO_MORE_FILES;
    case 20:
      return win32::ERROR_BUSY;
    case 21:
      return win32::ERROR_NO_DATA;
    case 24:
      return win32::ERROR_ACCESS_DENIED;
    case 25:
    case 36:
    case 38:
      return win32::ERROR_BROKEN_PIPE;
    case 31:
      return win32::ERROR_NOT_SUPPORTED;
    case 34:
      return win32::ERROR_SEM_TIMEOUT;
    case 39:
      return win32::ERROR_INVALID_PARAMETER;
    default:  // 4, 19, 22, 23, 26 to 30, 32, 33, 35, 37, 40, 41
      return win32::ERROR_GEN_FAILURE;
  }
}

// Counts nested initializations; only the call that raises the count from 0 to 1 starts the
// driver, empties the channel list and starts the security layer, and each call succeeds.
uint32_t ChifInitialize() {
  ChifModule& m = Module();
  int32_t count = m.initCount.fetch_add(1) + 1;
  if (count == 1) {
    QarCiInitialize(nullptr);
    {
      std::lock_guard<std::mutex> hold(m.listLock);
      m.channels.clear();
    }
    ChifSec_Initialize();
    DEBUG_LOG(8, "ChifInitialize: CHIF module initialized\n");
  } else {
    DEBUG_LOG(8, "ChifInitialize: Init count = %d\n", count);
  }
  return win32::ERROR_SUCCESS;
}

// Undoes one ChifInitialize. A call with no matching initialization restores the count and still
// succeeds. The call that brings the count to 0 destroys every remaining channel, then stops the
// security layer and drops the stored credentials, and stops the driver last, after the channels
// using it are closed.
uint32_t ChifTerminate() {
  ChifModule& m = Module();
  int32_t count = m.initCount.fetch_sub(1) - 1;
  if (count < 0) {
    m.initCount.fetch_add(1);
    DEBUG_LOG(2, "ChifTerminate: Negative init count!\n");
    return win32::ERROR_SUCCESS;
  }
  if (count > 0) {
    DEBUG_LOG(8, "ChifTerminate: Init count = %d\n", count);
    return win32::ERROR_SUCCESS;
  }
  std::list<std::unique_ptr<ChifChannel>> left;
  {
    std::lock_guard<std::mutex> hold(m.listLock);
    // Channels are moved out under the lock and destroyed after it is released, so their driver
    // closes don't run while listLock is held.
    left.swap(m.channels);
  }
  while (!left.empty()) {
    DestroyChannel(std::move(left.front()));
    left.pop_front();
  }
  ChifSec_Terminate();
  ChifReleaseStoredCredentials();
  DEBUG_LOG(8, "ChifTerminate: CHIF module terminated\n");
  QarCiTerminate();
  return win32::ERROR_SUCCESS;
}

// Only builds and registers a record; no driver channel exists until the first exchange or reset,
// and the handle is the record's address. A security area is allocated only when the type may
// encrypt and ChifSec_IsSupported returns nonzero, negative included. If either allocation fails,
// the call gives ERROR_NOT_ENOUGH_MEMORY and no handle.
uint32_t ChifCreate(HCHANNEL* phChannel, uint32_t channelType) {
  ChifModule& m = Module();
  if (m.initCount.load() <= 0) {
    DEBUG_LOG(2, "ChifCreate: CHIF module is not initialized\n");
    return win32::ERROR_NOT_READY;
  }
  if (phChannel == nullptr) {
    DEBUG_LOG(2, "ChifCreate: Invalid parameter: phChannel == NULL\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  *phChannel = nullptr;
  TypeInfo info = InfoForType(channelType);
  bool encrypt = false;
  if (info.mayEncrypt) {
    // Asks the processor while its generation is still unknown.
    encrypt = ChifSec_IsSupported() != 0;
  }
  std::unique_ptr<ChifChannel> c(new (std::nothrow) ChifChannel());
  if (c && encrypt) {
    c->security.reset(new (std::nothrow) ChifSecurityArea());
    if (!c->security) c.reset();
  }
  if (!c) {
    DEBUG_LOG(2, "ChifCreate: Can't allocate CHANNEL structure\n");
    return win32::ERROR_NOT_ENOUGH_MEMORY;
  }
  c->magic = CHIF_MAGIC;
  c->type = channelType;
  // Every type gets two send buffers; the other sizes come from InfoForType.
  c->sendCount = 2;
  c->sendSize = info.sendSize;
  c->recvCount = info.recvCount;
  c->recvSize = info.recvSize;
  c->priority = 0;
  c->recvTimeout.store(CHIF_DEFAULT_RECV_TIMEOUT_MS);
  c->encryption.store(encrypt ? 1 : 0);
  HCHANNEL handle = c.get();
  {
    std::lock_guard<std::mutex> hold(m.listLock);
    m.channels.push_front(std::move(c));
  }
  *phChannel = handle;
  DEBUG_LOG(8, "ChifCreate: Created CHANNEL %p\n", static_cast<void*>(handle));
  return win32::ERROR_SUCCESS;
}

// Removes the record from the list under the lock and closes it outside the lock. A second close
// of the same handle, or of a handle ChifTerminate already destroyed, reports
// ERROR_INVALID_PARAMETER.
uint32_t ChifClose(HCHANNEL hChannel) {
  if (hChannel == nullptr) {
    DEBUG_LOG(2, "ChifClose: Invalid parameter: hChannel == NULL\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  ChifModule& m = Module();
  std::unique_ptr<ChifChannel> record;
  {
    std::lock_guard<std::mutex> hold(m.listLock);
    for (auto it = m.channels.begin(); it != m.channels.end(); ++it) {
      if (it->get() == hChannel && (*it)->magic == CHIF_MAGIC) {
        record = std::move(*it);
        m.channels.erase(it);
        break;
      }
    }
  }
  if (!record) {
    DEBUG_LOG(2, "ChifClose: Invalid HCHANNEL: %p\n", static_cast<void*>(hChannel));
    return win32::ERROR_INVALID_PARAMETER;
  }
  DestroyChannel(std::move(record));
  return win32::ERROR_SUCCESS;
}

// Validates the arguments. On the preparing thread it then runs the exchange directly; otherwise
// it takes the channel lock, creates and prepares the driver channel on first use, renegotiates
// encryption if flagged, and exchanges. RecvTimeout 0 means the channel's own timeout. A channel
// flagged for reset fails at once with ERROR_BROKEN_PIPE and no recovery is tried; the flag clears
// only through a successful PrepareChannel, such as the one ChifReset runs.
uint32_t ChifPacketExchange(HCHANNEL hChannel, const void* pRequestPacket, void* pResponsePacket,
                            int32_t ResponseBufferLength, int32_t RecvTimeout) {
  ChifChannel* c = nullptr;
  uint32_t status = CheckHandle("ChifPacketExchange", hChannel, &c);
  if (status != win32::ERROR_SUCCESS) return status;
  if (pRequestPacket == nullptr) {
    DEBUG_LOG(2, "ChifPacketExchange: Invalid parameter: pRequestPacket == NULL\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  if (pResponsePacket == nullptr) {
    DEBUG_LOG(2, "ChifPacketExchange: Invalid parameter: pResponsePacket == NULL\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  if (ResponseBufferLength < static_cast<int32_t>(CHIF_HDR_SIZE)) {
    DEBUG_LOG(2, "ChifPacketExchange: Invalid parameter: ResponseBufferLength < sizeof(CHIFHDR)\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  if (RecvTimeout < 0) {
    DEBUG_LOG(2, "ChifPacketExchange: Invalid parameter: RecvTimeout < 0\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  uint32_t timeout = RecvTimeout == 0 ? c->recvTimeout.load() : static_cast<uint32_t>(RecvTimeout);
  const uint8_t* request = static_cast<const uint8_t*>(pRequestPacket);
  uint8_t* response = static_cast<uint8_t*>(pResponsePacket);
  size_t capacity = static_cast<size_t>(ResponseBufferLength);
  // The preparing thread already holds c->lock and std::mutex isn't recursive, so nested calls go
  // straight to the exchange, skipping the needsReset check as well.
  if (PreparingHere(c)) return SingleExchange(c, request, response, capacity, timeout);
  if (c->needsReset.load() != 0) {
    DEBUG_LOG(4, "ChifPacketExchange: Channel needs to be reset\n");
    return win32::ERROR_BROKEN_PIPE;
  }
  std::lock_guard<std::mutex> hold(c->lock);
  if (c->driver == nullptr) {
    status = CreateOrResetChannel(c);
    if (status != win32::ERROR_SUCCESS) {
      DEBUG_LOG(2, "ChifPacketExchange: CreateAndPrepareChannel failed (%lu)\n", static_cast<unsigned long>(status));
      return status;
    }
  }
  // A pending renegotiation runs under the lock with this thread marked as preparing, as in
  // PrepareChannel. renegotiate is cleared only on success, so a failed negotiation is tried again
  // on the next exchange.
  if (c->renegotiate.load() != 0 && c->encryption.load() != 0) {
    c->preparing.store(std::this_thread::get_id());
    status = ChifSec_NegotiateEncryption(c);
    if (status == win32::ERROR_SUCCESS) c->renegotiate.store(0);
    c->preparing.store(std::thread::id());
    if (status != win32::ERROR_SUCCESS) {
      DEBUG_LOG(2, "ChifPacketExchange: NegotiateEncryption failed (%lu)\n", static_cast<unsigned long>(status));
      return status;
    }
  }
  return SingleExchange(c, request, response, capacity, timeout);
}

// 0 restores CHIF_DEFAULT_RECV_TIMEOUT_MS. Values above 0x7FFFFFFF are refused, which keeps the
// stored timeout within the positive int32 range that ChifPacketExchange also accepts.
uint32_t ChifSetRecvTimeout(HCHANNEL hChannel, uint32_t timeoutMs) {
  ChifChannel* c = nullptr;
  uint32_t status = CheckHandle("ChifSetRecvTimeout", hChannel, &c);
  if (status != win32::ERROR_SUCCESS) return status;
  if (timeoutMs > 0x7FFFFFFFu) {
    DEBUG_LOG(2, "ChifSetRecvTimeout: Invalid parameter: RecvTimeout < 0\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  c->recvTimeout.store(timeoutMs == 0 ? CHIF_DEFAULT_RECV_TIMEOUT_MS : timeoutMs);
  return win32::ERROR_SUCCESS;
}

uint32_t ChifReset(HCHANNEL hChannel) {
  ChifChannel* c = nullptr;
  uint32_t status = CheckHandle("ChifReset", hChannel, &c);
  if (status != win32::ERROR_SUCCESS) return status;
  // Refused on the preparing thread, which already holds the non-recursive channel lock taken
  // below.
  if (PreparingHere(c)) {
    DEBUG_LOG(2, "ChifReset: Reset invalid during init callback\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  std::lock_guard<std::mutex> hold(c->lock);
  return ResetLocked(c);
}

// Sends a zeroed 16-byte packet that holds only its size, the fixed ping sequence number and the
// ping command, and waits up to 10 s for the matching reply. The request is always sent
// unencrypted.
uint32_t ChifPing(HCHANNEL hChannel) {
  DEBUG_LOG(10, "ChifPing: CHANNEL %p\n", static_cast<void*>(hChannel));
  uint8_t request[kPingSize] = {};
  uint8_t reply[kPingSize] = {};
  StoreU16(request + CHIF_HDR_OFF_SIZE, kPingSize);
  StoreU16(request + CHIF_HDR_OFF_SEQUENCE, CHIF_SEQ_PING);
  StoreU16(request + CHIF_HDR_OFF_COMMAND, CHIF_CMD_PING);
  return ChifPacketExchange(hChannel, request, reply, sizeof reply, kPingTimeoutMs);
}

// Repeats reset then ping once a second until the ping succeeds. It gives up with
// ERROR_SEM_TIMEOUT once more than 60 whole seconds have passed. ERROR_FILE_NOT_FOUND or
// ERROR_ACCESS_DENIED from the reset, or ERROR_NOT_READY from either call, ends the loop at once
// with that code. Elapsed time is compared in whole seconds, so at 60999 ms another try is still
// made.
uint32_t ChifResetAndVerify(HCHANNEL hChannel) {
  // A handle that can never be reset is refused at once; inside the loop 87
  // is also the driver refusing buffer settings for now, which is retried.
  ChifChannel* c = nullptr;
  uint32_t status = CheckHandle("ChifResetAndVerify", hChannel, &c);
  if (status != win32::ERROR_SUCCESS) return status;
  // Checked here as well as in ChifReset, so the loop doesn't spend its full minute retrying a
  // reset that can only be refused.
  if (PreparingHere(c)) {
    DEBUG_LOG(2, "ChifResetAndVerify: Reset invalid during init callback\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  uint64_t start = platform::TickMs();
  DEBUG_LOG(10, "ChifResetAndVerify: Begin CHANNEL %p\n", static_cast<void*>(hChannel));
  for (;;) {
    DEBUG_LOG(10, "ChifResetAndVerify: Checking CHANNEL %p\n", static_cast<void*>(hChannel));
    status = ChifReset(hChannel);
    if (status == win32::ERROR_FILE_NOT_FOUND || status == win32::ERROR_ACCESS_DENIED) {
      DEBUG_LOG(2, "ChifResetAndVerify: Fatal error on CHANNEL %p\n", static_cast<void*>(hChannel));
      break;
    }
    if (status == win32::ERROR_SUCCESS) {
      status = ChifPing(hChannel);
      if (status == win32::ERROR_SUCCESS) break;
    }
    if (status == win32::ERROR_NOT_READY) break;
    if ((platform::TickMs() - start) / 1000 > kVerifyLimitMs / 1000) {
      status = win32::ERROR_SEM_TIMEOUT;
      break;
    }
    platform::SleepMs(kVerifyRetryWaitMs);
  }
  DEBUG_LOG(10, "ChifResetAndVerify: End CHANNEL %p, Status %lu\n", static_cast<void*>(hChannel),
            static_cast<unsigned long>(status));
  return status;
}
