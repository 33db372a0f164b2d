/*
 * Assembles package bytes in the order the parser reads them: an optional fingerprint block, then
 * the 160-byte header and the 1024-byte sub-target area, both zero-filled before the fields are
 * copied in, then the counted target list and the sized instruction block, and last the payload.
 * BuildImagePackage and BuildSideCarPair share BuildPackage and differ only in where the payload
 * goes. Only the version text and the sub-target info are checked; the counts can be overridden
 * freely.
 */
#include "images/image_builder.h"

#include <cstring>

#include "images/image_layout.h"
#include "support/bytes.h"

namespace layout = image_layout;

namespace {

void Append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Stores the message only when the caller passed somewhere to put it, and returns false so that a
// check can end with `return Fail(...)`.
bool Fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

// Every line is followed by `lineEnd`: three lines with no certificates, plus three per
// certificate, so two certificates give nine lines.
std::vector<uint8_t> BuildFingerprintBlock(uint32_t certificates, const std::string& lineEnd) {
  std::vector<uint8_t> out;
  Append(out, layout::kFingerprintBegin);
  Append(out, lineEnd);
  Append(out, "Fingerprint: 00000000000000000000000000000000");
  Append(out, lineEnd);
  Append(out, layout::kFingerprintEnd);
  Append(out, lineEnd);
  for (uint32_t i = 0; i < certificates; ++i) {
    Append(out, layout::kCertificateBegin);
    Append(out, lineEnd);
    Append(out, "TUlJQ2VydGlmaWNhdGVQbGFjZWhvbGRlcg==");
    Append(out, lineEnd);
    Append(out, layout::kCertificateEnd);
    Append(out, lineEnd);
  }
  return out;
}

namespace {

bool BuildPackage(const ImageBuildSpec& spec, bool withPayload, std::vector<uint8_t>& out, std::string* error) {
  // The area is 96 bytes and needs a zero after the text, so 95 bytes is the longest text accepted
  // and a 96-byte text is refused.
  if (spec.versionText.size() >= layout::kVersionTextSize) return Fail(error, "version text longer than 95 bytes");
  // A zero byte inside the text would end it early for anything reading the field as a
  // zero-terminated string.
  if (spec.versionText.find('\0') != std::string::npos) return Fail(error, "version text holds a zero byte");
  if (spec.subTargetInfo.size() > layout::kSubTargetInfoSize) return Fail(error, "sub-target info longer than 1024 bytes");

  out.clear();
  if (spec.fingerprint) out = BuildFingerprintBlock(spec.certificates, spec.lineEnd);

  // `headerAt` is 0, or the length of the fingerprint block when one was written.
  size_t headerAt = out.size();
  // The zero fill supplies every unset header byte, the version text's terminator and the padding
  // after shorter sub-target info.
  out.resize(headerAt + layout::kHeaderSize + layout::kSubTargetInfoSize, 0);
  // The inserts below may reallocate `out`, so `header` is used only before them.
  uint8_t* header = out.data() + headerAt;
  std::memcpy(header + layout::kMagicOffset, layout::kMagic.data(), layout::kMagic.size());
  header[layout::kVersionMajorOffset] = spec.headerMajor;
  header[layout::kVersionMinorOffset] = spec.headerMinor;
  std::memcpy(header + layout::kDeviceIdOffset, spec.deviceId.data(), kFwIdSize);
  StoreU32(header + layout::kUpdateFlagsOffset, spec.updateFlags);
  std::memcpy(header + layout::kVersionTextOffset, spec.versionText.data(), spec.versionText.size());
  if (!spec.subTargetInfo.empty()) {
    std::memcpy(header + layout::kHeaderSize, spec.subTargetInfo.data(), spec.subTargetInfo.size());
  }

  uint8_t word[4];
  // The override is written in place of the real count, but the ids in `targets` are still all
  // written, so the count and the list can disagree on purpose.
  StoreU32(word, spec.targetCountOverride.value_or(static_cast<uint32_t>(spec.targets.size())));
  out.insert(out.end(), word, word + sizeof word);
  for (const FwId& id : spec.targets) out.insert(out.end(), id.begin(), id.end());

  // As with the target count, the override changes only the size word; the instruction bytes that
  // follow are the real ones.
  StoreU32(word, spec.instructionSizeOverride.value_or(static_cast<uint32_t>(spec.instructions.size())));
  out.insert(out.end(), word, word + sizeof word);
  out.insert(out.end(), spec.instructions.begin(), spec.instructions.end());
  if (withPayload) out.insert(out.end(), spec.payload.begin(), spec.payload.end());
  return true;
}

}  // namespace

bool BuildImagePackage(const ImageBuildSpec& spec, std::vector<uint8_t>& out, std::string* error) {
  return BuildPackage(spec, true, out, error);
}

// The signature file is built without the payload, so it ends right after the instructions; the
// payload bytes become the ZIP file unchanged.
bool BuildSideCarPair(const ImageBuildSpec& spec, SideCarFiles& out, std::string* error) {
  if (!BuildPackage(spec, false, out.signatureFile, error)) return false;
  out.zipFile = spec.payload;
  return true;
}
