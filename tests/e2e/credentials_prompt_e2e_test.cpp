// The credentials prompt, typed into on a pseudo-terminal as a user would:
// accepted, rejected and tried again, unreachable, cancelled, no terminal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/component_dir.h"

namespace {

using e2e::ComponentDir;
using e2e::Count;
using e2e::PromptSession;
using e2e::Simulator;

// Device id shared by the simulator's inventory, where it is at 2.10, and the package StartServer
// writes at 2.12, so every successful query here ends in state 2.
constexpr const char* kRom = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
// Target listed in the simulator's inventory with an empty version and named again by the package.
constexpr const char* kTarget = "{4764a662-b342-4fc7-9ce9-258c5d99e815}";

constexpr const char* kTitle = "Management processor credentials are required to update server firmware.";
constexpr const char* kNamePrompt = "Login Name: ";
constexpr const char* kPasswordPrompt = "Password: ";
constexpr const char* kRejected = "The management processor rejected the provided credentials.";
constexpr const char* kUnreachable = "Unable to communicate with the management processor.";
constexpr const char* kCanceled = "Installation canceled by user.";

// Password of the "admin" account in Scenario; the tests search the screen and the debug log for
// it to show it never appears there.
constexpr const char* kPassword = "Quillon-Test-1";
// The longest password the prompt takes.
const std::string kLongPassword = std::string(120, 'L') + "1234567";

// A processor that requires a login, with the ROM installed at 2.10.
std::string Scenario(const std::string& faults = "[]") {
  // The faults text is spliced in unquoted, so it must itself be a JSON array; the default "[]"
  // injects nothing. There are two accounts: "admin" with kPassword, and "long" with
  // kLongPassword, which is 127 characters (120 'L's plus "1234567").
  return std::string(R"({"processor": {"generation": 5, "security_level": 4},
    "security": {"accounts": [{"user": "admin", "password": ")") +
         kPassword + R"("}, {"user": "long", "password": ")" + kLongPassword + R"("}]},
    "inventory": {"devices": [{"id": ")" +
         kRom + R"(", "version": "2.10"}], "targets": [{"id": ")" + kTarget + R"(", "version": ""}]},
    "faults": )" + faults +
         "}";
}

// Each test gets a fresh fixture, so the simulator, component folder and prompt session are never
// shared between tests.
class CredentialsPrompt : public ::testing::Test {
 protected:
  // Must run before Start(), which dereferences sim. It writes the description and a ROM package
  // at 2.12 for the same device and target as the simulator's inventory.
  void StartServer(const std::string& faults = "[]") {
    sim = std::make_unique<Simulator>(Scenario(faults));
    ASSERT_TRUE(sim->Start()) << sim->Log();
    component.WriteDescription(e2e::DescriptionXml("2.12"));
    component.WritePackage("rom.bin", kRom, kTarget, "2.12");
  }
  // Runs the component with --query on a pseudo-terminal and points it at the simulator through
  // DeviceEnv().
  bool Start() { return prompt.Start(component, {"--query"}, {sim->DeviceEnv()}); }

  // What the prompt printed between two texts it printed.
  static std::string Between(const std::string& screen, const std::string& from, const std::string& to) {
    // Only the first occurrence of from counts, and an absent from gives an empty result. If to
    // does not follow it, everything after from is returned. For example, "Login Name: admin
    // Password: " with kNamePrompt and kPasswordPrompt gives "admin ".
    size_t a = screen.find(from);
    if (a == std::string::npos) return {};
    a += from.size();
    size_t b = screen.find(to, a);
    return b == std::string::npos ? screen.substr(a) : screen.substr(a, b - a);
  }

  // Created by StartServer; stays null in a test that never calls it.
  std::unique_ptr<Simulator> sim;
  ComponentDir component;
  PromptSession prompt;
};

TEST_F(CredentialsPrompt, AcceptedCredentialsLogIn) {
  StartServer();
  ASSERT_TRUE(Start());
  // Waits for the dialog title before the first answer; the other tests go straight to the name
  // prompt.
  ASSERT_TRUE(prompt.WaitFor(kTitle)) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "admin\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, std::string(kPassword) + "\r")) << prompt.Screen();
  ProgramResult r = prompt.Finish();

  EXPECT_EQ(r.exitCode, 0) << r.output;
  // The installed 2.10 is older than the packaged 2.12, so a successful login ends in state 2.
  EXPECT_NE(r.output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Current version: 2.10\n"), std::string::npos) << r.output;
  // The name is echoed, the password is not.
  const std::string& screen = prompt.Screen();
  // The text between the first name prompt and the password prompt holds the echoed name.
  EXPECT_NE(Between(screen, kNamePrompt, kPasswordPrompt).find("admin"), std::string::npos) << screen;
  EXPECT_EQ(screen.find(kPassword), std::string::npos) << screen;
  // A single name prompt means the first try was accepted without asking again.
  EXPECT_EQ(Count(screen, kNamePrompt), 1u) << screen;

  std::string wire = sim->Transcript();
  // The simulator's transcript records each login outcome: none may be refused and at least one
  // must be accepted.
  EXPECT_EQ(Count(wire, R"("login":"refused")"), 0u);
  EXPECT_GT(Count(wire, R"("login":"accepted")"), 0u);
  std::string log = component.DebugLog();
  EXPECT_NE(log.find("FlashComponent::PromptForCredentials: Displaying dialog box"), std::string::npos);
  EXPECT_NE(log.find("FlashComponent::PromptForCredentials: Dialog result = 1"), std::string::npos);
  EXPECT_EQ(log.find(kPassword), std::string::npos);
}

TEST_F(CredentialsPrompt, RejectedCredentialsAskAgain) {
  StartServer();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "admin\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, "wrong-password\r")) << prompt.Screen();
  // The rejection must be on screen before the name is answered again, so the second round follows
  // the rejection.
  ASSERT_TRUE(prompt.WaitFor(kRejected)) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "admin\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, std::string(kPassword) + "\r")) << prompt.Screen();
  ProgramResult r = prompt.Finish();

  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << r.output;
  // Exactly one rejection on screen, matching exactly one refused login on the wire below.
  EXPECT_EQ(Count(prompt.Screen(), kRejected), 1u) << prompt.Screen();
  std::string wire = sim->Transcript();
  EXPECT_EQ(Count(wire, R"("login":"refused")"), 1u);
  EXPECT_GT(Count(wire, R"("login":"accepted")"), 0u);
  // The wrong password must not reach the debug log either.
  EXPECT_EQ(component.DebugLog().find("wrong-password"), std::string::npos);
}

TEST_F(CredentialsPrompt, UnreachableProcessorAsksAgain) {
  // The first login gets no answer.
  StartServer(R"([{"type": "no_reply", "command": "Login", "count": 1}])");
  ASSERT_TRUE(Start());
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "admin\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, std::string(kPassword) + "\r")) << prompt.Screen();
  // The engine must first give up on the unanswered login, so this wait gets a larger limit than
  // the others.
  ASSERT_TRUE(prompt.WaitFor(kUnreachable, 20000)) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "admin\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, std::string(kPassword) + "\r")) << prompt.Screen();
  ProgramResult r = prompt.Finish();

  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << r.output;
  // A login with no reply is reported as unreachable, never as rejected.
  EXPECT_EQ(prompt.Screen().find(kRejected), std::string::npos) << prompt.Screen();
}

// Log In needs both fields: an empty one asks again without asking the processor.
TEST_F(CredentialsPrompt, EmptyFieldsAskAgain) {
  StartServer();
  ASSERT_TRUE(Start());
  // Round one leaves the name empty and round two the password; only round three is complete,
  // which gives the three name prompts counted below.
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, std::string(kPassword) + "\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "admin\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, "\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "admin\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, std::string(kPassword) + "\r")) << prompt.Screen();
  ProgramResult r = prompt.Finish();

  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << r.output;
  // An empty field sent to the processor would come back as a rejection.
  EXPECT_EQ(prompt.Screen().find(kRejected), std::string::npos) << prompt.Screen();
  EXPECT_EQ(Count(prompt.Screen(), kNamePrompt), 3u) << prompt.Screen();
  // No refused login on the wire shows that the incomplete rounds never reached the processor.
  EXPECT_EQ(Count(sim->Transcript(), R"("login":"refused")"), 0u);
}

// Backspace, Delete and Ctrl-U edit what was typed.
TEST_F(CredentialsPrompt, EditingKeysCorrectTheFields) {
  StartServer();
  ASSERT_TRUE(Start());
  // Ctrl-U (0x15) clears "root"; "adx" and then Backspace (0x08) leave "ad"; "min" completes
  // "admin".
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "root\x15" "adx\x08" "min\r")) << prompt.Screen();
  // Delete (0x7f) removes the trailing '2' and "1" is typed, leaving exactly kPassword, so the
  // login succeeds only if the editing keys work.
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, "Quillon-Test-2\x7f" "1\r")) << prompt.Screen();
  ProgramResult r = prompt.Finish();

  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << r.output;
  EXPECT_EQ(prompt.Screen().find(kRejected), std::string::npos) << prompt.Screen();
}

// Each field takes 127 characters; what is typed beyond is dropped.
TEST_F(CredentialsPrompt, FieldsStopAt127Characters) {
  StartServer();
  ASSERT_TRUE(Start());
  ASSERT_TRUE(prompt.Answer(kNamePrompt, "long\r")) << prompt.Screen();
  // Types 130 characters. The last three are dropped, leaving the "long" account's 127-character
  // password, so no refusal appears on the wire.
  ASSERT_TRUE(prompt.Answer(kPasswordPrompt, kLongPassword + "890\r")) << prompt.Screen();
  ProgramResult r = prompt.Finish();

  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << r.output;
  EXPECT_EQ(Count(sim->Transcript(), R"("login":"refused")"), 0u);
}

TEST_F(CredentialsPrompt, CancelEndsInState7) {
  // Each case lists prompt and key pairs that are answered in order; Ctrl-C is 0x03 and Ctrl-D is
  // 0x04.
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> answers;
  };
  const Case cases[] = {
      {"Ctrl-C at the name", {{kNamePrompt, "\x03"}}},
      {"Ctrl-D on an empty name", {{kNamePrompt, "\x04"}}},
      {"Ctrl-C while typing the password", {{kNamePrompt, "admin\r"}, {kPasswordPrompt, "Quil\x03"}}},
      {"Ctrl-D on an empty password", {{kNamePrompt, "admin\r"}, {kPasswordPrompt, "\x04"}}},
      {"Ctrl-C after a rejected try",
       {{kNamePrompt, "admin\r"}, {kPasswordPrompt, "wrong\r"}, {kNamePrompt, "\x03"}}},
  };
  // One simulator serves every case, and each case gets a fresh PromptSession on the same
  // component folder.
  StartServer();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PromptSession session;
    ASSERT_TRUE(session.Start(component, {"--query"}, {sim->DeviceEnv()}));
    // Here prompt is the text being awaited, not the fixture's session.
    for (const auto& [prompt, keys] : c.answers) ASSERT_TRUE(session.Answer(prompt, keys)) << session.Screen();
    ProgramResult r = session.Finish();
    // With --query a cancel still exits 0; only the state and message show it.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Install state: 7 (QARSTATE_INSTALLNOTALLOWED)\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(std::string("\nMessage: ") + kCanceled + "\n"), std::string::npos) << r.output;
  }
  // Checked once after the loop, against the debug log as it stands then.
  EXPECT_NE(component.DebugLog().find("FlashComponent::PromptForCredentials: Dialog result = 2"), std::string::npos);
}

// Without a terminal to ask on, the prompt counts as Cancel; the host still
// refuses to install.
TEST_F(CredentialsPrompt, NoTerminalCountsAsCancel) {
  StartServer();
  // Runs with no pseudo-terminal and no --query, so the host itself refuses to install and exits
  // 3.
  ProgramResult r = component.Run({}, {sim->DeviceEnv()});
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("Install state: 7 (QARSTATE_INSTALLNOTALLOWED)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find(std::string("\nMessage: ") + kCanceled + "\n"), std::string::npos) << r.output;
  std::string log = component.DebugLog();
  EXPECT_NE(log.find("FlashComponent::PromptForCredentials: Dialog result = 2"), std::string::npos) << log;
  // No Login command ever reached the processor.
  EXPECT_EQ(Count(sim->Transcript(), R"("command_name":"Login")"), 0u);
}

}  // namespace
