// The little-endian and wiping helpers live below the platform layer, in
// base/bytes.h; this name stays for the code above it.
#pragma once

#include "base/bytes.h"
