// Waiting for the management processor to come back after a restart: probe the
// channel until three pings in a row are answered, within a time limit.
#include <cstdint>

#include "mp/flasher.h"
#include "support/debug_log.h"

namespace Vex {

namespace {

constexpr uint64_t kRebootGraceMs = 45000;  // the processor needs this long before it can answer
constexpr int32_t kRebootProbeSeconds = 75;
constexpr uint64_t kStepPauseMs = 1000;
constexpr uint64_t kPingPauseMs = 3000;

enum class Probe { Create, Reset, Ping1, Ping2, Ping3, Alive };

// One step of the probe on the holder's channel; every channel status is kept
// in the holder. Returns the next step.
Probe RunStep(Probe step, ChannelHolder* holder, WaitClock& clock) {
  VUZA::ChannelApi& api = VUZA::Channels();
  switch (step) {
    case Probe::Create:
      DEBUG_LOG(10, "Vex::VerifyFirmwareIsAlive: Create\n");
      if (holder->handle != nullptr) {
        holder->lastStatus = api.Close(holder->handle);
        holder->handle = nullptr;
      }
      holder->lastStatus = api.Create(&holder->handle, CHIF_TYPE_COMMAND);
      return holder->lastStatus == win32::ERROR_SUCCESS && holder->handle != nullptr ? Probe::Ping1
                                                                                    : Probe::Create;
    case Probe::Reset:
      DEBUG_LOG(10, "Vex::VerifyFirmwareIsAlive: Reset\n");
      holder->lastStatus = api.Reset(holder->handle);
      return holder->lastStatus == win32::ERROR_SUCCESS ? Probe::Ping1 : Probe::Reset;
    case Probe::Ping1:
      DEBUG_LOG(10, "Vex::VerifyFirmwareIsAlive: Ping1\n");
      holder->lastStatus = api.Ping(holder->handle);
      return holder->lastStatus == win32::ERROR_SUCCESS ? Probe::Ping2 : Probe::Reset;
    case Probe::Ping2:
      DEBUG_LOG(10, "Vex::VerifyFirmwareIsAlive: Ping2\n");
      clock.SleepMs(kPingPauseMs);
      holder->lastStatus = api.Ping(holder->handle);
      return holder->lastStatus == win32::ERROR_SUCCESS ? Probe::Ping3 : Probe::Reset;
    case Probe::Ping3:
      DEBUG_LOG(10, "Vex::VerifyFirmwareIsAlive: Ping3\n");
      clock.SleepMs(kPingPauseMs);
      holder->lastStatus = api.Ping(holder->handle);
      return holder->lastStatus == win32::ERROR_SUCCESS ? Probe::Alive : Probe::Reset;
    case Probe::Alive:
      break;
  }
  return Probe::Alive;
}

bool ProbeUntilAlive(ChannelHolder* holder, int32_t limitSeconds) {
  WaitClock& clock = SessionClock();
  DEBUG_LOG(10, "Vex::VerifyFirmwareIsAlive: Checking management processor\n");
  const uint64_t start = clock.NowMs();
  const int64_t limitMs = static_cast<int64_t>(limitSeconds) * 1000;
  Probe step = holder->handle != nullptr ? Probe::Reset : Probe::Create;
  while (step != Probe::Alive) {
    // The limit is checked before every step, so a limit of 0 touches nothing.
    if (static_cast<int64_t>(clock.NowMs() - start) >= limitMs) {
      DEBUG_LOG(2, "Vex::VerifyFirmwareIsAlive: He's dead Jim\n");
      return false;
    }
    step = RunStep(step, holder, clock);
    clock.SleepMs(kStepPauseMs);
  }
  DEBUG_LOG(10, "Vex::VerifyFirmwareIsAlive: It's alive!\n");
  return true;
}

}  // namespace

bool VerifyFirmwareIsAlive(ChannelHolder* holder, int32_t limitSeconds) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) { return ProbeUntilAlive(h, limitSeconds); });
}

bool WaitForRebootToComplete(ChannelHolder* holder) {
  DEBUG_LOG(10, "Vex::WaitForRebootToComplete: Waiting for Vex to come back\n");
  if (holder != nullptr && holder->handle != nullptr) {
    holder->lastStatus = VUZA::Channels().Close(holder->handle);
    holder->handle = nullptr;
  }
  SessionClock().SleepMs(kRebootGraceMs);
  return VerifyFirmwareIsAlive(holder, kRebootProbeSeconds);
}

}  // namespace Vex
