// SMBIOS table from the system's firmware table provider "RSMB", or from a
// file named by QUILLON_SMBIOS.
#include "platform/win_text.h"

#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/smbios.h"

namespace platform {

namespace {

// 'RSMB' as the provider signature: the four letters, first one highest.
constexpr DWORD kRawSmbiosProvider = 0x52534D42;
constexpr DWORD kRawSmbiosTableId = 0;

// Any status other than NotFound and TooLarge is reported as plainly unreadable, with no further
// probing for the reason.
std::string ReadProblem(const std::string& path, ReadStatus status) {
  switch (status) {
    case ReadStatus::NotFound:
      return path + ": not found";
    case ReadStatus::TooLarge:
      return path + ": larger than an SMBIOS table can be";
    default:
      return path + ": cannot be read";
  }
}

// Reads the file QUILLON_SMBIOS names and cuts it with SmbiosTableFromFile; every problem gets the
// path in front, so the log shows which file failed.
bool ReadNamedFile(const std::string& path, SmbiosTableData& table, std::string* problem) {
  std::vector<uint8_t> file;
  ReadStatus status = ReadWholeFile(path, file, kMaxSmbiosFileSize);
  if (status != ReadStatus::Ok) {
    if (problem != nullptr) *problem = ReadProblem(path, status);
    return false;
  }
  if (!SmbiosTableFromFile(file.data(), file.size(), table, problem)) {
    if (problem != nullptr) *problem = path + ": " + *problem;
    return false;
  }
  // An entry point that describes a table of length 0 gives empty bytes without an error, so that
  // case is refused here.
  if (table.bytes.empty()) {
    if (problem != nullptr) *problem = path + ": the table is empty";
    return false;
  }
  return true;
}

}  // namespace

bool ReadSmbiosTable(SmbiosTableData& table, std::string* problem) {
  table = SmbiosTableData();
  auto named = GetEnv("QUILLON_SMBIOS");
  // A named file replaces the firmware entirely: it is never asked, and on failure the table is
  // reset so no partial bytes reach the caller.
  if (named && !named->empty()) {
    bool ok = ReadNamedFile(*named, table, problem);
    if (!ok) table = SmbiosTableData();
    return ok;
  }
  // Called first without a buffer to learn the size needed; 0 means failure, with the reason in
  // GetLastError.
  UINT size = GetSystemFirmwareTable(kRawSmbiosProvider, kRawSmbiosTableId, nullptr, 0);
  if (size == 0) {
    if (problem != nullptr) {
      *problem = "GetSystemFirmwareTable('RSMB') failed (" + std::to_string(GetLastError()) + ")";
    }
    return false;
  }
  std::vector<uint8_t> raw(size);
  UINT got = GetSystemFirmwareTable(kRawSmbiosProvider, kRawSmbiosTableId, raw.data(), size);
  if (got != size) {
    // Failed, or the table changed size between the two calls.
    if (problem != nullptr) {
      *problem = "GetSystemFirmwareTable('RSMB') gave " + std::to_string(got) + " bytes of " + std::to_string(size);
    }
    return false;
  }
  // The firmware buffer gives no structure count, so structureCount stays 0 on success.
  if (!SmbiosTableFromFirmware(raw.data(), raw.size(), table, problem)) {
    if (problem != nullptr) *problem = "GetSystemFirmwareTable('RSMB'): " + *problem;
    table = SmbiosTableData();
    return false;
  }
  return true;
}

}  // namespace platform
