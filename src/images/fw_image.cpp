/*
 * Loads firmware packages from disk and splits their bytes into areas: an optional fingerprint
 * block with certificates, then header, sub-target info, target list, instructions and payload.
 * ParseImagePackage walks a cursor p, with r bytes remaining, through the areas in that order and
 * checks each size against r before moving on. It stores the area pointers in the FwImage only
 * after every check has passed. LoadImageFile and LoadSignedPair fill the image's own buffer,
 * adding trailing zeros that the parsed size leaves out. The accessors guard on the null area
 * pointers of an unparsed image.
 */
#include "images/fw_image.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/printf_format.h"
#include "images/fw_id.h"
#include "images/image_layout.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/debug_log.h"

namespace layout = image_layout;

namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// False for a shorter range, so memcmp never reads past r bytes.
bool StartsWith(const uint8_t* p, size_t r, std::string_view marker) {
  return r >= marker.size() && std::memcmp(p, marker.data(), marker.size()) == 0;
}

// Writes a refusal to the debug log at level 2 and hands the same text to a
// caller that asked for it.
QUILLON_PRINTF_FORMAT(2, 3) void Refuse(std::string* failure, const char* format, ...) {
  // Nothing is formatted when neither the log nor the caller wants it; longer text is cut to
  // kDebugMaxLine characters.
  bool log = DebugEnabled(2);
  if (!log && failure == nullptr) return;
  char text[kDebugMaxLine + 1];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (log) DebugPrint("%s\n", text);
  if (failure != nullptr) *failure = text;
}

// Resets only the area fields; buffer, paths, timeouts, state and version are kept.
void ClearAreas(FwImage& image) {
  image.data = nullptr;
  image.size = 0;
  image.signatureBlock = nullptr;
  image.header = nullptr;
  image.subTargetInfo = nullptr;
  image.targetList = nullptr;
  image.instructions = nullptr;
  image.payload = nullptr;
  image.signatureBlockSize = 0;
  image.payloadSize = 0;
}

// Swapping with an empty vector also releases the capacity, which clear() would keep.
void DropBuffer(FwImage& image) {
  ClearAreas(image);
  std::vector<uint8_t>().swap(image.buffer);
}

}  // namespace

bool FindSignatureMarker(const uint8_t*& p, size_t& r, const uint8_t* marker, size_t n) {
  // An empty marker never matches.
  if (n == 0) return false;
  const uint8_t* q = p;
  size_t left = r;
  while (left >= n) {
    // Jump to the next candidate first byte; the full compare follows.
    const void* hit = std::memchr(q, marker[0], left - n + 1);
    if (hit == nullptr) return false;
    size_t skip = static_cast<size_t>(static_cast<const uint8_t*>(hit) - q);
    q += skip;
    left -= skip;
    if (std::memcmp(q, marker, n) == 0) {
      q += n;
      left -= n;
      // CR then LF is consumed, and so is a lone CR or a lone LF; after LF CR the CR stays.
      if (left > 0 && *q == '\r') {
        ++q;
        --left;
      }
      if (left > 0 && *q == '\n') {
        ++q;
        --left;
      }
      // The caller's cursor moves only here, on success; the search itself runs on the copies q
      // and left.
      p = q;
      r = left;
      return true;
    }
    // A first byte without the whole marker: step past it and search on.
    ++q;
    --left;
  }
  return false;
}

bool ParseImagePackage(FwImage& image, const uint8_t* data, int32_t size, std::string* failure) {
  ClearAreas(image);
  DEBUG_LOG(8, "Quillon: Image size = %d bytes\n", size);

  const uint8_t* p = data;
  // A null pointer or a size of 0 or less gives r = 0, which the header check below refuses.
  size_t r = (data != nullptr && size > 0) ? static_cast<size_t>(size) : 0;

  const uint8_t* signatureBlock = nullptr;
  size_t signatureBlockSize = 0;
  // The test wants more than the begin marker: a file of just the marker is
  // not a fingerprint block.
  if (r > layout::kFingerprintBegin.size() && StartsWith(p, r, layout::kFingerprintBegin)) {
    signatureBlock = p;
    if (!FindSignatureMarker(p, r, Bytes(layout::kFingerprintEnd), layout::kFingerprintEnd.size())) {
      Refuse(failure, "Quillon: Can't find signature end marker");
      return false;
    }
    // Any number of certificate blocks may follow, each consumed through its end marker; the loop
    // stops at the first position that does not start another.
    while (r > layout::kCertificateBegin.size() && StartsWith(p, r, layout::kCertificateBegin)) {
      if (!FindSignatureMarker(p, r, Bytes(layout::kCertificateEnd), layout::kCertificateEnd.size())) {
        Refuse(failure, "Quillon: Can't find certificate end marker");
        return false;
      }
    }
    // From the begin marker to just past the last end marker and its line ending.
    signatureBlockSize = static_cast<size_t>(p - signatureBlock);
  }

  const uint8_t* header = p;
  if (r < layout::kHeaderSize || !StartsWith(p, r, layout::kMagic)) {
    Refuse(failure, "Quillon: Can't locate package header");
    return false;
  }
  // Only the major version is checked; any minor version passes.
  if (header[layout::kVersionMajorOffset] != layout::kSupportedVersionMajor) {
    Refuse(failure, "Quillon: Invalid header version (%d.%d)", header[layout::kVersionMajorOffset],
           header[layout::kVersionMinorOffset]);
    return false;
  }

  p += layout::kHeaderSize;
  r -= layout::kHeaderSize;
  if (r < layout::kSubTargetInfoSize) {
    Refuse(failure, "Quillon: Can't locate Sub-Target info");
    return false;
  }
  const uint8_t* subTargetInfo = p;

  p += layout::kSubTargetInfoSize;
  r -= layout::kSubTargetInfoSize;
  if (r < layout::kTargetCountSize) {
    Refuse(failure, "Quillon: Can't locate target list");
    return false;
  }
  const uint8_t* targetList = p;
  // targetList points at the count word, not at the first id.
  uint32_t count = LoadU32(targetList);
  if (count < layout::kMinTargets || count > layout::kMaxTargets) {
    Refuse(failure, "Quillon: Invalid target count (%lu)", static_cast<unsigned long>(count));
    return false;
  }
  // count 2 gives two ids of kTargetIdSize bytes plus the count word; the whole list must fit in
  // what remains.
  size_t listSize = count * layout::kTargetIdSize + layout::kTargetCountSize;
  if (listSize > r) {
    Refuse(failure, "Quillon: TargetListSize > ImageSize (%d > %d)", static_cast<int>(listSize),
           static_cast<int>(r));
    return false;
  }

  p += listSize;
  r -= listSize;
  if (r < layout::kInstructionSizeSize) {
    Refuse(failure, "Quillon: Can't locate instructions");
    return false;
  }
  const uint8_t* instructions = p;
  p += layout::kInstructionSizeSize;
  r -= layout::kInstructionSizeSize;
  // n counts the instruction bytes after their size word; the payload is the rest of the data and
  // may be empty.
  uint32_t n = LoadU32(instructions);
  if (n > r) {
    Refuse(failure, "Quillon: InstructionsSize > ImageSize (%d > %d)", static_cast<int>(n), static_cast<int>(r));
    return false;
  }

  // Reached only after every check, so a refusal leaves all areas as ClearAreas left them.
  image.data = data;
  image.size = size;
  image.signatureBlock = signatureBlock;
  image.signatureBlockSize = static_cast<uint32_t>(signatureBlockSize);
  image.header = header;
  image.subTargetInfo = subTargetInfo;
  image.targetList = targetList;
  image.instructions = instructions;
  image.payload = p + n;
  image.payloadSize = static_cast<uint32_t>(r - n);
  DEBUG_LOG(8, "Quillon: Payload size = %d bytes\n", static_cast<int>(image.payloadSize));

  // The id texts are built only when level 8 is enabled.
  if (DebugEnabled(8)) {
    DebugPrint("Quillon: Device ID = %s\n", FormatFwId(header + layout::kDeviceIdOffset).c_str());
    for (uint32_t i = 0; i < count; ++i) {
      DebugPrint("Quillon: Target %02d = %s\n", static_cast<int>(i + 1),
                 FormatFwId(targetList + layout::kTargetCountSize + i * layout::kTargetIdSize).c_str());
    }
  }
  return true;
}

bool LoadImageFile(std::vector<uint8_t>& buffer, const std::string& path) {
  if (platform::ReadWholeFile(path, buffer, layout::kMaxPackageSize, layout::kTrailingZeros) !=
      platform::ReadStatus::Ok) {
    // A failed read leaves the buffer empty and its capacity released.
    std::vector<uint8_t>().swap(buffer);
    return false;
  }
  return true;
}

bool LoadSignedPair(FwImage& image, const std::string& signaturePath, const std::string& zipPath,
                    std::string* failure) {
  // The old areas point into the buffer that the reads below replace, so they go first.
  DropBuffer(image);
  // Room for both files at once, so the ZIP file is read in place behind the
  // signature file and the buffer never moves.
  auto signatureAttributes = platform::GetFileAttributes(signaturePath);
  auto zipAttributes = platform::GetFileAttributes(zipPath);
  // The second bound is a subtraction, so the two sizes are never added before they are known to
  // fit. With either file missing or too large no room is reserved, and the reads decide.
  if (signatureAttributes && zipAttributes && signatureAttributes->size <= layout::kMaxPackageSize &&
      zipAttributes->size <= layout::kMaxPackageSize - signatureAttributes->size) {
    try {
      image.buffer.reserve(static_cast<size_t>(signatureAttributes->size + zipAttributes->size) +
                           layout::kTrailingZeros);
    } catch (const std::bad_alloc&) {
      // The reads below report it.
    }
  }

  if (!LoadImageFile(image.buffer, signaturePath)) {
    DropBuffer(image);
    Refuse(failure, "Quillon: Can't load: %s", signaturePath.c_str());
    return false;
  }
  // The signature bytes end where their trailing zeros begin; the ZIP bytes go at that offset,
  // directly behind them.
  size_t signatureSize = image.buffer.size() - layout::kTrailingZeros;
  if (platform::ReadWholeFileAt(zipPath, image.buffer, signatureSize, layout::kMaxPackageSize,
                                layout::kTrailingZeros) != platform::ReadStatus::Ok) {
    DropBuffer(image);
    Refuse(failure, "Quillon: Can't load: %s", zipPath.c_str());
    return false;
  }
  DEBUG_LOG(8, "Quillon: Component file = %s\n", zipPath.c_str());
  DEBUG_LOG(8, "Quillon: Signature file = %s\n", signaturePath.c_str());
  // The parsed size leaves out the trailing zeros of the second read.
  return ParseImagePackage(image, image.buffer.data(),
                           static_cast<int32_t>(image.buffer.size() - layout::kTrailingZeros), failure);
}

int32_t GetTargetCount(const FwImage& image) {
  return image.targetList == nullptr ? 0 : static_cast<int32_t>(LoadU32(image.targetList));
}

const uint8_t* GetTargetId(const FwImage& image, int32_t i) {
  // Negative and too-large indices give null; with no target list the count is 0, so every index
  // does.
  if (i < 0 || i >= GetTargetCount(image)) return nullptr;
  return image.targetList + layout::kTargetCountSize + static_cast<size_t>(i) * layout::kTargetIdSize;
}

const uint8_t* GetDeviceId(const FwImage& image) {
  return image.header == nullptr ? nullptr : image.header + layout::kDeviceIdOffset;
}

uint32_t GetUpdateFlags(const FwImage& image) {
  return image.header == nullptr ? 0 : LoadU32(image.header + layout::kUpdateFlagsOffset);
}

std::string GetImageVersionText(const FwImage& image) {
  if (image.header == nullptr || image.data == nullptr) return {};
  // The text ends at its first zero byte, which may lie past the header; the
  // end of the data bounds it (a loaded buffer has zero bytes there anyway).
  const uint8_t* begin = image.header + layout::kVersionTextOffset;
  const uint8_t* end = image.data + image.size;
  // A header that ends at the data's end leaves no text, so nothing past the data is read.
  if (begin >= end) return {};
  const void* zero = std::memchr(begin, 0, static_cast<size_t>(end - begin));
  const uint8_t* stop = zero == nullptr ? end : static_cast<const uint8_t*>(zero);
  return std::string(reinterpret_cast<const char*>(begin), static_cast<size_t>(stop - begin));
}

FwVersion GetImageVersion(const FwImage& image) {
  FwVersion version;
  // A failed parse gives a fresh value, not whatever ParseVersionText left in `version`.
  if (!ParseVersionText(version, GetImageVersionText(image))) version = FwVersion{};
  return version;
}
