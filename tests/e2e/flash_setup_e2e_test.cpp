// Set-up of the flash component through quillon-setup against quillon-vmp:
// channel errors, switches and credentials, security off, install states
// from package sets, and the discovery report.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/component_dir.h"
#include "support/discovery_report.h"

namespace {

namespace fs = std::filesystem;
using e2e::ComponentDir;
using e2e::Count;
using e2e::Simulator;

// System ROM device, listed at 2.10 in kInventory and used for the ROM packages the tests write.
constexpr const char* kRom = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
// Second device, listed at 1.40; it is packaged only in InstallStatesFromPackageSets.
constexpr const char* kMp = "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}";
// The one target through which both devices are reached; every package names it.
constexpr const char* kTarget = "{4764a662-b342-4fc7-9ce9-258c5d99e815}";
// A device absent from kInventory, used for a package that fits no installed firmware.
constexpr const char* kForeign = "{0badc0de-1111-4222-8333-944445555666}";

// Passwords of the two accounts in Scenario. The operator's contains spaces, so a plain
// credentials file must keep interior spaces.
constexpr const char* kAdminPassword = "Quillon-Test-1";
constexpr const char* kOperatorPassword = "op with spaces";

// Messages quillon-setup prints after "Message: ". Each is matched verbatim, so any change in the
// engine's wording breaks the matching test.
constexpr const char* kDeviceNotFound = "Management device not found.";
constexpr const char* kDriverNotLoaded = "Channel Interface driver is not loaded.";
constexpr const char* kNoCommunication = "Unable to communicate with management device.";
constexpr const char* kRejected = "The management processor rejected the provided credentials.";
constexpr const char* kChannelInitFailed = "Unable to initialize the Channel Interface.";
constexpr const char* kSilentNeedsCredentials =
    "Management processor credentials are required, but weren't provided on command line. Can't prompt for "
    "credentials because component is running in silent mode.";
constexpr const char* kNoFirmware = "This component does not contain firmware for this system.";
constexpr const char* kNoInventory = "Unable to collect firmware inventory.";
constexpr const char* kBothCredentials = "Both user name and password must be provided.";

// The installed firmware: the system ROM at 2.10, the management processor
// at 1.40, both reachable through one target.
const std::string kInventory = std::string(R"({"devices": [{"id": ")") + kRom + R"(", "version": "2.10"}, {"id": ")" +
                               kMp + R"(", "version": "1.40"}], "targets": [{"id": ")" + kTarget +
                               R"(", "version": ""}]})";

// A generation 5 processor; above security level 3 it requires a login.
std::string Scenario(int securityLevel, const std::string& faults = "[]",
                     const std::string& inventory = kInventory) {
  // Faults and inventory are spliced in as raw JSON. Faults must be an array, and inventory may be
  // "null" for a processor with no list of its own.
  return std::string(R"({"processor": {"generation": 5, "security_level": )") + std::to_string(securityLevel) +
         R"(}, "security": {"accounts": [{"user": "admin", "password": ")" + kAdminPassword +
         R"("}, {"user": "operator", "password": ")" + kOperatorPassword + R"("}]}, "inventory": )" + inventory +
         R"(, "faults": )" + faults + "}";
}

// The password is the last element; ChannelErrors relies on this when it swaps in a wrong one.
std::vector<std::string> AdminLogin() { return {"/u", "admin", "/p", kAdminPassword}; }

// Takes a by value, appends b and returns it. For example, Join({"--query"}, AdminLogin()) yields
// --query, /u, admin, /p and the password.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// kNames is indexed by state, so state must lie from 0 to 7. StateLine(7) gives "Install state: 7
// (QARSTATE_INSTALLNOTALLOWED)" followed by a newline.
std::string StateLine(int state) {
  static const char* const kNames[] = {"QARSTATE_INVALID",
                                       "QARSTATE_INSTALLEDSAME",
                                       "QARSTATE_INSTALLEDOLDER",
                                       "QARSTATE_INSTALLEDNEWER",
                                       "QARSTATE_INSTALLEDNOTNEEDED",
                                       "QARSTATE_NOTINSTALLEDNEEDED",
                                       "QARSTATE_NOTINSTALLEDNOTNEEDED",
                                       "QARSTATE_INSTALLNOTALLOWED"};
  return "Install state: " + std::to_string(state) + " (" + kNames[state] + ")\n";
}

// Asserts the state and message quillon-setup printed.
void ExpectState(const ProgramResult& r, int state, const std::string& message) {
  // Messages are matched between a leading and a trailing newline, so an empty message expects a
  // "Message: " line with nothing after it.
  EXPECT_NE(r.output.find(StateLine(state)), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nMessage: " + message + "\n"), std::string::npos) << r.output;
}

// The encoded form of a credential, made here from its definition rather
// than by the engine: block = text, checksum, four key bytes; scrambled
// from the checksum's last byte down; Base64.
std::string Encoded(const std::string& text) {
  std::vector<uint8_t> block(text.begin(), text.end());
  // The checksum starts from a fixed seed and folds in each byte as sum times 4 plus the byte,
  // wrapping modulo 2^32.
  uint32_t sum = 0x6C4F1D27;
  for (uint8_t b : block) sum = 4 * sum + b;
  // Appends the checksum lowest byte first.
  for (int i = 0; i < 4; ++i) block.push_back(static_cast<uint8_t>(sum >> (8 * i)));
  const uint8_t key[4] = {0x5D, 0xA1, 0x07, 0xC3};
  // The key bytes follow the checksum and are themselves left unscrambled.
  block.insert(block.end(), key, key + 4);
  size_t n = text.size();
  // Walks the indices from n+3 down to 0, XORing each with key[i % 4], so the checksum's last byte
  // takes key[0]. For "ab" (n = 2), indices 5 through 0 change and the key at 6 to 9 is untouched.
  for (size_t i = 0; i < n + 4; ++i) block[n + 3 - i] ^= key[i % 4];
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Standard Base64, with three bytes per four characters. For "ab" the block is 10 bytes: three
  // full groups and one lone byte, giving 16 characters that end in "==".
  for (size_t i = 0; i < block.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(block[i]) << 16;
    if (i + 1 < block.size()) v |= static_cast<uint32_t>(block[i + 1]) << 8;
    if (i + 2 < block.size()) v |= block[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // '=' fills each position for which the block has no byte.
    out += i + 1 < block.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < block.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// A PCI device folder as the system shows it: one folder per function.
void WritePciFunction(const std::string& root, const std::string& location, const char* vendor, const char* device,
                      const char* subsystemVendor, const char* subsystem) {
  // Each function gets its own folder under root, named by its location.
  fs::create_directories(fs::path(root) / location);
  auto write = [&](const char* file, const char* value) {
    // Each file holds one value followed by a newline.
    std::ofstream(fs::path(root) / location / file) << value << "\n";
  };
  write("vendor", vendor);
  write("device", device);
  write("subsystem_vendor", subsystemVendor);
  write("subsystem_device", subsystem);
}

// ---- Channel errors ----------------------------------------------------------------------

struct ChannelErrorCase {
  const char* name;
  const char* faults;  // null: no simulator, the device node does not exist
  // When set, the function at 0000:41:00.2 is also written; that is the location
  // NoDeviceButManagementFunction expects to be logged as found.
  bool managementFunction;
  // When set, the last login argument, the password, is replaced.
  bool wrongPassword;
  const char* message;
  // Text expected somewhere in the component's debug log.
  const char* logLine;
};

// Lets gtest print a case by its name.
void PrintTo(const ChannelErrorCase& c, std::ostream* os) { *os << c.name; }

class ChannelErrors : public ::testing::TestWithParam<ChannelErrorCase> {};

TEST_P(ChannelErrors, EndInState7WithTheirMessage) {
  const ChannelErrorCase& c = GetParam();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  component.WritePackage("rom.bin", kRom, kTarget, "2.12");

  // Other functions on the bus, one of them a near miss of the device table.
  std::string pci = component.dir.File("pci");
  WritePciFunction(pci, "0000:00:1f.0", "0x8086", "0xa1c1", "0x8086", "0x7270");
  WritePciFunction(pci, "0000:41:00.0", "0x5a1e", "0x0b10", "0x5a1e", "0x0004");
  if (c.managementFunction) WritePciFunction(pci, "0000:41:00.2", "0x5a1e", "0x0b20", "0x5a1e", "0x0014");

  std::unique_ptr<Simulator> sim;
  // QUILLON_PCI_ROOT points the engine at the PCI tree built above.
  std::vector<std::string> env = {"QUILLON_PCI_ROOT=" + pci};
  // Null faults means no simulator runs and no device environment is passed, so the device node
  // does not exist.
  if (c.faults != nullptr) {
    sim = std::make_unique<Simulator>(Scenario(4, c.faults));
    ASSERT_TRUE(sim->Start()) << sim->Log();
    env.push_back(sim->DeviceEnv());
  }
  std::vector<std::string> login = AdminLogin();
  if (c.wrongPassword) login.back() = "not-the-password";

  ProgramResult r = component.Run(Join({"--query"}, login), env);
  // With --query every channel error still exits 0; the failure shows only as state 7 with its
  // message.
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectState(r, 7, c.message);
  EXPECT_NE(r.output.find("Current version: Unknown\n"), std::string::npos) << r.output;
  std::string log = component.DebugLog();
  EXPECT_NE(log.find(c.logLine), std::string::npos) << log;
  // The engine's error line must repeat the same message.
  EXPECT_NE(log.find(std::string("TarnelComponent Error: ") + c.message), std::string::npos) << log;
}

// Rows run from no device at all, through a channel that fails at GetStatus in several ways, to a
// working channel whose login is refused. An access-denied error code on GetStatus is reported the
// same way as refused credentials.
const ChannelErrorCase kChannelErrorCases[] = {
    {"NoDeviceNoManagementFunction", nullptr, false, false, kDeviceNotFound,
     "Vex::IsManagementDevicePresent: Device not found"},
    {"NoDeviceButManagementFunction", nullptr, true, false, kDriverNotLoaded,
     "Vex::IsManagementDevicePresent: Found 0000:41:00.2"},
    {"GetStatusNeverAnswered", R"([{"type": "no_reply", "command": "GetStatus"}])", false, false, kNoCommunication,
     "ChifPacketExchange: Receive timeout"},
    {"NothingAnswered", R"([{"type": "no_reply"}])", false, false, kNoCommunication,
     "FlashComponent::Initialize: I/O initialization failed"},
    {"BrokenPipe", R"([{"type": "broken_pipe", "command": "GetStatus"}])", false, false, kNoCommunication,
     "FlashComponent::Initialize: I/O initialization failed"},
    {"ErrorReply", R"([{"type": "chif_error", "command": "GetStatus"}])", false, false, kChannelInitFailed,
     "FlashComponent::Initialize: I/O initialization failed"},
    {"RuntReply", R"([{"type": "runt", "command": "GetStatus"}])", false, false, kChannelInitFailed,
     "FlashComponent::Initialize: I/O initialization failed"},
    {"AccessDeniedReply", R"([{"type": "chif_error", "command": "GetStatus", "code": "0xFFFF0004"}])", false, false,
     kRejected, "FlashComponent::Initialize: I/O initialization failed"},
    {"RejectedCredentials", "[]", false, true, kRejected, "ChifVerifyCredentials: Credentials ARE NOT valid"},
};

// Each test is named after its row's name.
INSTANTIATE_TEST_SUITE_P(FlashSetupEndToEnd, ChannelErrors, ::testing::ValuesIn(kChannelErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Switches and credentials ------------------------------------------------------------

TEST(FlashSetupEndToEnd, SwitchErrorsStopBeforeTheChannel) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // No simulator is started: every case must fail before any channel is opened.
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  // This path is never written.
  std::string missingFile = component.dir.File("no-such-credentials");
  // /u or /p on its own asks for both, even after /credfmt plain. A /u with no value, an unknown
  // format and an unreadable credentials file each get their own message.
  const Case cases[] = {
      {{"/u", "admin"}, kBothCredentials},
      {{"/p", "secret"}, kBothCredentials},
      {{"/credfmt", "plain", "/u", "admin"}, kBothCredentials},
      {{"/p", "secret", "/u"}, "Missing user name after /u switch"},
      {{"/u", "admin", "/p", "secret", "/credfmt", "base64"}, "Invalid credential format: base64"},
      {{"/c", missingFile}, "Invalid credentials file: " + missingFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProgramResult r = component.Run(Join({"--query"}, c.args));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ExpectState(r, 7, c.message);
    // The absent InitializeIo line shows that the switch error stopped the run before channel
    // set-up.
    EXPECT_EQ(component.DebugLog().find("FlashComponent::InitializeIo()"), std::string::npos);
    // Without --query the host refuses to install.
    r = component.Run(c.args);
    EXPECT_EQ(r.exitCode, 3) << r.output;
  }
}

TEST(FlashSetupEndToEnd, CredentialsFromEverySourceLogIn) {
  Simulator sim(Scenario(4));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  component.WritePackage("rom.bin", kRom, kTarget, "2.12");
  // The file has a comment line, spaces and a tab around keys and values, a blank line, an
  // upper-case key and a CRLF ending. The login succeeds only if all of that is stripped while the
  // spaces inside the operator's password are kept.
  std::string plainFile = component.dir.Write("plain.cred",
                                              "# operator account\n"
                                              "  user =  operator \t\n"
                                              "\n"
                                              "PASSWORD= op with spaces\r\n");
  // The CredFmt line inside the file switches both values to the form Encoded produces.
  std::string encodedFile = component.dir.Write(
      "encoded.cred", "CredFmt = Encoded\nuser=" + Encoded("admin") + "\npassword=" + Encoded(kAdminPassword) + "\n");

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* user;
  };
  // Covers long and short switch spellings, format names in either case, /enc for the encoded
  // form, and /c in either case.
  const Case cases[] = {
      {"/u /p", AdminLogin(), "admin"},
      {"long switch names", {"-BMCUSER", "operator", "--VEXPW", kOperatorPassword}, "operator"},
      {"/credfmt PLAIN", {"/credfmt", "PLAIN", "/u", "admin", "/p", kAdminPassword}, "admin"},
      {"/credfmt encoded", {"/credfmt", "encoded", "/u", Encoded("admin"), "/p", Encoded(kAdminPassword)}, "admin"},
      {"/enc", {"/enc", "/u", Encoded("operator"), "/p", Encoded(kOperatorPassword)}, "operator"},
      {"/c plain file", {"/c", plainFile}, "operator"},
      {"/c encoded file", {"/C", encodedFile}, "admin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The transcript grows across runs, so it is saved here and only the new part is checked.
    std::string before = sim.Transcript();
    ProgramResult r = component.Run(Join({"--query"}, c.args), {sim.DeviceEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ExpectState(r, 2, "");
    std::string wire = sim.Transcript().substr(before.size());
    EXPECT_GT(Count(wire, R"("login":"accepted")"), 0u);
    EXPECT_EQ(Count(wire, R"("login":"refused")"), 0u);
    // The user the processor saw must be the one this case supplied.
    EXPECT_GT(Count(wire, std::string(R"("user":")") + c.user + "\""), 0u);
    // No password reaches the debug log, in either form.
    std::string log = component.DebugLog();
    for (const char* secret : {kAdminPassword, kOperatorPassword}) {
      EXPECT_EQ(log.find(secret), std::string::npos) << secret;
      // A prefix of the encoded form is searched as well, so neither form of either password may
      // be logged.
      EXPECT_EQ(log.find(Encoded(secret).substr(0, 12)), std::string::npos) << secret;
    }
    // Credentials came from the command line, so no prompt was shown.
    EXPECT_EQ(log.find("PromptForCredentials"), std::string::npos);
  }
}

TEST(FlashSetupEndToEnd, SilentModeDoesNotAskForCredentials) {
  Simulator sim(Scenario(4));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  component.WritePackage("rom.bin", kRom, kTarget, "2.12");
  for (const char* silent : {"/s", "-SILENT"}) {
    SCOPED_TRACE(silent);
    ProgramResult r = component.Run({"--query", silent}, {sim.DeviceEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Silent mode, with a processor that requires a login and no credentials given, ends in state
    // 7 instead of prompting.
    ExpectState(r, 7, kSilentNeedsCredentials);
    std::string log = component.DebugLog();
    EXPECT_NE(log.find("FlashComponent::ParseCmdLine: Silent mode"), std::string::npos);
    EXPECT_EQ(log.find("PromptForCredentials"), std::string::npos);
  }
  // Checked over the whole transcript: neither run sent a Login.
  EXPECT_EQ(Count(sim.Transcript(), R"("command_name":"Login")"), 0u);
}

// Security off: nothing is negotiated, the status channel carries every
// command in clear.
TEST(FlashSetupEndToEnd, NoSecKeepsTheChannelInClear) {
  // Level 3 is not above 3, so this processor needs no login.
  Simulator sim(Scenario(3));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  component.WritePackage("rom.bin", kRom, kTarget, "2.12");

  ProgramResult r = component.Run({"--query", "/nosec"}, {sim.DeviceEnv()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectState(r, 2, "");
  std::string wire = sim.Transcript();
  EXPECT_GT(Count(wire, R"("command_name":"Inventory")"), 0u) << wire;
  for (const char* secure : {"GetCertificate", "SetSymmetricKeys", "Login", "SecurityVerify"}) {
    EXPECT_EQ(Count(wire, std::string(R"("command_name":")") + secure + "\""), 0u) << secure;
  }
  EXPECT_EQ(Count(wire, R"("encrypted":true)"), 0u);
  // A single connect event means every command, inventory included, went over one channel.
  EXPECT_EQ(Count(wire, R"("event":"connect")"), 1u) << wire;
  std::string log = component.DebugLog();
  EXPECT_NE(log.find("FlashComponent::ParseCmdLine: VUZA Security disabled"), std::string::npos);
  EXPECT_EQ(log.find("FlashComponent::InitializeSecurity()"), std::string::npos);
  EXPECT_EQ(log.find("PromptForCredentials"), std::string::npos);

  // The same server without /nosec secures its channels.
  r = component.Run({"--query"}, {sim.DeviceEnv()});
  ExpectState(r, 2, "");
  // Only the second run's part of the transcript is checked.
  std::string secured = sim.Transcript().substr(wire.size());
  EXPECT_GT(Count(secured, R"("command_name":"GetCertificate")"), 0u);
  EXPECT_GT(Count(secured, R"("encrypted":true)"), 0u);
}

// A processor of an older generation has no channel security: nothing is
// asked or negotiated, with or without credentials.
TEST(FlashSetupEndToEnd, OlderGenerationNeedsNoCredentials) {
  // A generation 4 scenario with no security level, accounts or faults.
  Simulator sim(R"({"processor": {"generation": 4}, "inventory": )" + kInventory + "}");
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  component.WritePackage("rom.bin", kRom, kTarget, "2.12");
  // Runs once without credentials and once with them; both must end in state 2.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--query"}, Join({"--query"}, AdminLogin())}) {
    ProgramResult r = component.Run(args, {sim.DeviceEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ExpectState(r, 2, "");
  }
  std::string wire = sim.Transcript();
  EXPECT_EQ(Count(wire, R"("command_name":"GetCertificate")"), 0u);
  EXPECT_EQ(Count(wire, R"("command_name":"Login")"), 0u);
  EXPECT_EQ(Count(wire, R"("encrypted":true)"), 0u);
  EXPECT_EQ(component.DebugLog().find("FlashComponent::InitializeSecurity()"), std::string::npos);
}

// ---- Install states from package sets ----------------------------------------------------

TEST(FlashSetupEndToEnd, InstallStatesFromPackageSets) {
  struct Package {
    const char* file;
    const char* device;
    const char* version;
  };
  struct Case {
    const char* name;
    std::vector<Package> packages;
    // Expected install state, the index StateLine takes.
    int state;
    const char* currentVersion;
    const char* message;
  };
  // For a single package at the installed version the state is 1, for a newer one 2 and for an
  // older one 3. With several packages, a downgrade outranks an upgrade, which outranks the same
  // version. Packages only for absent devices, or no packages, give 6 with kNoFirmware. The
  // current version is the device's own for one package, "n/a" for several and "Unknown" when
  // nothing fits.
  const Case cases[] = {
      {"same version", {{"rom.bin", kRom, "2.10"}}, 1, "2.10", ""},
      {"one upgrade", {{"rom.bin", kRom, "2.12"}}, 2, "2.10", ""},
      {"one downgrade", {{"rom.bin", kRom, "2.00"}}, 3, "2.10", ""},
      {"same and upgrade", {{"rom.bin", kRom, "2.10"}, {"mp.bin", kMp, "1.50"}}, 2, "n/a", ""},
      {"same, upgrade and downgrade",
       {{"rom.bin", kRom, "2.10"}, {"mp.bin", kMp, "1.50"}, {"rom-old.bin", kRom, "2.00"}},
       3,
       "n/a",
       ""},
      {"two packages for one device", {{"rom-a.bin", kRom, "2.10"}, {"rom-b.bin", kRom, "2.10"}}, 1, "n/a", ""},
      {"only another server's firmware", {{"other.bin", kForeign, "1.00"}}, 6, "Unknown", kNoFirmware},
      {"no packages", {}, 6, "Unknown", kNoFirmware},
  };
  // One simulator serves every case, and each case gets a fresh component folder so no package
  // carries over.
  Simulator sim(Scenario(4));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentDir component;
    // The new version printed comes from the description, not from the packages, so it is the same
    // line in every case.
    component.WriteDescription(e2e::DescriptionXml("2.12 (05/01/2026)"));
    for (const Package& p : c.packages) component.WritePackage(p.file, p.device, kTarget, p.version);
    ProgramResult r = component.Run(Join({"--query"}, AdminLogin()), {sim.DeviceEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    ExpectState(r, c.state, c.message);
    EXPECT_NE(r.output.find(std::string("Current version: ") + c.currentVersion + "\n"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("New version: 2.12 (05/01/2026)\n"), std::string::npos) << r.output;
  }
}

// With the inventory set to null and Inventory answered with an error, neither source of inventory
// works, so the state is 7.
TEST(FlashSetupEndToEnd, NoInventoryIsState7) {
  // Neither the processor's own list nor the per-device path (no SMBIOS).
  Simulator sim(Scenario(4, R"([{"type": "chif_error", "command": "Inventory"}])", "null"));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  component.WritePackage("rom.bin", kRom, kTarget, "2.12");
  ProgramResult r = component.Run(Join({"--query"}, AdminLogin()), {sim.DeviceEnv()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  ExpectState(r, 7, kNoInventory);
}

// ---- Discovery report --------------------------------------------------------------------

// The report as a deployment tool reads it, filled in here independently of
// the engine's writer.
std::string ExpectedReport(const std::string& componentType, const std::string& description,
                           const std::string& newVersion, const std::string& deviceId, const std::string& productId,
                           const std::string& itemType, int state, const std::string& currentVersion,
                           const std::string& action, int duration) {
  // itemType fills two consecutive fields of the rendered report.
  return RenderExpectedDiscovery({componentType, description, newVersion, deviceId, productId, itemType, itemType,
                                  state, currentVersion, action, duration});
}

// Returns the first of these paths that exists, or an empty string if none does.
std::string FindXmllint() {
  for (const char* p : {"/usr/bin/xmllint", "/usr/local/bin/xmllint", "/bin/xmllint"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

TEST(FlashSetupEndToEnd, DiscoveryReportMatchesTheTemplate) {
  struct Case {
    const char* name;
    std::string descriptionXml;  // as written in the description file
    std::string keyName;
    std::string expectedPath;
    std::vector<std::string> args;
    const char* package;  // ROM package version, or null
    std::string expected;
  };
  const std::string version = "2.12 (05/01/2026)";
  // The raw quote in the first description comes back as &quot;, while the existing entity
  // references stay. In the third case, &#7; and &#xFFFE; each become the UTF-8 replacement
  // character U+FFFD. The second case runs silent with no credentials, so it is state 7 with
  // "skip". The fourth has a type with no known product name.
  const Case cases[] = {
      {"same version, description with markup characters",
       "Tools &amp; \"drivers\" &lt;v2&gt;",
       "ROM",
       "firmware:sd:system",
       AdminLogin(),
       "2.10",
       ExpectedReport("system", "Tools &amp; &quot;drivers&quot; &lt;v2&gt;", version, "ROM", "System ROM", "SysROM",
                      1, "2.10", "rewrite", 300)},
      {"not allowed, programmable logic",
       "Logic &amp; power",
       "CPLD_main",
       "Firmware:SD:CPLD",
       {"/s"},
       "2.12",
       ExpectedReport("CPLD", "Logic &amp; power", version, "CPLD_main", "System Programmable Logic Device", "CPLD", 7,
                      "Unknown", "skip", 3600)},
      {"description with characters XML does not allow",
       "Bell&#7; and &#xFFFE;",
       "ROM",
       "firmware:sd:system",
       AdminLogin(),
       "2.10",
       ExpectedReport("system", "Bell\xef\xbf\xbd and \xef\xbf\xbd", version, "ROM", "System ROM", "SysROM", 1,
                      "2.10", "rewrite", 300)},
      {"unclassified type",
       "Network adapter",
       "qlogic_nic",
       "firmware:sd:qlogic",
       AdminLogin(),
       "2.12",
       ExpectedReport("qlogic", "Network adapter", version, "qlogic_nic", "Unknown", "qlogic_nic", 2, "2.10",
                      "upgrade", 300)},
  };
  Simulator sim(Scenario(4));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  std::string xmllint = FindXmllint();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComponentDir component;
    component.WriteDescription(e2e::DescriptionXml(version, c.descriptionXml, c.keyName, c.expectedPath));
    if (c.package != nullptr) component.WritePackage("rom.bin", kRom, kTarget, c.package);
    // The report's folder is created first; DiscoveryIntoAMissingFolderFails covers the folder
    // being absent.
    std::string report = component.dir.File("report/disc.xml");
    fs::create_directories(component.dir.File("report"));

    // /d runs discovery without --query and still exits 0 when it succeeds.
    ProgramResult r = component.Run(Join({"/d", report}, c.args), {sim.DeviceEnv()});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("Result message: Discovery complete.\n"), std::string::npos) << r.output;
    // The file must match the independently rendered report byte for byte.
    EXPECT_EQ(ReadFileText(report), c.expected);
    EXPECT_NE(component.DebugLog().find("SelfDiscovery::WriteDiscoveryXml(\"" + report + "\")"), std::string::npos);

    // Well-formedness is checked only where xmllint exists; a clean report gives exit 0 and no
    // output.
    if (!xmllint.empty()) {
      ProgramResult lint = RunProgram({xmllint, "--noout", report});
      EXPECT_EQ(lint.exitCode, 0) << lint.output;
      EXPECT_EQ(lint.output, "");
    }
  }
  // The skip comes after the loop, so every byte comparison has already run before the test is
  // marked skipped.
  if (xmllint.empty()) GTEST_SKIP() << "xmllint is not installed; reports not checked for well-formedness";
}

TEST(FlashSetupEndToEnd, DiscoveryIntoAMissingFolderFails) {
  // No simulator: the outcome depends only on whether the report file can be created.
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  std::string report = component.dir.File("missing/disc.xml");
  ProgramResult r = component.Run({"/d", report});
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("Result message: Discovery failed!\n"), std::string::npos) << r.output;
  EXPECT_NE(component.DebugLog().find("SelfDiscovery::WriteDiscoveryXml: Can't create file"), std::string::npos);
  // A failed discovery leaves no file behind.
  EXPECT_FALSE(fs::exists(report));
}

}  // namespace
