// Feeds arbitrary bytes to the package parser and to everything that reads a
// parsed package. The input buffer is exactly the data (no trailing zeros), so
// any read past the end is caught.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "images/fw_id.h"
#include "images/fw_image.h"
#include "images/fw_version.h"
#include "support/debug_log.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Format every log line without writing it anywhere.
  DebugSetEnabled(true);
  DebugSetDefaultFile("");
  DebugSetDebuggerCopy(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x7FFFFFFF) return 0;
  FwImage image;
  if (!ParseImagePackage(image, data, static_cast<int32_t>(size))) {
    if (image.data != nullptr || image.header != nullptr || image.payloadSize != 0) std::abort();
    return 0;
  }
  // Every area lies inside the data.
  const uint8_t* end = data + size;
  if (image.header < data || image.header + 160 > end) std::abort();
  if (image.payload < data || image.payload > end || image.payload + image.payloadSize != end) std::abort();
  int32_t count = GetTargetCount(image);
  if (count < 1 || count > 256) std::abort();
  unsigned sum = 0;
  for (int32_t i = 0; i < count; ++i) sum += FormatFwId(GetTargetId(image, i)).size();
  sum += FormatFwId(GetDeviceId(image)).size() + GetUpdateFlags(image);
  FwVersion v = GetImageVersion(image);
  sum += static_cast<unsigned>(FormatVersion(v).size());
  // Keep the results alive.
  if (sum == 0xFFFFFFFFu) std::puts("");
  return 0;
}
