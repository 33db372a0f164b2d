// quillon-setup's own options beside the engine's switches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/setup_options.h"

namespace {

SetupOptions Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quillon-setup");
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return ParseSetupOptions(static_cast<int>(args.size()), argv.data());
}

struct Case {
  std::vector<std::string> args;
  std::string unknown;  // "" when the line is accepted
  bool query, json, quiet, noMarker, history, discovery, silent, help;
};

TEST(SetupOptions, Table) {
  const Case cases[] = {
      // Own options, in any letter case.
      {{"--query", "--json"}, "", true, true, false, false, false, false, false, false},
      {{"--QUERY", "--Quiet", "--no-reboot-marker"}, "", true, false, true, true, false, false, false, false},
      {{"--history"}, "", false, false, false, false, true, false, false, false},
      {{"--help"}, "", false, false, false, false, false, false, false, true},
      {{"-h"}, "", false, false, false, false, false, false, false, true},
      {{"/?"}, "", false, false, false, false, false, false, false, true},
      // Misspelled long options are refused, the first one named.
      {{"--qeury"}, "--qeury", false, false, false, false, false, false, false, false},
      {{"--json", "--no-reboot", "--quite"}, "--no-reboot", false, true, false, false, false, false, false, false},
      // Engine switches in their "--" form pass, case-insensitive.
      {{"--d", "--nosec", "--S", "--Silent", "--enc", "--credfmt", "plain"}, "", false, false, false, false, false,
       true, true, false},
      {{"--u", "admin", "--p", "pw", "--c", "/etc/q/creds", "--bmcuser", "a", "--vexpw", "b"}, "", false, false,
       false, false, false, false, false, false},
      // '/' and single '-' words are the engine's, known to us or not.
      {{"/qeury", "-qeury", "/D", "-s"}, "", false, false, false, false, false, true, true, false},
      // A value after a switch that takes one is never checked...
      {{"/p", "--looks-like-an-option"}, "", false, false, false, false, false, false, false, false},
      {{"/d", "--report.xml"}, "", false, false, false, false, false, true, false, false},
      // ...unless it names an engine switch; our own options there are
      // values as well, as the engine takes them.
      {{"/d", "--json"}, "", false, false, false, false, false, true, false, false},
      {{"/d", "/s"}, "", false, false, false, false, false, true, true, false},
      // After a switch without a value, nothing is skipped.
      {{"/s", "--qeury"}, "--qeury", false, false, false, false, false, false, true, false},
      // Values and paths are not switches; a lone "--" is left to the engine.
      {{"/c", "/etc/quillon/creds", "/u", "-", "--"}, "", false, false, false, false, false, false, false, false},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    SetupOptions o = Parse(c.args);
    EXPECT_EQ(o.unknown, c.unknown);
    EXPECT_EQ(o.query, c.query);
    EXPECT_EQ(o.json, c.json);
    EXPECT_EQ(o.quiet, c.quiet);
    EXPECT_EQ(o.noRebootMarker, c.noMarker);
    EXPECT_EQ(o.history, c.history);
    EXPECT_EQ(o.discovery, c.discovery);
    EXPECT_EQ(o.silent, c.silent);
    EXPECT_EQ(o.help, c.help);
  }
}

TEST(SetupOptions, EveryEngineSwitchIsKnown) {
  for (const char* name : {"d", "s", "silent", "u", "bmcuser", "vexuser", "p", "bmcpw", "vexpw", "c", "bmccred",
                           "vexcred", "credfmt", "bmccredfmt", "vexcredfmt", "enc", "nosec"}) {
    EXPECT_TRUE(IsEngineSwitch(name)) << name;
  }
  EXPECT_FALSE(IsEngineSwitch("query"));
  EXPECT_FALSE(IsEngineSwitch(""));
}

TEST(SetupOptions, PasswordsLeaveTheArgumentMemory) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {{"/u", "admin", "/p", "secret", "/s"}, {"/u", "admin", "/p", "XXXXXX", "/s"}},
      {{"--P", "pw", "-bmcpw", "a b", "/VEXPW", "x"}, {"--P", "XX", "-bmcpw", "XXX", "/VEXPW", "X"}},
      {{"/p", "--odd-password"}, {"/p", "XXXXXXXXXXXXXX"}},
      // No value, or a switch where the value would be: nothing to hide.
      {{"/p"}, {"/p"}},
      {{"/p", "/s", "pw"}, {"/p", "/s", "pw"}},
      {{"/p", "--json"}, {"/p", "XXXXXX"}},
      {{"/u", "p", "/c", "/p"}, {"/u", "p", "/c", "/p"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage = c.args;
    storage.insert(storage.begin(), "quillon-setup");
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    HideSecretValues(static_cast<int>(storage.size()), argv.data());
    std::vector<std::string> after(argv.begin() + 1, argv.end() - 1);
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
