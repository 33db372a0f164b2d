// The SMBIOS table inside the bytes that hold it: a table file with or
// without its entry point, or the buffer the Windows firmware table call
// fills. Portable, so the parsing is the same (and tested the same) on every
// system.
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "platform/smbios.h"

namespace platform {

namespace {

// 64-bit entry point ("_SM3_").
constexpr size_t kSm3MinLength = 0x18;
constexpr size_t kSm3OffLength = 0x06;        // u8: length of the entry point
constexpr size_t kSm3OffTableMaxSize = 0x0C;  // u32
constexpr size_t kSm3OffTableAddress = 0x10;  // u64

// 32-bit entry point ("_SM_"), with a legacy entry point at 0x10 inside it.
constexpr size_t kSm2MinLength = 0x1F;
constexpr size_t kSm2OffLength = 0x05;  // u8: length of the entry point
constexpr size_t kSm2MaxLength = 0x20;
constexpr size_t kSm2OffLegacy = 0x10;

// Legacy entry point ("_DMI_"), alone or inside "_SM_".
constexpr size_t kDmiLength = 0x0F;
constexpr size_t kDmiOffTableLength = 0x06;   // u16
constexpr size_t kDmiOffTableAddress = 0x08;  // u32
constexpr size_t kDmiOffCount = 0x0C;         // u16: number of structures

bool StartsWith(const uint8_t* data, size_t size, const char* magic) {
  size_t n = std::strlen(magic);
  return size >= n && std::memcmp(data, magic, n) == 0;
}

// An entry point's bytes add up to 0.
bool ChecksumOk(const uint8_t* data, size_t length) {
  uint8_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum == 0;
}

SmbiosAnchor Refuse(std::string* problem, const char* what) {
  if (problem != nullptr) *problem = what;
  return SmbiosAnchor::Refused;
}

bool ReadLegacy(const uint8_t* data, SmbiosEntryPoint& ep) {
  if (!ChecksumOk(data, kDmiLength)) return false;
  ep.length = LoadU16(data + kDmiOffTableLength);
  ep.address = LoadU32(data + kDmiOffTableAddress);
  ep.count = LoadU16(data + kDmiOffCount);
  return true;
}

// The part of `file` an entry point describes, clamped to the file.
bool CutTable(const uint8_t* data, size_t size, const SmbiosEntryPoint& ep, SmbiosTableData& table,
              std::string* problem) {
  if (ep.address >= size) {
    if (problem != nullptr) *problem = "the entry point's table address lies beyond the file";
    return false;
  }
  uint64_t available = size - ep.address;
  size_t take = static_cast<size_t>(ep.length < available ? ep.length : available);
  table.bytes.assign(data + ep.address, data + ep.address + take);
  table.structureCount = ep.count;
  return true;
}

// The buffer of the firmware table call ("RSMB"): calling method, major
// and minor version, DMI revision (one byte each), the u32 length of the
// table, then the table.
constexpr size_t kRawOffTableLength = 4;
constexpr size_t kRawHeaderSize = 8;

}  // namespace

SmbiosAnchor ReadSmbiosEntryPoint(const uint8_t* data, size_t size, SmbiosEntryPoint& ep, std::string* problem) {
  if (StartsWith(data, size, "_SM3_")) {
    if (size < kSm3MinLength) return Refuse(problem, "the _SM3_ entry point is cut short");
    size_t length = data[kSm3OffLength];
    if (length < kSm3MinLength || length > size || !ChecksumOk(data, length)) {
      return Refuse(problem, "the _SM3_ entry point is damaged (length or checksum)");
    }
    ep.length = LoadU32(data + kSm3OffTableMaxSize);
    ep.address = LoadU64(data + kSm3OffTableAddress);
    return SmbiosAnchor::Read;
  }
  if (StartsWith(data, size, "_SM_")) {
    if (size < kSm2MinLength) return Refuse(problem, "the _SM_ entry point is cut short");
    size_t length = data[kSm2OffLength];
    // Some firmware gives 0x1E for the 0x1F bytes of the entry point.
    if (length < kSm2MinLength - 1 || length > kSm2MaxLength || length > size || !ChecksumOk(data, length) ||
        !StartsWith(data + kSm2OffLegacy, size - kSm2OffLegacy, "_DMI_") || !ReadLegacy(data + kSm2OffLegacy, ep)) {
      return Refuse(problem, "the _SM_ entry point is damaged (length, checksum or _DMI_ part)");
    }
    return SmbiosAnchor::Read;
  }
  if (StartsWith(data, size, "_DMI_")) {
    if (size < kDmiLength) return Refuse(problem, "the _DMI_ entry point is cut short");
    if (!ReadLegacy(data, ep)) return Refuse(problem, "the _DMI_ entry point is damaged (checksum)");
    return SmbiosAnchor::Read;
  }
  return SmbiosAnchor::None;
}

bool SmbiosTableFromFile(const uint8_t* data, size_t size, SmbiosTableData& table, std::string* problem) {
  table = SmbiosTableData();
  if (data == nullptr || size == 0) {
    if (problem != nullptr) *problem = "the file is empty";
    return false;
  }
  SmbiosEntryPoint ep;
  switch (ReadSmbiosEntryPoint(data, size, ep, problem)) {
    case SmbiosAnchor::Read:
      return CutTable(data, size, ep, table, problem);
    case SmbiosAnchor::Refused:
      return false;
    case SmbiosAnchor::None:
      break;
  }
  table.bytes.assign(data, data + size);
  return true;
}

bool SmbiosTableFromFirmware(const uint8_t* data, size_t size, SmbiosTableData& table, std::string* problem) {
  table = SmbiosTableData();
  if (data == nullptr || size < kRawHeaderSize) {
    if (problem != nullptr) *problem = "the firmware table is shorter than its header";
    return false;
  }
  uint64_t length = LoadU32(data + kRawOffTableLength);
  uint64_t available = size - kRawHeaderSize;
  // A length beyond what came is cut to what came; what follows the table
  // is none of it.
  size_t take = static_cast<size_t>(length < available ? length : available);
  if (take == 0) {
    if (problem != nullptr) *problem = "the firmware table is empty";
    return false;
  }
  table.bytes.assign(data + kRawHeaderSize, data + kRawHeaderSize + take);
  return true;
}

}  // namespace platform
