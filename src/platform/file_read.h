// Whole-file reads into a buffer that already holds other data (a side-car
// signature file followed by its ZIP file in one buffer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace platform {

// Reads the whole file at `path` into `out` starting at `offset`: the bytes
// before `offset` are kept, the file follows them, then `trailingZeros` zero
// bytes. Refused (TooLarge) when offset + file length exceeds `limit`; only
// a regular file is read (anything else is refused without waiting on it).
// On any failure `out` is cut back to `offset` bytes.
ReadStatus ReadWholeFileAt(const std::string& path, std::vector<uint8_t>& out, size_t offset, size_t limit,
                           size_t trailingZeros = 0);

}  // namespace platform
