/*
 * Parses a raw SMBIOS table into bounded structure views and serves lookups from one process-wide
 * snapshot. The SmbiosTable constructor walks the structures once, records the first offset of
 * each type and trims trailing bytes. At checks a structure's formatted area and string-set before
 * handing out a view, and Next, Find, FindOem and Collect walk forward from there. The free
 * lookups go through Loaded, which first asks LoadSmbiosTable to fill the snapshot; that retries
 * until a table with structures is in place.
 */
#include "mp/smbios.h"

#include <cstdio>
#include <string>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/smbios.h"
#include "support/bytes.h"
#include "support/debug_log.h"

// ---- SmbiosStructure ----------------------------------------------------------

uint8_t SmbiosStructure::Byte(size_t offset) const {
  // Offsets past the formatted area read as 0, and so does any read from a default view.
  if (data_ == nullptr || offset >= length_) return 0;
  return data_[offset];
}

uint16_t SmbiosStructure::Word(size_t offset) const {
  if (data_ == nullptr || offset + 2 > length_) return 0;
  return LoadU16(data_ + offset);
}

std::string SmbiosStructure::String(uint8_t number) const {
  if (data_ == nullptr || number == 0) return {};
  // The string-set ends with a double NUL inside size_, so every memchr below
  // finds its terminator; an empty string marks the end of the set.
  size_t pos = length_;
  // Strings are numbered from 1 after the formatted area; number 0, or a number beyond the set,
  // gives an empty string.
  for (unsigned k = 1; pos < size_ && data_[pos] != 0; ++k) {
    const void* nul = std::memchr(data_ + pos, 0, size_ - pos);
    if (nul == nullptr) return {};
    size_t end = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data_);
    if (k == number) return std::string(reinterpret_cast<const char*>(data_ + pos), end - pos);
    pos = end + 1;
  }
  return {};
}

size_t SmbiosStructure::StringCount() const {
  if (data_ == nullptr) return 0;
  size_t count = 0;
  size_t pos = length_;
  // Counts the strings up to the empty one that ends the set, so a structure with no strings gives
  // 0.
  while (pos < size_ && data_[pos] != 0) {
    const void* nul = std::memchr(data_ + pos, 0, size_ - pos);
    if (nul == nullptr) break;
    pos = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data_) + 1;
    ++count;
  }
  return count;
}

// ---- SmbiosTable -----------------------------------------------------------------

SmbiosTable::SmbiosTable() { index_.fill(kNone); }

SmbiosTable::SmbiosTable(std::vector<uint8_t> table, size_t structureLimit) : table_(std::move(table)) {
  index_.fill(kNone);
  size_t end = 0;
  for (SmbiosStructure s = First(); s; s = Next(s)) {
    // Only the first structure of each type is indexed; Find and Collect walk on from there.
    if (index_[s.Type()] == kNone) index_[s.Type()] = s.Offset();
    ++count_;
    end = s.Offset() + s.Size();
    // count_ is at least 1 here, so a structureLimit of 0 never stops the walk; the end-of-table
    // structure is itself counted and kept.
    if (s.Type() == SMBIOS_TYPE_END_OF_TABLE || count_ == structureLimit) break;
  }
  // Whatever lies beyond the last structure is not part of the table.
  table_.resize(end);
}

SmbiosStructure SmbiosTable::At(size_t offset) const {
  const size_t size = table_.size();
  // With fewer bytes left than a header, there is no structure; a default view tests false, which
  // ends every walk.
  if (offset >= size || size - offset < SMBIOS_HEADER_SIZE) return {};
  const uint8_t* data = table_.data() + offset;
  const size_t available = size - offset;
  const size_t length = data[1];
  // A formatted area shorter than the header cannot be walked past.
  if (length < SMBIOS_HEADER_SIZE || length > available) return {};
  // The string-set runs to the first double NUL; without one the structure
  // does not fit the table.
  for (size_t p = length; p + 1 < available; ++p) {
    // The size runs through both NULs: a structure of length 0x18 whose string-set is just the
    // double NUL has size 0x1A.
    if (data[p] == 0 && data[p + 1] == 0) return SmbiosStructure(data, offset, length, p + 2);
  }
  return {};
}

SmbiosStructure SmbiosTable::Next(const SmbiosStructure& s) const {
  if (!s) return {};
  return At(s.Offset() + s.Size());
}

SmbiosStructure SmbiosTable::Find(uint8_t type, size_t n) const {
  if (index_[type] == kNone) return {};
  size_t seen = 0;
  for (SmbiosStructure s = At(index_[type]); s; s = Next(s)) {
    // n is 0-based; seen counts only structures of this type, and the walk stops at the first
    // invalid structure.
    if (s.Type() == type && seen++ == n) return s;
  }
  return {};
}

SmbiosStructure SmbiosTable::FindOem(uint16_t kind, size_t n) const {
  if (index_[SMBIOS_TYPE_OEM_VERSION] == kNone) return {};
  size_t seen = 0;
  for (SmbiosStructure s = At(index_[SMBIOS_TYPE_OEM_VERSION]); s; s = Next(s)) {
    // An OEM record qualifies only if its formatted area reaches the kind word at offset 4.
    if (s.Type() == SMBIOS_TYPE_OEM_VERSION && s.Length() >= 6 && s.Word(4) == kind &&
        seen++ == n) {
      return s;
    }
  }
  return {};
}

SmbiosStructure SmbiosTable::FindByHandle(uint16_t handle) const {
  for (SmbiosStructure s = First(); s; s = Next(s)) {
    if (s.Handle() == handle) return s;
  }
  return {};
}

std::vector<SmbiosStructure> SmbiosTable::Collect(uint8_t type) const {
  std::vector<SmbiosStructure> found;
  if (index_[type] == kNone) return found;
  for (SmbiosStructure s = At(index_[type]); s; s = Next(s)) {
    if (s.Type() == type) found.push_back(s);
  }
  return found;
}

std::string SystemRomVersionText(const SmbiosTable& table) {
  if (SmbiosStructure oem = table.FindOem(SMBIOS_OEM_KIND_SYSTEM_ROM, 0)) {
    // "v2.10 05/21/2019": the letter v, N.NN and a blank.
    std::string t = oem.String(oem.Byte(7));
    // The four characters after the v are returned, so v2.10 yields 2.10; a string that does not
    // fit the pattern falls through to the BIOS record.
    if (t.size() >= 6 && t[0] == 'v' && t[2] == '.' && t[5] == ' ') return t.substr(1, 4);
  }
  SmbiosStructure bios = table.Find(SMBIOS_TYPE_BIOS, 0);
  // Bytes 20 and 21 become major.minor with a zero-padded minor, so 2 and 5 give 2.05; 0 or 0xFF
  // in byte 20 gives an empty result.
  if (bios && bios.Length() >= 22 && bios.Byte(20) != 0 && bios.Byte(20) != 0xFF) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", bios.Byte(20), bios.Byte(21));
    return text;
  }
  return {};
}

// ---- The process-wide snapshot ------------------------------------------------------

namespace {

struct Snapshot {
  std::mutex lock;
  // Starts as an empty table, which LoadSmbiosTable treats as not loaded.
  std::unique_ptr<SmbiosTable> table = std::make_unique<SmbiosTable>();
  std::string lastProblem;  // the failure last logged
};

Snapshot& TheSnapshot() {
  static Snapshot snapshot;
  return snapshot;
}

// The loaded snapshot (possibly empty). Once it holds structures it is never
// changed again, so readers need no lock.
const SmbiosTable& Loaded() {
  LoadSmbiosTable();
  Snapshot& s = TheSnapshot();
  std::lock_guard<std::mutex> guard(s.lock);
  return *s.table;
}

}  // namespace

bool LoadSmbiosTable() {
  Snapshot& s = TheSnapshot();
  std::lock_guard<std::mutex> guard(s.lock);
  // A snapshot with structures is final, so later calls return at once.
  if (s.table->StructureCount() != 0) return true;
  platform::SmbiosTableData data;
  std::string problem;
  std::unique_ptr<SmbiosTable> table;
  if (platform::ReadSmbiosTable(data, &problem)) {
    table = std::make_unique<SmbiosTable>(std::move(data.bytes), data.structureCount);
    // A read that parses to no whole structure counts as a failure, so the next lookup reads
    // again.
    if (table->StructureCount() == 0) problem = "the table holds no whole structure";
  }
  if (!problem.empty()) {
    // Every lookup tries again; the reason is logged when it is new.
    if (problem != s.lastProblem) {
      DEBUG_LOG(2, "LoadSmbiosTable: Can't read the SMBIOS table: %s\n", problem.c_str());
      s.lastProblem = problem;
    }
    return false;
  }
  // The parsed table replaces the empty snapshot only on success.
  s.table = std::move(table);
  return true;
}

SmbiosStructure NextSmbiosStructure(const SmbiosStructure& structure) {
  return Loaded().Next(structure);
}

SmbiosStructure FindSmbiosStructure(uint8_t type, size_t n) { return Loaded().Find(type, n); }

SmbiosStructure FindOemStructure(uint16_t kind, size_t n) { return Loaded().FindOem(kind, n); }

SmbiosStructure FindSmbiosStructureByHandle(uint16_t handle) {
  return Loaded().FindByHandle(handle);
}

std::string GetSmbiosString(const SmbiosStructure& structure, uint8_t number) {
  return structure.String(number);
}

std::vector<SmbiosStructure> CollectSmbiosStructures(uint8_t type) {
  return Loaded().Collect(type);
}

std::string GetSystemRomVersionText() { return SystemRomVersionText(Loaded()); }

void SetSmbiosSnapshotForTesting(std::vector<uint8_t> table) {
  Snapshot& s = TheSnapshot();
  std::lock_guard<std::mutex> guard(s.lock);
  // Replaces the snapshot whatever it holds; a table with no structures makes the next lookup try
  // a real read, and clearing lastProblem makes that read log its failure again.
  s.table = std::make_unique<SmbiosTable>(std::move(table));
  s.lastProblem.clear();
}
