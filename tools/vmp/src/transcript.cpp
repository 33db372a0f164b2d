/*
 * Writes a transcript with one JSON object per line: Write stamps each entry with a running line
 * number, real-clock milliseconds, the connection and a direction, then flushes at once. Event and
 * PacketFields build the entries that callers pass in.
 */
#include "transcript.h"

#include "clock.h"
#include "scenario.h"
#include "wire.h"

namespace vmp {

using nlohmann::json;

Transcript::~Transcript() {
  if (file_ != nullptr) std::fclose(file_);
}

bool Transcript::Open(const std::string& path, std::string& error) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    error = "cannot open transcript " + path;
    return false;
  }
  return true;
}

// Does nothing until Open succeeds; keys in entry overwrite the stamped fields of the same name.
void Transcript::Write(uint64_t conn, const char* dir, json entry) {
  if (file_ == nullptr) return;
  json line = json::object();
  line["n"] = ++line_;
  line["t_ms"] = ScaledClock::RealMs();
  line["conn"] = conn;
  line["dir"] = dir;
  line.update(entry);
  // Invalid UTF-8 in any string is replaced instead of making dump throw.
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  if (std::fwrite(text.data(), 1, text.size(), file_) != text.size() || std::fflush(file_) != 0) {
    // Reported only once, though later lines are still attempted.
    if (!failed_) std::fprintf(stderr, "quillon-vmp: writing the transcript failed\n");
    failed_ = true;
  }
}

void Transcript::Event(uint64_t conn, const char* what, json extra) {
  extra["event"] = what;
  Write(conn, "event", std::move(extra));
}

json Transcript::PacketFields(std::span<const uint8_t> p) {
  json j = json::object();
  // A packet shorter than the header yields only the runt flag.
  if (p.size() < hdr::kSize) {
    j["runt"] = true;
    return j;
  }
  const uint16_t command = LoadU16(p.data() + hdr::kOffCommand);
  j["size"] = LoadU16(p.data() + hdr::kOffSize);
  j["sequence"] = LoadU16(p.data() + hdr::kOffSequence);
  j["command"] = command;
  if (const char* n = CommandName(command); n != nullptr && command != hdr::kErrorCommand)
    j["command_name"] = n;
  j["clear"] = p[hdr::kOffClear];
  j["flags"] = p[hdr::kOffFlags];
  // The clear byte must be zero and the secure flag set; always-clear and error commands never
  // count as encrypted.
  const bool encrypted =
      p[hdr::kOffClear] == 0 && (p[hdr::kOffFlags] & hdr::kFlagSecure) != 0 && !IsAlwaysClear(command) &&
      command != hdr::kErrorCommand;
  j["encrypted"] = encrypted;
  if (command == hdr::kErrorCommand && p.size() >= hdr::kErrorReplySize)
    j["error_code"] = LoadU32(p.data() + hdr::kOffErrorCode);
  return j;
}

}  // namespace vmp
