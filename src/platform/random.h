// The system's source of random bytes (the entropy source of the channel
// security's random generator).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

// Fills `buffer` with `length` bytes from the system's random source.
// False when the source fails.
bool SystemRandom(uint8_t* buffer, size_t length);

}  // namespace platform
