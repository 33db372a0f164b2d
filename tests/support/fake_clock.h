// A clock for the flash session and restart tests: time moves only when the
// code under test sleeps, and every sleep is recorded.
//
//   FakeClock clock(&fake.calls);   // sleeps appear among the channel calls
//   clock.onSleep = [&](uint64_t now) { if (now >= 5000) fake.FailCreate(0); };
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "mp/flasher.h"

class FakeClock final : public Vex::WaitClock {
 public:
  // `journal`, when given, receives "sleep N" for every sleep.
  explicit FakeClock(std::vector<std::string>* journal = nullptr) : journal_(journal) {
    previous_ = Vex::SetWaitClockForTesting(this);
  }
  ~FakeClock() override { Vex::SetWaitClockForTesting(previous_); }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  uint64_t NowMs() override { return now; }
  void SleepMs(uint64_t ms) override {
    sleeps.push_back(ms);
    if (journal_ != nullptr) journal_->push_back("sleep " + std::to_string(ms));
    now += ms;
    if (onSleep) onSleep(now);
  }
  uint64_t TotalSlept() const {
    uint64_t total = 0;
    for (uint64_t s : sleeps) total += s;
    return total;
  }

  uint64_t now = 0;
  std::vector<uint64_t> sleeps;
  // Runs after every sleep with the new time: the world changes while the code waits.
  std::function<void(uint64_t)> onSleep;

 private:
  std::vector<std::string>* journal_;
  Vex::WaitClock* previous_ = nullptr;
};
