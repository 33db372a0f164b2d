// Builds SMBIOS structure tables for tests: raw tables and `dmidecode
// --dump-bin` style files with an "_SM_", "_SM3_" or legacy "_DMI_" entry
// point.
//
//   SmbiosBuilder b;
//   b.Add(SmbiosRecord(0, 26, 0x0000).String(5, "P89 v2.10").Byte(20, 2).Byte(21, 10));
//   std::vector<uint8_t> table = b.Table();
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class SmbiosRecord {
 public:
  // A structure of `type` whose formatted area is `length` bytes (header
  // included, so at least 4 for a well-formed record).
  SmbiosRecord(uint8_t type, uint8_t length, uint16_t handle)
      : formatted_(length < 4 ? 4 : length, 0) {
    formatted_[0] = type;
    formatted_[1] = length;
    formatted_[2] = static_cast<uint8_t>(handle);
    formatted_[3] = static_cast<uint8_t>(handle >> 8);
  }

  SmbiosRecord& Byte(size_t offset, uint8_t value) {
    Grow(offset + 1);
    formatted_[offset] = value;
    return *this;
  }
  SmbiosRecord& Word(size_t offset, uint16_t value) {
    Byte(offset, static_cast<uint8_t>(value));
    return Byte(offset + 1, static_cast<uint8_t>(value >> 8));
  }
  SmbiosRecord& Bytes(size_t offset, const std::vector<uint8_t>& values) {
    for (size_t i = 0; i < values.size(); ++i) Byte(offset + i, values[i]);
    return *this;
  }
  // Appends `text` to the string-set and stores its number at `offset`.
  SmbiosRecord& String(size_t offset, const std::string& text) {
    strings_.push_back(text);
    return Byte(offset, static_cast<uint8_t>(strings_.size()));
  }
  // Appends a string without referring to it.
  SmbiosRecord& ExtraString(const std::string& text) {
    strings_.push_back(text);
    return *this;
  }

  std::vector<uint8_t> Encode() const {
    std::vector<uint8_t> out = formatted_;
    if (strings_.empty()) {
      out.push_back(0);
      out.push_back(0);
      return out;
    }
    for (const auto& s : strings_) {
      out.insert(out.end(), s.begin(), s.end());
      out.push_back(0);
    }
    out.push_back(0);
    return out;
  }

 private:
  // Writing past the declared length keeps the length byte (tests use it to
  // build short records); the bytes still belong to the formatted area.
  void Grow(size_t size) {
    if (formatted_.size() < size) formatted_.resize(size, 0);
  }

  std::vector<uint8_t> formatted_;
  std::vector<std::string> strings_;
};

class SmbiosBuilder {
 public:
  SmbiosBuilder& Add(const SmbiosRecord& record) {
    auto bytes = record.Encode();
    table_.insert(table_.end(), bytes.begin(), bytes.end());
    ++count_;
    return *this;
  }
  // Appends raw bytes (for malformed tables).
  SmbiosBuilder& Raw(const std::vector<uint8_t>& bytes) {
    table_.insert(table_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  // Appends the end-of-table structure (type 127).
  SmbiosBuilder& End(uint16_t handle) { return Add(SmbiosRecord(127, 4, handle)); }

  const std::vector<uint8_t>& Table() const { return table_; }
  size_t Count() const { return count_; }

  // The table behind a 32-bit entry point at offset 0, the table at offset 32,
  // checksums filled in, as `dmidecode --dump-bin` writes it. `count` and
  // `length` replace the structure count and table length written in the
  // entry point when not negative.
  std::vector<uint8_t> DumpBin(uint8_t major = 2, uint8_t minor = 8, int count = -1, int length = -1) const {
    std::vector<uint8_t> out(32 + table_.size(), 0);
    std::memcpy(out.data(), "_SM_", 4);
    out[5] = 0x1F;
    out[6] = major;
    out[7] = minor;
    out[8] = 0xFF;  // largest structure: not checked by readers
    std::memcpy(out.data() + 0x10, "_DMI_", 5);
    FillLegacy(out, 0x10, count, length);
    out[0x1E] = static_cast<uint8_t>((major << 4) | (minor & 0x0F));
    out[0x15] = Checksum(out, 0x10, 0x0F);
    out[0x04] = Checksum(out, 0x00, 0x1F);
    if (!table_.empty()) std::memcpy(out.data() + 32, table_.data(), table_.size());
    return out;
  }

  // The table behind a legacy 15-byte "_DMI_" entry point (SMBIOS before
  // 2.1), the table at offset 32.
  std::vector<uint8_t> DumpLegacy(uint8_t major = 2, uint8_t minor = 0, int count = -1) const {
    std::vector<uint8_t> out(32 + table_.size(), 0);
    std::memcpy(out.data(), "_DMI_", 5);
    FillLegacy(out, 0, count, -1);
    out[0x0E] = static_cast<uint8_t>((major << 4) | (minor & 0x0F));
    out[0x05] = Checksum(out, 0x00, 0x0F);
    if (!table_.empty()) std::memcpy(out.data() + 32, table_.data(), table_.size());
    return out;
  }

  // The same with a 64-bit entry point.
  std::vector<uint8_t> DumpBin3(uint8_t major = 3, uint8_t minor = 2) const {
    std::vector<uint8_t> out(32 + table_.size(), 0);
    std::memcpy(out.data(), "_SM3_", 5);
    out[6] = 0x18;
    out[7] = major;
    out[8] = minor;
    out[10] = 1;  // entry point revision
    uint32_t size = static_cast<uint32_t>(table_.size());
    for (int i = 0; i < 4; ++i) out[0x0C + i] = static_cast<uint8_t>(size >> (8 * i));
    out[0x10] = 32;
    out[5] = Checksum(out, 0x00, 0x18);
    if (!table_.empty()) std::memcpy(out.data() + 32, table_.data(), table_.size());
    return out;
  }

 private:
  // Table length, address (32) and structure count of a "_DMI_" part at `at`.
  void FillLegacy(std::vector<uint8_t>& out, size_t at, int count, int length) const {
    size_t n = count < 0 ? count_ : static_cast<size_t>(count);
    size_t size = length < 0 ? table_.size() : static_cast<size_t>(length);
    out[at + 6] = static_cast<uint8_t>(size);
    out[at + 7] = static_cast<uint8_t>(size >> 8);
    out[at + 8] = 32;
    out[at + 12] = static_cast<uint8_t>(n);
    out[at + 13] = static_cast<uint8_t>(n >> 8);
  }

  static uint8_t Checksum(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
    uint8_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + bytes[from + i]);
    return static_cast<uint8_t>(0x100 - sum);
  }

  std::vector<uint8_t> table_;
  size_t count_ = 0;
};
