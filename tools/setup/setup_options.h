// quillon-setup's command line: its own long options, told apart from the
// engine's switches, which the engine reads from the same command line.
//
// The rule: an argument that begins with "--" must be an option of this
// program or one of the engine's switches; anything else there is a typing
// error and is refused before the engine is loaded. Arguments that begin
// with '/' or a single '-' belong to the engine, which ignores names it does
// not know. An argument right after an engine switch that takes a value (/d,
// /u, /p, /c, /credfmt and their other spellings) is that switch's value
// unless it names one of the engine's switches, as the engine reads it: it
// is never checked, and this program's own options there are values too.
// Names compare without regard to letter case, as the engine's do.
#pragma once

#include <string>

struct SetupOptions {
  bool help = false;
  bool query = false;
  bool json = false;
  bool quiet = false;
  bool noRebootMarker = false;
  bool history = false;
  // Engine switches this program acts on as well.
  bool discovery = false;
  bool silent = false;
  // The first "--" argument that is neither ours nor the engine's; empty
  // when there is none.
  std::string unknown;
};

SetupOptions ParseSetupOptions(int argc, const char* const* argv);

// True when `name` (without its prefix) is a switch the engine knows.
bool IsEngineSwitch(const std::string& name);

// Overwrites, in this process's own argument memory, the value after each
// switch that carries a password (/p, /bmcpw, /vexpw in any spelling), so
// that other users no longer read it in the process list. Call it once the
// engine has read the command line.
void HideSecretValues(int argc, char** argv);
