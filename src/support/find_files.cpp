/*
 * Lists entries matching a wildcard pattern, split into a directory part and a name mask.
 */
#include "support/find_files.h"

#include "platform/platform.h"

std::vector<std::string> FindFiles(const std::string& pattern) {
  std::string directory = platform::DirName(pattern);
  // Without a directory part, the whole pattern is the mask and the names stay unjoined.
  std::string mask = directory.empty() ? pattern : platform::BaseName(pattern);
  std::vector<std::string> paths;
  for (const auto& entry : platform::ListDirectory(directory, mask)) {
    paths.push_back(directory.empty() ? entry.name : platform::JoinPath(directory, entry.name));
  }
  return paths;
}
