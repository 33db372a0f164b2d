// Feeds arbitrary text to the version parsers and checks the promises of a
// failed parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "images/fw_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  FwVersion v;
  if (!ParseVersionText(v, text)) {
    // A failure leaves no numbers behind.
    if (!IsEmptyVersion(v) || v.series != 0 || v.revision != 0 || v.build != 0) std::abort();
    if (FormatVersion(v) != "Unknown") std::abort();
  }
  FwVersion reference;
  ParseVersionText(reference, "2.10 (05/21/2019)");
  // The ordering never says both.
  if (IsNewer(v, reference) && IsOlder(v, reference)) std::abort();
  if (IsNewer(v, v) || IsOlder(v, v)) std::abort();
  FormatVersion(v);

  FwVersion dotted;
  ParseDottedVersion(dotted, text);
  FormatVersion(dotted);
  FwVersion date;
  if (!ParseVersionDate(date, text) && (date.year != 0 || date.month != 0 || date.day != 0)) std::abort();
  return 0;
}
