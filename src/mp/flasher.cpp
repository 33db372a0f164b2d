/*
 * Runs a firmware flash session on the management processor through a single Flash request type.
 * DeviceFlashCommand and UploadDeviceFlashData fill one request, execute it and return the signed
 * result word from the reply, plus an output word for queries. Flasher::FlashImage opens the
 * session and checks the handler's state. UploadAndDispatch then sends the image in chunks sized
 * to the processor generation and dispatches it, and WaitForFlashCompletion polls state and
 * percent until the flash finishes, fails, stalls or runs past its time limit. The wait clock is
 * reached through an atomic pointer, so a test can replace sleeping and time-keeping.
 */
#include "mp/flasher.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "mp/queries.h"
#include "platform/platform.h"
#include "support/debug_log.h"

namespace Vex {

namespace {

// Flash request fields, offsets from the start of the packet.
constexpr size_t kOffSubCommand = 16;  // u32
// Position of this chunk within the whole image; DeviceFlashCommand always sends 0.
constexpr size_t kOffDataOffset = 20;  // u32, upload only
constexpr size_t kOffDataLength = 24;  // u32, 0 when no data is sent
constexpr size_t kOffParameter = 28;   // u32
// The data bytes follow the request header directly.
constexpr size_t kOffData = VUZA::CMD::Flash::kHeaderBytes;

// Flash response fields.
constexpr size_t kOffResult = 12;  // i32 result of the sub-command
// The reply must reach past this word only when an output value is wanted.
constexpr size_t kOffOutput = 32;  // u32 output value (queries)

constexpr uint64_t kPollIntervalMs = 3000;
// An error-code query that returns this value is treated as having no code to report.
constexpr uint32_t kNoErrorCode = 0xFFFFFFFF;
// A failed flash with this processor code gets kMsgAlreadyQueued instead of kMsgFlashFailed.
constexpr uint32_t kAlreadyQueuedCode = 43;
constexpr uint32_t kStuckPercent = 99;  // a flash may rest at 99 while it finishes
// Upload progress is reported only after it has risen by at least this many points since the last
// report.
constexpr int kProgressStep = 3;

// Status texts of the session, in order.
constexpr const char* kStatusStarting = "Starting firmware update session";
constexpr const char* kStatusUploading = "Uploading image";
constexpr const char* kStatusDispatching = "Starting firmware update";
constexpr const char* kStatusUpdating = "Updating firmware";
constexpr const char* kStatusCompleted = "Firmware update completed successfully";
constexpr const char* kStatusEnding = "Ending firmware update session";

class PlatformClock final : public WaitClock {
 public:
  uint64_t NowMs() override { return platform::TickMs(); }
  void SleepMs(uint64_t ms) override { platform::SleepMs(ms); }
};

// Null means SessionClock falls back to the platform clock.
std::atomic<WaitClock*> g_clock{nullptr};

// Which of the two request builders runs; they differ only in their log lines.
enum class Builder { Command, Upload };

// One Flash exchange. The reply must hold the result and, when the caller
// wants it, the output value: zero-filled bytes beyond a short reply would
// otherwise read as success.
int32_t RunFlashRequest(Builder builder, ChannelHolder* holder, uint32_t subCommand,
                        uint32_t offset, uint32_t parameter, uint32_t* output, const void* data,
                        int32_t length) {
  // A generation below 4 is treated as unknown, and the request is never sent.
  uint32_t generation = GetGeneration(holder);
  if (generation < 4) {
    if (builder == Builder::Upload) {
      DEBUG_LOG(2, "Vex::UploadDeviceFlashData: Can't determine management processor generation\n");
    } else {
      DEBUG_LOG(2, "Vex::DeviceFlashCommand: Can't determine management processor generation\n");
    }
    return -1;
  }
  // The data capacity depends on the generation, and a negative length is refused along with one
  // above the capacity.
  size_t capacity = VUZA::CMD::Flash::DataCapacity(generation);
  if (length < 0 || static_cast<size_t>(length) > capacity) {
    if (builder == Builder::Upload) {
      DEBUG_LOG(2, "Vex::UploadDeviceFlashData: Invalid length (%d)\n", static_cast<int>(length));
    } else {
      DEBUG_LOG(2, "Vex::DeviceFlashCommand: Invalid input data length (%d)\n", static_cast<int>(length));
    }
    return -1;
  }
  VUZA::CMD::Flash cmd(generation);
  StoreU32(cmd.request + kOffSubCommand, subCommand);
  StoreU32(cmd.request + kOffDataOffset, offset);
  StoreU32(cmd.request + kOffParameter, parameter);
  // The length field and the data are written only when there is something to send.
  if (data != nullptr && length != 0) {
    StoreU32(cmd.request + kOffDataLength, static_cast<uint32_t>(length));
    std::memcpy(cmd.request + kOffData, data, static_cast<size_t>(length));
  }
  bool ok = cmd.Execute(holder);
  // With an output requested the reply needs 32 + 4 = 36 bytes; without one it needs 12 + 4 = 16.
  size_t needed = (output != nullptr ? kOffOutput : kOffResult) + 4;
  if (ok && cmd.ResponseSize() < needed) {
    // A reply that is too short counts as a failed command and carries the invalid-data error.
    cmd.error = win32::ERROR_INVALID_DATA;
    ok = false;
  }
  if (!ok) {
    if (builder == Builder::Upload) {
      DEBUG_LOG(2, "Vex::UploadDeviceFlashData: VUZA command failed\n");
    } else {
      DEBUG_LOG(2, "Vex::DeviceFlashCommand: VUZA command failed\n");
    }
    return -1;
  }
  if (output != nullptr) *output = LoadU32(cmd.response + kOffOutput);
  return static_cast<int32_t>(LoadU32(cmd.response + kOffResult));
}

}  // namespace

// Uses the clock installed for testing when there is one, otherwise a function-local platform
// clock.
WaitClock& SessionClock() {
  static PlatformClock platformClock;
  WaitClock* clock = g_clock.load();
  return clock != nullptr ? *clock : platformClock;
}

// Returns the clock that was installed before, so a test can put it back; the pointer is stored,
// not owned.
WaitClock* SetWaitClockForTesting(WaitClock* clock) { return g_clock.exchange(clock); }

int32_t DeviceFlashCommand(ChannelHolder* holder, uint32_t subCommand, uint32_t parameter, uint32_t* output,
                           const void* data, int32_t length) {
  return RunFlashRequest(Builder::Command, holder, subCommand, 0, parameter, output, data, length);
}

int32_t UploadDeviceFlashData(ChannelHolder* holder, uint32_t offset, const void* data, int32_t length) {
  return RunFlashRequest(Builder::Upload, holder, FLASH_UPLOAD, offset, 0, nullptr, data, length);
}

void CloseDeviceFlash(ChannelHolder* holder) {
  DeviceFlashCommand(holder, FLASH_CLOSE, 0, nullptr, nullptr, 0);
}

namespace Quillon {

namespace {

int32_t OpenDeviceFlash(ChannelHolder* holder) {
  return DeviceFlashCommand(holder, FLASH_OPEN, 0, nullptr, nullptr, 0);
}

int32_t QueryDeviceFlashHandler(ChannelHolder* holder, uint32_t parameter, uint32_t* value) {
  return DeviceFlashCommand(holder, FLASH_QUERY, parameter, value, nullptr, 0);
}

void ResetDeviceFlashHandler(ChannelHolder* holder) {
  DeviceFlashCommand(holder, FLASH_RESET_HANDLER, 0, nullptr, nullptr, 0);
}

// A null text sends no data, because its length becomes 0.
int32_t DeviceFlashDispatch(ChannelHolder* holder, uint32_t option, const char* text) {
  size_t length = text != nullptr ? std::strlen(text) : 0;
  // A text beyond the request's capacity is refused by the length check.
  int32_t n = static_cast<int32_t>(std::min<size_t>(length, 0x7FFFFFFF));
  return DeviceFlashCommand(holder, FLASH_DISPATCH, option, nullptr, text, n);
}

}  // namespace

void Flasher::ReportStatus(const char* text) { DEBUG_LOG(6, "Quillon: Status = %s\n", text); }

void Flasher::ReportProgress(int percent) { DEBUG_LOG(8, "Quillon: Progress = %d%%\n", percent); }

void Flasher::SetErrorMessage(const char* text) {
  DEBUG_LOG(2, "Quillon: ERROR = %s\n", text);
  lastError = text;
}

// Clears the previous run's error message and processor code, so both describe only this call.
bool Flasher::FlashImage(const uint8_t* data, uint32_t length) {
  lastError = nullptr;
  processorErrorCode = 0;
  ReportStatus(kStatusStarting);
  bool result = false;

  int32_t opened = OpenDeviceFlash(channel);
  DEBUG_LOG(8, "Quillon: OpenDeviceFlash returned %d\n", static_cast<int>(opened));
  // Open results 1 and 2 mean a flash is already running, 3 means newer firmware is needed, and
  // any other nonzero result means flashing is not available.
  if (opened != 0) {
    // Nothing was opened, so nothing is closed.
    if (opened == 3) {
      SetErrorMessage(kMsgNeedNewerFirmware);
    } else if (opened == 1 || opened == 2) {
      SetErrorMessage(kMsgFlashInProgress);
    } else {
      SetErrorMessage(kMsgFlashNotAvailable);
    }
    ReportStatus(kStatusEnding);
    return false;
  }

  // Past a successful open every path closes the session, except the three
  // polling exits inside WaitForFlashCompletion.
  auto failAndClose = [&](const char* text, bool resetHandler) {
    SetErrorMessage(text);
    if (resetHandler) ResetDeviceFlashHandler(channel);
    CloseDeviceFlash(channel);
  };

  uint32_t state = 0;
  int32_t queried = QueryDeviceFlashHandler(channel, FLASH_QUERY_STATE, &state);
  DEBUG_LOG(8, "Quillon: QueryDeviceFlashHandler returned %d\n", static_cast<int>(state));
  if (queried != 0) {
    failAndClose(kMsgQueryFailed, false);
  } else if (state == FLASH_STATE_BUSY) {
    failAndClose(kMsgFlashInProgress, false);
  } else if (state != FLASH_STATE_IDLE && state != FLASH_STATE_FINISHED && state != FLASH_STATE_FAILED) {
    // Only an idle, finished or failed handler goes on to the upload.
    failAndClose(kMsgFlashNotAvailable, false);
  } else {
    // A previous session's result is still held: clear it first.
    if (state != FLASH_STATE_IDLE) ResetDeviceFlashHandler(channel);
    result = UploadAndDispatch(data, length);
  }

  // Reached on every path after a successful open, including failures and time-outs in the wait.
  ReportStatus(kStatusEnding);
  return result;
}

// Each failure here resets the handler and closes the session before returning false; on success,
// closing is left to WaitForFlashCompletion.
bool Flasher::UploadAndDispatch(const uint8_t* data, uint32_t length) {
  ReportStatus(kStatusUploading);
  DEBUG_LOG(6, "Quillon: Uploading %d bytes\n", static_cast<int>(length));
  uint32_t generation = GetGeneration(channel);
  if (generation < 4) {
    SetErrorMessage(kMsgNoGeneration);
    ResetDeviceFlashHandler(channel);
    CloseDeviceFlash(channel);
    return false;
  }

  ReportProgress(0);
  const uint32_t capacity = static_cast<uint32_t>(VUZA::CMD::Flash::DataCapacity(generation));
  uint32_t offset = 0;
  uint32_t remaining = length;
  int lastReported = 0;
  while (remaining > 0) {
    // The percent counts the bytes sent before this chunk. With length 10000 and capacity 4000,
    // the offsets are 0, 4000 and 8000, giving 0, 40 and 80. Only 40 and 80 are reported, then 100
    // after the loop. A zero length never enters the loop, so it never divides by zero.
    int percent = static_cast<int>(static_cast<uint64_t>(offset) * 100 / length);
    if (percent - lastReported >= kProgressStep) {
      ReportProgress(percent);
      lastReported = percent;
    }
    // The last chunk carries what is left: 10000 bytes go as 4000, 4000 and 2000.
    uint32_t n = std::min(remaining, capacity);
    int32_t rc = UploadDeviceFlashData(channel, offset, data + offset, static_cast<int32_t>(n));
    if (rc != 0) {
      DEBUG_LOG(2, "Quillon: Error %d at offset %d\n", static_cast<int>(rc), static_cast<int>(offset));
      SetErrorMessage(kMsgUploadFailed);
      ResetDeviceFlashHandler(channel);
      CloseDeviceFlash(channel);
      return false;
    }
    offset += n;
    remaining -= n;
  }
  ReportProgress(100);
  ReportStatus(kStatusDispatching);

  int32_t dispatched = DeviceFlashDispatch(channel, dispatchOption, dispatchText);
  if (dispatched != 0) {
    DEBUG_LOG(2, "Quillon: Error! DeviceFlashDispatch returned %d\n", static_cast<int>(dispatched));
    SetErrorMessage(kMsgDispatchFailed);
    ResetDeviceFlashHandler(channel);
    CloseDeviceFlash(channel);
    return false;
  }
  return WaitForFlashCompletion();
}

bool Flasher::WaitForFlashCompletion() {
  WaitClock& clock = SessionClock();
  ReportStatus(kStatusUpdating);
  const uint64_t start = clock.NowMs();
  uint64_t lastChange = start;
  uint32_t lastPercent = 0;
  ReportProgress(0);
  // The first poll comes only after one full interval.
  clock.SleepMs(kPollIntervalMs);

  // Negative timeouts count as 0. For example, flashTimeout 3600 gives a limit of 3,600,000 ms.
  const uint64_t stallLimitMs = static_cast<uint64_t>(std::max<int32_t>(stallTimeout, 0)) * 1000;
  const uint64_t flashLimitMs = static_cast<uint64_t>(std::max<int32_t>(flashTimeout, 0)) * 1000;
  bool success = false;
  for (;;) {
    uint32_t state = 0;
    uint32_t percent = 0;
    // Both queries must succeed; if state or percent is unreadable, the session stays open and the
    // call fails.
    if (QueryDeviceFlashHandler(channel, FLASH_QUERY_STATE, &state) != 0 ||
        QueryDeviceFlashHandler(channel, FLASH_QUERY_PERCENT, &percent) != 0) {
      // The session is left open: its state is unknown.
      SetErrorMessage(kMsgProgressUnknown);
      return false;
    }
    ReportProgress(static_cast<int>(percent));
    // An idle handler after dispatch counts as finished.
    if (state == FLASH_STATE_IDLE || state == FLASH_STATE_FINISHED) {
      DEBUG_LOG(8, "Quillon: Success! Status=%d Percent=%d\n", static_cast<int>(state), static_cast<int>(percent));
      success = true;
      break;
    }
    if (state == FLASH_STATE_FAILED) {
      DEBUG_LOG(2, "Quillon: Error! Status=%d Percent=%d\n", static_cast<int>(state), static_cast<int>(percent));
      uint32_t code = kNoErrorCode;
      // The processor code is kept only when the query succeeds and returns a real code.
      if (QueryDeviceFlashHandler(channel, FLASH_QUERY_ERROR_CODE, &code) == 0 && code != kNoErrorCode) {
        DEBUG_LOG(2, "Quillon: Internal management processor error code = %d\n", static_cast<int>(code));
        processorErrorCode = code;
      }
      break;
    }
    uint64_t now = clock.NowMs();
    // A stall timeout of 0 turns the stall check off. While the percent reads 99, the stall timer
    // is neither updated nor checked. For example, with a stall timeout of 60, a percent stuck at
    // 40 fails once more than 60000 ms pass after it last changed.
    if (stallTimeout != 0 && percent != kStuckPercent) {
      if (percent != lastPercent) {
        lastPercent = percent;
        lastChange = now;
      } else if (now - lastChange > stallLimitMs) {
        DEBUG_LOG(2, "Quillon: Flash appears to be stuck!\n");
        SetErrorMessage(kMsgProgressUnknown);
        return false;
      }
    }
    // Total time is measured from `start`, which is taken before the first sleep.
    if (now - start > flashLimitMs) {
      DEBUG_LOG(2, "Quillon: Flash took too long!\n");
      SetErrorMessage(kMsgProgressUnknown);
      return false;
    }
    clock.SleepMs(kPollIntervalMs);
  }

  // Only the finished and failed exits reach this point; both reset the handler and close the
  // session.
  DEBUG_LOG(10, "Quillon: Closing device flash\n");
  ResetDeviceFlashHandler(channel);
  CloseDeviceFlash(channel);
  if (success) {
    ReportStatus(kStatusCompleted);
    return true;
  }
  SetErrorMessage(processorErrorCode == kAlreadyQueuedCode ? kMsgAlreadyQueued : kMsgFlashFailed);
  return false;
}

}  // namespace Quillon
}  // namespace Vex
