// The marker Debian's tools read to tell that the system needs a restart:
// /run/reboot-required, and the names of what asked for it, one per line,
// in /run/reboot-required.pkgs.
#pragma once

#include <string>

// $QUILLON_RUN_DIR, else /run.
std::string RebootMarkerDirectory();

// Creates the marker in `directory` and adds `name` to its list unless the
// list holds it already. Returns "" on success, else a warning text.
std::string WriteRebootMarker(const std::string& directory, const std::string& name);
