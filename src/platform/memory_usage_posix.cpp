/*
 * Reads current and peak resident memory from the VmRSS and VmHWM lines of /proc/self/status; the
 * reset writes to /proc/self/clear_refs.
 */
#include "platform/memory_usage.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {

MemoryUsage GetMemoryUsage() {
  MemoryUsage usage;
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen("/proc/self/status", "r"), &std::fclose);
  if (f) {
    char line[256];
    while (std::fgets(line, sizeof line, f.get()) != nullptr) {
      unsigned long long kib = 0;
      // The file counts in kB: "VmRSS: 1234 kB" gives 1263616 bytes; a line matching neither
      // pattern changes nothing.
      if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) usage.residentBytes = kib * 1024u;
      if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) usage.peakResidentBytes = kib * 1024u;
    }
  }
  // Without /proc the peak comes from getrusage, whose ru_maxrss is taken as kilobytes; the
  // current size then stays 0.
  if (usage.peakResidentBytes == 0) {
    struct rusage ru {};
    if (getrusage(RUSAGE_SELF, &ru) == 0) usage.peakResidentBytes = static_cast<uint64_t>(ru.ru_maxrss) * 1024u;
  }
  return usage;
}

bool ResetPeakMemoryUsage() {
  // Writing 5 to clear_refs restarts the kernel's high-water mark (VmHWM).
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen("/proc/self/clear_refs", "w"), &std::fclose);
  if (!f) return false;
  return std::fputs("5", f.get()) >= 0 && std::fflush(f.get()) == 0;
}

}  // namespace platform
