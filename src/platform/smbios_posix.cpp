// SMBIOS table from sysfs, or from a file named by QUILLON_SMBIOS.
#include "platform/smbios.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "base/bytes.h"

namespace platform {

namespace {

constexpr const char* kSysfsTable = "/sys/firmware/dmi/tables/DMI";
constexpr const char* kSysfsEntryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr size_t kMaxEntryPointFile = 4096;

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

// What an entry point says about its table.
struct EntryPoint {
  uint64_t address = 0;
  uint64_t length = 0;  // exact, or the maximum for "_SM3_"
  size_t count = 0;     // 0: not given
};

enum class Anchor { None, Read, Refused };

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

Anchor Refuse(std::string* problem, const char* what) {
  if (problem != nullptr) *problem = what;
  return Anchor::Refused;
}

bool ReadLegacy(const uint8_t* data, EntryPoint& ep) {
  if (!ChecksumOk(data, kDmiLength)) return false;
  ep.length = LoadU16(data + kDmiOffTableLength);
  ep.address = LoadU32(data + kDmiOffTableAddress);
  ep.count = LoadU16(data + kDmiOffCount);
  return true;
}

// Reads the entry point at the start of `data`, if there is one.
Anchor ReadEntryPoint(const uint8_t* data, size_t size, EntryPoint& ep, std::string* problem) {
  if (StartsWith(data, size, "_SM3_")) {
    if (size < kSm3MinLength) return Refuse(problem, "the _SM3_ entry point is cut short");
    size_t length = data[kSm3OffLength];
    if (length < kSm3MinLength || length > size || !ChecksumOk(data, length)) {
      return Refuse(problem, "the _SM3_ entry point is damaged (length or checksum)");
    }
    ep.length = LoadU32(data + kSm3OffTableMaxSize);
    ep.address = LoadU64(data + kSm3OffTableAddress);
    return Anchor::Read;
  }
  if (StartsWith(data, size, "_SM_")) {
    if (size < kSm2MinLength) return Refuse(problem, "the _SM_ entry point is cut short");
    size_t length = data[kSm2OffLength];
    // Some firmware gives 0x1E for the 0x1F bytes of the entry point.
    if (length < kSm2MinLength - 1 || length > kSm2MaxLength || length > size || !ChecksumOk(data, length) ||
        !StartsWith(data + kSm2OffLegacy, size - kSm2OffLegacy, "_DMI_") || !ReadLegacy(data + kSm2OffLegacy, ep)) {
      return Refuse(problem, "the _SM_ entry point is damaged (length, checksum or _DMI_ part)");
    }
    return Anchor::Read;
  }
  if (StartsWith(data, size, "_DMI_")) {
    if (size < kDmiLength) return Refuse(problem, "the _DMI_ entry point is cut short");
    if (!ReadLegacy(data, ep)) return Refuse(problem, "the _DMI_ entry point is damaged (checksum)");
    return Anchor::Read;
  }
  return Anchor::None;
}

// The part of `file` an entry point describes, clamped to the file.
bool CutTable(const uint8_t* data, size_t size, const EntryPoint& ep, SmbiosTableData& table,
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

// Why `path` could not be read, in a few words.
std::string ReadProblem(const std::string& path, ReadStatus status) {
  switch (status) {
    case ReadStatus::NotFound:
      return path + ": not found";
    case ReadStatus::TooLarge:
      return path + ": larger than an SMBIOS table can be";
    default:
      break;
  }
  // Opened once more to learn why: sysfs gives the table to root only.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    close(fd);
  } else if (errno == EACCES || errno == EPERM) {
    return path + ": permission denied (reading the SMBIOS table needs root)";
  }
  return path + ": cannot be read";
}

}  // namespace

bool SmbiosTableFromFile(const uint8_t* data, size_t size, SmbiosTableData& table, std::string* problem) {
  table = SmbiosTableData();
  if (data == nullptr || size == 0) {
    if (problem != nullptr) *problem = "the file is empty";
    return false;
  }
  EntryPoint ep;
  switch (ReadEntryPoint(data, size, ep, problem)) {
    case Anchor::Read:
      return CutTable(data, size, ep, table, problem);
    case Anchor::Refused:
      return false;
    case Anchor::None:
      break;
  }
  table.bytes.assign(data, data + size);
  return true;
}

bool ReadSmbiosTable(SmbiosTableData& table, std::string* problem) {
  table = SmbiosTableData();
  std::string path = kSysfsTable;
  auto named = GetEnv("QUILLON_SMBIOS");
  if (named && !named->empty()) path = *named;
  std::vector<uint8_t> file;
  ReadStatus status = ReadWholeFile(path, file, kMaxSmbiosFileSize);
  if (status != ReadStatus::Ok) {
    if (problem != nullptr) *problem = ReadProblem(path, status);
    return false;
  }
  bool ok = false;
  if (named && !named->empty()) {
    ok = SmbiosTableFromFile(file.data(), file.size(), table, problem);
  } else {
    // sysfs gives the bare table; its entry point, in a file of its own,
    // says how long the table is and how many structures it holds.
    table.bytes = std::move(file);
    ok = true;
    std::vector<uint8_t> anchor;
    EntryPoint ep;
    if (ReadWholeFile(kSysfsEntryPoint, anchor, kMaxEntryPointFile) == ReadStatus::Ok) {
      switch (ReadEntryPoint(anchor.data(), anchor.size(), ep, problem)) {
        case Anchor::Read:
          if (ep.length < table.bytes.size()) table.bytes.resize(static_cast<size_t>(ep.length));
          table.structureCount = ep.count;
          break;
        case Anchor::Refused:
          ok = false;
          if (problem != nullptr) *problem = std::string(kSysfsEntryPoint) + ": " + *problem;
          break;
        case Anchor::None:
          break;
      }
    }
  }
  if (ok && table.bytes.empty()) {
    ok = false;
    if (problem != nullptr) *problem = path + ": the table is empty";
  } else if (!ok && named && !named->empty() && problem != nullptr) {
    *problem = path + ": " + *problem;
  }
  if (!ok) table = SmbiosTableData();
  return ok;
}

}  // namespace platform
