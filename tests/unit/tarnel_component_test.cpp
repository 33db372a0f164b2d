/*
 * Drives TarnelComponent through a subclass that exposes its protected setters and swaps in a
 * chosen install worker. It checks four areas: command-line parsing of the discovery switch and
 * its optional file value, property reads into host buffers that must not be written past their
 * size, the mapping of stored install states to a state record and to install permission, and
 * Install itself. Install either runs the worker, runs discovery instead, or refuses. Its output
 * is observed through a host message buffer and through RecordingCallback, which collects lines in
 * the shared g_callbackLines.
 */
#include "component/tarnel_component.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "component/self_discovery.h"
#include "support/host_text.h"

namespace {

using qxsrv::InstallContext;
using qxsrv::InstallStateRecord;
using qxsrv::TarnelComponent;

// Argument vectors as a host hands them over (mutable, null-terminated).
class Args {
 public:
  // Every argument is copied into storage_ before any pointer is taken, because moving a short
  // string during vector growth can change its data pointer and leave argv_ dangling.
  Args(std::initializer_list<const char*> args) {
    for (const char* a : args) storage_.emplace_back(a);
    for (auto& s : storage_) argv_.push_back(s.data());
    argv_.push_back(nullptr);
  }
  // Counts stored strings only, so Args{"setup", "/x"} gives 2 while argv() holds three pointers,
  // the last being the terminating nullptr.
  int argc() const { return static_cast<int>(storage_.size()); }
  char** argv() { return argv_.data(); }

 private:
  std::vector<std::string> storage_;
  std::vector<char*> argv_;
};

// A component that can be driven directly, with a worker chosen per test.
class TestComponent : public TarnelComponent {
 public:
  // Result sets result 2 and a message. Throw and NoMemory raise std::runtime_error and
  // std::bad_alloc, so tests can check that Install turns both kinds into one failure.
  enum class Worker { Result, Throw, NoMemory };

  using TarnelComponent::SetInstallState;
  // These write base-class members directly, so a test reaches the init-failed, writer-attached
  // and discovery-requested states without going through the command line.
  void SetInitFailed() { initFailed = true; }
  void AttachDiscovery(qxsrv::SelfDiscovery* d) { discovery = d; }
  void RequestDiscovery() { discoveryRequested = true; }

  // workerRuns counts each call, which lets refused and discovery-only runs prove the worker was
  // never reached.
  void InstallWorker(InstallContext* context) override {
    workerRuns++;
    switch (worker) {
      case Worker::Result:
        context->result = 2;
        context->message = "Worker says hello";
        break;
      case Worker::Throw:
        throw std::runtime_error("boom");
      case Worker::NoMemory:
        throw std::bad_alloc();
    }
  }

  Worker worker = Worker::Result;
  int workerRuns = 0;
};

// RecordingCallback is a plain function pointer with no context argument, so its lines go to this
// global. The fixture's SetUp clears it, and loops clear it again for each case.
std::vector<std::string> g_callbackLines;

// The engine's one format: "%s\n" with a text of the host's type.
int QUILLON_CALL RecordingCallback(const quillon_char* format, ...) {
  EXPECT_EQ(HostString(format), HostString(QUILLON_TEXT("%s\n")));
  va_list args;
  va_start(args, format);
  // Reads exactly the one text argument that the checked format promises. It stores the text with
  // the newline the format would print and returns the stored byte count, as a printf-style
  // callback reports characters written.
  const quillon_char* text = va_arg(args, const quillon_char*);
  va_end(args);
  g_callbackLines.push_back(HostTextToUtf8(text) + "\n");
  return static_cast<int>(g_callbackLines.back().size());
}

// Each case parses a fresh component with its own writer. CP099999_disc.xml is what the writer
// holds when /d takes no value, so an absent or refused value shows up as that name. The switch is
// accepted after /, - or -- in either case; 'd' with no prefix, '/dd' and '---d' are not it.
TEST(TarnelComponentSwitches, DiscoverySwitchSpellings) {
  struct Case {
    std::vector<const char*> args;
    bool requested;
    std::string file;
  } cases[] = {
      {{"setup", "/d"}, true, "CP099999_disc.xml"},
      {{"setup", "/D"}, true, "CP099999_disc.xml"},
      {{"setup", "-d"}, true, "CP099999_disc.xml"},
      {{"setup", "--d"}, true, "CP099999_disc.xml"},
      {{"setup", "/d", "out.xml"}, true, "out.xml"},
      {{"setup", "/d", "/D"}, true, "CP099999_disc.xml"},  // "/d /s": FlashComponentSwitches
      {{"setup", "/d", "-"}, true, "-"},
      // A value is taken as it stands unless it names a known switch.
      {{"setup", "/d", "-x"}, true, "-x"},
      {{"setup", "/d", "/report.xml"}, true, "/report.xml"},
      {{"setup", "/d", "--D"}, true, "CP099999_disc.xml"},
      {{"setup", "d", "/dd"}, false, "CP099999_disc.xml"},
      {{"setup", "---d"}, false, "CP099999_disc.xml"},
  };
  for (auto& c : cases) {
    std::vector<std::string> storage(c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    TestComponent component;
    qxsrv::SelfDiscovery writer;
    component.AttachDiscovery(&writer);
    component.ParseCmdLine(static_cast<int>(storage.size()), argv.data());
    // joined is only used to name the failing case in the test output.
    std::string joined;
    for (auto* a : c.args) joined += std::string(a) + " ";
    EXPECT_EQ(component.DiscoveryRequested(), c.requested) << joined;
    EXPECT_EQ(writer.fileName, c.file) << joined;
  }
}

// A switch after /d is still parsed as a switch.
TEST(TarnelComponentSwitches, SwitchAfterDiscoveryIsParsed) {
  // Adds s and user to the known switches and records every name that ParseSwitch receives, then
  // defers to the base so /d keeps its own handling.
  class Recorder : public TestComponent {
   public:
    bool IsKnownSwitch(const std::string& name) const override {
      return name == "s" || name == "user" || TestComponent::IsKnownSwitch(name);
    }
    bool ParseSwitch(const std::string& name, int* index, int* argc, char*** argv) override {
      seen.push_back(name);
      return TarnelComponent::ParseSwitch(name, index, argc, argv);
    }
    std::vector<std::string> seen;
  } component;
  // /d is followed by the known switch /s, so /d takes no value. 'plain' is neither a switch nor a
  // value and is not recorded. The base parse of user takes no value, so the lone '-' is parsed on
  // its own.
  Args args{"setup", "/d", "/s", "plain", "--user", "-"};
  component.ParseCmdLine(args.argc(), args.argv());
  // A lone "-" that is not taken as a value is a switch with an empty name.
  EXPECT_EQ(component.seen, (std::vector<std::string>{"d", "s", "user", ""}));
}

// The index starts at 1, on /x. A taken value moves it to 2 and is returned as it stands, even
// when empty or starting with '-' or '/'. A next argument that names the known switch d in any
// spelling is left unread. /tmp/d counts as a value because its name after the slash is not d.
TEST(TarnelComponentSwitches, NextArgumentValue) {
  struct Case {
    const char* next;
    bool taken;
  } cases[] = {{"value", true}, {"-", true}, {"-v", true}, {"/v", true}, {"", true},
               {"/d", false},   {"-D", false}, {"--d", false}, {"/tmp/d", true}};
  TestComponent component;  // knows the switch d
  for (const auto& c : cases) {
    Args args{"setup", "/x", c.next};
    int index = 1;
    auto value = component.NextArgumentValue(&index, args.argc(), args.argv());
    EXPECT_EQ(value.has_value(), c.taken) << c.next;
    EXPECT_EQ(index, c.taken ? 2 : 1) << c.next;
    if (c.taken) {
      EXPECT_EQ(*value, c.next);
    }
  }
  // With nothing after /x the call returns no value and leaves the index at 1.
  Args last{"setup", "/x"};
  int index = 1;
  EXPECT_FALSE(component.NextArgumentValue(&index, last.argc(), last.argv()));
  EXPECT_EQ(index, 1);
}

// Text properties come back as host text. Flag properties are written as 32-bit values over the
// sentinel 77. Unsupported ids, here QARPROP_SETLOGSTRUCT, 11 and 0, return false and leave the
// buffer as it was.
TEST(TarnelComponentProperties, DefaultsAndFlags) {
  TestComponent component;
  quillon_char text[64];
  ASSERT_TRUE(component.GetProperty(QARPROP_NAME, text, sizeof text, nullptr));
  EXPECT_EQ(HostString(text), QUILLON_TEXT("(Name)"));
  ASSERT_TRUE(component.GetProperty(QARPROP_DESCRIPTION, text, sizeof text, nullptr));
  EXPECT_EQ(HostString(text), QUILLON_TEXT("(Description)"));
  ASSERT_TRUE(component.GetProperty(QARPROP_VERSIONCURRENT, text, sizeof text, nullptr));
  EXPECT_EQ(HostString(text), QUILLON_TEXT("Unknown"));

  struct Flag {
    uint32_t id;
    uint32_t value;
  } flags[] = {{QARPROP_SUPPORTSILENTINSTALL, 1}, {QARPROP_SUPPORTSILENTUPDATE, 1},
               {QARPROP_SUPPORTDOWNGRADE, 1},     {QARPROP_TPMENABLED, 0}};
  for (const auto& f : flags) {
    uint32_t value = 77;
    ASSERT_TRUE(component.GetProperty(f.id, &value, sizeof value, nullptr)) << f.id;
    EXPECT_EQ(value, f.value) << f.id;
  }
  uint32_t untouched = 77;
  EXPECT_FALSE(component.GetProperty(QARPROP_SETLOGSTRUCT, &untouched, sizeof untouched, nullptr));
  EXPECT_FALSE(component.GetProperty(11, &untouched, sizeof untouched, nullptr));
  EXPECT_FALSE(component.GetProperty(0, &untouched, sizeof untouched, nullptr));
  EXPECT_EQ(untouched, 77u);
}

// Traced: size 0 or anything under one character fails. Exactly one character returns only the
// terminator, so the text is empty. 4 characters give "(Na" plus the terminator, and 7 fit
// "(Name)" with it. Every byte from c.size onward must still be '#'.
TEST(TarnelComponentProperties, NeverWritesPastTheBuffer) {
  TestComponent component;
  // "(Name)" is 6 characters plus terminator; smaller buffers get a cut
  // text. Sizes are in bytes: a character of the host's text takes one (UTF-8)
  // or two (UTF-16).
  constexpr uint32_t kChar = sizeof(quillon_char);
  struct Case {
    uint32_t size;
    bool ok;
    std::string text;
  } cases[] = {{0, false, ""},       {kChar - 1, false, ""}, {kChar, true, ""},
               {4 * kChar, true, "(Na"}, {7 * kChar, true, "(Name)"}, {8 * kChar, true, "(Name)"}};
  for (const auto& c : cases) {
    unsigned char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(component.GetProperty(QARPROP_NAME, buffer, c.size, nullptr), c.ok) << c.size;
    if (c.ok) {
      EXPECT_EQ(HostTextToUtf8(buffer, c.size), c.text) << c.size;
    }
    for (size_t i = c.size; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << c.size << " at " << i;
  }

  // A 32-bit flag needs 4 bytes, so 3 fails without writing. The install-state property is a
  // 4-byte state followed by host text, so 4 bytes alone, or 4 plus less than one character, also
  // fail untouched.
  uint8_t small[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_FALSE(component.GetProperty(QARPROP_SUPPORTDOWNGRADE, small, 3, nullptr));
  EXPECT_EQ(small[0], 9);
  EXPECT_FALSE(component.GetProperty(QARPROP_INSTALLSTATE, small, 4, nullptr));
  EXPECT_EQ(small[0], 9);
  // The state and room for the terminator, but not for all of it.
  EXPECT_FALSE(component.GetProperty(QARPROP_INSTALLSTATE, small, 4 + kChar - 1, nullptr));
  EXPECT_EQ(small[0], 9);

  // Room for the state and 4 characters: "Int" and the terminator.
  uint8_t record[4 + 5 * kChar];
  std::memset(record, '#', sizeof record);
  EXPECT_TRUE(component.GetProperty(QARPROP_INSTALLSTATE, record, 4 + 4 * kChar, nullptr));
  uint32_t state;
  std::memcpy(&state, record, 4);
  EXPECT_EQ(state, QARSTATE_UNKNOWN);
  EXPECT_EQ(HostTextToUtf8(record + 4, 4 * kChar), "Int");
  for (size_t i = 4 + 4 * kChar; i < sizeof record; ++i) EXPECT_EQ(record[i], '#') << i;
}

// Stored states 1 to 5 pass through with no message, and any error text is ignored. States 6 and 7
// carry the error text, and 7 falls back to a fixed text when it is empty. States 0 and 9 become 8
// with a fixed text. A failed init turns state 2 into 7.
TEST(TarnelComponentStates, InstallStateRecord) {
  struct Case {
    uint32_t set;
    bool initFailed;
    std::string error;
    uint32_t state;
    std::string message;
  } cases[] = {
      {0, false, "", 8, "Internal component error!"},
      {9, false, "", 8, "Internal component error!"},
      {1, false, "ignored", 1, ""},
      {5, false, "ignored", 5, ""},
      {6, false, "", 6, ""},
      {6, false, "No firmware here.", 6, "No firmware here."},
      {7, false, "", 7, "The component is incomplete or damaged."},
      {7, false, "Bad switch.", 7, "Bad switch."},
      {2, true, "", 7, "The component is incomplete or damaged."},
  };
  for (const auto& c : cases) {
    TestComponent component;
    if (c.initFailed) component.SetInitFailed();
    component.SetError(c.error);
    component.SetInstallState(c.set);
    InstallStateRecord record;
    ASSERT_TRUE(component.GetInstallState(&record));
    EXPECT_EQ(record.state, c.state) << c.set;
    EXPECT_EQ(record.message, c.message) << c.set;
  }
}

// Of states 0 to 9, only 1, 2, 3 and 5 allow an install. InstallStateName maps an out-of-range
// value such as 42 to the same name as 0.
TEST(TarnelComponentStates, InstallAllowedStates) {
  for (uint32_t s = 0; s <= 9; ++s) {
    TestComponent component;
    component.SetInstallState(s);
    bool expected = s == 1 || s == 2 || s == 3 || s == 5;
    EXPECT_EQ(component.IsInstallAllowed(), expected) << s;
  }
  EXPECT_STREQ(qxsrv::InstallStateName(0), "QARSTATE_UNKNOWN");
  EXPECT_STREQ(qxsrv::InstallStateName(3), "QARSTATE_INSTALLEDNEWER");
  EXPECT_STREQ(qxsrv::InstallStateName(42), "QARSTATE_UNKNOWN");
}

class TarnelComponentInstall : public ::testing::Test {
 protected:
  void SetUp() override { g_callbackLines.clear(); }
  // The buffer starts with "old text", so a test can tell whether Install wrote to it at all.
  quillon_char message[QUILLON_MESSAGE_SIZE] = QUILLON_TEXT("old text");
  std::string Message() const { return HostTextToUtf8(message, sizeof message); }
};

TEST_F(TarnelComponentInstall, ResultAndMessageReachHostAndCallback) {
  TestComponent component;
  component.SetInstallState(QARSTATE_INSTALLEDOLDER);
  // An allowed state runs the worker once. Its result 2 is returned, and its message is copied to
  // the host buffer and sent once through the callback with a newline.
  EXPECT_EQ(component.Install(false, &RecordingCallback, message, 0, nullptr), 2u);
  EXPECT_EQ(Message(), "Worker says hello");
  EXPECT_EQ(g_callbackLines, (std::vector<std::string>{"Worker says hello\n"}));
  EXPECT_EQ(component.workerRuns, 1);
}

TEST_F(TarnelComponentInstall, ExceptionsBecomeFailures) {
  // Both exception kinds give result 0 and the same fixed message in both outputs. The callback
  // lines are cleared per case because SetUp runs only once for the whole loop.
  for (auto worker : {TestComponent::Worker::Throw, TestComponent::Worker::NoMemory}) {
    g_callbackLines.clear();
    TestComponent component;
    component.worker = worker;
    component.SetInstallState(QARSTATE_INSTALLEDSAME);
    EXPECT_EQ(component.Install(false, &RecordingCallback, message, 0, nullptr), 0u);
    EXPECT_EQ(Message(), "Fatal exception in installation thread!");
    EXPECT_EQ(g_callbackLines, (std::vector<std::string>{"Fatal exception in installation thread!\n"}));
  }
}

TEST_F(TarnelComponentInstall, RefusedStatesDoNothing) {
  // States 4, 6, 7 and 8 refuse: result 0, no worker run, no callback line, and the host buffer
  // keeps "old text".
  for (uint32_t s : {4u, 6u, 7u, 8u}) {
    TestComponent component;
    component.SetInstallState(s);
    EXPECT_EQ(component.Install(false, &RecordingCallback, message, 0, nullptr), 0u) << s;
    EXPECT_EQ(component.workerRuns, 0);
  }
  EXPECT_TRUE(g_callbackLines.empty());
  EXPECT_EQ(Message(), "old text");
}

// With no writer, discovery is reported as unsupported (0). A writer marked failed gives 0, and a
// working writer gives 1. The state would allow an install in every case, yet the worker never
// runs.
TEST_F(TarnelComponentInstall, DiscoveryNeverRunsTheWorker) {
  struct Case {
    bool writer;
    bool failed;
    uint32_t result;
    const char* text;
  } cases[] = {
      {false, false, 0, "This component does not support discovery!"},
      {true, true, 0, "Discovery failed!"},
      {true, false, 1, "Discovery complete."},
  };
  for (const auto& c : cases) {
    g_callbackLines.clear();
    TestComponent component;
    qxsrv::SelfDiscovery writer;
    writer.failed = c.failed;
    if (c.writer) component.AttachDiscovery(&writer);
    component.RequestDiscovery();
    component.SetInstallState(QARSTATE_INSTALLEDOLDER);
    EXPECT_EQ(component.Install(false, &RecordingCallback, message, 0, nullptr), c.result);
    EXPECT_EQ(Message(), c.text);
    EXPECT_EQ(g_callbackLines, (std::vector<std::string>{std::string(c.text) + "\n"}));
    EXPECT_EQ(component.workerRuns, 0);
  }
}

// A discovery run that never got to write its report (initialization threw
// before it) is a failure, not a success with no file.
TEST_F(TarnelComponentInstall, DiscoveryThatNeverRanFails) {
  TestComponent component;
  qxsrv::SelfDiscovery writer;
  component.AttachDiscovery(&writer);
  component.RequestDiscovery();
  // Even with a working writer attached and discovery requested, a component that may not install
  // reports the discovery failure rather than "Discovery complete.".
  component.SetInstallNotAllowed();
  EXPECT_EQ(component.Install(false, &RecordingCallback, message, 0, nullptr), 0u);
  EXPECT_EQ(Message(), "Discovery failed!");
  EXPECT_EQ(g_callbackLines, (std::vector<std::string>{"Discovery failed!\n"}));
}

// A null callback and a null message buffer are skipped, and the worker's result 2 still comes
// back.
TEST_F(TarnelComponentInstall, NullCallbackAndMessageAreAccepted) {
  TestComponent component;
  component.SetInstallState(QARSTATE_INSTALLEDOLDER);
  EXPECT_EQ(component.Install(false, nullptr, nullptr, 0, nullptr), 2u);
}

}  // namespace

namespace {

// Absolute POSIX paths are values and plain arguments, never switches.
TEST(TarnelComponentSwitches, AbsolutePathsAreValues) {
  // The first absolute path becomes the report file. The second is a plain argument and must not
  // replace it.
  Args args{"setup", "/d", "/tmp/out/report.xml", "/tmp/x"};
  TestComponent component;
  qxsrv::SelfDiscovery writer;
  component.AttachDiscovery(&writer);
  component.ParseCmdLine(args.argc(), args.argv());
  EXPECT_EQ(writer.fileName, "/tmp/out/report.xml");

  Args single{"setup", "/d", "/report.xml"};
  TestComponent other;
  qxsrv::SelfDiscovery otherWriter;
  other.AttachDiscovery(&otherWriter);
  other.ParseCmdLine(single.argc(), single.argv());
  EXPECT_EQ(otherWriter.fileName, "/report.xml");  // one slash, but no known switch
}

}  // namespace
