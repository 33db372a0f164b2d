#include "setup/setup_options.h"

#include <cstring>

#include "support/text.h"

namespace {

struct EngineSwitch {
  const char* name;
  bool takesValue;
  bool secret = false;
};

// The switches the flash component and its base parse (keep in step with
// FlashComponent::ParseSwitch and TarnelComponent::ParseSwitch).
constexpr EngineSwitch kEngineSwitches[] = {
    {"D", true},        {"S", false},          {"SILENT", false},     {"U", true},        {"BMCUSER", true},
    {"VEXUSER", true},  {"P", true, true},     {"BMCPW", true, true}, {"VEXPW", true, true}, {"C", true},
    {"BMCCRED", true},  {"VEXCRED", true},     {"CREDFMT", true},     {"BMCCREDFMT", true},
    {"VEXCREDFMT", true}, {"ENC", false},      {"NOSEC", false},
};

enum class Own { None, Help, Query, Json, Quiet, NoRebootMarker, History };

struct OwnOption {
  const char* name;
  Own option;
};

constexpr OwnOption kOwnOptions[] = {
    {"help", Own::Help},   {"query", Own::Query},  {"json", Own::Json},
    {"quiet", Own::Quiet}, {"no-reboot-marker", Own::NoRebootMarker}, {"history", Own::History},
};

const EngineSwitch* FindEngineSwitch(const std::string& name) {
  for (const auto& s : kEngineSwitches) {
    if (EqualsNoCase(name, s.name)) return &s;
  }
  return nullptr;
}

Own FindOwn(const std::string& name) {
  for (const auto& o : kOwnOptions) {
    if (EqualsNoCase(name, o.name)) return o.option;
  }
  return Own::None;
}

// The switch name of an argument the engine reads as a switch, or nothing.
// An argument beginning with '/' that holds a second '/' is a path.
bool SwitchName(const char* arg, std::string* name, bool* longForm) {
  *longForm = arg[0] == '-' && arg[1] == '-';
  if (*longForm) {
    *name = arg + 2;
    return true;
  }
  if (arg[0] == '-' && arg[1] != '\0') {
    *name = arg + 1;
    return true;
  }
  if (arg[0] == '/' && std::strchr(arg + 1, '/') == nullptr) {
    *name = arg + 1;
    return true;
  }
  return false;
}

bool IsHelp(const char* arg) { return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "/?") == 0; }

}  // namespace

bool IsEngineSwitch(const std::string& name) { return FindEngineSwitch(name) != nullptr; }

SetupOptions ParseSetupOptions(int argc, const char* const* argv) {
  SetupOptions options;
  bool valueMayFollow = false;
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const char* arg = argv[i];
    bool afterValueSwitch = valueMayFollow;
    valueMayFollow = false;
    if (IsHelp(arg)) {
      options.help = true;
      continue;
    }
    std::string name;
    bool longForm = false;
    if (!SwitchName(arg, &name, &longForm)) continue;  // a value or a path
    const EngineSwitch* engine = FindEngineSwitch(name);
    // After a switch that takes a value, the engine takes anything but one of
    // its own switches as that value, this program's options included; so
    // does this program (and never shows it: it may be a password).
    if (afterValueSwitch && engine == nullptr) continue;
    Own own = longForm ? FindOwn(name) : Own::None;
    if (engine == nullptr && own == Own::None) {
      // A "--" word that is nobody's is ours, mistyped; the engine ignores
      // the other unknown names.
      if (longForm && !name.empty() && options.unknown.empty()) options.unknown = arg;
      continue;
    }
    switch (own) {
      case Own::Help: options.help = true; break;
      case Own::Query: options.query = true; break;
      case Own::Json: options.json = true; break;
      case Own::Quiet: options.quiet = true; break;
      case Own::NoRebootMarker: options.noRebootMarker = true; break;
      case Own::History: options.history = true; break;
      case Own::None: break;
    }
    if (engine != nullptr) {
      if (EqualsNoCase(name, "D")) options.discovery = true;
      if (EqualsNoCase(name, "S") || EqualsNoCase(name, "SILENT")) options.silent = true;
      valueMayFollow = engine->takesValue;
    }
  }
  return options;
}

void HideSecretValues(int argc, char** argv) {
  for (int i = 1; i + 1 < argc && argv[i] != nullptr && argv[i + 1] != nullptr; ++i) {
    std::string name;
    bool longForm = false;
    if (!SwitchName(argv[i], &name, &longForm)) continue;
    const EngineSwitch* engine = FindEngineSwitch(name);
    if (engine == nullptr || !engine->secret) continue;
    // The next word is the value unless it names one of the engine's
    // switches, as the engine reads it.
    std::string next;
    bool nextLong = false;
    if (SwitchName(argv[i + 1], &next, &nextLong) && FindEngineSwitch(next) != nullptr) continue;
    for (char* c = argv[i + 1]; *c != '\0'; ++c) *c = 'X';
    ++i;
  }
}
