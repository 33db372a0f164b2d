// SMBIOS access: one snapshot of the structure table per process, a type
// index, structure walking and string lookup.
//
// Every read stays inside the table: a structure counts only when its
// formatted area and its string-set (with the closing double NUL) fit, and
// fields beyond a structure's formatted area read as 0. The table ends with
// its End-of-Table structure (type 127): what follows is not read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// SMBIOS structure types the engine reads.
inline constexpr uint8_t SMBIOS_TYPE_BIOS = 0;
inline constexpr uint8_t SMBIOS_TYPE_SYSTEM = 1;
inline constexpr uint8_t SMBIOS_TYPE_ROM_EXTENSION = 193;   // 0xC1: customization ROM, logic devices
inline constexpr uint8_t SMBIOS_TYPE_PLATFORM = 195;        // 0xC3: platform identifier
inline constexpr uint8_t SMBIOS_TYPE_NVDIMM_MODULE = 202;   // 0xCA
inline constexpr uint8_t SMBIOS_TYPE_OEM_VERSION = 216;     // 0xD8: firmware version records
inline constexpr uint8_t SMBIOS_TYPE_NVDIMM_VERSION = 240;  // 0xF0
inline constexpr uint8_t SMBIOS_TYPE_END_OF_TABLE = 127;

// Kinds of type-216 records (u16 at offset 4).
inline constexpr uint16_t SMBIOS_OEM_KIND_SYSTEM_ROM = 1;
inline constexpr uint16_t SMBIOS_OEM_KIND_CPLD = 8;

inline constexpr size_t SMBIOS_HEADER_SIZE = 4;

// A view of one structure inside a table. A default-constructed view is
// "none". Views point into the table they came from and live as long as it.
class SmbiosStructure {
 public:
  SmbiosStructure() = default;
  SmbiosStructure(const uint8_t* data, size_t offset, size_t length, size_t size)
      : data_(data), offset_(offset), length_(length), size_(size) {}

  explicit operator bool() const { return data_ != nullptr; }
  const uint8_t* Data() const { return data_; }
  // Offset of the structure from the start of the table.
  size_t Offset() const { return offset_; }
  // Length of the formatted area (header included).
  size_t Length() const { return length_; }
  // Whole structure: formatted area and string-set with its terminator.
  size_t Size() const { return size_; }

  uint8_t Type() const { return Byte(0); }
  uint16_t Handle() const { return Word(2); }
  // Formatted-area fields; 0 for anything beyond the formatted area.
  uint8_t Byte(size_t offset) const;
  uint16_t Word(size_t offset) const;
  // String `number` (1-based) of the string-set; empty for 0 and for numbers
  // beyond the strings present.
  std::string String(uint8_t number) const;
  // Number of strings in the string-set.
  size_t StringCount() const;

 private:
  const uint8_t* data_ = nullptr;
  size_t offset_ = 0;
  size_t length_ = 0;
  size_t size_ = 0;
};

// A private copy of a structure table with its type index.
class SmbiosTable {
 public:
  SmbiosTable();
  // `structureLimit`: the number of structures the entry point gives; the
  // walk stops after that many (0: no limit) or after End-of-Table.
  explicit SmbiosTable(std::vector<uint8_t> table, size_t structureLimit = 0);
  SmbiosTable(const SmbiosTable&) = delete;
  SmbiosTable& operator=(const SmbiosTable&) = delete;

  // Number of structures walked; 0 means nothing usable was loaded.
  size_t StructureCount() const { return count_; }
  const std::vector<uint8_t>& Bytes() const { return table_; }

  SmbiosStructure First() const { return At(0); }
  SmbiosStructure Next(const SmbiosStructure& s) const;
  // The n-th (0-based) structure of `type`.
  SmbiosStructure Find(uint8_t type, size_t n) const;
  // The n-th type-216 structure whose u16 at offset 4 equals `kind`.
  SmbiosStructure FindOem(uint16_t kind, size_t n) const;
  // The first structure with `handle`, walking from the start of the table.
  SmbiosStructure FindByHandle(uint16_t handle) const;
  // Every structure of `type` in table order.
  std::vector<SmbiosStructure> Collect(uint8_t type) const;

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  // The structure starting at `offset` when it fits the table, else none.
  SmbiosStructure At(size_t offset) const;

  std::vector<uint8_t> table_;
  std::array<size_t, 256> index_;
  size_t count_ = 0;
};

// ---- The process-wide snapshot ----------------------------------------------
// Taken at the first use and kept until the process ends. A failed load leaves
// it empty, so the next use tries again.

// True when the snapshot holds at least one structure. A table that cannot be
// read is logged at level 2 with the reason (once per reason).
bool LoadSmbiosTable();
SmbiosStructure NextSmbiosStructure(const SmbiosStructure& structure);
SmbiosStructure FindSmbiosStructure(uint8_t type, size_t n);
SmbiosStructure FindOemStructure(uint16_t kind, size_t n);
SmbiosStructure FindSmbiosStructureByHandle(uint16_t handle);
std::string GetSmbiosString(const SmbiosStructure& structure, uint8_t number);
std::vector<SmbiosStructure> CollectSmbiosStructures(uint8_t type);

// The system ROM version text ("2.10"): from the first type-216 record of kind
// 1 when its string has the shape "vN.NN <date>", else "%d.%02d" of the BIOS
// major and minor release of type 0, else empty.
std::string GetSystemRomVersionText();
std::string SystemRomVersionText(const SmbiosTable& table);

// For tests: replaces the snapshot with `table` (an empty table makes the next
// use load from the platform again). Views taken before become invalid.
void SetSmbiosSnapshotForTesting(std::vector<uint8_t> table);
