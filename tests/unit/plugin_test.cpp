// The exported host contract, loaded as a host loads it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>

#include "platform/library.h"
#include "quillon/plugin.h"
#include "support/host_text.h"
#include "support/temp_dir.h"
#ifndef _WIN32
// The export table is read with nm, run as a child process; the Windows
// build's export table is checked with objdump by the build itself.
#include "support/run_program.h"
#endif

namespace {

#ifdef _WIN32
// Appended directly to QUILLON_BIN_DIR, so the leading slash supplies the separator.
constexpr const char* kEngineFile = "/Quillon64.dll";
void SetEnv(const char* name, const std::string& value) { _putenv_s(name, value.c_str()); }
// _putenv_s with an empty value removes the variable.
void UnsetEnv(const char* name) { _putenv_s(name, ""); }
#else
constexpr const char* kEngineFile = "/Quillon64.so";
void SetEnv(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }
void UnsetEnv(const char* name) { unsetenv(name); }
#endif

using InstallFn = uint32_t(QUILLON_CALL*)(int, QuillonCallback, quillon_char*, uint32_t, void*);
using Install3Fn = uint32_t(QUILLON_CALL*)(void*, int, QuillonCallback, quillon_char*, uint32_t, void*);

class PluginTest : public ::testing::Test {
 protected:
  // The two variables are set before Open, so they are already in place when the library loads.
  // All six entry points are looked up by name and must all resolve.
  void SetUp() override {
    SetEnv("FLASHDEBUGLOG", dir.File("flash.debug.log"));
    SetEnv("QUILLON_CHIF_DEVICE", dir.File("no-device"));
    ASSERT_TRUE(engine.Open(std::string(QUILLON_BIN_DIR) + kEngineFile)) << engine.Error();
    getInterfaceVersion = reinterpret_cast<uint32_t (*)(uint32_t*)>(engine.Symbol("GetInterfaceVersion"));
    initialize = reinterpret_cast<uint32_t (*)()>(engine.Symbol("Initialize"));
    getProperty = reinterpret_cast<uint32_t (*)(uint32_t, void*, uint32_t, void*)>(engine.Symbol("GetProperty"));
    install = reinterpret_cast<InstallFn>(engine.Symbol("Install"));
    install3 = reinterpret_cast<Install3Fn>(engine.Symbol("Install3"));
    cleanup = reinterpret_cast<void (*)()>(engine.Symbol("Cleanup"));
    ASSERT_TRUE(getInterfaceVersion && initialize && getProperty && install && install3 && cleanup);
  }
  // Cleanup runs before the library is unloaded, and the variables are removed so they do not
  // carry into the next test.
  void TearDown() override {
    if (cleanup) cleanup();
    engine.Close();
    UnsetEnv("FLASHDEBUGLOG");
    UnsetEnv("QUILLON_CHIF_DEVICE");
  }

  TempDir dir;
  // Declared after dir, so it is destroyed before the temporary folder is.
  platform::SharedLibrary engine;
  uint32_t (*getInterfaceVersion)(uint32_t*) = nullptr;
  uint32_t (*initialize)() = nullptr;
  uint32_t (*getProperty)(uint32_t, void*, uint32_t, void*) = nullptr;
  InstallFn install = nullptr;
  Install3Fn install3 = nullptr;
  void (*cleanup)() = nullptr;
};

#ifndef _WIN32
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
  // Internal functions must not be resolvable by name from outside.
  EXPECT_EQ(engine.Symbol("DebugPrint"), nullptr);
  EXPECT_EQ(engine.Symbol("ChifCreate"), nullptr);
}
#endif

TEST_F(PluginTest, PropertiesBeforeInitialization) {
  // Before Initialize, property QARPROP_SETLOGSTRUCT answers 1, and QARPROP_NAME answers 0 and
  // leaves the buffer untouched.
  char buffer[16] = "untouched";
  EXPECT_EQ(getProperty(QARPROP_SETLOGSTRUCT, buffer, sizeof buffer, nullptr), 1u);
  EXPECT_EQ(getProperty(QARPROP_NAME, buffer, sizeof buffer, nullptr), 0u);
  EXPECT_STREQ(buffer, "untouched");
}

// The bool parameter says whether a progress callback is registered before the lifecycle runs.
class PluginLifecycle : public PluginTest, public ::testing::WithParamInterface<bool> {};

// The context points at an int counter that every event increments.
void QUILLON_CALL CountEvents(void* context, const QuillonProgressEvent*) { ++*static_cast<int*>(context); }

// The same behaviour whether or not a host registered a progress callback.
TEST_P(PluginLifecycle, LifecycleOfTheComponent) {
  int events = 0;
  if (GetParam()) {
    auto setProgressCallback = reinterpret_cast<uint32_t(QUILLON_CALL*)(QuillonProgressCallback, void*)>(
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
  // The record begins with a 32-bit state. memcpy reads it without assuming the byte buffer is
  // aligned, and the message text follows at offset 4.
  std::memcpy(&state, record, sizeof state);
  EXPECT_EQ(state, QARSTATE_INSTALLNOTALLOWED);
  EXPECT_EQ(HostTextToUtf8(record + 4, sizeof record - 4), "The component is incomplete or damaged.");
  // The component answers 0 for property 9, unlike the export without one.
  EXPECT_EQ(getProperty(QARPROP_SETLOGSTRUCT, record, sizeof record, nullptr), 0u);

  // Both install entry points refuse in state 7 and release the component.
  quillon_char message[QUILLON_MESSAGE_SIZE] = {};
  // After each refused install, QARPROP_NAME answers 0, which shows the component was released.
  EXPECT_EQ(install(0, nullptr, message, 0, nullptr), 0u);
  char name[32] = "untouched";
  EXPECT_EQ(getProperty(QARPROP_NAME, name, sizeof name, nullptr), 0u);
  EXPECT_EQ(install3(reinterpret_cast<void*>(0x1234), 0, nullptr, message, 0, nullptr), 0u);
  EXPECT_EQ(getProperty(QARPROP_NAME, name, sizeof name, nullptr), 0u);
  // A second Cleanup must be harmless, and TearDown calls it once more.
  cleanup();
  cleanup();
  // No package was examined and nothing was flashed.
  EXPECT_EQ(events, 0);
  if (GetParam()) {
    auto setProgressCallback = reinterpret_cast<uint32_t (*)(QuillonProgressCallback, void*)>(
        engine.Symbol("SetProgressCallback"));
    // Passing nulls unregisters the callback and still answers 1.
    EXPECT_EQ(setProgressCallback(nullptr, nullptr), 1u);
  }
}

// The name generator gives readable suffixes instead of 0 and 1.
INSTANTIATE_TEST_SUITE_P(WithAndWithoutProgress, PluginLifecycle, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ProgressRegistered" : "NoProgress"; });

}  // namespace
