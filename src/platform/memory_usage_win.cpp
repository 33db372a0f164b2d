// Memory use of this process on Windows.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"

#include <psapi.h>

#include "platform/memory_usage.h"

namespace platform {

MemoryUsage GetMemoryUsage() {
  MemoryUsage usage;
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
    usage.residentBytes = counters.WorkingSetSize;
    usage.peakResidentBytes = counters.PeakWorkingSetSize;
  }
  return usage;
}

// The system keeps the peak working set for the life of the process.
bool ResetPeakMemoryUsage() { return false; }

}  // namespace platform

#endif  // _WIN32
