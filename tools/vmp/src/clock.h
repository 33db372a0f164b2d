// The simulator's one clock. QUILLON_TIME_SCALE=N makes it run N times faster
// than the wall clock, so that a 45 s restart takes 45/N s in a test while the
// protocol's timings keep their proportions.
#pragma once

#include <chrono>
#include <cstdint>

namespace vmp {

class ScaledClock {
 public:
  // Reads QUILLON_TIME_SCALE; a missing, unparsable or non-positive value
  // leaves the scale at 1 (and Init reports it on standard error).
  static void Init();
  static double Scale();

  // Scaled milliseconds since Init.
  static int64_t NowMs();
  // Real (steady) time point at which a scaled delay that starts now ends.
  static std::chrono::steady_clock::time_point DeadlineAfter(int64_t scaled_ms);
  // Real milliseconds since Init, for transcripts.
  static int64_t RealMs();

 private:
  static double scale_;
  static std::chrono::steady_clock::time_point start_;
};

}  // namespace vmp
