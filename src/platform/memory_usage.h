// Resident memory of this process, for benchmarks and diagnostics.
#pragma once

#include <cstdint>

namespace platform {

struct MemoryUsage {
  uint64_t residentBytes = 0;      // now
  uint64_t peakResidentBytes = 0;  // high-water mark since start or the last reset
};

MemoryUsage GetMemoryUsage();
// Restarts the high-water mark at the current resident size. False when the
// system does not allow it (the mark then keeps counting from the start).
bool ResetPeakMemoryUsage();

}  // namespace platform
