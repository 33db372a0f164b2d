#include "support/debug_log.h"
extern "C" __attribute__((visibility("default"))) void Cleanup() {}
