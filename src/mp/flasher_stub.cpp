// TEMPORARY stand-in for the device flash session until its implementation
// is merged: every session fails, so no install can report success. Delete
// this file with that merge.
#include "mp/flasher.h"

#include "support/debug_log.h"

namespace Vex {

int32_t DeviceFlashCommand(ChannelHolder*, uint32_t, uint32_t, uint32_t*, const void*, int32_t) { return -1; }
int32_t UploadDeviceFlashData(ChannelHolder*, uint32_t, const void*, int32_t) { return -1; }
void CloseDeviceFlash(ChannelHolder*) {}
bool WaitForRebootToComplete(ChannelHolder*) { return false; }
bool VerifyFirmwareIsAlive(ChannelHolder*, int32_t) { return false; }

namespace Quillon {

void Flasher::ReportStatus(const char* text) { DEBUG_LOG(6, "Quillon: Status = %s\n", text); }
void Flasher::ReportProgress(int percent) { DEBUG_LOG(8, "Quillon: Progress = %d%%\n", percent); }
void Flasher::SetErrorMessage(const char* text) {
  DEBUG_LOG(2, "Quillon: ERROR = %s\n", text);
  lastError = text;
}
bool Flasher::FlashImage(const uint8_t*, uint32_t) {
  SetErrorMessage(kMsgFlashNotAvailable);
  return false;
}
bool Flasher::WaitForFlashCompletion() { return false; }

}  // namespace Quillon
}  // namespace Vex
