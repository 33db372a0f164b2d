// The processor's own check of an uploaded firmware image package before it
// flashes it: fingerprint block and certificates skipped, header, sub-target
// info, target list, instructions.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "scenario.h"

namespace vmp {

struct ImageInfo {
  Guid device{};
  uint32_t update_flags = 0;
  std::string version;  // header version text
};

// False with a reason when the bytes are not a well-formed package.
bool CheckImage(std::span<const uint8_t> data, ImageInfo& info, std::string& why);

}  // namespace vmp
