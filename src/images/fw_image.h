// FwImage: one firmware image package held in memory, and the parser that
// locates its areas. The component never interprets the firmware; it checks
// that every area lies inside the data and reads the ids, the version text and
// the update flags.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "images/fw_version.h"

inline constexpr uint32_t kFwTimeoutNotSet = 0xFFFFFFFFu;
// Install state of an image until the image list judges it.
inline constexpr uint32_t kFwInstallStateUnknown = 8;

struct FwImage {
  // Areas of the parsed data; all null and 0 until a parse succeeds, and
  // cleared again when one fails. They point into `data`.
  const uint8_t* data = nullptr;
  int32_t size = 0;
  const uint8_t* signatureBlock = nullptr;  // null without a fingerprint block
  const uint8_t* header = nullptr;
  const uint8_t* subTargetInfo = nullptr;
  const uint8_t* targetList = nullptr;      // count word, then the ids
  const uint8_t* instructions = nullptr;    // size word, then the bytes
  const uint8_t* payload = nullptr;
  uint32_t signatureBlockSize = 0;
  uint32_t payloadSize = 0;
  // The loaded bytes followed by two zero bytes that `size` does not count.
  std::vector<uint8_t> buffer;
  uint32_t stallTimeout = kFwTimeoutNotSet;  // seconds without progress
  uint32_t flashTimeout = kFwTimeoutNotSet;  // seconds for the whole flash
  uint32_t installState = kFwInstallStateUnknown;  // 1 same, 2 upgrade, 3 downgrade
  FwVersion currentVersion;
  std::string signatureFilePath;  // side-car signature file; empty for a single file
  std::string imageFilePath;      // the package, or the ZIP file of a side-car pair

  FwImage() = default;
  // The area pointers point into `buffer`: the record stays where it is.
  FwImage(const FwImage&) = delete;
  FwImage& operator=(const FwImage&) = delete;
};

// Reads a whole file (mode "rb") of at most 64 MiB into `buffer` and appends
// two zero bytes. A file that cannot be read or is longer leaves `buffer`
// empty and gives false.
bool LoadImageFile(std::vector<uint8_t>& buffer, const std::string& path);

// Reads a side-car signature file and its ZIP file one after the other into
// the image's buffer (at most 64 MiB together) and parses the combined bytes
// as one package. `failure`, when given, receives the reason of a refusal.
bool LoadSignedPair(FwImage& image, const std::string& signaturePath, const std::string& zipPath,
                    std::string* failure = nullptr);

// Locates the areas of the package in `data` (`size` bytes, which the image
// does not have to own). On failure every area field is cleared and
// `failure`, when given, receives the logged reason.
bool ParseImagePackage(FwImage& image, const uint8_t* data, int32_t size, std::string* failure = nullptr);

// Searches for `marker` from `p` within `r` bytes. Found: `p` and `r` move past
// it and past one optional CR, then one optional LF. Not found: `p` and `r`
// are left alone.
bool FindSignatureMarker(const uint8_t*& p, size_t& r, const uint8_t* marker, size_t n);

// The target count word, or 0 without a target list.
int32_t GetTargetCount(const FwImage& image);
// The i-th target id (16 bytes), i below GetTargetCount; null otherwise.
const uint8_t* GetTargetId(const FwImage& image, int32_t i);
// The device id (16 bytes), or null without a header.
const uint8_t* GetDeviceId(const FwImage& image);
// The update flags word, or 0 without a header.
uint32_t GetUpdateFlags(const FwImage& image);
// The raw version text of the header ("" without a header).
std::string GetImageVersionText(const FwImage& image);

// The version of a parsed package; a fresh (empty) value when the text does
// not parse.
FwVersion GetImageVersion(const FwImage& image);
