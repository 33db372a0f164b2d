// The platform identifier that names the server model in the inventory.
#pragma once

#include <cstdint>

#include "images/fw_id.h"

struct ChannelHolder;

// Finds the platform identifier: the first SMBIOS type-195 record when it
// gives a non-zero one, else programmable logic registers 2 (high byte) and 1
// (low byte). On success the process-wide platform id holds it. False when
// both the record and a register read fail.
bool DeterminePlatformId(ChannelHolder* holder);

// The platform target id {00000000-0000-0000-0000-00000000HHLL}; the template
// value {...0000ffff} until an identifier has been determined.
FwId PlatformTargetId();
