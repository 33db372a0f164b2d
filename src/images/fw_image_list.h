// FwImageList: the image packages found beside the host that fit this server,
// each judged as the same version, an upgrade or a downgrade.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "images/fw_id.h"
#include "images/fw_image.h"
#include "mp/fw_inventory.h"

// Install states of an image (the component's install-state numbers).
inline constexpr uint32_t kFwImageSameVersion = 1;
inline constexpr uint32_t kFwImageUpgrade = 2;
inline constexpr uint32_t kFwImageDowngrade = 3;
// What the list decides about a package the server has no device (or no
// target) for: it is not kept.
inline constexpr uint32_t kFwImageNoMatchingDevice = 4;
// The component's state when no image fits: not installed, not needed.
inline constexpr uint32_t kFwImageListEmptyState = 6;

// The device id under which the inventory lists the system programmable logic
// device; its flash gets its own time limits.
inline constexpr FwId kProgrammableLogicDeviceId = {0x9a, 0x43, 0xad, 0xb1, 0xd1, 0x9d, 0xc1, 0x41,
                                                    0xa4, 0x96, 0x2d, 0xa9, 0x31, 0x3f, 0x1f, 0x07};
inline constexpr uint32_t kProgrammableLogicStallTimeout = 0;  // no stall check
inline constexpr uint32_t kProgrammableLogicFlashTimeout = 3600;

// What the list decided about one package, for the host's progress report.
struct FwPackageDecision {
  std::string path;              // the package (the ZIP file of a side-car pair)
  std::string deviceId;          // "{...}" as the log writes it
  std::string installedVersion;  // "" when the server reports none
  std::string packagedVersion;   // the header's text when it does not parse
  uint32_t decision = 0;         // kFwImageSameVersion, Upgrade, Downgrade or NoMatchingDevice
  uint32_t updateFlags = 0;
  std::string reason;
};

class FwImageList {
 public:
  // Loads, parses, matches and judges one file. Returns the kept image (owned
  // by the list, appended at the end) or null when the file was dropped.
  FwImage* Load(const std::string& path, const FwInventory& inventory);

  // Kept images in the order their files were found; never re-sorted.
  std::vector<std::unique_ptr<FwImage>> images;
  // Files that parsed as packages, counted before device and target matching.
  uint32_t loadedCount = 0;
  // One entry per file that parsed as a package, kept or not, in the order
  // the files were examined.
  std::vector<FwPackageDecision> decisions;
};

// Examines every file in the host program's directory (or in `directory`)
// and loads the candidates into `list`. Always true: an empty list and
// `loadedCount` tell what was found.
bool LoadDirectory(FwImageList& list, const FwInventory& inventory);
bool LoadDirectory(FwImageList& list, const FwInventory& inventory, const std::string& directory);

// The ZIP path of a side-car file: its extension replaced by ".zip".
std::string SideCarZipPath(const std::string& signaturePath);
// The ZIP file that exists beside a side-car file, or "" when there is none.
// Component folders come from case-blind file systems, where "A.zip" also
// names "A.ZIP": when the exact name is missing, the first entry of the folder
// whose name differs from it only in letter case is used.
std::string FindSideCarZip(const std::string& signaturePath);

// What the flash component derives from the list: 3 when any image is a
// downgrade, else 2 when any is an upgrade, else 1; 6 for an empty list.
uint32_t CombinedInstallState(const FwImageList& list);
// The current-version property: the first image's current version when the
// list is not empty and exactly one file loaded, else "n/a".
std::string CurrentVersionText(const FwImageList& list);
