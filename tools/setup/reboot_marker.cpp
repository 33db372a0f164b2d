#include "setup/reboot_marker.h"

#include "platform/host_files.h"
#include "platform/platform.h"

namespace {

#ifdef _WIN32
// Windows has no folder emptied at boot: the marker sits beside the history.
constexpr const char* kDefaultRunDirectory = "%ProgramData%\\Quillon";
#else
constexpr const char* kDefaultRunDirectory = "/run";
#endif
constexpr const char* kMarkerFile = "reboot-required";
constexpr const char* kListFile = "reboot-required.pkgs";
// What the system's own update tools write into the marker.
constexpr const char* kMarkerText = "*** System restart required ***\n";
constexpr unsigned kMarkerMode = 0644;

// One line of the list: no line breaks or other control characters.
std::string ListLine(const std::string& name) {
  std::string line = name;
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  while (!line.empty() && line.front() == ' ') line.erase(0, 1);
  return line.empty() ? std::string("quillon") : line;
}

}  // namespace

std::string RebootMarkerDirectory() {
  auto env = platform::GetEnv("QUILLON_RUN_DIR");
  return env && !env->empty() ? *env : platform::ExpandEnvironment(kDefaultRunDirectory);
}

std::string WriteRebootMarker(const std::string& directory, const std::string& name) {
  std::string marker = platform::JoinPath(directory, kMarkerFile);
  std::string list = platform::JoinPath(directory, kListFile);
  if (!platform::CreateFileIfMissing(marker, kMarkerText, kMarkerMode)) return "cannot create " + marker;
  if (platform::AddLineOnceLocked(list, ListLine(name), kMarkerMode) == platform::AddLineResult::Failed) {
    return "cannot add the component to " + list;
  }
  return {};
}
