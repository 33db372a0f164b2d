// A host that loads the engine and ends without unloading it, as a host that
// simply returns from main (or links the library directly) does: the
// library's unload handler then runs during process exit, after the exit
// handlers. Under the address sanitizer any use of state that exit already
// destroyed fails the run.
//
// Usage: quillon-exit-host load|initialize
//   load        load the library and return
//   initialize  also create the component and read a property, without Cleanup
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "quillon/plugin.h"

int main(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "load") != 0 && std::strcmp(argv[1], "initialize") != 0)) {
    std::fprintf(stderr, "usage: quillon-exit-host load|initialize\n");
    return 2;
  }
  std::string path = std::string(QUILLON_BIN_DIR) + "/Quillon64.so";
  void* engine = dlopen(path.c_str(), RTLD_NOW);
  if (engine == nullptr) {
    std::fprintf(stderr, "quillon-exit-host: %s\n", dlerror());
    return 2;
  }
  if (std::strcmp(argv[1], "initialize") == 0) {
    auto getInterfaceVersion = reinterpret_cast<uint32_t (*)(uint32_t*)>(dlsym(engine, "GetInterfaceVersion"));
    auto getProperty = reinterpret_cast<uint32_t (*)(uint32_t, void*, uint32_t, void*)>(dlsym(engine, "GetProperty"));
    if (getInterfaceVersion == nullptr || getProperty == nullptr) return 2;
    uint32_t version = 0;
    if (getInterfaceVersion(&version) != 1 || version != QUILLON_INTERFACE_VERSION) return 3;
    char name[256] = {};
    if (getProperty(QARPROP_NAME, name, sizeof name, nullptr) != 1) return 3;
  }
  // Neither Cleanup nor dlclose: the exit itself unloads the library.
  return 0;
}
