// SMBIOS table from sysfs, or from a file named by QUILLON_SMBIOS.
#include "platform/smbios.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace platform {

namespace {

constexpr const char* kSysfsTable = "/sys/firmware/dmi/tables/DMI";
constexpr const char* kSysfsEntryPoint = "/sys/firmware/dmi/tables/smbios_entry_point";
constexpr size_t kMaxEntryPointFile = 4096;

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
    SmbiosEntryPoint ep;
    if (ReadWholeFile(kSysfsEntryPoint, anchor, kMaxEntryPointFile) == ReadStatus::Ok) {
      switch (ReadSmbiosEntryPoint(anchor.data(), anchor.size(), ep, problem)) {
        case SmbiosAnchor::Read:
          if (ep.length < table.bytes.size()) table.bytes.resize(static_cast<size_t>(ep.length));
          table.structureCount = ep.count;
          break;
        case SmbiosAnchor::Refused:
          ok = false;
          if (problem != nullptr) *problem = std::string(kSysfsEntryPoint) + ": " + *problem;
          break;
        case SmbiosAnchor::None:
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
