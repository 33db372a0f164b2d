// The exported host contract and the library's load and unload handler.
#include "quillon/plugin.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "flash/flash_component.h"
#include "flash/host_progress.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/debug_log.h"

#ifdef _WIN32
// Exported by name and ordinal through Quillon64.def and only through it:
// without a dllexport anywhere, the linker exports nothing the file does not
// list.
#define QUILLON_EXPORT extern "C"
#else
// Everything else is hidden (-fvisibility=hidden and exports.map).
#define QUILLON_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The exports own the one component from Initialize to Cleanup. A plain
// pointer: a host that ends without Cleanup leaves it to the process's end
// instead of having exit handlers destroy it after the state it uses.
FlashComponent* g_component = nullptr;
uint32_t g_initialized = 0;

// The command line handed to the component. Switch parsing overwrites
// credential values in it, so it outlives the component's use of it.
struct Arguments {
  std::vector<std::string> storage;
  std::vector<char*> argv;
};
Arguments g_arguments;

constexpr const char* kLogTitle = "Firmware Flash Debug Log";

// The debug log's settings for this library and its banner.
void StartLog(const char* defaultFile, const char* banner) {
  DebugReset();
  DebugSetEnabled(true);
  DebugSetPrefix("FLASH");
  DebugSetDefaultFile(defaultFile);
  DebugSetTitle(kLogTitle);
  DebugConfigure();
  DebugSetDebuggerCopy(false);
  DEBUG_LOG(6, "%s\n", banner);
  DEBUG_LOG(6, "Version %s\n", QUILLON_VERSION_TEXT);
  DEBUG_LOG(6, "Built %s %s\n", __DATE__, __TIME__);
  DEBUG_LOG(6, "Quillon!DllMain: DLL_PROCESS_ATTACH\n");
}

void StopLog() {
  DEBUG_LOG(6, "Quillon!DllMain: DLL_PROCESS_DETACH\n");
  DebugReset();
}

#ifndef _WIN32
__attribute__((constructor)) void OnLoad() {
  StartLog("/var/log/qarsystem/flash.debug.log", "Quillon engine for Linux");
}

__attribute__((destructor)) void OnUnload() { StopLog(); }
#endif

// A progress callback must not re-enter the engine: while one runs, every
// export does nothing and returns its failure value.
bool Reentered(const char* name) {
  if (!hostprogress::InCallback()) return false;
  DEBUG_LOG(2, "Quillon!%s: Called from inside the progress callback (refused)\n", name);
  return true;
}

}  // namespace

#ifdef _WIN32
namespace {
// The library's own module (an HINSTANCE). The credentials dialog finds its
// resources from its own address, so it does not depend on this.
void* g_module = nullptr;
}  // namespace

// The load handler. The Windows types spelled out: BOOL is int, DWORD is
// unsigned long and HINSTANCE a pointer; windows.h stays in the platform layer.
extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* /*reserved*/) {
  constexpr unsigned long kProcessDetach = 0;
  constexpr unsigned long kProcessAttach = 1;
  try {
    if (reason == kProcessAttach) {
      StartLog("%SystemDrive%\\qarsystem\\log\\flash.debug.log", "Quillon engine for Windows");
      g_module = module;
    } else if (reason == kProcessDetach) {
      StopLog();
    }
  } catch (...) {
    // Nothing leaves the load handler; the library works without its log.
  }
  return 1;
}
#endif

// Nothing may leave an export: every one of them runs under a guard that
// catches every exception (memory running out included) and logs it; the
// log itself never throws.

QUILLON_EXPORT uint32_t QUILLON_CALL Initialize(void) {
  if (Reentered("Initialize")) return 0;
  if (g_component != nullptr) return 1;
  g_initialized = 1;
  DEBUG_LOG(8, "Quillon!Initialize: Creating FlashComponent\n");
  try {
    g_component = new FlashComponent();
  } catch (...) {
    DEBUG_LOG(2, "Quillon!Initialize: Unable to create FlashComponent\n");
    return 0;
  }
  // A failure from here on leaves the component in state 7 with the reason
  // in the log.
  try {
    g_arguments.storage = platform::ProcessCommandLine();
    g_arguments.argv.clear();
    g_arguments.argv.reserve(g_arguments.storage.size() + 1);
    for (auto& a : g_arguments.storage) g_arguments.argv.push_back(a.data());
    g_arguments.argv.push_back(nullptr);
    g_component->ParseCmdLine(static_cast<int>(g_arguments.storage.size()), g_arguments.argv.data());
    g_component->Initialize();
    g_component->RunDiscovery();
  } catch (const std::bad_alloc&) {
    DEBUG_LOG(2, "Quillon!Initialize: Exception: %s\n", "out of memory");
    g_component->SetInstallNotAllowed();
  } catch (const std::exception& e) {
    DEBUG_LOG(2, "Quillon!Initialize: Exception: %s\n", e.what());
    g_component->SetInstallNotAllowed();
  } catch (...) {
    DEBUG_LOG(2, "Quillon!Initialize: Exception\n");
    g_component->SetInstallNotAllowed();
  }
  return 1;
}

QUILLON_EXPORT uint32_t QUILLON_CALL GetInterfaceVersion(uint32_t* version) {
  if (Reentered("GetInterfaceVersion")) return 0;
  DEBUG_LOG(6, "Quillon!GetInterfaceVersion\n");
  if (version != nullptr) *version = QUILLON_INTERFACE_VERSION;
  return Initialize();
}

QUILLON_EXPORT uint32_t QUILLON_CALL GetProperty(uint32_t id, void* buffer, uint32_t size, void* extra) {
  if (Reentered("GetProperty")) return 0;
  if (g_component != nullptr) {
    try {
      return g_component->GetProperty(id, buffer, size, extra) ? 1 : 0;
    } catch (...) {
      DEBUG_LOG(2, "Quillon!GetProperty: Exception (%lu)\n", static_cast<unsigned long>(id));
      return 0;
    }
  }
  if (id == QARPROP_SETLOGSTRUCT) {
    DEBUG_LOG(8, "Quillon!GetProperty: QARPROP_SETLOGSTRUCT (ignored)\n");
    return 1;
  }
  DEBUG_LOG(8, "Quillon!GetProperty: Called before initialization! (%lu)\n", static_cast<unsigned long>(id));
  return 0;
}

QUILLON_EXPORT void QUILLON_CALL Cleanup(void) {
  if (Reentered("Cleanup")) return;
  if (g_initialized != 1) return;
  DEBUG_LOG(6, "Quillon!Cleanup\n");
  g_initialized = 0;
  if (g_component != nullptr) {
    DEBUG_LOG(8, "Quillon!Cleanup: Deleting FlashComponent\n");
    FlashComponent* component = g_component;
    g_component = nullptr;
    delete component;  // a destructor does not throw
  }
  // The copy of the command line may hold credentials. Neither step allocates.
  for (auto& a : g_arguments.storage) SecureWipeString(a);
  g_arguments.storage = std::vector<std::string>();
  g_arguments.argv = std::vector<char*>();
}

QUILLON_EXPORT uint32_t QUILLON_CALL Install(int silent, QuillonCallback callback, quillon_char* message,
                                             uint32_t option, void* context) {
  if (Reentered("Install")) return 0;
  uint32_t result = 0;
  try {
    if (Initialize() != 0) result = g_component->Install(silent != 0, callback, message, option, context);
  } catch (...) {
    DEBUG_LOG(2, "Quillon!Install: Exception\n");
    result = 0;
  }
  Cleanup();
  return result;
}

QUILLON_EXPORT uint32_t QUILLON_CALL Install3(void* /*reserved*/, int silent, QuillonCallback callback,
                                              quillon_char* message, uint32_t option, void* context) {
  return Install(silent, callback, message, option, context);
}

QUILLON_EXPORT uint32_t QUILLON_CALL SetProgressCallback(QuillonProgressCallback callback, void* context) {
  if (Reentered("SetProgressCallback")) return 0;
  DEBUG_LOG(6, "Quillon!SetProgressCallback: %s\n", callback != nullptr ? "Registered" : "Removed");
  hostprogress::Register(callback, context);
  return 1;
}
