// What quillon-setup shows and records around an installation: its own
// options, the progress display on a terminal and off it, the JSON output,
// the reboot marker and the install history, against quillon-vmp.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "e2e/component_dir.h"

namespace {

namespace fs = std::filesystem;
using e2e::ComponentDir;
using e2e::Count;
using e2e::Simulator;
using json = nlohmann::json;

// Runs the quillon-setup program end to end against a simulated management processor (Simulator)
// and checks what it prints, returns and leaves on disk. Scenario builds the simulator's JSON
// configuration. WritePackage and RomComponent build image packages into a fresh ComponentDir.
// RunJson runs the program in --json mode and splits its standard output into progress events and
// a final result. HistoryLines reads the component's history.jsonl. Each test starts its own
// simulator and component directory, so no state passes between tests except through the files a
// single test writes across several runs.
constexpr const char* kRom = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
constexpr const char* kMp = "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}";
constexpr const char* kLogic = "{b8f46d06-85db-465c-94fb-d106e61378ed}";
constexpr const char* kForeign = "{0badc0de-1111-4222-8333-944445555666}";
constexpr const char* kTarget = "{4764a662-b342-4fc7-9ce9-258c5d99e815}";

constexpr const char* kPassword = "Host-Output-Secret-7";

// The engine's texts, written out by hand.
constexpr const char* kReasonNewer = "The packaged version is newer than the installed version.";
constexpr const char* kReasonOlder = "The packaged version is older than the installed version.";
constexpr const char* kReasonSame = "The packaged version is the installed version.";
constexpr const char* kReasonNoDevice = "The server has no device with this package's device id.";
constexpr const char* kNoFirmware = "This component does not contain firmware for this system.";
// Expected in three places after a failed flash: the result's message, the engine line on standard
// error and the last history entry.
constexpr const char* kFlashFailed = "Device flash has failed.";
// The flash session's status texts, in their order.
const std::vector<std::string> kStatuses = {"Starting firmware update session", "Uploading image",
                                            "Starting firmware update",         "Updating firmware",
                                            "Firmware update completed successfully",
                                            "Ending firmware update session"};

// The installed firmware: the system ROM at 2.10, the management processor
// at 1.40, a logic device at 1.2.3, all behind one target.
const std::string kInventory = std::string(R"({"devices": [{"id": ")") + kRom + R"(", "version": "2.10"}, {"id": ")" +
                               kMp + R"(", "version": "1.40"}, {"id": ")" + kLogic +
                               R"(", "version": "1.2.3"}], "targets": [{"id": ")" + kTarget + R"(", "version": ""}]})";

// A generation 5 processor that requires a login.
std::string Scenario(const std::string& flash = "{}", const std::string& faults = "[]") {
  // flash and faults are pasted in unquoted, so each must already be a JSON value: an object and
  // an array. The one account matches Login, so any test using this scenario must pass Login to
  // get past the login.
  return std::string(R"({"processor": {"generation": 5, "security_level": 4}, "security": {"accounts": [)"
                     R"({"user": "admin", "password": ")") +
         kPassword + R"("}]}, "inventory": )" + kInventory + R"(, "flash": )" + flash + R"(, "faults": )" + faults +
         "}";
}

// The password follows /p on the command line, which is why the killed-install test can look for
// it in /proc and in the history.
std::vector<std::string> Login() { return {"/u", "admin", "/p", kPassword}; }

// a is taken by value so callers can pass a brace list and get a new vector back, e.g.
// Join({"--query"}, Login()) gives {"--query", "/u", "admin", "/p", password}.
std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every package targets kTarget, the one target in kInventory, and differs only in device,
// version, flags and payload size. Larger payloads make the upload take longer, which the progress
// tests rely on.
void WritePackage(ComponentDir& component, const std::string& name, const char* device, const std::string& version,
                  uint32_t updateFlags = 0, size_t payloadBytes = 4096) {
  ImageBuildSpec spec;
  spec.deviceId = e2e::Id(device);
  spec.targets = {e2e::Id(kTarget)};
  spec.versionText = version;
  spec.updateFlags = updateFlags;
  spec.payload.assign(payloadBytes, 0x5A);
  std::vector<uint8_t> bytes;
  std::string error;
  // ASSERT_TRUE returns only from this helper. The calling test goes on without the package file
  // and then fails on later checks.
  ASSERT_TRUE(BuildImagePackage(spec, bytes, &error)) << error;
  component.dir.Write(name, std::string(bytes.begin(), bytes.end()));
}

// A component of the system ROM, 2.10 installed.
void RomComponent(ComponentDir& component, const std::string& version, uint32_t updateFlags,
                  size_t payloadBytes = 4096) {
  // The description carries the component's version, and the one package is always written as
  // rom.bin. Tests look for that file name in progress lines, JSON and history.
  component.WriteDescription(e2e::DescriptionXml(version));
  WritePackage(component, "rom.bin", kRom, version, updateFlags, payloadBytes);
}

// Splits on '\n' without keeping a final empty line: "a\nb\n" gives {"a", "b"}, "a\n\nb" gives
// {"a", "", "b"}, and "" gives nothing. A '\r' before the '\n' stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Parsed output of one --json run. events keeps the order of the lines and result is a null json
// when the output had no JSON lines at all.
struct JsonRun {
  int exitCode = -1;
  std::vector<json> events;  // every line but the last
  json result;               // the last line
  std::string errors;        // standard error
};

// Runs quillon-setup --json; every line of its standard output must be JSON.
JsonRun RunJson(ComponentDir& component, std::vector<std::string> args, const std::vector<std::string>& env) {
  // Both inserts go to the front, so the second one ends up first: setup path, then --json, then
  // the caller's arguments. The engine's switches therefore come after --json.
  args.insert(args.begin(), "--json");
  args.insert(args.begin(), component.SetupPath());
  std::string out = component.dir.File("json-out.txt");
  std::string err = component.dir.File("json-err.txt");
  JsonRun run;
  // WaitForExit's value is stored as the run's exit code, and the tests compare it with the
  // program's own exit_code field.
  run.exitCode = e2e::WaitForExit(e2e::SpawnInSession(args, component.Environment(env), out, {}, err));
  run.errors = ReadFileText(err);
  std::vector<std::string> lines = Lines(ReadFileText(out));
  for (const std::string& line : lines) {
    // With exceptions off, a line that is not JSON, including an empty line, comes back as a
    // discarded value. It is reported as a failure and dropped, so one bad line does not hide the
    // rest.
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (!j.is_discarded()) run.events.push_back(j);
  }
  // The last parsed line is taken as the result even if it is not of type "result". Tests check
  // r["type"] or r["action"] where that matters.
  if (!run.events.empty()) {
    run.result = run.events.back();
    run.events.pop_back();
  }
  return run;
}

// Returns a pointer into result, so result must outlive it. A missing file name records a failure
// and returns nullptr, and callers skip their checks for that entry.
const json* Package(const json& result, const std::string& file) {
  for (const json& p : result["packages"]) {
    if (p["file"] == file) return &p;
  }
  ADD_FAILURE() << "no package " << file << " in " << result.dump();
  return nullptr;
}

// Unlike RunJson, lines that fail to parse are kept as discarded values, so the vector's size
// still equals the file's line count. A missing file reads as no lines.
std::vector<json> HistoryLines(const ComponentDir& component) {
  std::vector<json> lines;
  for (const std::string& line : Lines(ReadFileText(component.StateDir() + "/history.jsonl"))) {
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << line;
    lines.push_back(j);
  }
  return lines;
}

// ---- Options -------------------------------------------------------------------------

TEST(HostOutput, UnknownLongOptionsStopBeforeTheEngine) {
  // Each list must be rejected with exit code 4 before anything runs. The checks require the
  // unknown-option message, no "Install" text and no debug log, which the engine would have opened
  // had it been loaded.
  const std::vector<std::vector<std::string>> cases = {
      {"--qeury"}, {"--json", "--instal"}, {"/s", "--quite", "/d"}, {"--QUERY", "--nosec", "--no-reboot"}};
  for (const auto& args : cases) {
    // The last argument names the case in failure output. It need not be the rejected option.
    SCOPED_TRACE(args.back());
    ComponentDir component;
    RomComponent(component, "2.12", 0);
    ProgramResult r = component.Run(args);
    EXPECT_EQ(r.exitCode, 4) << r.output;
    EXPECT_NE(r.output.find("quillon-setup: unknown option --"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Install"), std::string::npos) << r.output;
    // The engine was never loaded: it would have opened its debug log.
    EXPECT_FALSE(fs::exists(component.LogPath()));
  }
}

// ---- The progress export -------------------------------------------------------------

// A host whose callback calls every export back: each call is refused, the
// install goes on, and the events arrive on the right threads.
TEST(HostOutput, ProgressCallbackCannotReenterTheEngine) {
  // Default scenario: no flash settings and no faults, so the install succeeds and the host exits
  // 0.
  Simulator sim(Scenario());
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 0);
  std::string host = component.dir.File("reentrant-host");
  // The test host is copied into the component directory and run from there instead of
  // quillon-setup.
  fs::copy_file(fs::path(QUILLON_BIN_DIR) / "quillon-reentrant-host", host);
  std::string out = component.dir.File("host-out.txt");
  int exitCode = e2e::WaitForExit(
      e2e::SpawnInSession(Join({host}, Login()), component.Environment({sim.DeviceEnv()}), out));
  std::string output = ReadFileText(out);
  EXPECT_EQ(exitCode, 0) << output;
  // One decision on the host thread during initialization; the flash
  // session's image, six statuses and its percentages on the install thread.
  EXPECT_NE(output.find("registered=1 initialized=1 state=2 result=1 decisions=1 images=1 statuses=6 "),
            std::string::npos)
      << output;
  // The host prints its own counters. This substring and the next one check the thread flag and
  // the count of accepted re-entrant calls, and the debug log then has to show the engine's
  // refusal.
  EXPECT_NE(output.find(" host-thread=1 "), std::string::npos) << output;
  EXPECT_NE(output.find(" accepted=0\n"), std::string::npos) << output;
  EXPECT_NE(component.DebugLog().find("Quillon!Install: Called from inside the progress callback (refused)"),
            std::string::npos);
}

// ---- JSON ---------------------------------------------------------------------------

TEST(HostOutput, QueryJsonShowsEveryPackageDecision) {
  // The component holds four packages with four different outcomes against kInventory, plus one
  // file that is not a package. The expected packages count of 4 shows the program leaves that
  // file out.
  Simulator sim(Scenario());
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("2.12"));
  WritePackage(component, "rom.bin", kRom, "2.12");
  WritePackage(component, "mp.bin", kMp, "1.30");
  WritePackage(component, "logic.bin", kLogic, "1.2.3");
  WritePackage(component, "foreign.bin", kForeign, "9.99");
  component.dir.Write("readme.bin", "not a package");

  // Engine switches in their "--" form pass through.
  JsonRun run = RunJson(component, Join({"--query", "--S"}, Login()), {sim.DeviceEnv()});
  EXPECT_EQ(run.exitCode, 0) << run.errors;
  EXPECT_TRUE(run.events.empty());
  const json& r = run.result;
  EXPECT_EQ(r["type"], "result");
  EXPECT_EQ(r["action"], "query");
  EXPECT_EQ(r["properties"]["name"], "Test ROM");
  EXPECT_EQ(r["properties"]["description"], "Test firmware");
  // With more than one package loaded there is no single current version, so "n/a" is expected.
  // The install test with one package gets "2.10" instead.
  EXPECT_EQ(r["properties"]["version_current"], "n/a");  // four packages loaded
  EXPECT_EQ(r["properties"]["version_new"], "2.12");
  EXPECT_EQ(r["properties"]["silent_install"], true);
  EXPECT_EQ(r["properties"]["tpm_enabled"], false);
  // A downgrade among the packages makes the whole component one.
  EXPECT_EQ(r["install_state"]["number"], 3);
  EXPECT_EQ(r["install_state"]["name"], "QARSTATE_INSTALLEDNEWER");
  EXPECT_EQ(r["install_state"]["message"], "");
  ASSERT_EQ(r["packages"].size(), 4u) << r.dump();

  // installed is a json rather than a string so that the foreign package can expect null: its
  // device is not in kInventory.
  struct Expected {
    const char* file;
    const char* device;
    json installed;
    const char* packaged;
    const char* decision;
    const char* reason;
  };
  // Versions come from kInventory and WritePackage: 2.10→2.12 is newer, 1.40→1.30 older, 1.2.3
  // equal, and kForeign has no device.
  const Expected expected[] = {
      {"rom.bin", kRom, "2.10", "2.12", "upgrade", kReasonNewer},
      {"mp.bin", kMp, "1.40", "1.30", "downgrade", kReasonOlder},
      {"logic.bin", kLogic, "1.2.3", "1.2.3", "same", kReasonSame},
      {"foreign.bin", kForeign, nullptr, "9.99", "no_matching_device", kReasonNoDevice},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.file);
    const json* p = Package(r, e.file);
    if (p == nullptr) continue;
    EXPECT_EQ((*p)["device"], e.device);
    EXPECT_EQ((*p)["installed_version"], e.installed);
    EXPECT_EQ((*p)["packaged_version"], e.packaged);
    EXPECT_EQ((*p)["decision"], e.decision);
    EXPECT_EQ((*p)["reason"], e.reason);
  }
  // A query flashes nothing, so every install-result field is null or false. It still reports
  // exit_code and a duration.
  EXPECT_TRUE(r["result"].is_null());
  EXPECT_TRUE(r["result_name"].is_null());
  EXPECT_TRUE(r["message"].is_null());
  EXPECT_EQ(r["reboot_required"], false);
  EXPECT_EQ(r["power_cycle_required"], false);
  EXPECT_TRUE(r["previous_install"].is_null());
  EXPECT_TRUE(r["error"].is_null());
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_TRUE(r["duration_s"].is_number());
  EXPECT_GE(r["duration_s"].get<double>(), 0.0);
  // A query is no install: nothing recorded.
  EXPECT_FALSE(fs::exists(component.StateDir() + "/history.jsonl"));
}

// A component whose only package matches no device is refused: exit code 3, install state 6, and
// kNoFirmware as the message.
TEST(HostOutput, RefusedInstallJsonAndHistory) {
  Simulator sim(Scenario());
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml("9.99"));
  WritePackage(component, "foreign.bin", kForeign, "9.99");

  JsonRun run = RunJson(component, Login(), {sim.DeviceEnv()});
  EXPECT_EQ(run.exitCode, 3) << run.errors;
  const json& r = run.result;
  EXPECT_EQ(r["action"], "install");
  EXPECT_EQ(r["install_state"]["number"], 6);
  EXPECT_EQ(r["install_state"]["name"], "QARSTATE_NOTINSTALLEDNOTNEEDED");
  EXPECT_EQ(r["install_state"]["message"], kNoFirmware);
  ASSERT_EQ(r["packages"].size(), 1u);
  EXPECT_EQ(r["packages"][0]["decision"], "no_matching_device");
  EXPECT_EQ(r["packages"][0]["reason"], kReasonNoDevice);
  EXPECT_TRUE(r["packages"][0]["installed_version"].is_null());
  EXPECT_TRUE(r["result"].is_null());
  EXPECT_EQ(r["reboot_required"], false);
  EXPECT_EQ(r["exit_code"], 3);

  // A refused install leaves a single "finished" line and no "started" line. The versions before
  // and after are recorded as "Unknown" because no package matched a device.
  std::vector<json> history = HistoryLines(component);
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["event"], "finished");
  EXPECT_EQ(history[0]["kind"], "install");
  EXPECT_EQ(history[0]["component"], "Test ROM");
  EXPECT_EQ(history[0]["outcome"], "not_allowed");
  EXPECT_TRUE(history[0]["result"].is_null());
  EXPECT_EQ(history[0]["message"], kNoFirmware);
  EXPECT_EQ(history[0]["version_before"], "Unknown");
  EXPECT_EQ(history[0]["version_after"], "Unknown");
}

TEST(HostOutput, InstallJsonWithProgressEvents) {
  // duration_ms stretches the simulated flash so that progress events are emitted. Flag 2 makes
  // the result 2 and the exit code 2.
  Simulator sim(Scenario(R"({"duration_ms": 20000})"));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 2, 64 * 1024);  // asks for a reboot

  JsonRun run = RunJson(component, Login(), {sim.DeviceEnv()});
  EXPECT_EQ(run.exitCode, 2) << run.errors;

  // Progress: the image, every status once in order, percentages in range.
  ASSERT_FALSE(run.events.empty());
  // The image event comes first, numbered 1 of 1. The statuses are then compared with kStatuses as
  // a whole vector, so any missing, repeated or out-of-order status fails.
  EXPECT_EQ(run.events[0]["type"], "image");
  EXPECT_EQ(run.events[0]["image"], 1);
  EXPECT_EQ(run.events[0]["images"], 1);
  EXPECT_EQ(run.events[0]["file"], "rom.bin");
  std::vector<std::string> statuses;
  int percents = 0;
  for (const json& e : run.events) {
    if (e["type"] == "status") statuses.push_back(e["text"]);
    if (e["type"] == "progress") {
      ++percents;
      EXPECT_GE(e["percent"].get<int>(), 0);
      EXPECT_LE(e["percent"].get<int>(), 100);
    }
  }
  EXPECT_EQ(statuses, kStatuses);
  // At least three progress events, each between 0 and 100. Their order is not checked here; the
  // terminal test checks that.
  EXPECT_GE(percents, 3);

  const json& r = run.result;
  EXPECT_EQ(r["action"], "install");
  EXPECT_EQ(r["properties"]["version_current"], "2.10");
  EXPECT_EQ(r["properties"]["version_new"], "2.12");
  EXPECT_EQ(r["install_state"]["number"], 2);
  EXPECT_EQ(r["install_state"]["name"], "QARSTATE_INSTALLEDOLDER");
  ASSERT_EQ(r["packages"].size(), 1u);
  EXPECT_EQ(r["packages"][0]["decision"], "upgrade");
  EXPECT_EQ(r["packages"][0]["reason"], kReasonNewer);
  EXPECT_EQ(r["result"], 2);
  EXPECT_EQ(r["result_name"], "QARRESULT_SUCCESS_REBOOT");
  EXPECT_EQ(r["message"], "");
  EXPECT_EQ(r["reboot_required"], true);
  EXPECT_EQ(r["power_cycle_required"], false);
  EXPECT_EQ(r["exit_code"], 2);
  EXPECT_GT(r["duration_s"].get<double>(), 0.0);
}

TEST(HostOutput, FailedInstallJson) {
  // The simulator fails the flash at 40 percent. Flag 8 is set, yet the expected result shows that
  // a failed install requires neither reboot nor power cycle.
  Simulator sim(Scenario(R"({"outcome": "fail", "stop_percent": 40, "duration_ms": 20000})"));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 8);

  JsonRun run = RunJson(component, Login(), {sim.DeviceEnv()});
  EXPECT_EQ(run.exitCode, 1) << run.errors;
  const json& r = run.result;
  EXPECT_EQ(r["result"], 0);
  EXPECT_EQ(r["result_name"], "QARRESULT_FAILURE");
  EXPECT_EQ(r["message"], kFlashFailed);
  EXPECT_EQ(r["reboot_required"], false);
  EXPECT_EQ(r["power_cycle_required"], false);
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_EQ(r["packages"][0]["decision"], "upgrade");
  // The engine's own report of the message goes to standard error, not
  // into the JSON lines.
  EXPECT_NE(run.errors.find(std::string("engine: ") + kFlashFailed), std::string::npos) << run.errors;
  // The success status must not appear among the events of a failed flash, even though the earlier
  // statuses may.
  bool sawFailureStatus = false;
  for (const json& e : run.events) {
    if (e["type"] == "status" && e["text"] == "Firmware update completed successfully") sawFailureStatus = true;
  }
  EXPECT_FALSE(sawFailureStatus);

  std::vector<json> history = HistoryLines(component);
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back()["outcome"], "failure");
  EXPECT_EQ(history.back()["result"], 0);
  // After a failure there is no known version after the install, so version_after is null, unlike
  // the refused case's "Unknown".
  EXPECT_TRUE(history.back()["version_after"].is_null());
  EXPECT_EQ(history.back()["message"], kFlashFailed);
}

// ---- Progress display ---------------------------------------------------------------

TEST(HostOutput, ProgressBarOnATerminal) {
  // Slow enough to watch: each upload chunk and each poll takes a while.
  Simulator sim(Scenario(R"({"duration_ms": 150000})",
                         R"([{"type": "delay", "command": "Flash", "skip": 2, "count": 64, "delay_ms": 1500}])"));
  // The delay fault skips the first two Flash commands and then delays up to 64 of them by 1.5 s
  // each, so the bar is on screen long enough for WaitFor to see each stage.
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 0, 120 * 1024);

  e2e::PromptSession terminal;
  // The final true starts the program on a pseudo-terminal, which switches it to the redrawn bar
  // instead of plain lines.
  ASSERT_TRUE(terminal.Start(component, Login(), {sim.DeviceEnv()}, true));
  ASSERT_TRUE(terminal.WaitFor("Installing...")) << terminal.Screen();
  ASSERT_TRUE(terminal.WaitFor("[1/1] rom.bin  Uploading image  [")) << terminal.Screen();
  ASSERT_TRUE(terminal.WaitFor(" left")) << terminal.Screen();  // throughput and time left while uploading
  ASSERT_TRUE(terminal.WaitFor("[1/1] rom.bin  Updating firmware  [")) << terminal.Screen();
  // The result may take longer than the default wait, hence the 30 s limit.
  ASSERT_TRUE(terminal.WaitFor("Result: 1", 30000)) << terminal.Screen();
  ProgramResult r = terminal.Finish();
  EXPECT_EQ(r.exitCode, 0) << r.output;

  const std::string& screen = terminal.Screen();
  size_t barStart = screen.find("Installing...");
  size_t barEnd = screen.find("Result: 1");
  // The bar text runs from "Installing..." up to the start of "Result: 1". Both finds have already
  // succeeded in WaitFor above, so neither position is npos.
  std::string bar = screen.substr(barStart, barEnd - barStart);
  // The bar is redrawn in place: many redraws, one line.
  EXPECT_EQ(Count(bar, "\n"), 2u) << bar;  // after "Installing..." and after the bar
  // Each redraw starts with a carriage return, so counting "\r[1/1]" counts redraws. Between 5 and
  // 200 means the bar moved but was throttled.
  size_t redraws = Count(bar, "\r[1/1]");
  EXPECT_GE(redraws, 5u);
  EXPECT_LE(redraws, 200u);  // never floods
  // The percentage advances within the update step, and the text follows the
  // status.
  std::vector<int> percents;
  // For each "Updating firmware  [" the percentage follows the closing "] ". With "] 37% ..." the
  // substring "37% " goes to stoi, which stops at '%' and gives 37.
  for (size_t at = bar.find("Updating firmware  ["); at != std::string::npos;
       at = bar.find("Updating firmware  [", at + 1)) {
    size_t close = bar.find("] ", at);
    percents.push_back(std::stoi(bar.substr(close + 2, 4)));
  }
  ASSERT_GE(percents.size(), 3u) << bar;
  // Sorted but not strictly, so repeated percentages pass. The first must still be lower than the
  // last.
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << bar;
  EXPECT_LT(percents.front(), percents.back());
  EXPECT_LT(bar.find("Uploading image"), bar.find("Updating firmware"));
  EXPECT_NE(bar.find("Firmware update completed successfully"), std::string::npos);
  // The last thing on the screen is the result.
  EXPECT_EQ(screen.substr(barEnd), "Result: 1\r\n");
}

// Without a terminal, output must hold no '\r' and be plain lines: one header, each status once
// and in kStatuses order, and a limited number of percentage lines.
TEST(HostOutput, PlainLinesWithoutATerminalAndNothingWhenQuiet) {
  Simulator sim(Scenario(R"({"duration_ms": 60000})"));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 0, 64 * 1024);

  ProgramResult r = component.Run(Login(), {sim.DeviceEnv()});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output.find('\r'), std::string::npos);
  EXPECT_EQ(Count(r.output, "Flashing image 1 of 1: rom.bin\n"), 1u) << r.output;
  // at starts at 0, so even the first status must appear after the start of the output. Each later
  // status must come after the one before.
  size_t at = 0;
  for (const std::string& status : kStatuses) {
    EXPECT_EQ(Count(r.output, "[1/1] " + status + "\n"), 1u) << status << "\n" << r.output;
    size_t next = r.output.find("[1/1] " + status + "\n");
    EXPECT_GT(next, at) << status;
    at = next;
  }
  // At most one line per tenth of each step.
  size_t percentLines = 0;
  for (const std::string& line : Lines(r.output)) {
    // A percentage line starts with "[1/1] " and ends with '%'. The 2 to 20 bounds allow at least
    // some progress without one line per event.
    if (line.rfind("[1/1] ", 0) == 0 && line.back() == '%') ++percentLines;
  }
  EXPECT_GE(percentLines, 2u) << r.output;
  EXPECT_LE(percentLines, 20u) << r.output;
  EXPECT_NE(r.output.find("[1/1] Uploading image: 100%\n"), std::string::npos) << r.output;

  // The same again, quiet: the properties and the result, no progress.
  ComponentDir quiet;
  RomComponent(quiet, "2.12", 0, 64 * 1024);
  // --quiet drops the image header and every [1/1] line but keeps the result line.
  ProgramResult q = quiet.Run(Join({"--quiet"}, Login()), {sim.DeviceEnv()});
  EXPECT_EQ(q.exitCode, 0) << q.output;
  EXPECT_EQ(q.output.find("[1/1]"), std::string::npos) << q.output;
  EXPECT_EQ(q.output.find("Flashing image"), std::string::npos) << q.output;
  EXPECT_NE(q.output.find("Result: 1\n"), std::string::npos) << q.output;
}

// ---- Reboot marker ------------------------------------------------------------------

TEST(HostOutput, RebootMarkerForResult2Only) {
  // runs is how many times the same component is installed in one case. marker says whether both
  // the marker file and the package list must exist afterwards.
  struct Case {
    const char* name;
    uint32_t flags;
    std::vector<std::string> options;
    int runs;
    int exitCode;
    bool marker;
  };
  const Case cases[] = {
      {"reboot needed", 2, {}, 1, 2, true},
      {"power cycle needed", 8, {}, 1, 2, true},
      {"second run does not repeat the name", 2, {}, 2, 2, true},
      {"refused by option", 2, {"--no-reboot-marker"}, 1, 2, false},
      {"no reboot needed", 0, {}, 1, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new simulator per case: the installed version stays 2.10 in each case's inventory, so
    // every case really upgrades. The second-run case flashes twice against the same simulator.
    Simulator sim(Scenario());
    ASSERT_TRUE(sim.Start()) << sim.Log();
    ComponentDir component;
    RomComponent(component, "2.12", c.flags);
    for (int i = 0; i < c.runs; ++i) {
      // With --no-reboot-marker the exit code is still 2. Only the files are left out.
      ProgramResult r = component.Run(Join(c.options, Login()), {sim.DeviceEnv()});
      EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    }
    std::string marker = component.RunDir() + "/reboot-required";
    std::string list = component.RunDir() + "/reboot-required.pkgs";
    EXPECT_EQ(fs::exists(marker), c.marker);
    EXPECT_EQ(fs::exists(list), c.marker);
    if (c.marker) {
      EXPECT_EQ(ReadFileText(marker), "*** System restart required ***\n");
      // The package list holds the component name once even after two runs, and never the login
      // password.
      EXPECT_EQ(ReadFileText(list), "Test ROM\n");
      EXPECT_EQ(ReadFileText(list).find(kPassword), std::string::npos);
    }
  }
}

TEST(HostOutput, UnwritableRebootMarkerIsAWarning) {
  Simulator sim(Scenario());
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 2);
  ProgramResult r =
      component.Run(Login(), {sim.DeviceEnv(), "QUILLON_RUN_DIR=" + component.dir.File("no/such/dir")});
  EXPECT_EQ(r.exitCode, 2) << r.output;
  EXPECT_NE(r.output.find("quillon-setup: warning: the reboot marker was not written"), std::string::npos)
      << r.output;
}

// ---- History ------------------------------------------------------------------------

TEST(HostOutput, HistoryOfThreeRuns) {
  // Three runs against one simulator and one component: an upgrade, a reinstall of the same
  // version, and a /d discovery run writing report.xml. The expected table follows from that
  // order.
  Simulator sim(Scenario());
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 2);

  // An upgrade, the same version again, and a discovery run.
  EXPECT_EQ(component.Run(Login(), {sim.DeviceEnv()}).exitCode, 2);
  EXPECT_EQ(component.Run(Login(), {sim.DeviceEnv()}).exitCode, 2);
  std::string report = component.dir.File("report.xml");
  EXPECT_EQ(component.Run(Join({"/d", report}, Login()), {sim.DeviceEnv()}).exitCode, 0);

  std::vector<json> lines = HistoryLines(component);
  std::vector<json> finished;
  std::vector<json> started;
  for (const json& l : lines) {
    if (l["event"] == "finished") finished.push_back(l);
    if (l["event"] == "started") started.push_back(l);
  }
  // Each run writes one "finished" line, but only the two installs write a "started" line, hence 3
  // and 2.
  ASSERT_EQ(finished.size(), 3u);
  ASSERT_EQ(started.size(), 2u);  // installs only
  struct Expected {
    const char* kind;
    const char* before;
    const char* after;
    int result;
    const char* outcome;
    const char* message;
  };
  // The second run starts from 2.12 because the first run's flash is kept by the same simulator.
  // The same version still installs with result 2 because the package flags ask for a reboot.
  const Expected expected[] = {
      {"install", "2.10", "2.12", 2, "success_reboot", ""},
      {"install", "2.12", "2.12", 2, "success_reboot", ""},
      {"discovery", "2.12", "2.12", 1, "success", "Discovery complete."},
  };
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const json& l = finished[i];
    EXPECT_EQ(l["kind"], expected[i].kind);
    EXPECT_EQ(l["component"], "Test ROM");
    EXPECT_EQ(l["directory"], component.dir.path());
    EXPECT_EQ(l["version_before"], expected[i].before);
    EXPECT_EQ(l["version_after"], expected[i].after);
    EXPECT_EQ(l["result"], expected[i].result);
    EXPECT_EQ(l["outcome"], expected[i].outcome);
    EXPECT_EQ(l["message"], expected[i].message);
    EXPECT_TRUE(l["duration_s"].is_number());
    std::string time = l["time"];
    // Twenty characters ending in 'Z' fits a UTC time to whole seconds in the form
    // YYYY-MM-DDTHH:MM:SSZ.
    EXPECT_EQ(time.size(), 20u);
    EXPECT_EQ(time.back(), 'Z');
  }
  EXPECT_EQ(started[0]["packages"], json::array({"rom.bin"}));

  std::string file = ReadFileText(component.StateDir() + "/history.jsonl");
  EXPECT_EQ(file.find(kPassword), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat((component.StateDir() + "/history.jsonl").c_str(), &st), 0);
  // The history file is readable and writable by its owner only, and the password is never in it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The history as a table and as JSON lines, one per run.
  ProgramResult table = component.Run({"--history"});
  EXPECT_EQ(table.exitCode, 0) << table.output;
  std::vector<std::string> rows = Lines(table.output);
  ASSERT_EQ(rows.size(), 4u) << table.output;
  EXPECT_NE(rows[1].find("success_reboot"), std::string::npos);
  EXPECT_NE(rows[3].find("discovery"), std::string::npos);
  EXPECT_NE(rows[3].find("Discovery complete."), std::string::npos);
  ProgramResult asJson = component.Run({"--history", "--json"});
  EXPECT_EQ(asJson.exitCode, 0);
  std::vector<std::string> jsonRows = Lines(asJson.output);
  ASSERT_EQ(jsonRows.size(), 3u) << asJson.output;
  json first = json::parse(jsonRows[0]);
  EXPECT_EQ(first["outcome"], "success_reboot");
  EXPECT_EQ(first["version_before"], "2.10");
  EXPECT_EQ(first["version_after"], "2.12");
  // A history row names one "package", while the "started" line above lists "packages" as an
  // array.
  EXPECT_EQ(first["package"], "rom.bin");
}

TEST(HostOutput, InstallKilledDuringTheUploadIsReportedAsInterrupted) {
  // Every upload chunk waits: the upload takes seconds.
  Simulator sim(Scenario("{}", R"([{"type": "delay", "command": "Flash", "skip": 2, "delay_ms": 3000}])"));
  ASSERT_TRUE(sim.Start()) << sim.Log();
  ComponentDir component;
  RomComponent(component, "2.12", 2, 400 * 1024);

  std::string out = component.dir.File("killed-out.txt");
  std::vector<std::string> args = Join({component.SetupPath(), "--json"}, Login());
  // Spawned directly rather than through RunJson so the test can read output while the program
  // runs and then kill it.
  pid_t pid = e2e::SpawnInSession(args, component.Environment({sim.DeviceEnv()}), out);
  ASSERT_GT(pid, 0);
  // Wait for the upload to be under way, then pull the plug.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool uploading = false;
  while (!uploading && std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFileText(out);
    // The match on "percent":3 also matches 30 to 39. With "Uploading image" already printed, this
    // means the upload is under way. The loop gives up after 20 s, and the assertion below reports
    // that.
    uploading = text.find(R"("percent":3)") != std::string::npos && text.find("Uploading image") != std::string::npos;
    if (!uploading) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Meanwhile the process list no longer shows the password.
  std::string cmdline = ReadFileText("/proc/" + std::to_string(pid) + "/cmdline");
  // SIGKILL cannot be caught, so the program writes no result line and no "finished" history
  // entry. waitpid collects the child before the files are read.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  ASSERT_TRUE(uploading) << ReadFileText(out);
  EXPECT_EQ(cmdline.find(kPassword), std::string::npos);
  // The password argument must still follow "/p", overwritten with as many 'X' characters as it
  // had, so the argument count and lengths are unchanged.
  EXPECT_NE(cmdline.find(std::string("/p") + '\0' + std::string(std::strlen(kPassword), 'X')), std::string::npos);
  std::string killedOutput = ReadFileText(out);
  EXPECT_EQ(killedOutput.find(R"("type":"result")"), std::string::npos);

  // The next run of the component says so, as text and in its JSON.
  ProgramResult query = component.Run(Join({"--query"}, Login()), {sim.DeviceEnv()});
  EXPECT_EQ(query.exitCode, 0) << query.output;
  EXPECT_NE(query.output.find("quillon-setup: warning: the last install of Test ROM did not finish: it started at "),
            std::string::npos)
      << query.output;
  EXPECT_NE(query.output.find(" UTC and stopped while flashing rom.bin (image 1 of 1)."), std::string::npos)
      << query.output;
  JsonRun run = RunJson(component, Join({"--query"}, Login()), {sim.DeviceEnv()});
  ASSERT_TRUE(run.result["previous_install"].is_object()) << run.result.dump();
  EXPECT_EQ(run.result["previous_install"]["outcome"], "interrupted");
  EXPECT_EQ(run.result["previous_install"]["package"], "rom.bin");
  EXPECT_EQ(run.result["previous_install"]["version_before"], "2.10");

  ProgramResult history = component.Run({"--history"});
  std::vector<std::string> rows = Lines(history.output);
  // One header and one row: the interrupted install. The two queries since then add nothing, since
  // queries are not recorded.
  ASSERT_EQ(rows.size(), 2u) << history.output;
  EXPECT_NE(rows[1].find("interrupted"), std::string::npos) << history.output;
  EXPECT_NE(rows[1].find("did not finish; flashing rom.bin (image 1 of 1)"), std::string::npos) << history.output;
  EXPECT_EQ(ReadFileText(component.StateDir() + "/history.jsonl").find(kPassword), std::string::npos);
}

}  // namespace
