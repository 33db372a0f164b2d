// The status codes live below the platform layer, in base/win32_status.h;
// this name stays for the code above it.
#pragma once

#include "base/win32_status.h"
