// Secrets do not outlive their use in quillon-setup, whether the password
// came on the command line, in a credentials file or through the prompt:
// no block is freed while it still holds the password (a preloaded library
// checks every free), and stopped just before it exits the program's memory
// holds no copy of it anywhere (the stack included). From the moment the
// engine has read the command line, /proc/PID/cmdline shows it to nobody.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/component_dir.h"
#include "e2e/traced_run.h"

namespace {

using e2e::ComponentDir;
using e2e::PromptSession;
using e2e::Simulator;
using e2e::TracedRun;

constexpr const char* kRom = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
constexpr const char* kTarget = "{4764a662-b342-4fc7-9ce9-258c5d99e815}";
constexpr const char* kPassword = "Quillon-Test-1";
constexpr const char* kWrongPassword = "Wrong-Secret-97";
// Long enough that a text growing while it is typed would move more than
// once; its first 12 characters are looked for, so that a partial copy is
// found too.
constexpr const char* kLongPassword = "Long-Secret-Password-Typed-At-The-Prompt-0123456789";
constexpr const char* kLongPasswordStart = "Long-Secret-";

// A processor that requires a login, with the ROM installed at 2.10.
std::string Scenario() {
  return std::string(R"({"processor": {"generation": 5, "security_level": 4},
    "security": {"accounts": [{"user": "admin", "password": ")") +
         kPassword + R"("}, {"user": "operator", "password": ")" + kLongPassword + R"("}]},
    "inventory": {"devices": [{"id": ")" + kRom + R"(", "version": "2.10"}], "targets": [{"id": ")" + kTarget +
         R"(", "version": ""}]}})";
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!e2e::TracingAllowed()) GTEST_SKIP() << "this system does not let a test trace its child (ptrace refused)";
    sim = std::make_unique<Simulator>(Scenario());
    ASSERT_TRUE(sim->Start()) << sim->Log();
    component.WriteDescription(e2e::DescriptionXml("2.12"));
    component.WritePackage("rom.bin", kRom, kTarget, "2.12");
  }

  // The run's environment: the simulator, and in a plain build the library
  // that checks every free for the secrets.
  std::vector<std::string> Environment(const std::vector<std::string>& secrets) {
    // The leak checker of a sanitizer build cannot work under ptrace.
    std::vector<std::string> env = {sim->DeviceEnv(), "ASAN_OPTIONS=detect_leaks=0"};
    std::string watch = std::string(QUILLON_BIN_DIR) + "/quillon-free-watch.so";
    if (std::filesystem::exists(watch)) {
      // Encoded (each byte XOR 0x55, in hex), so that the environment holds
      // no plain copy of a secret.
      std::string joined;
      for (const auto& s : secrets) {
        if (!joined.empty()) joined += "|";
        for (unsigned char c : s) {
          char hex[3];
          std::snprintf(hex, sizeof hex, "%02x", c ^ 0x55);
          joined += hex;
        }
      }
      env.push_back("LD_PRELOAD=" + watch);
      env.push_back("QUILLON_FREE_WATCH_SECRETS=" + joined);
      env.push_back("QUILLON_FREE_WATCH_REPORT=" + component.dir.File("free-watch.txt"));
    }
    return component.Environment(env);
  }
  // What the free watch found: freed blocks that still held a secret.
  std::string FreedUnwiped() { return ReadFileText(component.dir.File("free-watch.txt")); }

  // Runs quillon-setup traced with `args`; expects the login to work.
  e2e::ExitSnapshot Run(const std::vector<std::string>& args, const std::vector<std::string>& needles) {
    std::vector<std::string> all = {component.SetupPath(), "--query"};
    all.insert(all.end(), args.begin(), args.end());
    TracedRun run(all, Environment(needles), component.dir.File("setup-output.txt"), needles);
    e2e::ExitSnapshot snapshot = run.Get();
    if (snapshot.traceRefused) return snapshot;
    std::string output = ReadFileText(component.dir.File("setup-output.txt"));
    EXPECT_EQ(snapshot.exitCode, 0) << output;
    EXPECT_NE(output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << output;
    return snapshot;
  }

  static std::string Lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
  }

  std::unique_ptr<Simulator> sim;
  ComponentDir component;
};

TEST_F(Secrets, PasswordOnTheCommandLine) {
  for (const char* spelling : {"/p", "-P", "--bmcpw", "/VexPw"}) {
    SCOPED_TRACE(spelling);
    e2e::ExitSnapshot s = Run({"/u", "admin", spelling, kPassword}, {kPassword});
    if (s.traceRefused) GTEST_SKIP() << "this system does not let the test trace quillon-setup (ptrace refused)";
    ASSERT_TRUE(s.stopped);
    EXPECT_EQ(FreedUnwiped(), "");
    EXPECT_TRUE(s.occurrences.empty()) << Lines(s.occurrences);
    // What other users see: the value after the switch is overwritten.
    EXPECT_EQ(s.cmdline.find(kPassword), std::string::npos) << s.cmdline;
    EXPECT_NE(s.cmdline.find(std::string(" /u admin ") + spelling + " XXXXXXXXXXXXXX "), std::string::npos)
        << s.cmdline;
  }
}

TEST_F(Secrets, PasswordInACredentialsFile) {
  std::string file = component.dir.Write("creds.txt", std::string("user=admin\npassword=") + kPassword + "\n");
  e2e::ExitSnapshot s = Run({"/c", file}, {kPassword});
  if (s.traceRefused) GTEST_SKIP() << "this system does not let the test trace quillon-setup (ptrace refused)";
  ASSERT_TRUE(s.stopped);
  EXPECT_EQ(FreedUnwiped(), "");
  EXPECT_TRUE(s.occurrences.empty()) << Lines(s.occurrences);
}

TEST_F(Secrets, PasswordTypedAtThePrompt) {
  PromptSession prompt;
  std::vector<std::string> all = {component.SetupPath(), "--query"};
  TracedRun run(all, Environment({kLongPasswordStart, kWrongPassword}), component.dir.File("setup-output.txt"),
                {kLongPasswordStart, kWrongPassword}, prompt.TerminalPath());
  // A wrong password first (with an edit in it), then the right one.
  ASSERT_TRUE(prompt.Answer("Login Name: ", "operator\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer("Password: ", std::string(kWrongPassword) + "x\x7f\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer("Login Name: ", "operator\r")) << prompt.Screen();
  ASSERT_TRUE(prompt.Answer("Password: ", std::string(kLongPassword) + "\r")) << prompt.Screen();
  e2e::ExitSnapshot s = run.Get();
  std::string output = ReadFileText(component.dir.File("setup-output.txt"));
  EXPECT_EQ(s.exitCode, 0) << output;
  EXPECT_NE(output.find("Install state: 2 (QARSTATE_INSTALLEDOLDER)\n"), std::string::npos) << output;
  ASSERT_TRUE(s.stopped);
  EXPECT_EQ(FreedUnwiped(), "");
  EXPECT_TRUE(s.occurrences.empty()) << Lines(s.occurrences);
}

}  // namespace
