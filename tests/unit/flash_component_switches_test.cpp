/*
 * Drives FlashComponent::ParseCmdLine with argument lists and checks what it records: the
 * credential type, user and password, the error flag and last error text, the silent flag and the
 * discovery file name. Parse builds argv the way a program receives it, with a program name first
 * and a null at the end. After parsing it reads each slot back, so the masking of credential
 * values can be checked. Every parse uses a new component, so no flag or error carries over
 * between rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/flash_component.h"
#include "support/temp_dir.h"

namespace {

// Exposes the error flag and GetError, so parsing can be checked without running an install.
class Switches : public FlashComponent {
 public:
  using FlashComponent::commandLineError;
  std::string Error() { return GetError(); }
};

struct Parsed {
  std::vector<std::string> argvAfter;
  bool error;
  std::string message;
  uint32_t type;
  std::string user;
  std::string password;
  bool silent;
};

// args is taken by value, so the strings whose buffers argv points into stay alive until parsing
// and reading back are done.
Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "setup");
  std::vector<char*> argv;
  // data() gives a writable char pointer into each string, as a real argv would offer.
  for (auto& a : args) argv.push_back(a.data());
  // The trailing null matches the argv[argc] convention of main.
  argv.push_back(nullptr);
  Switches c;
  c.ParseCmdLine(static_cast<int>(args.size()), argv.data());
  Parsed p;
  // Starts at 1 to skip the prepended program name. It reads argv rather than args, so the result
  // shows whatever the parser left in each slot.
  for (size_t i = 1; i < args.size(); ++i) p.argvAfter.emplace_back(argv[i]);
  p.error = c.commandLineError;
  p.message = c.Error();
  p.type = c.Credentials().credentialType;
  // A null user or password becomes an empty string, so rows without credentials compare cleanly.
  p.user = c.Credentials().pszUserName ? c.Credentials().pszUserName : "";
  p.password = c.Credentials().pszPassword ? c.Credentials().pszPassword : "";
  p.silent = c.Silent();
  return p;
}

TEST(FlashComponentSwitches, Credentials) {
  struct Case {
    std::vector<std::string> args;
    bool error;
    std::string message;
    uint32_t type;
  } cases[] = {
      {{"/u", "admin", "/p", "pw"}, false, "", CHIF_CRED_PLAIN},
      {{"-BMCUSER", "admin", "--vexpw", "pw"}, false, "", CHIF_CRED_PLAIN},
      {{"/u", "admin", "/p", "pw", "/enc"}, false, "", CHIF_CRED_ENCODED},
      {{"/u", "admin", "/p", "pw", "/credfmt", "PLAIN"}, false, "", CHIF_CRED_PLAIN},
      {{"/u", "admin", "/p", "pw", "/CredFmt", "encoded"}, false, "", CHIF_CRED_ENCODED},
      {{"/u", "admin", "/p", "pw", "/credfmt", "base64"}, true, "Invalid credential format: base64", CHIF_CRED_DEFAULT},
      {{"/u", "admin", "/p", "pw", "/credfmt"}, true, "Missing format after /credfmt switch", CHIF_CRED_DEFAULT},
      {{"/u"}, true, "Missing user name after /u switch", CHIF_CRED_DEFAULT},
      {{"/U", "/p", "pw"}, true, "Missing user name after /U switch", CHIF_CRED_DEFAULT},
      {{"/p"}, true, "Missing password after /p switch", CHIF_CRED_DEFAULT},
      {{"/u", "admin"}, true, "Both user name and password must be provided.", CHIF_CRED_PLAIN},
      {{"/p", "pw"}, true, "Both user name and password must be provided.", CHIF_CRED_PLAIN},
      {{"/enc"}, true, "Both user name and password must be provided.", CHIF_CRED_ENCODED},
      {{"/c"}, true, "Missing filename after /c switch", CHIF_CRED_DEFAULT},
      {{"/c", "/nonexistent/creds"}, true, "Invalid credentials file: /nonexistent/creds", CHIF_CRED_DEFAULT},
      {{"/nosec"}, false, "", CHIF_CRED_NONE},
      {{"/nosec", "/u", "admin"}, false, "", CHIF_CRED_NONE},
      {{}, false, "", CHIF_CRED_DEFAULT},
      // The last error wins; parsing goes on after an error.
      {{"/u", "/p"}, true, "Missing password after /p switch", CHIF_CRED_DEFAULT},
      // A value is taken as it stands unless it names a switch.
      {{"/u", "-admin", "/p", "/pw"}, false, "", CHIF_CRED_PLAIN},
      {{"/u", "admin", "/p", "/ENC"}, true, "Missing password after /p switch", CHIF_CRED_ENCODED},
      {{"/c", "/creds"}, true, "Invalid credentials file: /creds", CHIF_CRED_DEFAULT},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(p.error, c.error) << joined;
    EXPECT_EQ(p.message, c.message) << joined;
    EXPECT_EQ(p.type, c.type) << joined;
  }
}

// The user and password values read back as eight X characters whatever their length, while the
// parsed credentials keep the real text; the /c file name and /s stay as given.
TEST(FlashComponentSwitches, CredentialValuesAreMaskedInArgv) {
  Parsed p = Parse({"/u", "admin", "/p", "secret", "/c", "/nonexistent/creds", "/s"});
  EXPECT_EQ(p.argvAfter, (std::vector<std::string>{"/u", "XXXXXXXX", "/p", "XXXXXXXX", "/c", "/nonexistent/creds", "/s"}));
  EXPECT_EQ(p.user, "admin");
  EXPECT_EQ(p.password, "secret");
  EXPECT_TRUE(p.silent);
}

// File lines are key=value pairs with optional spaces around the equals sign; the format, user and
// password keys are all read.
TEST(FlashComponentSwitches, CredentialsFile) {
  TempDir dir;
  std::string file = dir.Write("creds.txt", "credfmt = plain\nuser=admin\npassword = s3cret\n");
  Parsed p = Parse({"/c", file});
  EXPECT_FALSE(p.error) << p.message;
  EXPECT_EQ(p.user, "admin");
  EXPECT_EQ(p.password, "s3cret");
}

TEST(FlashComponentSwitches, SilentAndDiscovery) {
  Parsed p = Parse({"-silent", "/d", "report.xml"});
  EXPECT_TRUE(p.silent);
  EXPECT_FALSE(p.error);
}

// The discovery file: any value after /d that is not one of the engine's
// switches, in any spelling.
TEST(FlashComponentSwitches, DiscoveryFileName) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
    bool silent;
  } cases[] = {
      {{"/d", "/report.xml"}, "/report.xml", false},
      {{"/d", "-report.xml", "/s"}, "-report.xml", true},
      {{"/d", "/s"}, "CP099999_disc.xml", true},
      {{"/d", "--SILENT"}, "CP099999_disc.xml", true},
      {{"/d", "/nosec"}, "CP099999_disc.xml", false},
      {{"/d", "/VexCred", "/tmp/c"}, "CP099999_disc.xml", false},
  };
  // When the value after /d is itself a switch, the default file name stays and that switch is
  // still applied, as the silent flag from /s and --SILENT shows.
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "setup");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Switches component;
    component.ParseCmdLine(static_cast<int>(args.size()), argv.data());
    // args[2] is the value that followed /d, printed to identify the failing row.
    EXPECT_EQ(component.DiscoveryWriter().fileName, c.file) << args[2];
    EXPECT_EQ(component.Silent(), c.silent) << args[2];
  }
}

}  // namespace
