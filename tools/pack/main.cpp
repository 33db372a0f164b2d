// quillon-pack: builds firmware image packages and inspects them with the
// engine's own parser.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "images/fw_id.h"
#include "images/fw_image.h"
#include "images/fw_image_list.h"
#include "images/fw_version.h"
#include "images/image_builder.h"
#include "images/image_layout.h"
#include "platform/platform.h"
#include "support/bytes.h"

namespace {

namespace layout = image_layout;

// Exit codes returned from main: 0 on success, 1 when a file can't be read or written or inspect
// refuses the input, 2 for usage and build-spec errors.
constexpr int kExitOk = 0;
constexpr int kExitRefused = 1;  // inspect: not a package; create: a file could not be written
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage:\n"
    "  quillon-pack create --out FILE --device GUID [--target GUID]... [options]\n"
    "  quillon-pack inspect FILE\n"
    "  quillon-pack --help\n"
    "\n"
    "create options:\n"
    "  --out FILE               package to write; with --sidecar the signature file\n"
    "                           (NAME.compsig), and NAME.zip is written beside it\n"
    "  --device GUID            device id, e.g. {b1ad439a-9dd1-41c1-a496-2da9313f1f07}\n"
    "  --target GUID            a target id; repeat for more (written in this order)\n"
    "  --target-count N         write N as the target count instead of the number of ids\n"
    "  --version TEXT           version text (at most 95 bytes), e.g. \"2.10 (05/21/2019)\"\n"
    "  --flags N                update flags (1 processor restarts, 2/4 reboot, 8 power cycle)\n"
    "  --header-version M.m     header version (default 1.0)\n"
    "  --sub-target-info FILE   sub-target info bytes (at most 1024, zero-padded)\n"
    "  --instructions FILE      instruction bytes\n"
    "  --instructions-size N    N filler bytes as instructions\n"
    "  --instruction-size-word N  write N as the instruction size word\n"
    "  --payload FILE           payload bytes (the ZIP file's bytes with --sidecar)\n"
    "  --payload-size N         N filler bytes as payload\n"
    "  --fingerprint            put a signed-file fingerprint block in front\n"
    "  --certificates N         placeholder certificates in that block (implies --fingerprint)\n"
    "  --line-end crlf|lf|cr|none  line end after the block's markers (default crlf)\n"
    "  --sidecar                write a side-car pair instead of a single file\n"
    "\n"
    "inspect reads FILE (or, for NAME.compsig, the pair NAME.compsig + NAME.zip)\n"
    "with the engine's parser and prints its contents, or the reason it was refused\n"
    "(exit code 1).\n";

// Writes the problem, when given, then the usage text to stderr and returns the usage exit code,
// so callers can write return Usage(...).
int Usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "quillon-pack: %s\n\n", problem);
  std::fputs(kUsage, stderr);
  return kExitUsage;
}

// Base 0 lets strtoull take "0x10" as 16 and "010" as octal 8. Signs are refused up front because
// strtoull would accept "-1" and wrap it. Trailing text such as "12abc" stops end at 'a' and
// fails, as does a value above max or one that sets ERANGE.
std::optional<uint64_t> ParseNumber(const std::string& text, uint64_t max) {
  if (text.empty() || text[0] == '-' || text[0] == '+') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  unsigned long long value = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0' || value > max) return std::nullopt;
  return value;
}

bool ReadInput(const std::string& path, std::vector<uint8_t>& out) {
  // Any non-Ok status, including a file over layout::kMaxPackageSize, gives the same message.
  if (platform::ReadWholeFile(path, out, layout::kMaxPackageSize) != platform::ReadStatus::Ok) {
    std::fprintf(stderr, "quillon-pack: cannot read %s (missing, unreadable or over 64 MiB)\n", path.c_str());
    return false;
  }
  return true;
}

bool WriteOutput(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) {
    std::fprintf(stderr, "quillon-pack: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  // Checking empty first skips fwrite with a possibly null data pointer.
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // fclose runs even after a failed write, and its own failure counts, since buffered bytes are
  // flushed at close.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) std::fprintf(stderr, "quillon-pack: writing %s failed\n", path.c_str());
  return ok;
}

std::vector<uint8_t> Filler(size_t n) {
  std::vector<uint8_t> out(n);
  // A repeating byte pattern, not zeros: index 0 gives 7, 1 gives 138, 2 gives 269 mod 256 = 13.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 131u + 7u);
  return out;
}

// Upper-cased text after the last "." of the file name.
std::string UpperExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  // A dot before the last slash belongs to a directory, so "dir.v2/file" has no extension; only
  // '/' counts as a separator.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return ext;
}


// Options are parsed into spec in one pass; the required --out and --device are checked only after
// all arguments, then the spec is built into either one package or a side-car pair.
int Create(const std::vector<std::string>& args) {
  ImageBuildSpec spec;
  std::string out;
  bool haveDevice = false;
  bool sidecar = false;
  std::optional<std::vector<uint8_t>> instructions;
  std::optional<std::vector<uint8_t>> payload;

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Consumes the next argument by advancing i, so the loop skips over the value.
    auto value = [&](std::string& v) {
      if (i + 1 >= args.size()) return false;
      v = args[++i];
      return true;
    };
    std::string v;
    // The two valueless flags are tested before value(v) so they do not swallow the next argument.
    if (a == "--sidecar") {
      sidecar = true;
    } else if (a == "--fingerprint") {
      spec.fingerprint = true;
    } else if (!value(v)) {
      return Usage(("unknown option or missing value: " + a).c_str());
    } else if (a == "--out") {
      out = v;
    } else if (a == "--device") {
      if (!ParseFwId(v, spec.deviceId)) return Usage(("not a GUID: " + v).c_str());
      haveDevice = true;
    } else if (a == "--target") {
      FwId id{};
      if (!ParseFwId(v, id)) return Usage(("not a GUID: " + v).c_str());
      spec.targets.push_back(id);
    } else if (a == "--target-count") {
      auto n = ParseNumber(v, 0xFFFFFFFFu);
      if (!n) return Usage(("not a 32-bit number: " + v).c_str());
      spec.targetCountOverride = static_cast<uint32_t>(*n);
    } else if (a == "--version") {
      spec.versionText = v;
    } else if (a == "--flags") {
      auto n = ParseNumber(v, 0xFFFFFFFFu);
      if (!n) return Usage(("not a 32-bit number: " + v).c_str());
      spec.updateFlags = static_cast<uint32_t>(*n);
    } else if (a == "--header-version") {
      size_t dot = v.find('.');
      // "2" gives 2.0 since substr with npos takes the whole text; "1.5" gives 1.5; ".5" and "1."
      // fail on an empty part.
      auto major = ParseNumber(v.substr(0, dot), 255);
      auto minor = dot == std::string::npos ? std::optional<uint64_t>(0) : ParseNumber(v.substr(dot + 1), 255);
      if (!major || !minor) return Usage(("not a header version (M.m, each 0 to 255): " + v).c_str());
      spec.headerMajor = static_cast<uint8_t>(*major);
      spec.headerMinor = static_cast<uint8_t>(*minor);
    } else if (a == "--sub-target-info") {
      // An unreadable input file ends create with exit code 1, not the usage code.
      if (!ReadInput(v, spec.subTargetInfo)) return kExitRefused;
    } else if (a == "--instructions") {
      std::vector<uint8_t> bytes;
      if (!ReadInput(v, bytes)) return kExitRefused;
      instructions = std::move(bytes);
    } else if (a == "--instructions-size") {
      auto n = ParseNumber(v, layout::kMaxPackageSize);
      if (!n) return Usage(("not a size up to 64 MiB: " + v).c_str());
      // Instructions and payload sit in optionals so the last of each file/size pair wins, and
      // spec keeps its own default when neither is given.
      instructions = Filler(static_cast<size_t>(*n));
    } else if (a == "--instruction-size-word") {
      auto n = ParseNumber(v, 0xFFFFFFFFu);
      if (!n) return Usage(("not a 32-bit number: " + v).c_str());
      spec.instructionSizeOverride = static_cast<uint32_t>(*n);
    } else if (a == "--payload") {
      std::vector<uint8_t> bytes;
      if (!ReadInput(v, bytes)) return kExitRefused;
      payload = std::move(bytes);
    } else if (a == "--payload-size") {
      auto n = ParseNumber(v, layout::kMaxPackageSize);
      if (!n) return Usage(("not a size up to 64 MiB: " + v).c_str());
      payload = Filler(static_cast<size_t>(*n));
    } else if (a == "--certificates") {
      // A certificate count also turns the fingerprint block on.
      auto n = ParseNumber(v, 1000);
      if (!n) return Usage(("not a certificate count (0 to 1000): " + v).c_str());
      spec.certificates = static_cast<uint32_t>(*n);
      spec.fingerprint = true;
    } else if (a == "--line-end") {
      if (v == "crlf") {
        spec.lineEnd = "\r\n";
      } else if (v == "lf") {
        spec.lineEnd = "\n";
      } else if (v == "cr") {
        spec.lineEnd = "\r";
      } else if (v == "none") {
        spec.lineEnd.clear();
      } else {
        return Usage(("line end must be crlf, lf, cr or none: " + v).c_str());
      }
    } else {
      return Usage(("unknown option: " + a).c_str());
    }
  }
  if (out.empty()) return Usage("create needs --out");
  if (!haveDevice) return Usage("create needs --device");
  // Moved into spec only when an option supplied them, leaving spec's defaults otherwise.
  if (instructions) spec.instructions = std::move(*instructions);
  if (payload) spec.payload = std::move(*payload);

  std::string error;
  if (sidecar) {
    // The extension is compared upper-cased, so letter case in --out does not matter.
    if (UpperExtension(out) != layout::kSideCarExtension) return Usage("with --sidecar, --out must end in .compsig");
    SideCarFiles files;
    // Builder errors are reported as usage errors with the builder's message, exit code 2.
    if (!BuildSideCarPair(spec, files, &error)) return Usage(error.c_str());
    std::string zip = SideCarZipPath(out);
    // If the signature file cannot be written the ZIP file is not attempted; if the ZIP write
    // fails the signature file stays on disk.
    if (!WriteOutput(out, files.signatureFile) || !WriteOutput(zip, files.zipFile)) return kExitRefused;
    std::printf("wrote %s (%zu bytes) and %s (%zu bytes)\n", out.c_str(), files.signatureFile.size(), zip.c_str(),
                files.zipFile.size());
    // Only a note: the files are written and the exit code stays 0.
    if (files.signatureFile.size() + files.zipFile.size() > layout::kMaxPackageSize) {
      std::fprintf(stderr, "quillon-pack: note: together over the 64 MiB the engine loads\n");
    }
    return kExitOk;
  }
  std::vector<uint8_t> bytes;
  if (!BuildImagePackage(spec, bytes, &error)) return Usage(error.c_str());
  if (!WriteOutput(out, bytes)) return kExitRefused;
  std::printf("wrote %s (%zu bytes)\n", out.c_str(), bytes.size());
  if (bytes.size() > layout::kMaxPackageSize) {
    std::fprintf(stderr, "quillon-pack: note: over the 64 MiB the engine loads\n");
  }
  return kExitOk;
}

// Bytes of the package shown as text: printable ASCII as it is, the rest escaped.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    // Quote and backslash are escaped too, so the printed text between quotes is unambiguous; a
    // newline byte prints as \x0A.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

std::string FlagNames(uint32_t flags) {
  std::string out;
  auto add = [&out](const char* name) { out += out.empty() ? name : std::string(", ") + name; };
  if (flags & layout::kUpdateProcessorRestarts) add("processor restarts");
  // Either reboot bit, or both, adds one "reboot needed".
  if (flags & (layout::kUpdateNeedsReboot | layout::kUpdateNeedsRebootToo)) add("reboot needed");
  if (flags & layout::kUpdateNeedsPowerCycle) add("power cycle needed");
  // Bits outside the four named ones are ignored, so flags with only such bits also print "none".
  return out.empty() ? "none" : out;
}

std::string DateText(const FwVersion& v) {
  // Year 0 is taken as no date.
  if (v.year == 0) return "none";
  char text[48];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u", v.year, v.month, v.day);
  return text;
}

// Loads the file through the engine's own loaders and parser, then prints each field through the
// engine's accessors; any refusal prints its reason on stdout and stderr and returns exit code 1.
int Inspect(const std::vector<std::string>& args) {
  if (args.size() != 1) return Usage("inspect takes one file");
  const std::string& path = args[0];
  FwImage image;
  std::string failure;
  bool ok;
  if (UpperExtension(path) == layout::kSideCarExtension) {
    // The ZIP file the engine would take, found the way the engine finds it.
    std::string zip = FindSideCarZip(path);
    // When the engine finds no ZIP file, the expected name is still shown and passed on, so
    // LoadSignedPair supplies the refusal reason.
    if (zip.empty()) zip = SideCarZipPath(path);
    std::printf("Signature file: %s\nComponent file: %s\n", path.c_str(), zip.c_str());
    ok = LoadSignedPair(image, path, zip, &failure);
  } else {
    std::printf("Image file: %s\n", path.c_str());
    if (!LoadImageFile(image.buffer, path)) {
      ok = false;
      failure = "Quillon: Can't load: " + path;
    } else {
      // The parser is given the buffer length less layout::kTrailingZeros.
      ok = ParseImagePackage(image, image.buffer.data(),
                             static_cast<int32_t>(image.buffer.size() - layout::kTrailingZeros), &failure);
    }
  }
  if (!ok) {
    std::printf("Refused: %s\n", failure.c_str());
    std::fprintf(stderr, "quillon-pack: not an image package: %s\n", failure.c_str());
    return kExitRefused;
  }

  const uint8_t* header = image.header;
  FwVersion version = GetImageVersion(image);
  std::printf("Size: %d bytes\n", image.size);
  if (image.signatureBlock != nullptr) {
    std::printf("Fingerprint block: %u bytes\n", image.signatureBlockSize);
  } else {
    std::printf("Fingerprint block: none\n");
  }
  // Header version bytes are read straight from the header at their layout offsets.
  std::printf("Header version: %u.%u\n", header[layout::kVersionMajorOffset], header[layout::kVersionMinorOffset]);
  std::printf("Device ID: %s\n", FormatFwId(GetDeviceId(image)).c_str());
  int32_t count = GetTargetCount(image);
  std::printf("Targets: %d\n", count);
  for (int32_t i = 0; i < count; ++i) std::printf("  Target %02d: %s\n", i + 1, FormatFwId(GetTargetId(image, i)).c_str());
  std::printf("Version text: \"%s\"\n", Printable(GetImageVersionText(image)).c_str());
  // A version text that does not parse yields an empty version, reported here instead of zero
  // fields.
  if (IsEmptyVersion(version)) {
    std::printf("Version: does not parse\n");
  } else {
    std::printf(
        "Version: major %u, minor %u, revision %u, build %u, series %u, hexByte 0x%02X, hexWord 0x%04X, "
        "date %s%s%s\n",
        version.major, version.minor, version.revision, version.build, version.series, version.hexByte,
        version.hexWord, DateText(version).c_str(), version.hasRevision ? ", hasRevision" : "",
        version.hasBuild ? ", hasBuild" : "");
  }
  std::printf("Formatted version: %s\n", FormatVersion(version).c_str());
  uint32_t flags = GetUpdateFlags(image);
  std::printf("Update flags: 0x%08X (%s)\n", flags, FlagNames(flags).c_str());
  // The fixed layout size, not a value read from the package.
  std::printf("Sub-target info: %zu bytes\n", layout::kSubTargetInfoSize);
  // The instruction size is the 32-bit word stored at the start of the instructions.
  std::printf("Instructions: %u bytes\n", LoadU32(image.instructions));
  std::printf("Payload: %u bytes\n", image.payloadSize);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips the program name; with argc 0 the range is empty.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return Usage("no command");
  // Help asked for goes to stdout with exit 0, unlike Usage, which writes to stderr with exit code
  // 2.
  if (args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
    std::fputs(kUsage, stdout);
    return kExitOk;
  }
  std::string command = args[0];
  args.erase(args.begin());
  if (command == "create") return Create(args);
  if (command == "inspect") return Inspect(args);
  return Usage(("unknown command: " + command).c_str());
}
