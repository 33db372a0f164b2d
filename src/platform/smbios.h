// Where the SMBIOS structure table comes from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// Largest SMBIOS table file that is read (an SMBIOS 3 table may in theory be
// larger, but no real table comes near this).
inline constexpr size_t kMaxSmbiosFileSize = 16u * 1024u * 1024u;

// A structure table and what its entry point says about it.
struct SmbiosTableData {
  std::vector<uint8_t> bytes;  // the structures, no entry point
  // The number of structures the entry point gives ("_SM_" and "_DMI_"
  // entry points do); 0 when it gives none.
  size_t structureCount = 0;
};

// Reads the system's SMBIOS structure table. On Linux that is
// /sys/firmware/dmi/tables/DMI, cut to the length and structure count of the
// entry point beside it (smbios_entry_point) when that can be read; both are
// readable by root only. On Windows it is the firmware table of the "RSMB"
// provider (see SmbiosTableFromFirmware). On both, the environment variable
// QUILLON_SMBIOS names a file to read instead (see SmbiosTableFromFile).
// False when no table could be read; `table` is then empty and *problem says
// why, for the log.
bool ReadSmbiosTable(SmbiosTableData& table, std::string* problem);

// Extracts the structure table from the contents of an SMBIOS table file. A
// file that starts with an "_SM3_", "_SM_" or legacy "_DMI_" entry point (as
// written by `dmidecode --dump-bin`) is cut to the table the entry point
// describes, clamped to the file, with the entry point's structure count;
// any other file is taken as a raw structure table. False, with *problem set,
// when the entry point is truncated, fails its checksum or points outside
// the file.
bool SmbiosTableFromFile(const uint8_t* data, size_t size, SmbiosTableData& table, std::string* problem);

// Extracts the structure table from the buffer the Windows firmware table
// call fills for the "RSMB" provider: an 8-byte header (calling method,
// major version, minor version and DMI revision bytes, then the u32 length
// of the table) followed by the table. A length beyond the buffer is cut to
// it; the header gives no structure count (0). False, with *problem set, for
// a buffer shorter than the header or an empty table.
bool SmbiosTableFromFirmware(const uint8_t* data, size_t size, SmbiosTableData& table, std::string* problem);

// What an SMBIOS entry point ("_SM3_", "_SM_", "_DMI_") says about its table.
struct SmbiosEntryPoint {
  uint64_t address = 0;  // of the table (in a table file: its offset)
  uint64_t length = 0;   // exact, or the maximum for "_SM3_"
  size_t count = 0;      // structures; 0: not given
};
enum class SmbiosAnchor { None, Read, Refused };
// Reads the entry point at the start of `data`: None when there is none,
// Refused (with *problem set) when it is cut short or damaged.
SmbiosAnchor ReadSmbiosEntryPoint(const uint8_t* data, size_t size, SmbiosEntryPoint& ep, std::string* problem);

}  // namespace platform
