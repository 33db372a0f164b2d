/*
 * Checks the layout of an uploaded image package without trusting any length it holds. CheckImage
 * first steps over an optional text preamble: a fingerprint block between a begin and an end
 * marker, then any number of PEM certificate blocks, using SkipPast to move the cursor past each
 * end marker and an optional CRLF. At the cursor it then reads a fixed 160-byte header, a
 * 1024-byte sub-target area, a counted list of 16-byte target entries and a length-prefixed
 * instruction block. Each part is checked against the bytes left before it is read. Only the
 * header's fields go into ImageInfo; the other parts are checked for size alone.
 */
#include "flash_image.h"

#include <algorithm>
#include <cstring>

#include "wire.h"

namespace vmp {
namespace {

constexpr std::string_view kBeginMarker = "--=</Begin QX Signed File Fingerprint\\>=--";
constexpr std::string_view kEndMarker = "--=</End QX Signed File Fingerprint\\>=--";
constexpr std::string_view kBeginCert = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCert = "-----END CERTIFICATE-----";

constexpr size_t kHeaderSize = 160;
constexpr size_t kOffMagic = 0;
constexpr size_t kOffVersionMajor = 8;
constexpr size_t kOffDeviceId = 12;
constexpr size_t kOffUpdateFlags = 28;
constexpr size_t kOffVersionText = 64;
constexpr size_t kVersionTextMax = 96;
constexpr size_t kSubTargetSize = 1024;
constexpr uint32_t kMaxTargets = 256;
constexpr uint8_t kMagic[8] = {'Q', 'X', 'I', 'M', 'A', 'G', 'E', 0};

// True when s occurs at offset p. The size test is written as a subtraction after checking p, so p
// + s.size() is never computed and cannot wrap near the end of the data.
bool At(std::span<const uint8_t> d, size_t p, std::string_view s) {
  return p <= d.size() && d.size() - p >= s.size() && std::memcmp(d.data() + p, s.data(), s.size()) == 0;
}

// Moves p past the next occurrence of the marker and an optional line end.
bool SkipPast(std::span<const uint8_t> d, size_t& p, std::string_view marker) {
  // A linear scan from p. A marker that would start at q but run past the end is never compared,
  // and no match returns false with p left unchanged.
  for (size_t q = p; q + marker.size() <= d.size(); ++q) {
    if (At(d, q, marker)) {
      p = q + marker.size();
      if (p < d.size() && d[p] == '\r') ++p;
      if (p < d.size() && d[p] == '\n') ++p;
      return true;
    }
  }
  return false;
}

}  // namespace

bool CheckImage(std::span<const uint8_t> d, ImageInfo& info, std::string& why) {
  size_t p = 0;
  // The preamble is optional: without the begin marker at offset 0 the cursor stays at 0 and the
  // header must start there.
  if (d.size() > kBeginMarker.size() && At(d, 0, kBeginMarker)) {
    if (!SkipPast(d, p, kEndMarker)) {
      why = "fingerprint block without its end marker";
      return false;
    }
    // Each pass consumes one certificate. A begin line with nothing after it ends the loop, and
    // the header check below then fails for lack of bytes.
    while (At(d, p, kBeginCert) && d.size() - p > kBeginCert.size()) {
      if (!SkipPast(d, p, kEndCert)) {
        why = "certificate without its end marker";
        return false;
      }
    }
  }
  // SkipPast never moves p beyond d.size(), so this subtraction cannot wrap.
  if (d.size() - p < kHeaderSize || std::memcmp(d.data() + p + kOffMagic, kMagic, sizeof kMagic) != 0) {
    why = "no package header";
    return false;
  }
  const uint8_t* h = d.data() + p;
  if (h[kOffVersionMajor] != 1) {
    why = "header version is not 1.x";
    return false;
  }
  std::copy_n(h + kOffDeviceId, 16, info.device.begin());
  info.update_flags = LoadU32(h + kOffUpdateFlags);
  const uint8_t* text = h + kOffVersionText;
  // The version text ends at its first NUL or after 96 bytes, whichever comes first, so an
  // unterminated field gives 96 characters.
  info.version.assign(text, std::find(text, text + kVersionTextMax, 0));
  p += kHeaderSize;
  if (d.size() - p < kSubTargetSize + 4) {
    why = "no target list";
    return false;
  }
  p += kSubTargetSize;
  const uint32_t count = LoadU32(d.data() + p);
  if (count == 0 || count > kMaxTargets) {
    why = "target count out of range";
    return false;
  }
  // The list covers the count field itself plus 16 bytes per target; three targets give 52 bytes.
  // The count is at most 256, so this is at most 4100 and cannot overflow.
  const size_t list = static_cast<size_t>(count) * 16 + 4;
  // Also requires room for the 4-byte instruction length after the list.
  if (list > d.size() - p || d.size() - p - list < 4) {
    why = "target list or instructions beyond the image";
    return false;
  }
  p += list;
  const uint32_t instructions = LoadU32(d.data() + p);
  p += 4;
  // Bytes that follow the instructions are accepted.
  if (instructions > d.size() - p) {
    why = "instructions beyond the image";
    return false;
  }
  return true;
}

}  // namespace vmp
