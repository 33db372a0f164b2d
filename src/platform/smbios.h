// Where the SMBIOS structure table comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Largest SMBIOS table file that is read (an SMBIOS 3 table may in theory be
// larger, but no real table comes near this).
inline constexpr size_t kMaxSmbiosFileSize = 16u * 1024u * 1024u;

// Reads the system's SMBIOS structure table into `table` (structures only, no
// entry point). On Linux that is /sys/firmware/dmi/tables/DMI; the environment
// variable QUILLON_SMBIOS names a file to read instead. False when no table
// could be read; `table` is then empty.
bool ReadSmbiosTable(std::vector<uint8_t>& table);

// Extracts the structure table from the contents of an SMBIOS table file. A
// file that starts with an "_SM_" or "_SM3_" entry point (as written by
// `dmidecode --dump-bin`) is cut to the table the entry point describes,
// clamped to the file; any other file is taken as a raw structure table.
// False when the entry point is truncated or points outside the file.
bool SmbiosTableFromFile(const uint8_t* data, size_t size, std::vector<uint8_t>& table);

}  // namespace platform
