// A host that misbehaves on purpose: its progress callback calls every export
// of the engine back. Loaded from its own directory like quillon-setup, it
// prints what the engine answered, for the end-to-end tests.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>

#include "quillon/plugin.h"

namespace {

// Entry points resolved with dlsym in main; the callback reaches them through Tally::engine, so
// every export can be called back from inside it.
struct Engine {
  uint32_t (*getInterfaceVersion)(uint32_t*);
  uint32_t (*initialize)();
  uint32_t (*getProperty)(uint32_t, void*, uint32_t, void*);
  uint32_t (*install)(int, QuillonCallback, char*, uint32_t, void*);
  uint32_t (*install3)(void*, int, QuillonCallback, char*, uint32_t, void*);
  void (*cleanup)();
  uint32_t (*setProgressCallback)(QuillonProgressCallback, void*);
};

// Filled in by OnProgress and printed by main once Install returns.
struct Tally {
  Engine* engine;
  std::thread::id hostThread;
  int decisions = 0, images = 0, statuses = 0, percents = 0;
  int onHostThread = 0, onOtherThread = 0;
  // Each call adds 0 or 1, and each event makes seven counted calls, so a printed 0 means every
  // one was refused.
  int accepted = 0;  // export calls from inside the callback that did something
};

// The context is the Tally registered in main; each event raises at most one kind counter and
// exactly one thread counter.
void OnProgress(void* context, const QuillonProgressEvent* e) {
  Tally* t = static_cast<Tally*>(context);
  if (e->kind == QUILLON_PROGRESS_DECISION) ++t->decisions;
  if (e->kind == QUILLON_PROGRESS_IMAGE) ++t->images;
  if (e->kind == QUILLON_PROGRESS_STATUS) ++t->statuses;
  if (e->kind == QUILLON_PROGRESS_PERCENT) ++t->percents;
  (std::this_thread::get_id() == t->hostThread ? t->onHostThread : t->onOtherThread)++;
  // Every one of these must be refused while the callback runs.
  Engine* g = t->engine;
  uint32_t version = 0;
  char buffer[256] = "";
  char message[QUILLON_MESSAGE_SIZE] = "";
  t->accepted += g->getInterfaceVersion(&version) != 0;
  t->accepted += g->initialize() != 0;
  t->accepted += g->getProperty(QARPROP_NAME, buffer, sizeof buffer, nullptr) != 0;
  t->accepted += g->getProperty(QARPROP_SETLOGSTRUCT, buffer, sizeof buffer, nullptr) != 0;
  t->accepted += g->install(1, nullptr, message, 0, nullptr) != 0;
  t->accepted += g->install3(nullptr, 1, nullptr, message, 0, nullptr) != 0;
  t->accepted += g->setProgressCallback(nullptr, nullptr) != 0;
  // Cleanup returns nothing, so whether it was refused can't be counted here.
  g->cleanup();
}

// Takes any printf-style arguments and discards them, so Install's own messages print nothing.
int Quiet(const char*, ...) { return 0; }

}  // namespace

int main() {
  char self[4096];
  // readlink writes no terminating NUL, so the returned length builds the string, and one byte of
  // the buffer is kept spare.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 10;
  std::string dir(self, static_cast<size_t>(n));
  // Drops the file name and keeps its directory; with no '/' rfind gives npos and the whole path
  // is kept.
  dir = dir.substr(0, dir.rfind('/'));
  void* lib = dlopen((dir + "/Quillon64.so").c_str(), RTLD_NOW);
  if (lib == nullptr) return 11;
  Engine g{};
  g.getInterfaceVersion = reinterpret_cast<uint32_t (*)(uint32_t*)>(dlsym(lib, "GetInterfaceVersion"));
  g.initialize = reinterpret_cast<uint32_t (*)()>(dlsym(lib, "Initialize"));
  g.getProperty = reinterpret_cast<uint32_t (*)(uint32_t, void*, uint32_t, void*)>(dlsym(lib, "GetProperty"));
  g.install = reinterpret_cast<uint32_t (*)(int, QuillonCallback, char*, uint32_t, void*)>(dlsym(lib, "Install"));
  g.install3 =
      reinterpret_cast<uint32_t (*)(void*, int, QuillonCallback, char*, uint32_t, void*)>(dlsym(lib, "Install3"));
  g.cleanup = reinterpret_cast<void (*)()>(dlsym(lib, "Cleanup"));
  g.setProgressCallback =
      reinterpret_cast<uint32_t (*)(QuillonProgressCallback, void*)>(dlsym(lib, "SetProgressCallback"));
  // Each failing step has its own exit code: 10 for the path, 11 for loading, 12 for a missing
  // export.
  if (!g.getInterfaceVersion || !g.initialize || !g.getProperty || !g.install || !g.install3 || !g.cleanup ||
      !g.setProgressCallback) {
    return 12;
  }

  Tally tally;
  tally.engine = &g;
  tally.hostThread = std::this_thread::get_id();
  // The callback is registered before any other export runs, so events from every later call are
  // counted.
  uint32_t registered = g.setProgressCallback(&OnProgress, &tally);
  uint32_t version = 0;
  uint32_t initialized = g.getInterfaceVersion(&version);
  uint8_t record[512] = {};
  g.getProperty(QARPROP_INSTALLSTATE, record, sizeof record, nullptr);
  // Only the first byte of the property record is printed as the state.
  uint32_t state = record[0];
  char message[QUILLON_MESSAGE_SIZE] = "";
  uint32_t result = g.install(1, &Quiet, message, 0, nullptr);
  std::printf("registered=%u initialized=%u state=%u result=%u decisions=%d images=%d statuses=%d percents=%d "
              "host-thread=%d install-thread=%d accepted=%d\n",
              registered, initialized, state, result, tally.decisions, tally.images, tally.statuses,
              tally.percents, tally.onHostThread, tally.onOtherThread, tally.accepted);
  dlclose(lib);
  return 0;
}
