// Where the channel driver's device lives on Linux, and how its arrival and
// removal are seen: a name in a directory, watched with inotify.
#include <memory>
#include <string>
#include <utility>

#include "platform/device.h"
#include "platform/platform.h"

namespace platform {
namespace {

constexpr const char* kDefaultDevicePath = "/dev/vexchif";

// For a device that has no arrival or removal events: nothing to stop.
class SilentWatcher final : public DirectoryWatcher {};

}  // namespace

std::string DeviceNotificationFacility() { return "inotify"; }

std::string DefaultDevicePath() {
  return kDefaultDevicePath;
}

std::unique_ptr<DirectoryWatcher> WatchDevice(const std::string& path, DeviceWatchCallback callback) {
  if (IsTcpDevicePath(path)) return std::make_unique<SilentWatcher>();
  // The device is a file in a directory: its creation is the arrival, its
  // deletion the removal; other names there are none of its business.
  std::string name = BaseName(path);
  return WatchDirectory(DirName(path),
                        [name, path, callback = std::move(callback)](const std::string& entry, bool arrived) {
                          if (entry == name) callback(arrived, path);
                        });
}

}  // namespace platform
