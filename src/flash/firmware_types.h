// Classification of a component by the kind of firmware it carries, from the
// software key of its description file. Feeds the discovery report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct FirmwareType {
  std::string displayName;                // "Unknown" when unclassified
  std::optional<std::string> shortName;   // none when unclassified
  uint32_t duration = 300;                // expected update time in seconds
};

// `keyName` is the software key's name, `expectedPath` its expected path
// ("firmware:sd:system" and the like).
FirmwareType ClassifyFirmware(const std::string& keyName, const std::string& expectedPath);
