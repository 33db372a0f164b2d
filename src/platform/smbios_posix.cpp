// SMBIOS table from sysfs, or from a file named by QUILLON_SMBIOS.
#include "platform/smbios.h"

#include <cstring>
#include <string>

#include "platform/platform.h"
#include "base/bytes.h"

namespace platform {

namespace {

constexpr const char* kSysfsTable = "/sys/firmware/dmi/tables/DMI";

// 32-bit entry point ("_SM_").
constexpr size_t kSm2EntryLength = 0x1F;
constexpr size_t kSm2OffTableLength = 0x16;  // u16
constexpr size_t kSm2OffTableAddress = 0x18;  // u32

// 64-bit entry point ("_SM3_").
constexpr size_t kSm3EntryLength = 0x18;
constexpr size_t kSm3OffTableMaxSize = 0x0C;  // u32
constexpr size_t kSm3OffTableAddress = 0x10;  // u64

bool StartsWith(const uint8_t* data, size_t size, const char* magic) {
  size_t n = std::strlen(magic);
  return size >= n && std::memcmp(data, magic, n) == 0;
}

bool CutTable(const uint8_t* data, size_t size, uint64_t address, uint64_t length,
              std::vector<uint8_t>& table) {
  if (address >= size) return false;
  uint64_t available = size - address;
  size_t take = static_cast<size_t>(length < available ? length : available);
  table.assign(data + address, data + address + take);
  return true;
}

}  // namespace

bool SmbiosTableFromFile(const uint8_t* data, size_t size, std::vector<uint8_t>& table) {
  table.clear();
  if (data == nullptr || size == 0) return false;
  if (StartsWith(data, size, "_SM3_")) {
    if (size < kSm3EntryLength) return false;
    return CutTable(data, size, LoadU64(data + kSm3OffTableAddress),
                    LoadU32(data + kSm3OffTableMaxSize), table);
  }
  if (StartsWith(data, size, "_SM_")) {
    if (size < kSm2EntryLength) return false;
    return CutTable(data, size, LoadU32(data + kSm2OffTableAddress),
                    LoadU16(data + kSm2OffTableLength), table);
  }
  table.assign(data, data + size);
  return true;
}

bool ReadSmbiosTable(std::vector<uint8_t>& table) {
  table.clear();
  std::string path = kSysfsTable;
  if (auto named = GetEnv("QUILLON_SMBIOS"); named && !named->empty()) path = *named;
  std::vector<uint8_t> file;
  if (ReadWholeFile(path, file, kMaxSmbiosFileSize) != ReadStatus::Ok) return false;
  return SmbiosTableFromFile(file.data(), file.size(), table) && !table.empty();
}

}  // namespace platform
