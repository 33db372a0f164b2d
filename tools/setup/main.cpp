// quillon-setup: the host program of a component directory. It loads the
// engine from its own directory, shows what the engine reports and runs the
// installation (or the discovery run) as a deployment tool would.
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/library.h"
#include "platform/platform.h"
#include "quillon/plugin.h"

namespace {

// Exit codes; documented in --help and the README.
enum ExitCode : int {
  kExitSuccess = 0,        // installed, discovery written, or --query
  kExitFailed = 1,         // the installation or discovery failed
  kExitRebootNeeded = 2,   // installed; the server must be restarted
  kExitNotAllowed = 3,     // the install state does not allow an installation
  kExitUsage = 4,          // a wrong option of this program
  kExitEngineMissing = 5,  // the engine could not be loaded or initialized
};

const char kUsage[] =
    "Usage: quillon-setup [--query] [engine switches]\n"
    "\n"
    "Loads Quillon64.so from the directory of this program, prints the\n"
    "component's properties and install state, and installs the firmware\n"
    "packages of this directory when the install state allows it.\n"
    "\n"
    "The engine reads its switches from this program's command line:\n"
    "  /d [file]            write the discovery report (default CP099999_disc.xml)\n"
    "                       instead of installing\n"
    "  /s                   silent: never prompt for credentials\n"
    "  /u NAME  /p PASSWORD management processor credentials\n"
    "  /c FILE              credentials file\n"
    "  /credfmt plain|encoded, /enc   format of the given credentials\n"
    "  /nosec               do not secure the channel\n"
    "Switches start with '/', '-' or '--' and are case-insensitive.\n"
    "\n"
    "Options of this program:\n"
    "  --query   show the properties only; do not install\n"
    "  --help    show this text\n"
    "\n"
    "Exit codes:\n"
    "  0  installed, discovery report written, or --query\n"
    "  1  the installation or the discovery run failed\n"
    "  2  installed; the server must be restarted to finish\n"
    "  3  not installed: the install state does not allow it (see the message)\n"
    "  4  wrong option of this program\n"
    "  5  the engine could not be loaded or initialized\n";

const char* StateName(uint32_t state) {
  static const char* const kNames[] = {
      "QARSTATE_INVALID",           "QARSTATE_INSTALLEDSAME",         "QARSTATE_INSTALLEDOLDER",
      "QARSTATE_INSTALLEDNEWER",    "QARSTATE_INSTALLEDNOTNEEDED",    "QARSTATE_NOTINSTALLEDNEEDED",
      "QARSTATE_NOTINSTALLEDNOTNEEDED", "QARSTATE_INSTALLNOTALLOWED", "QARSTATE_UNKNOWN"};
  return state <= QARSTATE_UNKNOWN ? kNames[state] : "QARSTATE_UNKNOWN";
}

bool InstallAllowed(uint32_t state) {
  return state == QARSTATE_INSTALLEDSAME || state == QARSTATE_INSTALLEDOLDER ||
         state == QARSTATE_INSTALLEDNEWER || state == QARSTATE_NOTINSTALLEDNEEDED;
}

// True when `arg` is the engine switch `name` (given in upper case).
bool IsSwitch(const char* arg, const char* name) {
  if (arg[0] != '/' && arg[0] != '-') return false;
  const char* given = (arg[0] == '-' && arg[1] == '-') ? arg + 2 : arg + 1;
  for (; *given && *name; ++given, ++name) {
    char c = *given;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != *name) return false;
  }
  return *given == '\0' && *name == '\0';
}

// Once the engine has read the command line, the password after /p (or
// /bmcpw, /vexpw, with any prefix and in any case) is overwritten in this
// process's own argument memory, so that /proc/PID/cmdline no longer shows
// it to other users. The value is found by the engine's rule: the next
// argument, unless it names one of the engine's switches.
void HideSecretArguments(int argc, char** argv) {
  static const char* const kEngineSwitches[] = {"D", "S", "SILENT", "U", "BMCUSER", "VEXUSER", "P", "BMCPW",
                                                "VEXPW", "C", "BMCCRED", "VEXCRED", "CREDFMT", "BMCCREDFMT",
                                                "VEXCREDFMT", "ENC", "NOSEC"};
  auto namesSwitch = [](const char* arg) {
    if (arg[0] == '/' && std::strchr(arg + 1, '/') != nullptr) return false;  // an absolute path
    for (const char* name : kEngineSwitches) {
      if (IsSwitch(arg, name)) return true;
    }
    return false;
  };
  for (int i = 1; i + 1 < argc; ++i) {
    if (!IsSwitch(argv[i], "P") && !IsSwitch(argv[i], "BMCPW") && !IsSwitch(argv[i], "VEXPW")) continue;
    if (namesSwitch(argv[i + 1])) continue;
    ++i;
    for (char* c = argv[i]; *c != '\0'; ++c) *c = 'X';
  }
}

int HostCallback(const char* format, ...) {
  std::fputs("engine: ", stdout);
  va_list args;
  va_start(args, format);
  int n = std::vprintf(format, args);
  va_end(args);
  std::fflush(stdout);
  return n;
}

using GetInterfaceVersionFn = uint32_t (*)(uint32_t*);
using GetPropertyFn = uint32_t (*)(uint32_t, void*, uint32_t, void*);
using InstallFn = uint32_t (*)(int, QuillonCallback, quillon_char*, uint32_t, void*);
using CleanupFn = void (*)();

constexpr uint32_t kPropertyBufferSize = 4096;

std::string TextProperty(GetPropertyFn get, uint32_t id) {
  std::vector<char> buffer(kPropertyBufferSize, '\0');
  if (!get(id, buffer.data(), kPropertyBufferSize, nullptr)) return "(unavailable)";
  buffer.back() = '\0';
  return buffer.data();
}

const char* FlagProperty(GetPropertyFn get, uint32_t id) {
  uint32_t value = 0;
  if (!get(id, &value, sizeof value, nullptr)) return "(unavailable)";
  return value ? "yes" : "no";
}

}  // namespace

int main(int argc, char** argv) {
  bool query = false;
  bool discovery = false;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0 ||
        std::strcmp(argv[i], "/?") == 0) {
      std::fputs(kUsage, stdout);
      return kExitSuccess;
    }
    if (std::strcmp(argv[i], "--query") == 0) query = true;
    if (IsSwitch(argv[i], "D")) discovery = true;
    if (IsSwitch(argv[i], "S") || IsSwitch(argv[i], "SILENT")) silent = true;
  }

  std::string directory = platform::ExecutableDirectory();
  std::string enginePath = platform::JoinPath(directory, "Quillon64.so");
  platform::SharedLibrary engine;
  if (!engine.Open(enginePath)) {
    std::fprintf(stderr, "quillon-setup: cannot load %s: %s\n", enginePath.c_str(), engine.Error().c_str());
    return kExitEngineMissing;
  }
  auto getInterfaceVersion = reinterpret_cast<GetInterfaceVersionFn>(engine.Symbol("GetInterfaceVersion"));
  auto getProperty = reinterpret_cast<GetPropertyFn>(engine.Symbol("GetProperty"));
  auto install = reinterpret_cast<InstallFn>(engine.Symbol("Install"));
  auto cleanup = reinterpret_cast<CleanupFn>(engine.Symbol("Cleanup"));
  if (!getInterfaceVersion || !getProperty || !install || !cleanup) {
    std::fprintf(stderr, "quillon-setup: %s does not export the host interface\n", enginePath.c_str());
    return kExitEngineMissing;
  }

  uint32_t version = 0;
  uint32_t initialized = getInterfaceVersion(&version);
  HideSecretArguments(argc, argv);
  std::printf("Interface version: %u\n", version);
  if (!initialized) {
    std::fprintf(stderr, "quillon-setup: the engine could not be initialized\n");
    cleanup();
    return kExitEngineMissing;
  }

  std::printf("Name: %s\n", TextProperty(getProperty, QARPROP_NAME).c_str());
  std::printf("Description: %s\n", TextProperty(getProperty, QARPROP_DESCRIPTION).c_str());
  std::printf("Current version: %s\n", TextProperty(getProperty, QARPROP_VERSIONCURRENT).c_str());
  std::printf("New version: %s\n", TextProperty(getProperty, QARPROP_VERSIONNEW).c_str());

  std::vector<uint8_t> record(kPropertyBufferSize, 0);
  uint32_t state = QARSTATE_UNKNOWN;
  std::string message;
  if (getProperty(QARPROP_INSTALLSTATE, record.data(), kPropertyBufferSize, nullptr)) {
    std::memcpy(&state, record.data(), sizeof state);
    record.back() = 0;
    message = reinterpret_cast<const char*>(record.data() + QUILLON_INSTALLSTATE_MESSAGE_OFFSET);
  }
  std::printf("Install state: %u (%s)\n", state, StateName(state));
  std::printf("Message: %s\n", message.c_str());
  std::printf("Silent install: %s\n", FlagProperty(getProperty, QARPROP_SUPPORTSILENTINSTALL));
  std::printf("Silent update: %s\n", FlagProperty(getProperty, QARPROP_SUPPORTSILENTUPDATE));
  std::printf("Downgrade: %s\n", FlagProperty(getProperty, QARPROP_SUPPORTDOWNGRADE));
  std::printf("TPM enabled: %s\n", FlagProperty(getProperty, QARPROP_TPMENABLED));
  std::fflush(stdout);

  if (query) {
    cleanup();
    return kExitSuccess;
  }
  if (!discovery && !InstallAllowed(state)) {
    std::printf("Not installing: the install state does not allow it.\n");
    cleanup();
    return kExitNotAllowed;
  }

  std::printf(discovery ? "Running discovery...\n" : "Installing...\n");
  std::fflush(stdout);
  std::vector<quillon_char> hostMessage(QUILLON_MESSAGE_SIZE, '\0');
  uint32_t result = install(silent ? 1 : 0, &HostCallback, hostMessage.data(), 0, nullptr);
  hostMessage.back() = '\0';
  std::printf("Result: %u\n", result);
  if (hostMessage[0] != '\0') std::printf("Result message: %s\n", hostMessage.data());
  if (result == QARRESULT_SUCCESS) return kExitSuccess;
  if (result == QARRESULT_SUCCESS_REBOOT && !discovery) return kExitRebootNeeded;
  return kExitFailed;
}
