// Installs through quillon-setup against quillon-vmp: the install worker's
// cases (update flags, side-car packages and the REST tool, several images),
// what the server shows afterwards, and the fault matrix: every fault the
// simulator offers in every phase of an install.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/component_dir.h"
#include "e2e/install_support.h"

namespace {

using namespace install_e2e;

// ---- Packages in the order the engine meets them -------------------------------------

struct Package {
  const char* base;  // the file name without the arrangement prefix
  const char* device;
  const char* version;
  uint32_t flags;
  bool sideCar;  // base.compsig beside base.zip
};

// Writes the packages so that the directory lists them in the given order:
// the engine takes them in the order the file system returns them, which
// depends on the names. Returns the names used (the .zip name for a side-car).
std::vector<std::string> WriteInOrder(ComponentDir& component, const std::vector<Package>& packages) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    std::string prefix = std::string(1, static_cast<char>('a' + attempt % 26)) + std::to_string(attempt / 26) + "-";
    std::vector<std::string> leads;
    std::vector<std::string> names;
    for (const Package& p : packages) {
      std::string base = prefix + p.base;
      if (p.sideCar) {
        component.WriteSideCar(base, p.device, kTarget, p.version, p.flags);
        leads.push_back(base + ".compsig");
        names.push_back(base + ".zip");
      } else {
        component.WritePackage(base, p.device, kTarget, p.version, p.flags);
        leads.push_back(base);
        names.push_back(base);
      }
    }
    std::vector<std::string> seen;
    for (const auto& e : fs::directory_iterator(component.dir.path())) {
      std::string n = e.path().filename().string();
      for (const auto& l : leads) {
        if (n == l) seen.push_back(n);
      }
    }
    if (seen == leads) return names;
    for (const Package& p : packages) {
      std::string base = prefix + p.base;
      fs::remove(component.dir.File(base));
      fs::remove(component.dir.File(base + ".compsig"));
      fs::remove(component.dir.File(base + ".zip"));
    }
  }
  ADD_FAILURE() << "no names found that list in the wanted order";
  return {};
}

// The position of each line in the log, one after the other; npos when one
// is missing.
bool LinesInOrder(const std::string& log, const std::vector<std::string>& lines, std::string* missing) {
  size_t at = 0;
  for (const auto& l : lines) {
    size_t found = log.find(l, at);
    if (found == std::string::npos) {
      *missing = l;
      return false;
    }
    at = found + l.size();
  }
  return true;
}

// ---- The install worker's cases ------------------------------------------------------

struct InstallCase {
  const char* name;
  std::vector<Package> packages = {};  // in the order the engine is to meet them
  std::string flash = "{}";
  std::string faults = "[]";
  Tool tool = Tool::Present;
  std::vector<std::string> env = {};
  int exitCode = 0;
  int result = 1;
  std::string message = {};
  std::vector<std::pair<const char*, const char*>> versions = {};  // device, version on the server afterwards
  std::vector<std::string> queued = {};  // dispatch texts queued by the flash ("@0": package 0's name)
  std::vector<std::string> tasks = {};   // names in the task queue
  size_t flashed = 1;                    // "Flashing" lines
  std::vector<std::string> lines = {};   // key log lines, in order
  std::vector<std::string> absent = {};  // lines that must not appear
  const char* scale = e2e::kTimeScale;
};

void PrintTo(const InstallCase& c, std::ostream* os) { *os << c.name; }

class Install : public ::testing::TestWithParam<InstallCase> {};

// "@0", "@1" in expected texts stand for the name of package 0, 1 as written.
std::string Expand(std::string text, const std::vector<std::string>& names, const std::string& dir) {
  for (size_t i = 0; i < names.size(); ++i) {
    std::string key = "@" + std::to_string(i);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, 2, names[i]);
  }
  for (size_t at = text.find("$DIR"); at != std::string::npos; at = text.find("$DIR")) text.replace(at, 4, dir);
  return text;
}

TEST_P(Install, ResultMessageServerAndLog) {
  const InstallCase& c = GetParam();
  Simulator sim(Scenario(c.flash, c.faults));
  ASSERT_TRUE(sim.Start(c.scale)) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml(kRomNew));
  std::vector<std::string> names = WriteInOrder(component, c.packages);
  ASSERT_EQ(names.size(), c.packages.size());
  if (c.tool == Tool::Present) component.AddRestTool();
  if (c.tool == Tool::Directory) fs::create_directory(component.dir.File("vexrest"));

  std::vector<std::string> env = c.env;
  env.push_back(sim.DeviceEnv());
  env.push_back(std::string("QUILLON_TIME_SCALE=") + c.scale);
  ProgramResult r = component.Run(Login(), env);

  EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
  EXPECT_NE(r.output.find(ResultLines(c.result, c.message)), std::string::npos) << r.output;
  if (c.message.empty()) {
    EXPECT_EQ(r.output.find("Result message:"), std::string::npos) << r.output;
  }

  ServerState state(sim);
  for (const auto& [device, version] : c.versions) EXPECT_EQ(state.Version(device), version) << device;
  std::vector<std::string> queued;
  for (const auto& q : c.queued) queued.push_back(Expand(q, names, component.dir.path()));
  EXPECT_EQ(state.Queued(), queued);
  std::vector<std::string> tasks;
  for (const auto& t : c.tasks) tasks.push_back(Expand(t, names, component.dir.path()));
  EXPECT_EQ(state.Tasks(), tasks);

  std::string log = component.DebugLog();
  std::vector<std::string> lines = {std::string(kWorker) + "Entry\n"};
  for (const auto& l : c.lines) lines.push_back(Expand(l, names, component.dir.path()));
  lines.push_back(std::string(kWorker) + "Exit (Result = " + std::to_string(c.result) + ")\n");
  std::string missing;
  EXPECT_TRUE(LinesInOrder(log, lines, &missing)) << "missing or out of order: " << missing << "\n" << log;
  for (const auto& a : c.absent) EXPECT_EQ(log.find(Expand(a, names, component.dir.path())), std::string::npos) << a;
  EXPECT_EQ(Count(log, std::string(kWorker) + "Flashing "), c.flashed) << log;
}

std::string W(const std::string& text) { return std::string(kWorker) + text + "\n"; }

const InstallCase kInstallCases[] = {
    {.name = "OrdinaryImageFlagsZero",
     .packages = {{"rom.bin", kRom, kRomNew, 0, false}},
     .exitCode = 0,
     .result = 1,
     .versions = {{kRom, kRomNew}},
     .lines = {W("Flashing $DIR/@0"), W("FlashImage succeeded")},
     .absent = {W("NeedsReboot = TRUE"), W("Adding package to installation queue"), "Vex::WaitForRebootToComplete"}},
    {.name = "OrdinaryImageBit2NeedsARebootWithoutMessage",
     .packages = {{"rom.bin", kRom, kRomNew, kReboot, false}},
     .exitCode = 2,
     .result = 2,
     .versions = {{kRom, kRomNew}},
     .lines = {W("FlashImage succeeded"), W("NeedsReboot = TRUE")},
     .absent = {W("NeedsPowerCycle = TRUE")}},
    {.name = "OrdinaryImageBit4NeedsARebootToo",
     .packages = {{"rom.bin", kRom, kRomNew, kRebootToo, false}},
     .exitCode = 2,
     .result = 2,
     .versions = {{kRom, kRomNew}},
     .lines = {W("NeedsReboot = TRUE")}},
    {.name = "ProcessorRestartsAndIsWaitedFor",
     .packages = {{"mp.bin", kMp, kMpNew, kRestarts, false}},
     .flash = R"({"restart_ms": 20000})",
     .exitCode = 0,
     .result = 1,
     .versions = {{kMp, kMpNew}},
     .lines = {W("FlashImage succeeded"), "Vex::WaitForRebootToComplete: Waiting for Vex to come back\n",
               "Vex::VerifyFirmwareIsAlive: It's alive!\n"}},
    {.name = "TypeCBit4QueuedAndAppliedAtReboot",
     .packages = {{"nic", kNic, kNicNew, kRebootToo, true}},
     .exitCode = 2,
     .result = 2,
     .message = kAppliedAtReboot,
     .versions = {{kNic, kNicBefore}},  // applied at the next reboot, not now
     .queued = {"@0"},
     .tasks = {"@0"},
     .lines = {W("Flashing $DIR/@0"), W("FlashImage succeeded"), W("Adding package to installation queue"),
               W("Command = $DIR/vexrest --nocache taskqueue create @0"),
               "REST Tool: ============================================================\n",
               "REST Tool: ============================================================\n", W("Package added to queue"),
               W("NeedsReboot = TRUE")}},
    {.name = "TypeCBits2And8PowerCycleReplacesReboot",
     .packages = {{"nic", kNic, kNicNew, kReboot | kPowerCycle, true}},
     .exitCode = 2,
     .result = 2,
     .message = kPowerCycleText,
     .queued = {"@0"},
     .tasks = {"@0"},
     .lines = {W("Package added to queue"), W("NeedsReboot = TRUE"), W("NeedsPowerCycle = TRUE")}},
    {.name = "TypeCWithoutRebootBitsThenOrdinaryBit2",
     .packages = {{"nic", kNic, kNicNew, 0, true}, {"rom.bin", kRom, kRomNew, kReboot, false}},
     .exitCode = 2,
     .result = 2,
     .message = kAppliedAtReboot,
     .versions = {{kRom, kRomNew}, {kNic, kNicBefore}},
     .queued = {"@0"},
     .tasks = {"@0"},
     .flashed = 2,
     .lines = {W("Flashing $DIR/@0"), W("Package added to queue"), W("Flashing $DIR/@1"), W("FlashImage succeeded"),
               W("NeedsReboot = TRUE")}},
    {.name = "TypeCWithoutRebootBitsSucceedsWithoutMessage",
     .packages = {{"nic", kNic, kNicNew, 0, true}},
     .exitCode = 0,
     .result = 1,
     .queued = {"@0"},
     .tasks = {"@0"},
     .lines = {W("Package added to queue")},
     .absent = {W("NeedsReboot = TRUE")}},
    {.name = "FirstOfTwoFailsSecondNotFlashed",
     .packages = {{"rom.bin", kRom, kRomNew, 0, false}, {"mp.bin", kMp, kMpNew, 0, false}},
     .flash = std::string(R"({"by_device": {")") + kRom + R"(": {"outcome": "fail", "error_code": 7}}})",
     .exitCode = 1,
     .result = 0,
     .message = kFlashFailed,
     .versions = {{kRom, kRomBefore}, {kMp, kMpBefore}},
     .lines = {W("Flashing $DIR/@0"), "Quillon: Internal management processor error code = 7\n",
               W("FlashImage failed")},
     .absent = {W("Flashing $DIR/@1")}},
    {.name = "SecondOfTwoFailsFirstStaysFlashed",
     .packages = {{"mp.bin", kMp, kMpNew, 0, false}, {"rom.bin", kRom, kRomNew, kReboot, false}},
     .flash = std::string(R"({"by_device": {")") + kRom + R"(": {"outcome": "fail"}}})",
     .exitCode = 1,
     .result = 0,
     .message = kFlashFailed,
     .versions = {{kMp, kMpNew}, {kRom, kRomBefore}},
     .flashed = 2,
     .lines = {W("Flashing $DIR/@0"), W("FlashImage succeeded"), W("Flashing $DIR/@1"), W("FlashImage failed")},
     .absent = {W("NeedsReboot = TRUE")}},
    {.name = "RestToolIsADirectory",
     .packages = {{"nic", kNic, kNicNew, kRebootToo, true}},
     .tool = Tool::Directory,
     .exitCode = 1,
     .result = 0,
     .message = kMissingTool,
     .versions = {{kNic, kNicBefore}},
     .lines = {W("Flashing $DIR/@0"), W("Need REST Tool for Type C package!")},
     .absent = {"Quillon: Status = Starting firmware update session"}},
    {.name = "RestToolMissing",
     .packages = {{"nic", kNic, kNicNew, 0, true}},
     .tool = Tool::Missing,
     .exitCode = 1,
     .result = 0,
     .message = kMissingTool,
     .lines = {W("Need REST Tool for Type C package!")},
     .absent = {"Quillon: Status = Starting firmware update session"}},
    {.name = "RestToolMissingStopsBeforeTheSecondImage",
     .packages = {{"rom.bin", kRom, kRomNew, 0, false}, {"nic", kNic, kNicNew, 0, true}},
     .tool = Tool::Missing,
     .exitCode = 1,
     .result = 0,
     .message = kMissingTool,
     .versions = {{kRom, kRomNew}},
     .flashed = 2,
     .lines = {W("Flashing $DIR/@0"), W("FlashImage succeeded"), W("Flashing $DIR/@1"),
               W("Need REST Tool for Type C package!")}},
    {.name = "RestToolExitsNonZero",
     .packages = {{"nic", kNic, kNicNew, kRebootToo, true}},
     .env = {"VEXREST_EXIT=3"},
     .exitCode = 1,
     .result = 0,
     .message = kQueueFailed,
     .queued = {"@0"},  // flashed for the queue, but the task was not created
     .lines = {W("Adding package to installation queue"), W("REST Tool failed (rc = 3)")},
     .absent = {W("Package added to queue"), W("NeedsReboot = TRUE")}},
    {.name = "ProgrammableLogicHasNoStallCheckAndAnHourToFlash",
     // The flash takes 2400 s and the percentage sticks at 50 for the first
     // 110 polls (over 330 s): with an ordinary image's 300 s stall check and
     // 1800 s limit this fails twice over.
     .packages = {{"cpld.bin", kCpld, kCpldNew, 0, false}},
     .flash = R"({"duration_ms": 2400000})",
     .faults = R"([{"type": "output", "sub_command": "query", "parameter": "percent", "count": 110, "value": 50}])",
     .exitCode = 0,
     .result = 1,
     .versions = {{kCpld, kCpldNew}},
     .lines = {W("FlashImage succeeded")},
     .absent = {"Quillon: Flash appears to be stuck!", "Quillon: Flash took too long!"},
     .scale = "400"},
};

INSTANTIATE_TEST_SUITE_P(InstallEndToEnd, Install, ::testing::ValuesIn(kInstallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace


namespace {

// ---- Running it again -----------------------------------------------------------------

std::string StateLine(int state, const char* name) {
  return "Install state: " + std::to_string(state) + " (" + name + ")\n";
}

// The firmware that needed a reboot is what the server reports from then
// on: the next run shows it installed, the same version as the package.
TEST(InstallEndToEnd, RebootNeededExitsTwoAndTheNextRunShowsTheSameVersion) {
  Simulator sim(Scenario(R"({"restart_ms": 20000})"));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml(kRomNew));
  component.WritePackage("rom.bin", kRom, kTarget, kRomNew, kRestarts | kReboot);

  ProgramResult first = component.Run(Login(), {sim.DeviceEnv()});
  EXPECT_EQ(first.exitCode, 2) << first.output;
  EXPECT_NE(first.output.find("Current version: 2.10 (03/01/2024)\n"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find(StateLine(2, "QARSTATE_INSTALLEDOLDER")), std::string::npos) << first.output;
  EXPECT_NE(first.output.find(ResultLines(2, "")), std::string::npos) << first.output;
  EXPECT_EQ(ServerState(sim).Version(kRom), kRomNew);

  ProgramResult again = component.Run(Join({"--query"}, Login()), {sim.DeviceEnv()});
  EXPECT_EQ(again.exitCode, 0) << again.output;
  EXPECT_NE(again.output.find("Current version: 2.12 (05/01/2026)\n"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("New version: 2.12 (05/01/2026)\n"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find(StateLine(1, "QARSTATE_INSTALLEDSAME")), std::string::npos) << again.output;
  EXPECT_NE(again.output.find("\nMessage: \n"), std::string::npos) << again.output;

  // Run again without --query, as a user would: the same version is written
  // again and the answer is the same.
  ProgramResult rewrite = component.Run(Login(), {sim.DeviceEnv()});
  EXPECT_EQ(rewrite.exitCode, 2) << rewrite.output;
  EXPECT_NE(rewrite.output.find(StateLine(1, "QARSTATE_INSTALLEDSAME")), std::string::npos) << rewrite.output;
  EXPECT_EQ(ServerState(sim).Version(kRom), kRomNew);
}

// A queued package waits for the next reboot: until then the processor
// refuses it again, and the version shown stays the old one.
TEST(InstallEndToEnd, AQueuedPackageIsRefusedUntilTheReboot) {
  Simulator sim(Scenario());
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml(kNicNew));
  component.WriteSideCar("nic", kNic, kTarget, kNicNew, kRebootToo);
  component.AddRestTool();

  ProgramResult first = component.Run(Login(), {sim.DeviceEnv()});
  EXPECT_EQ(first.exitCode, 2) << first.output;
  EXPECT_NE(first.output.find(ResultLines(2, kAppliedAtReboot)), std::string::npos) << first.output;

  ProgramResult again = component.Run(Login(), {sim.DeviceEnv()});
  EXPECT_EQ(again.exitCode, 1) << again.output;
  EXPECT_NE(again.output.find("Current version: 4.2.0\n"), std::string::npos) << again.output;
  EXPECT_NE(again.output.find(ResultLines(0, kAlreadyQueued)), std::string::npos) << again.output;
  ServerState state(sim);
  EXPECT_EQ(state.Queued(), std::vector<std::string>{"nic.zip"});
  EXPECT_EQ(state.Tasks(), std::vector<std::string>{"nic.zip"});
}

// ---- A package name that a command interpreter would read as commands ----------------

TEST(InstallEndToEnd, PackageNameReachesTheToolAsOneArgument) {
  ComponentDir component;
  // A file name holds no '/': the marker would be made in the current
  // directory, the test's, which the host and the tool share.
  const std::string marker = "quillon-injected-" + fs::path(component.dir.path()).filename().string();
  const std::string markerPath = (fs::current_path() / marker).string();
  // Spaces, quotes, ';', '&', '|', '$(...)' and a back-quote.
  const std::string base = "nic; touch " + marker + " & echo 'x\" | $(touch " + marker + ")`touch " + marker + "`";
  Simulator sim(Scenario());
  ASSERT_TRUE(sim.Start()) << sim.Log();
  component.WriteDescription(e2e::DescriptionXml(kNicNew));
  component.WriteSideCar(base, kNic, kTarget, kNicNew, 0);
  component.AddRestTool();
  std::string argsFile = component.dir.File("tool-args.txt");

  ProgramResult r = component.Run(Login(), {sim.DeviceEnv(), "VEXREST_ARGS_FILE=" + argsFile});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_FALSE(fs::exists(markerPath));
  fs::remove(markerPath);
  const std::string name = base + ".zip";
  std::string expected;
  for (const std::string& a : {component.dir.File("vexrest"), std::string("--nocache"), std::string("taskqueue"),
                               std::string("create"), name}) {
    expected += a + std::string(1, '\0');
  }
  EXPECT_EQ(ReadFileText(argsFile), expected);
  ServerState state(sim);
  EXPECT_EQ(state.Queued(), std::vector<std::string>{name});
  EXPECT_EQ(state.Tasks(), std::vector<std::string>{name});
  EXPECT_NE(component.DebugLog().find(std::string(kWorker) + "Command = " + component.dir.File("vexrest") +
                                      " --nocache taskqueue create " + name + "\n"),
            std::string::npos);
}

}  // namespace
