/*
 * Runs read-only management processor queries: each builds one VUZA command, executes it and
 * copies chosen response fields out through Put, which skips null pointers. Most run inside
 * VUZA::WithChannel, and when the lambda returns false no output is written. GetGeneration shares
 * VUZA's generation cache with the first firmware version overload, which offers each generation
 * it reads. GetQuillonInventory clamps the processor's device and target counts to the entries the
 * response holds.
 */
#include "mp/queries.h"

#include <cstring>

#include "support/debug_log.h"

namespace Vex {

namespace {

// Packed date word of GetStatus: year - 1990 in bits 26..31, month in 22..25,
// day in 17..21.
uint32_t PackedYear(uint32_t packed) { return (packed >> 26) + 1990; }
// E.g. a word with 29 in bits 26..31, 5 in 22..25 and 21 in 17..21 gives 2019-05-21; the 4- and
// 5-bit masks keep the neighbouring fields out.
uint32_t PackedMonth(uint32_t packed) { return (packed >> 22) & 0x0F; }
uint32_t PackedDay(uint32_t packed) { return (packed >> 17) & 0x1F; }

template <typename T>
void Put(T* out, T value) {
  // A null pointer lets a caller ask for only some fields.
  if (out != nullptr) *out = value;
}

}  // namespace

bool GetFirmwareVersion(ChannelHolder* holder, uint32_t* major, uint32_t* minor,
                        uint32_t* generation, uint32_t* packedDate) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    VUZA::CMD::GetStatus cmd;
    if (!cmd.Execute(h)) {
      DEBUG_LOG(2, "Vex::GetFirmwareVersion: Command failed\n");
      return false;
    }
    uint32_t gen = VUZA::GenerationFromStatus(cmd.TypeByte(), cmd.GenerationByte());
    Put(major, static_cast<uint32_t>(cmd.MajorVersion()));
    Put(minor, static_cast<uint32_t>(cmd.MinorVersion()));
    Put(generation, gen);
    Put(packedDate, cmd.PackedDate());
    // Only this overload offers the generation, and GetGeneration depends on it to fill the cache.
    VUZA::OfferGeneration(gen);
    return true;
  });
}

bool GetFirmwareVersion(ChannelHolder* holder, FwVersion* version) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    VUZA::CMD::GetStatus cmd;
    if (!cmd.Execute(h)) {
      DEBUG_LOG(2, "Vex::GetFirmwareVersion: Command failed\n");
      return false;
    }
    // A null version still runs the command, so the call works as a bare status check.
    if (version != nullptr) {
      uint32_t packed = cmd.PackedDate();
      version->year = PackedYear(packed);
      version->month = PackedMonth(packed);
      version->day = PackedDay(packed);
      version->series = VUZA::GenerationFromStatus(cmd.TypeByte(), cmd.GenerationByte());
      version->major = cmd.MajorVersion();
      version->minor = cmd.MinorVersion();
    }
    return true;
  });
}

uint32_t GetGeneration(ChannelHolder* holder) {
  // 0 doubles as the empty-cache marker, so a generation that could not be determined is asked for
  // again on every call.
  if (uint32_t cached = VUZA::CachedGeneration(); cached != 0) return cached;
  uint32_t generation = 0;
  if (!GetFirmwareVersion(holder, nullptr, nullptr, &generation, nullptr)) return 0;
  // The answer is read back from the cache that the query offered to, not from the local output.
  return VUZA::CachedGeneration();
}

bool ReadCPLD(ChannelHolder* holder, uint32_t index, uint8_t* value) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    VUZA::CMD::IoAccess cmd(VUZA::CMD::IoAccess::SELECTOR_CPLD, index);
    if (!cmd.Execute(h)) return false;
    Put(value, cmd.Value());
    return true;
  });
}

bool GetPlatDefVersion(ChannelHolder* holder, uint32_t* major, uint32_t* minor,
                       uint32_t* revision, uint32_t* build) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    VUZA::CMD::APML cmd;
    if (!cmd.Execute(h)) {
      DEBUG_LOG(2, "Vex::GetPlatDefVersion: Command failed\n");
      return false;
    }
    // The response must be flagged valid and use table data version 0 or 1; anything else fails
    // the query before any output is written.
    if (cmd.Valid() != 1) {
      DEBUG_LOG(2, "Vex::GetPlatDefVersion: Invalid response\n");
      return false;
    }
    if (cmd.TableDataVersion() > 1) {
      DEBUG_LOG(2, "Vex::GetPlatDefVersion: Invalid TableData version\n");
      return false;
    }
    Put(major, static_cast<uint32_t>(cmd.Major()));
    Put(minor, static_cast<uint32_t>(cmd.Minor()));
    Put(revision, static_cast<uint32_t>(cmd.Revision()));
    Put(build, static_cast<uint32_t>(cmd.Build()));
    return true;
  });
}

namespace DeviceInfo {

bool PowerPIC::GetInformation(ChannelHolder* holder, uint8_t* flashId, uint32_t* major,
                              uint32_t* minor, uint32_t* revision, bool* inBootLoader) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    VUZA::CMD::DeviceInfo::PowerPIC cmd;
    if (!cmd.Execute(h)) {
      DEBUG_LOG(2, "Vex::DeviceInfo::PowerPIC::GetInformation: Command failed\n");
      return false;
    }
    // Major is the top 4 bits, minor the next 4 and revision the low 8: 0x2A05 gives 2, 10 and 5.
    uint16_t word = cmd.VersionWord();
    Put(flashId, cmd.FlashId());
    Put(major, static_cast<uint32_t>(word >> 12));
    Put(minor, static_cast<uint32_t>((word >> 8) & 0x0F));
    Put(revision, static_cast<uint32_t>(word & 0xFF));
    Put(inBootLoader, cmd.InBootLoader());
    return true;
  });
}

bool Brenwick::GetInformation(ChannelHolder* holder, uint8_t* family, uint32_t* major,
                              uint32_t* minor, uint32_t* revision) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    VUZA::CMD::DeviceInfo::Brenwick cmd;
    if (!cmd.Execute(h)) {
      DEBUG_LOG(2, "Vex::DeviceInfo::Brenwick::GetInformation: Command failed\n");
      return false;
    }
    Put(family, cmd.Family());
    Put(major, cmd.Major());
    Put(minor, cmd.Minor());
    Put(revision, cmd.Revision());
    return true;
  });
}

bool Brenwick::GetVersion(ChannelHolder* holder, FwVersion* version) {
  return VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    VUZA::CMD::DeviceInfo::Brenwick cmd;
    if (!cmd.Execute(h)) {
      DEBUG_LOG(2, "Vex::DeviceInfo::Brenwick::GetVersion: Command failed\n");
      return false;
    }
    if (version != nullptr) {
      *version = FwVersion{};
      version->major = cmd.Major();
      version->minor = cmd.Minor();
      version->revision = cmd.Revision();
      version->hasRevision = true;
      version->format = kFwFormatThree;
    }
    return true;
  });
}

bool NVMeBackplane::GetInformation(ChannelHolder* holder, int32_t* reportedCount,
                                   std::vector<Backplane>* backplanes) {
  using Cmd = VUZA::CMD::DeviceInfo::NVMeBackplane;
  Cmd cmd;
  // Runs on the caller's holder without WithChannel, which is why this query needs a holder.
  if (!cmd.Execute(holder)) return false;
  Put(reportedCount, cmd.ReportedCount());
  if (backplanes != nullptr) {
    // The list is cleared only after a successful command; a failure leaves it as it was.
    backplanes->clear();
    for (size_t i = 0; i < cmd.EntryCount(); ++i) {
      const uint8_t* e = cmd.Entry(i);
      Backplane b;
      b.major = e[Cmd::kEntryOffMajor];
      b.minor = e[Cmd::kEntryOffMinor];
      b.flags = e[Cmd::kEntryOffFlags];
      b.type = e[Cmd::kEntryOffType];
      // The 16 id bytes are copied as they are, with no terminator added.
      std::memcpy(b.id.data(), e + Cmd::kEntryOffId, b.id.size());
      backplanes->push_back(b);
    }
  }
  return true;
}

}  // namespace DeviceInfo

FwId InventoryEntry::Id() const {
  FwId id{};
  // The id is read from its fixed offset within the 48-byte record.
  std::memcpy(id.data(), bytes.data() + VUZA::CMD::QuillonInventory::kEntryOffId, id.size());
  return id;
}

std::string InventoryEntry::VersionText() const {
  // The length limit is the number of bytes from the version offset to the record's end, so
  // strnlen never reads past the array.
  const char* text = reinterpret_cast<const char*>(bytes.data() + VUZA::CMD::QuillonInventory::kEntryOffVersion);
  // Byte 47 is 0, so the text ends inside the record.
  return std::string(text, strnlen(text, bytes.size() - VUZA::CMD::QuillonInventory::kEntryOffVersion));
}

std::vector<InventoryEntry> GetQuillonInventory(ChannelHolder* holder) {
  std::vector<InventoryEntry> list;
  VUZA::WithChannel(holder, [&](ChannelHolder* h) {
    using Cmd = VUZA::CMD::QuillonInventory;
    Cmd cmd;
    if (!cmd.Execute(h)) {
      DEBUG_LOG(2, "Vex::GetQuillonInventory: Command failed\n");
      return false;
    }
    const size_t held = cmd.EntriesHeld();
    // Negative counts from the processor count as 0.
    const size_t devices = cmd.DeviceCount() > 0 ? static_cast<size_t>(cmd.DeviceCount()) : 0;
    const size_t targets = cmd.TargetCount() > 0 ? static_cast<size_t>(cmd.TargetCount()) : 0;
    // The counts are the processor's word; only entries inside the response are read.
    const size_t deviceEntries = devices < held ? devices : held;
    // E.g. 5 entries held, 3 devices and 4 targets: 3 device entries, then targets clamped to the
    // 2 left. With 7 devices, only 5 device entries are read and no targets.
    const size_t targetEntries = targets < held - deviceEntries ? targets : held - deviceEntries;
    if (deviceEntries != devices || targetEntries != targets) {
      DEBUG_LOG(2, "Vex::GetQuillonInventory: Response holds %zu of %d + %d entries\n", held,
                cmd.DeviceCount(), cmd.TargetCount());
    }
    list.reserve(deviceEntries + targetEntries);
    auto append = [&](size_t index, uint32_t kind) {
      InventoryEntry entry;
      std::memcpy(entry.bytes.data(), cmd.Entry(index), Cmd::kEntrySize);
      // Forcing the last byte to 0 makes the version text end inside the record.
      entry.bytes[Cmd::kEntrySize - 1] = 0;
      entry.kind = kind;
      list.push_back(entry);
    };
    for (size_t i = 0; i < deviceEntries; ++i) append(i, InventoryEntry::KIND_DEVICE);
    // Target entries follow all device entries the processor counted.
    for (size_t i = 0; i < targetEntries; ++i) append(devices + i, InventoryEntry::KIND_TARGET);
    return true;
  });
  // The WithChannel result is not checked; a failed command leaves the list empty.
  return list;
}

}  // namespace Vex
