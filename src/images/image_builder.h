// Builds firmware image packages from their parts: used by quillon-pack and
// by the tests, which make their packages here instead of keeping binaries.
// The builder writes what it is asked to, including deliberately broken
// packages (a target count of 0 or 257, an instruction size past the end).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "images/fw_id.h"

struct ImageBuildSpec {
  FwId deviceId{};
  std::vector<FwId> targets;
  std::string versionText;  // at most 95 bytes; a zero byte follows it
  uint32_t updateFlags = 0;
  uint8_t headerMajor = 1;
  uint8_t headerMinor = 0;
  std::vector<uint8_t> subTargetInfo;  // at most 1024 bytes, zero-padded
  std::vector<uint8_t> instructions;
  std::vector<uint8_t> payload;

  // Optional signed-file fingerprint block in front of the header, with
  // placeholder certificates (nothing in the engine verifies them).
  bool fingerprint = false;
  uint32_t certificates = 0;
  std::string lineEnd = "\r\n";  // after the end marker and after each certificate

  // Written instead of the true values when set.
  std::optional<uint32_t> targetCountOverride;
  std::optional<uint32_t> instructionSizeOverride;
};

// The fingerprint block alone (begin marker to the last line end).
std::vector<uint8_t> BuildFingerprintBlock(uint32_t certificates, const std::string& lineEnd);

// A single-file package. False with `error` set when a part does not fit its
// area (version text or sub-target info too long).
bool BuildImagePackage(const ImageBuildSpec& spec, std::vector<uint8_t>& out, std::string* error = nullptr);

// A side-car pair: the signature file holds everything up to the
// instructions, the ZIP file is the payload.
struct SideCarFiles {
  std::vector<uint8_t> signatureFile;
  std::vector<uint8_t> zipFile;
};
bool BuildSideCarPair(const ImageBuildSpec& spec, SideCarFiles& out, std::string* error = nullptr);
