// The transcript: one JSON object per line for every message on every
// connection, so tests can assert on what crossed the wire.
#pragma once

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

namespace vmp {

class Transcript {
 public:
  Transcript() = default;
  ~Transcript();
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  bool Open(const std::string& path, std::string& error);
  bool enabled() const { return file_ != nullptr; }

  // Adds the common fields (line number, time, connection, direction) and
  // writes the line.
  void Write(uint64_t conn, const char* dir, nlohmann::json entry);
  void Event(uint64_t conn, const char* what, nlohmann::json extra = nlohmann::json::object());

  // Header fields of a packet as they are on the wire.
  static nlohmann::json PacketFields(std::span<const uint8_t> packet);

 private:
  std::FILE* file_ = nullptr;
  uint64_t line_ = 0;
  bool failed_ = false;
};

}  // namespace vmp
