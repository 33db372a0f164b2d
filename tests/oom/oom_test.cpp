// Running out of memory: the debug log never fails a caller, the
// installation thread reports a failed allocation without allocating, and no
// exception ever leaves an export of the engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "component/tarnel_component.h"
#include "oom/failing_allocator.h"
#include "platform/library.h"
#include "quillon/plugin.h"
#include "support/debug_log.h"
#include "support/temp_dir.h"

namespace {

// Runs `f` and tells whether an exception left it. Used where memory runs
// out, so that only the check after it needs any.
template <typename F>
bool Throws(F f) {
  try {
    f();
  } catch (...) {
    return true;
  }
  return false;
}

// Fails the calling thread's allocations for the life of the object.
class NoMemory {
 public:
  explicit NoMemory(long allowed = 0) { oom::FailAllocationsAfter(allowed); }
  ~NoMemory() { oom::StopFailing(); }
  NoMemory(const NoMemory&) = delete;
  NoMemory& operator=(const NoMemory&) = delete;
};

class DebugLogOutOfMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    DebugConfigure();
    DebugReset();
    setenv("OOMDEBUGLOG", dir.File("log.txt").c_str(), 1);
    DebugSetEnabled(true);
    DebugSetPrefix("OOM");
    DebugSetDefaultFile(dir.File("unused.txt"));
    DebugConfigure();
    DebugSetDebuggerCopy(false);
    DebugPrint("opened\n");  // the file is open before memory runs out
  }
  void TearDown() override {
    oom::StopFailing();
    DebugConfigure();
    DebugReset();
    unsetenv("OOMDEBUGLOG");
  }
  TempDir dir;
};

TEST_F(DebugLogOutOfMemory, LinesAreStillWritten) {
  bool enabled = false;
  bool threw = false;
  {
    NoMemory none;
    const uint8_t bytes[20] = {0x41, 0x42};
    threw = Throws([&] {
      enabled = DebugEnabled(2);
      DebugPrint("written without memory %d\n", 42);
      DebugHexDump(bytes, sizeof bytes);
    });
  }
  EXPECT_FALSE(threw);
  EXPECT_TRUE(enabled);
  std::string text = ReadFileText(dir.File("log.txt"));
  EXPECT_NE(text.find("] written without memory 42\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] 0000:  41 42 00"), std::string::npos) << text;
  EXPECT_NE(text.find("] 0010:  00 00 00 00 "), std::string::npos) << text;
}

// Every entry point, with the failure at each of its allocations in turn.
TEST_F(DebugLogOutOfMemory, NoEntryPointThrows) {
  const std::string longText(600, 'x');
  for (long allowed = 0; allowed < 64; ++allowed) {
    int threw = 0;
    {
      NoMemory failing(allowed);
      threw += Throws([] { DebugEnabled(8); });
      threw += Throws([&] { DebugPrint("%s\n", longText.c_str()); });
      threw += Throws([&] { DebugHexDump(longText.data(), 40); });
      threw += Throws([&] { DebugSetTitle(longText); });
      threw += Throws([&] { DebugSetDefaultFile(longText); });
      threw += Throws([] { DebugLogPath(); });
      threw += Throws([] { DebugReset(); });
      threw += Throws([] { DebugSetEnabled(true); });
      threw += Throws([] { DebugSetPrefix("OOM"); });
      threw += Throws([] { DebugConfigure(); });
      threw += Throws([] { DebugPrint("after a reset\n"); });
    }
    EXPECT_EQ(threw, 0) << "with " << allowed << " allocations allowed";
    DebugConfigure();
    DebugReset();
    DebugSetEnabled(true);
    DebugSetPrefix("OOM");
    DebugConfigure();
  }
}

// A worker that runs out of memory, after which nothing can be allocated on
// its thread any more.
class StarvingComponent : public qxsrv::TarnelComponent {
 public:
  void InstallWorker(qxsrv::InstallContext*) override {
    oom::FailAllocationsAfter(0);
    throw std::bad_alloc();
  }
};

TEST(InstallThreadOutOfMemory, FailedAllocationIsReportedWithoutAllocating) {
  StarvingComponent component;
  component.SetInstallState(QARSTATE_INSTALLEDOLDER);
  char message[QUILLON_MESSAGE_SIZE] = "old text";
  EXPECT_EQ(component.Install(false, nullptr, message, 0, nullptr), 0u);
  EXPECT_STREQ(message, "Fatal exception in installation thread!");
}

// The exports, loaded as a host loads them, with the failure at each of the
// allocations of a whole run in turn.
TEST(ExportsOutOfMemory, NoExceptionLeavesAnExport) {
  TempDir dir;
  setenv("FLASHDEBUGLOG", dir.File("flash.debug.log").c_str(), 1);
  setenv("QUILLON_CHIF_DEVICE", dir.File("no-device").c_str(), 1);
  setenv("QUILLON_SMBIOS", dir.File("no-smbios").c_str(), 1);
  setenv("QUILLON_PCI_ROOT", dir.File("no-pci").c_str(), 1);
  platform::SharedLibrary engine;
  ASSERT_TRUE(engine.Open(std::string(QUILLON_BIN_DIR) + "/Quillon64.so")) << engine.Error();
  auto getInterfaceVersion = reinterpret_cast<uint32_t (*)(uint32_t*)>(engine.Symbol("GetInterfaceVersion"));
  auto getProperty = reinterpret_cast<uint32_t (*)(uint32_t, void*, uint32_t, void*)>(engine.Symbol("GetProperty"));
  auto install = reinterpret_cast<uint32_t (*)(int, QuillonCallback, char*, uint32_t, void*)>(engine.Symbol("Install"));
  auto cleanup = reinterpret_cast<void (*)()>(engine.Symbol("Cleanup"));
  ASSERT_TRUE(getInterfaceVersion && getProperty && install && cleanup);

  bool refused = true;
  long allowed = 0;
  for (; refused && allowed < 5000; ++allowed) {
    char name[256] = {};
    uint8_t state[256] = {};
    char message[QUILLON_MESSAGE_SIZE] = {};
    uint32_t version = 0;
    int threw = 0;
    {
      NoMemory failing(allowed);
      threw += Throws([&] { getInterfaceVersion(&version); });
      threw += Throws([&] { getProperty(QARPROP_NAME, name, sizeof name, nullptr); });
      threw += Throws([&] { getProperty(QARPROP_INSTALLSTATE, state, sizeof state, nullptr); });
      threw += Throws([&] { install(1, nullptr, message, 0, nullptr); });
      threw += Throws([&] { cleanup(); });
      refused = oom::RefusedAny();
    }
    cleanup();
    EXPECT_EQ(threw, 0) << "with " << allowed << " allocations allowed";
    if (threw != 0) break;
  }
  // The last run had all the memory it asked for, after runs that did not
  // (the engine's allocations are the ones made to fail).
  EXPECT_FALSE(refused) << "still failing after " << allowed << " allocations";
  EXPECT_GT(allowed, 5);
  RecordProperty("runs", static_cast<int>(allowed));
  engine.Close();
  unsetenv("FLASHDEBUGLOG");
  unsetenv("QUILLON_CHIF_DEVICE");
  unsetenv("QUILLON_SMBIOS");
  unsetenv("QUILLON_PCI_ROOT");
}

}  // namespace
