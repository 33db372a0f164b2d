/*
 * Builds the list of firmware images from a folder and judges each against the server's inventory.
 * LoadDirectory hands each regular file whose extension is not skipped to FwImageList::Load. Load
 * reads a single package, or a side-car signature file together with its ZIP file. It then matches
 * the device id, then the targets, against the inventory and compares the packaged and installed
 * versions. Every package that parses adds one FwPackageDecision, matched or not; only packages
 * with both a device and a target are kept in `images`. CombinedInstallState and
 * CurrentVersionText sum up the kept images.
 */
#include "images/fw_image_list.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "images/image_layout.h"
#include "platform/platform.h"
#include "support/debug_log.h"
#include "support/find_files.h"
#include "support/text.h"

namespace {

// Files that are never packages: the component's own files and archives.
constexpr std::string_view kSkippedExtensions[] = {"XML", "JSON", "EXE", "DLL", "PDB", "SO",
                                                   "TXT", "DOC", "ZIP", "TAR", "RPM", "DEB"};

// Only ASCII letters change; every other byte, UTF-8 included, passes unchanged.
std::string UpperAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Upper-cased text after the last "." of the file name; "" without one.
std::string UpperExtension(const std::string& path) {
  // nameStart limits the dot to the file name: "v1.2/image" has no extension, and "image." gives
  // "".
  size_t nameStart = path.size() - platform::BaseName(path).size();
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || dot < nameStart) return {};
  return UpperAscii(std::string_view(path).substr(dot + 1));
}

// Only regular files are examined: a named pipe or a device in the folder
// is not a package, and opening one could wait for ever.
bool IsFile(const std::string& path) {
  // A path whose attributes cannot be read counts as no file.
  auto attributes = platform::GetFileAttributes(path);
  return attributes && attributes->regular;
}

}  // namespace

std::string SideCarZipPath(const std::string& path) {
  // The last '.', ':', '/' or '\\' decides: only a '.' is taken as an extension and replaced, so
  // "a.x" becomes "a." plus the ZIP extension, while "dir.d/a" keeps the whole path and gains one.
  size_t last = path.find_last_of(".:/\\");
  std::string base = (last != std::string::npos && path[last] == '.') ? path.substr(0, last) : path;
  return base + "." + std::string(image_layout::kSideCarZipExtension);
}

std::string FindSideCarZip(const std::string& signaturePath) {
  std::string zipPath = SideCarZipPath(signaturePath);
  // The exact name is tried first; otherwise the folder is listed and names compared without case,
  // so a ZIP file in other letter case is still found.
  if (IsFile(zipPath)) return zipPath;
  std::string name = platform::BaseName(zipPath);
  // The directory is everything in the path before the name.
  std::string directory = zipPath.substr(0, zipPath.size() - name.size());
  for (const std::string& path : FindFiles(directory + "*")) {
    std::string entry = platform::BaseName(path);
    if (EqualsNoCase(entry, name) && IsFile(path)) return path;
  }
  // Empty when nothing matches, which Load treats as a signature file without its ZIP file.
  return {};
}

namespace {

// Reasons of the decisions, as the host shows them.
constexpr const char* kReasonNoDevice = "The server has no device with this package's device id.";
constexpr const char* kReasonNoTarget = "The server has none of the package's targets.";
constexpr const char* kReasonUpgrade = "The packaged version is newer than the installed version.";
constexpr const char* kReasonDowngrade = "The packaged version is older than the installed version.";
constexpr const char* kReasonSame = "The packaged version is the installed version.";
constexpr const char* kReasonNoCurrent = "The installed version is unknown; the package counts as an upgrade.";
constexpr const char* kReasonNoImageVersion = "The package's version cannot be read; it counts as a downgrade.";
constexpr const char* kReasonNoVersions = "Neither version can be read; the package counts as the same version.";

std::string VersionText(const FwVersion& v) { return IsEmptyVersion(v) ? std::string() : FormatVersion(v); }

// Linear search over the 16 id bytes; when ids repeat, the first entry wins.
const FwInventoryEntry* FindEntry(const std::vector<FwInventoryEntry>& entries, const uint8_t* id) {
  for (const FwInventoryEntry& entry : entries) {
    if (std::memcmp(entry.id.data(), id, kFwIdSize) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace

FwImage* FwImageList::Load(const std::string& path, const FwInventory& inventory) {
  // Every refusal returns null; only a file that fails to load or parse leaves no decision behind.
  auto image = std::make_unique<FwImage>();

  if (UpperExtension(path) == image_layout::kSideCarExtension) {
    std::string zipPath = FindSideCarZip(path);
    if (zipPath.empty()) {
      DEBUG_LOG(8, "FwImageList::Load: Found Side Car file, but not ZIP: %s\n", path.c_str());
      return nullptr;
    }
    if (!LoadSignedPair(*image, path, zipPath)) {
      DEBUG_LOG(8, "FwImageList::Load: Not an image: %s\n", path.c_str());
      return nullptr;
    }
    image->signatureFilePath = path;
    image->imageFilePath = zipPath;
  } else {
    if (!LoadImageFile(image->buffer, path)) {
      DEBUG_LOG(2, "Quillon: Can't load: %s\n", path.c_str());
      DEBUG_LOG(8, "FwImageList::Load: Not an image: %s\n", path.c_str());
      return nullptr;
    }
    DEBUG_LOG(8, "Quillon: Image file = %s\n", path.c_str());
    // The trailing zeros from LoadImageFile stay out of the parsed size.
    int32_t size = static_cast<int32_t>(image->buffer.size() - image_layout::kTrailingZeros);
    if (!ParseImagePackage(*image, image->buffer.data(), size)) {
      DEBUG_LOG(8, "FwImageList::Load: Not an image: %s\n", path.c_str());
      return nullptr;
    }
    image->imageFilePath = path;
  }
  // Counts every package that parsed, including those refused below, so it can exceed
  // images.size().
  ++loadedCount;

  FwPackageDecision decision;
  decision.path = image->imageFilePath;
  decision.deviceId = FormatFwId(GetDeviceId(*image));
  decision.updateFlags = GetUpdateFlags(*image);
  // The target refusal below keeps this code too, adding only the device's version.
  decision.decision = kFwImageNoMatchingDevice;
  {
    FwVersion packaged = GetImageVersion(*image);
    // An unreadable version is still reported as its raw header text.
    decision.packagedVersion = IsEmptyVersion(packaged) ? GetImageVersionText(*image) : FormatVersion(packaged);
  }

  const FwInventoryEntry* device = FindEntry(inventory.devices, GetDeviceId(*image));
  if (device == nullptr) {
    DEBUG_LOG(8, "FwImageList::Load: Unsupported device: %s\n", image->imageFilePath.c_str());
    decision.reason = kReasonNoDevice;
    decisions.push_back(std::move(decision));
    return nullptr;
  }
  // The first of the image's targets (in package order) that the server has.
  const FwInventoryEntry* target = nullptr;
  // Stops at the first hit, so the package's target order decides, not the inventory's.
  for (int32_t i = 0, n = GetTargetCount(*image); i < n && target == nullptr; ++i) {
    target = FindEntry(inventory.targets, GetTargetId(*image, i));
  }
  if (target == nullptr) {
    DEBUG_LOG(8, "FwImageList::Load: No matching target: %s\n", image->imageFilePath.c_str());
    decision.installedVersion = VersionText(device->version);
    decision.reason = kReasonNoTarget;
    decisions.push_back(std::move(decision));
    return nullptr;
  }
  DEBUG_LOG(8, "FwImageList::Load: Loaded image: %s\n", image->imageFilePath.c_str());

  // These packages get their own stall and flash timeouts; every other image keeps
  // kFwTimeoutNotSet.
  if (std::memcmp(GetDeviceId(*image), kProgrammableLogicDeviceId.data(), kFwIdSize) == 0) {
    image->stallTimeout = kProgrammableLogicStallTimeout;
    image->flashTimeout = kProgrammableLogicFlashTimeout;
  }

  // The device's version wins; the target's serves only when the device has none, and with neither
  // currentVersion stays empty.
  if (!IsEmptyVersion(device->version)) {
    image->currentVersion = device->version;
  } else if (!IsEmptyVersion(target->version)) {
    image->currentVersion = target->version;
  }

  FwVersion imageVersion = GetImageVersion(*image);
  if (DebugEnabled(8)) {
    DebugPrint("FwImageList::Load:   Image version = %s\n", FormatVersion(imageVersion).c_str());
    DebugPrint("FwImageList::Load: Current version = %s\n", FormatVersion(image->currentVersion).c_str());
  }

  bool imageEmpty = IsEmptyVersion(imageVersion);
  bool currentEmpty = IsEmptyVersion(image->currentVersion);
  // One missing version decides alone: no installed version means upgrade, no packaged version
  // means downgrade. Otherwise IsNewer and IsOlder compare, and when neither holds the last case
  // gives same version, with kReasonNoVersions if both are missing.
  if (!imageEmpty && currentEmpty) {
    DEBUG_LOG(8, "FwImageList::Load: Can't get current version.\n");
    DEBUG_LOG(8, "FwImageList::Load: Assume image represents an upgrade\n");
    image->installState = kFwImageUpgrade;
    decision.reason = kReasonNoCurrent;
  } else if (imageEmpty && !currentEmpty) {
    DEBUG_LOG(8, "FwImageList::Load: Can't parse image version.\n");
    DEBUG_LOG(8, "FwImageList::Load: Assume image represents an downgrade\n");
    image->installState = kFwImageDowngrade;
    decision.reason = kReasonNoImageVersion;
  } else if (IsNewer(imageVersion, image->currentVersion)) {
    DEBUG_LOG(8, "FwImageList::Load: Image represents an upgrade\n");
    image->installState = kFwImageUpgrade;
    decision.reason = kReasonUpgrade;
  } else if (IsOlder(imageVersion, image->currentVersion)) {
    DEBUG_LOG(8, "FwImageList::Load: Image represents an downgrade\n");
    image->installState = kFwImageDowngrade;
    decision.reason = kReasonDowngrade;
  } else {
    DEBUG_LOG(8, "FwImageList::Load: Image is same version\n");
    image->installState = kFwImageSameVersion;
    decision.reason = imageEmpty ? kReasonNoVersions : kReasonSame;
  }
  // The decision carries the same state the image keeps for CombinedInstallState.
  decision.decision = image->installState;
  decision.installedVersion = VersionText(image->currentVersion);
  decisions.push_back(std::move(decision));

  // The list owns the image from here; the returned pointer stays valid as the vector grows, since
  // the unique_ptr keeps the FwImage at one address.
  images.push_back(std::move(image));
  return images.back().get();
}

bool LoadDirectory(FwImageList& list, const FwInventory& inventory) {
  // Without a directory, the folder of the running executable is searched.
  return LoadDirectory(list, inventory, platform::ExecutableDirectory());
}

bool LoadDirectory(FwImageList& list, const FwInventory& inventory, const std::string& directory) {
  // "*" here is what "*.*" means to the host's own file system: every name,
  // with or without an extension.
  for (const std::string& path : FindFiles(platform::JoinPath(directory, "*"))) {
    std::string extension = UpperExtension(path);
    bool skipped = std::find(std::begin(kSkippedExtensions), std::end(kSkippedExtensions), extension) !=
                   std::end(kSkippedExtensions);
    // The extension is checked before IsFile, so skipped names cost no attribute lookup; Load's
    // result is not needed, since it records its refusals itself.
    if (skipped || !IsFile(path)) continue;
    list.Load(path, inventory);
  }
  // True whatever the folder held.
  return true;
}

uint32_t CombinedInstallState(const FwImageList& list) {
  // An empty list has its own state.
  if (list.images.empty()) return kFwImageListEmptyState;
  uint32_t state = kFwImageSameVersion;
  for (const auto& image : list.images) {
    // Any downgrade wins at once; otherwise any upgrade; otherwise same version. Same, upgrade,
    // same gives upgrade; upgrade then downgrade gives downgrade.
    if (image->installState == kFwImageDowngrade) return kFwImageDowngrade;
    if (image->installState == kFwImageUpgrade) state = kFwImageUpgrade;
  }
  return state;
}

std::string CurrentVersionText(const FwImageList& list) {
  // A version is given only when exactly one package parsed and it was kept; otherwise "n/a", even
  // when several kept images share a version.
  if (!list.images.empty() && list.loadedCount == 1) return FormatVersion(list.images.front()->currentVersion);
  return "n/a";
}
