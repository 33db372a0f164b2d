// Byte layout of a firmware image package. The parser (fw_image.cpp) and the
// builder (image_builder.cpp) both take every offset and size from here.
//
//   [fingerprint block]  optional, only at offset 0:
//                        begin marker ... end marker [CR][LF]
//                        { BEGIN CERTIFICATE ... END CERTIFICATE [CR][LF] }*
//   package header       160 bytes
//   sub-target info      1024 bytes, carried
//   target list          u32 count (1..256), count x 16-byte ids
//   instructions         u32 size, size bytes, carried
//   payload              the rest, carried
//
// All numbers are little-endian; ids are GUIDs in the Windows byte layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace image_layout {

// Fingerprint block markers (single-byte characters, compared byte for byte).
inline constexpr std::string_view kFingerprintBegin = "--=</Begin QX Signed File Fingerprint\\>=--";
inline constexpr std::string_view kFingerprintEnd = "--=</End QX Signed File Fingerprint\\>=--";
inline constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
inline constexpr std::string_view kCertificateEnd = "-----END CERTIFICATE-----";
static_assert(kFingerprintBegin.size() == 42 && kFingerprintEnd.size() == 40);
static_assert(kCertificateBegin.size() == 27 && kCertificateEnd.size() == 25);

// Package header.
inline constexpr size_t kHeaderSize = 160;
inline constexpr size_t kMagicOffset = 0;
inline constexpr std::string_view kMagic{"QXIMAGE\0", 8};
inline constexpr size_t kVersionMajorOffset = 8;
inline constexpr size_t kVersionMinorOffset = 9;
inline constexpr uint8_t kSupportedVersionMajor = 1;
inline constexpr size_t kDeviceIdOffset = 12;
inline constexpr size_t kUpdateFlagsOffset = 28;
inline constexpr size_t kVersionTextOffset = 64;
inline constexpr size_t kVersionTextSize = 96;  // zero-terminated within
static_assert(kVersionTextOffset + kVersionTextSize == kHeaderSize);

// Update flags, read after a successful flash.
inline constexpr uint32_t kUpdateProcessorRestarts = 0x1;
inline constexpr uint32_t kUpdateNeedsReboot = 0x2;
inline constexpr uint32_t kUpdateNeedsRebootToo = 0x4;
inline constexpr uint32_t kUpdateNeedsPowerCycle = 0x8;

// Areas after the header.
inline constexpr size_t kSubTargetInfoSize = 1024;
inline constexpr size_t kTargetCountSize = 4;
inline constexpr size_t kTargetIdSize = 16;
inline constexpr uint32_t kMinTargets = 1;
inline constexpr uint32_t kMaxTargets = 256;
inline constexpr size_t kInstructionSizeSize = 4;

// Whole packages (a side-car pair counts both files together).
inline constexpr size_t kMaxPackageSize = 64u * 1024u * 1024u;
// Zero bytes kept after the loaded data so the version text always ends.
inline constexpr size_t kTrailingZeros = 2;

// Side-car pair: "NAME.compsig" beside "NAME.zip" (extensions in any case).
inline constexpr std::string_view kSideCarExtension = "COMPSIG";
inline constexpr std::string_view kSideCarZipExtension = "zip";

}  // namespace image_layout
