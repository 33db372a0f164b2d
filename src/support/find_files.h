#pragma once

#include <string>
#include <vector>

// Every directory entry matching a wildcard pattern ("dir/cp*.xml"), joined to
// the pattern's directory part, in the order the file system returns them.
// Names compare without regard to letter case; subdirectories are included.
// An unmatched pattern gives an empty list.
std::vector<std::string> FindFiles(const std::string& pattern);
