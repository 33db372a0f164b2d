// The exported host contract, loaded as a host loads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "platform/library.h"
#include "quillon/plugin.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("FLASHDEBUGLOG", dir.File("flash.debug.log").c_str(), 1);
    setenv("QUILLON_CHIF_DEVICE", dir.File("no-device").c_str(), 1);
    ASSERT_TRUE(engine.Open(std::string(QUILLON_BIN_DIR) + "/Quillon64.so")) << engine.Error();
    getInterfaceVersion = reinterpret_cast<uint32_t (*)(uint32_t*)>(engine.Symbol("GetInterfaceVersion"));
    initialize = reinterpret_cast<uint32_t (*)()>(engine.Symbol("Initialize"));
    getProperty = reinterpret_cast<uint32_t (*)(uint32_t, void*, uint32_t, void*)>(engine.Symbol("GetProperty"));
    install = reinterpret_cast<uint32_t (*)(int, QuillonCallback, char*, uint32_t, void*)>(engine.Symbol("Install"));
    install3 = reinterpret_cast<uint32_t (*)(void*, int, QuillonCallback, char*, uint32_t, void*)>(
        engine.Symbol("Install3"));
    cleanup = reinterpret_cast<void (*)()>(engine.Symbol("Cleanup"));
    ASSERT_TRUE(getInterfaceVersion && initialize && getProperty && install && install3 && cleanup);
  }
  void TearDown() override {
    if (cleanup) cleanup();
    engine.Close();
    unsetenv("FLASHDEBUGLOG");
    unsetenv("QUILLON_CHIF_DEVICE");
  }

  TempDir dir;
  platform::SharedLibrary engine;
  uint32_t (*getInterfaceVersion)(uint32_t*) = nullptr;
  uint32_t (*initialize)() = nullptr;
  uint32_t (*getProperty)(uint32_t, void*, uint32_t, void*) = nullptr;
  uint32_t (*install)(int, QuillonCallback, char*, uint32_t, void*) = nullptr;
  uint32_t (*install3)(void*, int, QuillonCallback, char*, uint32_t, void*) = nullptr;
  void (*cleanup)() = nullptr;
};

TEST_F(PluginTest, ExportsOnlyTheHostContract) {
  // The library's own dynamic symbol table holds exactly the six exports.
  ProgramResult nm = RunProgram({"/usr/bin/nm", "-D", "--defined-only", std::string(QUILLON_BIN_DIR) + "/Quillon64.so"});
  ASSERT_EQ(nm.exitCode, 0) << nm.output;
  std::set<std::string> defined;
  std::istringstream lines(nm.output);
  std::string address, kind, name;
  while (lines >> address >> kind >> name) defined.insert(name);
  EXPECT_EQ(defined, (std::set<std::string>{"Cleanup", "GetInterfaceVersion", "GetProperty", "Initialize", "Install",
                                            "Install3", "SetProgressCallback"}));
  EXPECT_EQ(engine.Symbol("DebugPrint"), nullptr);
  EXPECT_EQ(engine.Symbol("ChifCreate"), nullptr);
}

TEST_F(PluginTest, PropertiesBeforeInitialization) {
  char buffer[16] = "untouched";
  EXPECT_EQ(getProperty(QARPROP_SETLOGSTRUCT, buffer, sizeof buffer, nullptr), 1u);
  EXPECT_EQ(getProperty(QARPROP_NAME, buffer, sizeof buffer, nullptr), 0u);
  EXPECT_STREQ(buffer, "untouched");
}

class PluginLifecycle : public PluginTest, public ::testing::WithParamInterface<bool> {};

void CountEvents(void* context, const QuillonProgressEvent*) { ++*static_cast<int*>(context); }

// The same behaviour whether or not a host registered a progress callback.
TEST_P(PluginLifecycle, LifecycleOfTheComponent) {
  int events = 0;
  if (GetParam()) {
    auto setProgressCallback = reinterpret_cast<uint32_t (*)(QuillonProgressCallback, void*)>(
        engine.Symbol("SetProgressCallback"));
    ASSERT_NE(setProgressCallback, nullptr);
    EXPECT_EQ(setProgressCallback(&CountEvents, &events), 1u);
  }
  uint32_t version = 0;
  EXPECT_EQ(getInterfaceVersion(&version), 1u);
  EXPECT_EQ(version, 300u);
  EXPECT_EQ(initialize(), 1u);  // the existing component is kept

  // No description file beside the test program: state 7.
  uint8_t record[256] = {};
  ASSERT_EQ(getProperty(QARPROP_INSTALLSTATE, record, sizeof record, nullptr), 1u);
  uint32_t state;
  std::memcpy(&state, record, sizeof state);
  EXPECT_EQ(state, QARSTATE_INSTALLNOTALLOWED);
  EXPECT_STREQ(reinterpret_cast<char*>(record + 4), "The component is incomplete or damaged.");
  // The component answers 0 for property 9, unlike the export without one.
  EXPECT_EQ(getProperty(QARPROP_SETLOGSTRUCT, record, sizeof record, nullptr), 0u);

  // Both install entry points refuse in state 7 and release the component.
  char message[QUILLON_MESSAGE_SIZE] = "";
  EXPECT_EQ(install(0, nullptr, message, 0, nullptr), 0u);
  char name[32] = "untouched";
  EXPECT_EQ(getProperty(QARPROP_NAME, name, sizeof name, nullptr), 0u);
  EXPECT_EQ(install3(reinterpret_cast<void*>(0x1234), 0, nullptr, message, 0, nullptr), 0u);
  EXPECT_EQ(getProperty(QARPROP_NAME, name, sizeof name, nullptr), 0u);
  cleanup();
  cleanup();
  // No package was examined and nothing was flashed.
  EXPECT_EQ(events, 0);
  if (GetParam()) {
    auto setProgressCallback = reinterpret_cast<uint32_t (*)(QuillonProgressCallback, void*)>(
        engine.Symbol("SetProgressCallback"));
    EXPECT_EQ(setProgressCallback(nullptr, nullptr), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutProgress, PluginLifecycle, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ProgressRegistered" : "NoProgress"; });

}  // namespace
