// The device flash session: hands one firmware image to the management
// processor's flash handler, follows the flash to its end and leaves one user
// text behind when anything fails.
//
//   Vex::Quillon::Flasher flasher;
//   flasher.channel = &holder;
//   if (!flasher.FlashImage(data, size)) show(flasher.lastError);
#pragma once

#include <cstdint>

#include "mp/vuza.h"

namespace Vex {

// Sub-commands of the Flash command.
inline constexpr uint32_t FLASH_OPEN = 1;
inline constexpr uint32_t FLASH_CLOSE = 2;
inline constexpr uint32_t FLASH_UPLOAD = 3;
inline constexpr uint32_t FLASH_DISPATCH = 4;
inline constexpr uint32_t FLASH_QUERY = 5;
inline constexpr uint32_t FLASH_RESET_HANDLER = 6;

// Parameters of FLASH_QUERY.
inline constexpr uint32_t FLASH_QUERY_STATE = 1;
inline constexpr uint32_t FLASH_QUERY_PERCENT = 2;
inline constexpr uint32_t FLASH_QUERY_ERROR_CODE = 3;

// Handler states.
inline constexpr uint32_t FLASH_STATE_IDLE = 0;
inline constexpr uint32_t FLASH_STATE_BUSY = 1;
inline constexpr uint32_t FLASH_STATE_FINISHED = 2;
inline constexpr uint32_t FLASH_STATE_FAILED = 3;

// One Flash request. Returns the sub-command's result code (response offset
// 12) and stores the output value (offset 32) when `output` is given; -1 when
// the generation is below 4, the length is negative or above the chunk
// capacity, or the exchange failed (a reply too short for the fields read
// included).
int32_t DeviceFlashCommand(ChannelHolder* holder, uint32_t subCommand, uint32_t parameter, uint32_t* output,
                           const void* data, int32_t length);
// Sub-command 3: one chunk of the image at `offset`.
int32_t UploadDeviceFlashData(ChannelHolder* holder, uint32_t offset, const void* data, int32_t length);
// Sub-command 2; the result is ignored.
void CloseDeviceFlash(ChannelHolder* holder);

// The clock of the flash session and of the restart wait: the scaled platform
// clock, unless a test routes it elsewhere.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  virtual uint64_t NowMs() = 0;
  virtual void SleepMs(uint64_t ms) = 0;
};
WaitClock& SessionClock();
// For tests: routes every wait and time reading through `clock` (nullptr
// restores the platform clock) and returns the previous routing.
WaitClock* SetWaitClockForTesting(WaitClock* clock);

// After a flash that restarts the processor: closes the holder's channel,
// waits 45 s and probes for 75 s (VerifyFirmwareIsAlive).
bool WaitForRebootToComplete(ChannelHolder* holder);
// Probes until the processor answers three pings in a row, within `limitSeconds`
// on the scaled clock. A null holder uses a private channel.
bool VerifyFirmwareIsAlive(ChannelHolder* holder, int32_t limitSeconds);

namespace Quillon {

// User texts of the session.
inline constexpr const char* kMsgNeedNewerFirmware =
    "A newer version of the management processor firmware is required to perform this operation.";
inline constexpr const char* kMsgFlashInProgress = "Another flash operation is already in progress.";
inline constexpr const char* kMsgFlashNotAvailable = "Device flash is not available.";
inline constexpr const char* kMsgQueryFailed = "Unable to query device flash status.";
inline constexpr const char* kMsgNoGeneration = "Can't determine management processor generation";
inline constexpr const char* kMsgUploadFailed = "Failed to upload device firmware image.";
inline constexpr const char* kMsgDispatchFailed =
    "Failed to begin firmware update. The most likely cause is an invalid image.";
inline constexpr const char* kMsgProgressUnknown =
    "Failed to determine progress of device flash operation. Please examine server's Kestrelog to verify the "
    "flash result.";
inline constexpr const char* kMsgAlreadyQueued =
    "This firmware is already queued for installation. You must reboot to complete the flash process before "
    "running this component again.";
inline constexpr const char* kMsgFlashFailed = "Device flash has failed.";

class Flasher {
 public:
  Flasher() = default;
  virtual ~Flasher() = default;
  Flasher(const Flasher&) = delete;
  Flasher& operator=(const Flasher&) = delete;

  // Base: logs "Quillon: Status = %s" at level 6.
  virtual void ReportStatus(const char* text);
  // Base: logs "Quillon: Progress = %d%%" at level 8.
  virtual void ReportProgress(int percent);

  // The whole session for one image. False on every failure, with lastError set.
  bool FlashImage(const uint8_t* data, uint32_t length);
  // Logs "Quillon: ERROR = %s" at level 2 and keeps the text in lastError.
  void SetErrorMessage(const char* text);

  ChannelHolder* channel = nullptr;
  int32_t stallTimeout = 300;    // seconds; 0 = no stall detection
  int32_t flashTimeout = 1800;   // seconds of polling after dispatch
  uint32_t dispatchOption = 0;
  const char* dispatchText = nullptr;  // NUL-terminated, or null for none
  const char* lastError = nullptr;     // a constant text, null until a failure
  uint32_t processorErrorCode = 0;

 protected:
  bool WaitForFlashCompletion();
  // Upload, dispatch and the wait, once the handler is open and idle.
  bool UploadAndDispatch(const uint8_t* data, uint32_t length);
};

}  // namespace Quillon
}  // namespace Vex
