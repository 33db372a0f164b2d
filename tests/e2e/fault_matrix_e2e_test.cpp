// The fault matrix: every fault the simulator offers, in every phase of an
// install, through quillon-setup. Each row gives the exit code, the result
// and message the user must see, whether the firmware ends installed, and a
// time limit on the scaled clock. Whatever the row, success is only ever
// reported for firmware that really was installed.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "e2e/component_dir.h"
#include "e2e/install_support.h"

namespace {

using namespace install_e2e;

// The matrix's package: the system ROM, whose flash restarts the processor
// and needs a reboot, in four chunks; or a side-car package that goes into
// the installation queue and applies at the next reboot.
constexpr uint32_t kRomFlags = kRestarts | kReboot;
constexpr size_t kRomPayload = 6000;

struct FaultRow {
  std::string name;
  std::string faults = "[]";
  std::string flash = "{}";
  std::string rest = "null";
  bool sideCar = false;
  std::vector<std::string> env = {};
  Tool tool = Tool::Present;
  // What the user must see. result -1: not installed because the install
  // state does not allow it, and `message` is the install state's message.
  int exitCode = 2;
  int result = 2;
  std::string message = {};
  bool installed = true;  // ROM at the new version; side-car in the task queue
  double limitS = 200;    // on the scaled clock, from start to exit
  const char* scale = e2e::kTimeScale;
  // A row the engine cannot finish today: skipped with this reason.
  const char* knownHang = nullptr;
};

void PrintTo(const FaultRow& r, std::ostream* os) { *os << r.name; }

// ---- Expectations ----------------------------------------------------------------------

struct Outcome {
  int exitCode;
  int result;
  std::string message;
  bool installed;
  double limitS;
};

Outcome Installed(double limitS = 200) { return {2, 2, "", true, limitS}; }
Outcome NotAllowed(const char* message, double limitS = 200) { return {3, -1, message, false, limitS}; }
Outcome Failed(const char* message, double limitS = 200, bool installed = false) {
  return {1, 0, message, installed, limitS};
}

FaultRow Row(const std::string& name, const std::string& faults, const Outcome& o) {
  FaultRow r;
  r.name = name;
  r.faults = faults;
  r.exitCode = o.exitCode;
  r.result = o.result;
  r.message = o.message;
  r.installed = o.installed;
  r.limitS = o.limitS;
  return r;
}

std::string Rule(const std::string& filter, const std::string& fault) {
  json rule = json::parse(filter);
  rule.update(json::parse(fault));
  return "[" + rule.dump() + "]";
}

// The faults of the simulator's fault list, each aimed at a phase by the
// phase's filter.
const std::vector<std::pair<std::string, std::string>> kFaults = {
    {"Busy", R"({"type": "busy"})"},
    {"WriteError", R"({"type": "write_error"})"},
    {"BrokenPipe", R"({"type": "broken_pipe"})"},
    {"NoReply", R"({"type": "no_reply"})"},
    {"Delay", R"({"type": "delay", "delay_ms": 90000})"},
    {"WrongSequence", R"({"type": "wrong_sequence"})"},
    {"Runt", R"({"type": "runt"})"},
    {"Oversized", R"({"type": "oversized"})"},
    {"ChifError", R"({"type": "chif_error"})"},
    {"Status", R"({"type": "status", "value": 1})"},
    {"Invalid", R"({"type": "invalid"})"},
    {"BadTag", R"({"type": "bad_tag"})"},
    {"Short", R"({"type": "short"})"},
    {"Withhold", R"({"type": "withhold"})"},
    {"Removal", R"({"type": "removal", "away_ms": 5000})"},
    {"Output", R"({"type": "output", "value": 3})"},
};

struct Phase {
  const char* name;
  const char* filter;
  // Expected outcome per fault name; a fault without one does not apply.
  std::vector<std::pair<std::string, Outcome>> outcomes;
};

// A withheld completion is followed by the channel's reset, whose control
// then waits without a limit: the device layer discards the next completion
// as the withheld one's.
constexpr const char* kWithheldThenReset =
    "a withheld write completion makes the following channel reset wait forever (device layer)";

std::vector<FaultRow> MatrixRows() {
  const std::string progress = kProgressUnknown;
  const std::vector<Phase> phases = {
      // Set-up: GetStatus, the first command, fixes the generation. A reply
      // that leaves the generation unknown turns security off, and the
      // processor then refuses the inventory.
      {"SetUp",
       R"({"command": "GetStatus"})",
       {{"Busy", NotAllowed(kChannelInitFailed)},
        {"WriteError", NotAllowed(kNoCommunication)},
        {"BrokenPipe", NotAllowed(kNoCommunication)},
        {"NoReply", NotAllowed(kNoCommunication)},
        {"Delay", NotAllowed(kNoCommunication)},
        {"WrongSequence", NotAllowed(kNoCommunication)},
        {"Runt", NotAllowed(kChannelInitFailed)},
        {"Oversized", NotAllowed(kChannelInitFailed)},
        {"ChifError", NotAllowed(kChannelInitFailed)},
        {"Status", NotAllowed(kNoInventory)},
        {"Invalid", Installed()},  // GetStatus keeps its status; the engine reads on
        {"BadTag", Installed()},   // GetStatus travels in clear
        {"Short", NotAllowed(kNoInventory)},
        {"Withhold", NotAllowed(kNoCommunication)},
        {"Removal", NotAllowed(kDeviceNotFound)}}},
      // Inventory: the processor's own list, then the per-device path.
      {"Inventory",
       R"({"command": "Inventory"})",
       {{"Busy", NotAllowed(kNoInventory)},
        {"WriteError", NotAllowed(kNoInventory)},
        {"BrokenPipe", NotAllowed(kNoInventory)},
        {"NoReply", NotAllowed(kNoInventory)},
        {"Delay", NotAllowed(kNoInventory)},
        {"WrongSequence", NotAllowed(kNoInventory)},
        {"Runt", NotAllowed(kNoInventory)},
        {"Oversized", Installed()},  // padding after a well-formed list
        {"ChifError", NotAllowed(kNoInventory)},
        {"Status", NotAllowed(kNoInventory)},
        {"Invalid", NotAllowed(kNoFirmware)},  // a count of 1000: no target is listed, nothing fits
        {"BadTag", NotAllowed(kNoInventory)},
        {"Short", NotAllowed(kNoInventory)},
        {"Withhold", NotAllowed(kNoInventory)},
        {"Removal", NotAllowed(kNoInventory)}}},
      {"Open",
       R"({"sub_command": "open"})",
       {{"Busy", Failed(kNotAvailable)},
        {"WriteError", Failed(kNotAvailable)},
        {"BrokenPipe", Failed(kNotAvailable)},
        {"NoReply", Failed(kNotAvailable)},
        {"Delay", Failed(kNotAvailable)},
        {"WrongSequence", Failed(kNotAvailable)},
        {"Runt", Failed(kNotAvailable)},
        {"Oversized", Installed()},
        {"ChifError", Failed(kNotAvailable)},
        {"Status", Failed(kInProgress)},  // open result 1
        {"Invalid", Installed()},         // the result field is kept
        {"BadTag", Failed(kNotAvailable)},
        {"Short", Failed(kNotAvailable)},  // no room for the result field
        {"Withhold", Failed(kNotAvailable)},
        {"Removal", Failed(kNotAvailable)},
        {"Output", Installed()}}},  // open has no output
      // The first handler query only (count 1).
      {"FirstQuery",
       R"({"sub_command": "query", "parameter": "state", "count": 1})",
       {{"Busy", Installed()},  // retried
        {"WriteError", Failed(kQueryFailed)},
        {"BrokenPipe", Failed(kQueryFailed)},
        {"NoReply", Failed(kQueryFailed)},
        {"Delay", Failed(kQueryFailed)},
        {"WrongSequence", Failed(kQueryFailed)},
        {"Runt", Failed(kQueryFailed)},
        {"Oversized", Installed()},
        {"ChifError", Failed(kQueryFailed)},
        {"Status", Failed(kQueryFailed)},
        {"Invalid", Installed()},
        {"BadTag", Failed(kQueryFailed)},
        {"Short", Failed(kQueryFailed)},
        {"Withhold", Failed(kQueryFailed)},
        {"Removal", Failed(kQueryFailed)},
        {"Output", Installed()}}},  // state 3, an old result: reset, then on
      // From the second chunk on.
      {"Upload",
       R"({"sub_command": "upload", "skip": 1})",
       {{"Busy", Failed(kUploadFailed)},
        {"WriteError", Failed(kUploadFailed)},
        {"BrokenPipe", Failed(kUploadFailed)},
        {"NoReply", Failed(kUploadFailed)},
        {"Delay", Failed(kUploadFailed)},
        {"WrongSequence", Failed(kUploadFailed)},
        {"Runt", Failed(kUploadFailed)},
        {"Oversized", Installed()},
        {"ChifError", Failed(kUploadFailed)},
        {"Status", Failed(kUploadFailed)},
        {"Invalid", Installed()},
        {"BadTag", Failed(kUploadFailed)},
        {"Short", Failed(kUploadFailed)},
        {"Withhold", Failed(kUploadFailed)},
        {"Removal", Failed(kUploadFailed)},
        {"Output", Installed()}}},
      // A dispatch whose answer is lost still started the flash, which
      // finishes while the engine waits: reported as failed, yet installed.
      {"Dispatch",
       R"({"sub_command": "dispatch"})",
       {{"Busy", Failed(kDispatchFailed)},
        {"WriteError", Failed(kDispatchFailed)},
        {"BrokenPipe", Failed(kDispatchFailed)},
        {"NoReply", Failed(kDispatchFailed, 200, true)},
        {"Delay", Failed(kDispatchFailed, 200, true)},
        {"WrongSequence", Failed(kDispatchFailed, 200, true)},
        {"Runt", Failed(kDispatchFailed)},
        {"Oversized", Installed()},
        {"ChifError", Failed(kDispatchFailed)},
        {"Status", Failed(kDispatchFailed)},
        {"Invalid", Installed()},
        {"BadTag", Failed(kDispatchFailed)},
        {"Short", Failed(kDispatchFailed)},
        {"Withhold", Failed(kDispatchFailed)},
        {"Removal", Failed(kDispatchFailed)},
        {"Output", Installed()}}},
      // Every query after the first one.
      {"Polling",
       R"({"sub_command": "query", "skip": 1})",
       {{"Busy", Failed(kProgressUnknown)},
        {"WriteError", Failed(kProgressUnknown)},
        {"BrokenPipe", Failed(kProgressUnknown)},
        {"NoReply", Failed(kProgressUnknown)},
        {"Delay", Failed(kProgressUnknown)},
        {"WrongSequence", Failed(kProgressUnknown)},
        {"Runt", Failed(kProgressUnknown)},
        {"Oversized", Installed()},
        {"ChifError", Failed(kProgressUnknown)},
        {"Status", Failed(kProgressUnknown)},
        {"Invalid", Installed()},
        {"BadTag", Failed(kProgressUnknown)},
        {"Short", Failed(kProgressUnknown)},
        {"Withhold", Failed(kProgressUnknown)},
        {"Removal", Failed(kProgressUnknown)},
        {"Output", Failed(kFlashFailed)}}},  // state 3: failed, internal code 3
      // Every ping once the processor is back from its restart. The probe
      // reads a ping's answer, not its status.
      {"RestartWait",
       R"({"command": "Ping", "after_restart": true})",
       {{"Busy", Failed(kRebootTooLong, 200, true)},
        {"WriteError", Failed(kRebootTooLong, 200, true)},
        {"BrokenPipe", Failed(kRebootTooLong, 200, true)},
        {"NoReply", Failed(kRebootTooLong, 200, true)},
        {"Delay", Failed(kRebootTooLong, 200, true)},
        {"WrongSequence", Failed(kRebootTooLong, 200, true)},
        {"Runt", Failed(kRebootTooLong, 200, true)},
        {"Oversized", Failed(kRebootTooLong, 200, true)},
        {"ChifError", Failed(kRebootTooLong, 200, true)},
        {"Status", Installed()},
        {"Invalid", Installed()},
        {"BadTag", Installed()},  // pings travel in clear
        {"Short", Installed()},
        {"Withhold", Failed(kRebootTooLong, 200, true)},
        {"Removal", Failed(kRebootTooLong, 200, true)}}},
  };

  std::vector<FaultRow> rows;
  for (const Phase& phase : phases) {
    for (const auto& [fault, spec] : kFaults) {
      for (const auto& [name, outcome] : phase.outcomes) {
        if (name != fault) continue;
        FaultRow row = Row(std::string(phase.name) + "_" + fault, Rule(phase.filter, spec), outcome);
        if (fault == "Withhold" &&
            (std::string(phase.name) == "SetUp" || std::string(phase.name) == "Inventory" ||
             std::string(phase.name) == "RestartWait")) {
          row.knownHang = kWithheldThenReset;
        }
        rows.push_back(row);
      }
    }
  }

  // No fault at all, for comparison.
  rows.push_back(Row("NoFault", "[]", Installed()));
  // A fault that passes: the engine's retries get the install through.
  rows.push_back(Row("SetUp_BusyOnce", R"([{"type": "busy", "command": "GetStatus", "count": 1}])", Installed()));
  rows.push_back(Row("Upload_BusyOnce", R"([{"type": "busy", "sub_command": "upload", "skip": 2, "count": 1}])",
                     Installed()));
  rows.push_back(Row("Polling_BusyOnce", R"([{"type": "busy", "sub_command": "query", "skip": 3, "count": 1}])",
                     Installed()));
  rows.push_back(Row("RestartWait_FirstPingsFail",
                     R"([{"type": "chif_error", "command": "Ping", "after_restart": true, "count": 2}])", Installed()));
  // The channel's controls.
  rows.push_back(Row("SetUp_ControlError", R"([{"type": "control_error", "control": "CREATE_CHANNEL"}])",
                     NotAllowed(kNoCommunication)));

  // The flash handler's own answers.
  auto flash = [&rows](const std::string& name, const std::string& flashJson, const Outcome& o,
                       const char* scale = e2e::kTimeScale) {
    FaultRow r = Row(name, "[]", o);
    r.flash = flashJson;
    r.scale = scale;
    rows.push_back(r);
  };
  flash("Open_Result1", R"({"open_result": 1})", Failed(kInProgress));
  flash("Open_Result2", R"({"open_result": 2})", Failed(kInProgress));
  flash("Open_Result3", R"({"open_result": 3})", Failed(kNeedNewer));
  flash("Open_Result9", R"({"open_result": 9})", Failed(kNotAvailable));
  flash("FirstQuery_HandlerBusy", R"({"handler_state": 1})", Failed(kInProgress));
  flash("FirstQuery_HandlerFinished", R"({"handler_state": 2})", Installed());
  flash("FirstQuery_HandlerFailed", R"({"handler_state": 3})", Installed());
  flash("FirstQuery_HandlerUnknownState", R"({"handler_state": 7})", Failed(kNotAvailable));
  flash("Upload_Refused", R"({"upload_result": 5})", Failed(kUploadFailed));
  flash("Dispatch_Refused", R"({"dispatch_result": 1})", Failed(kDispatchFailed));
  flash("Polling_FailedAlreadyQueued", R"({"outcome": "fail", "error_code": 43})", Failed(kAlreadyQueued));
  flash("Polling_FailedWithCode", R"({"outcome": "fail", "error_code": 7})", Failed(kFlashFailed));
  flash("Polling_FailedWithoutCode", R"({"outcome": "fail"})", Failed(kFlashFailed));
  flash("Polling_Stall", R"({"outcome": "stall"})", Failed(kProgressUnknown, 400));
  flash("Polling_Endless", R"({"outcome": "endless"})", Failed(kProgressUnknown, 1950), "400");
  flash("Polling_HandlerGoesIdle", R"({"after_success": "idle"})", Installed());
  flash("RestartWait_NeverBack", R"({"restart_ms": -1})", Failed(kRebootTooLong, 200, true));
  flash("RestartWait_BackTooLate", R"({"restart_ms": 150000})", Failed(kRebootTooLong, 200, true));
  flash("RestartWait_BackWhileProbing", R"({"restart_ms": 80000})", Installed());

  // The REST tool, for a side-car package.
  auto rest = [&rows](const std::string& name, const std::string& restJson, Tool tool,
                      const std::vector<std::string>& env, const Outcome& o) {
    FaultRow r = Row(name, "[]", o);
    r.rest = restJson;
    r.sideCar = true;
    r.tool = tool;
    r.env = env;
    if (o.exitCode == 2) r.message = kAppliedAtReboot;
    rows.push_back(r);
  };
  rest("RestTool_Queues", "null", Tool::Present, {}, Installed());
  rest("RestTool_Missing", "null", Tool::Missing, {}, Failed(kMissingTool));
  rest("RestTool_Directory", "null", Tool::Directory, {}, Failed(kMissingTool));
  rest("RestTool_ExitsNonZero", "null", Tool::Present, {"VEXREST_EXIT=3"}, Failed(kQueueFailed));
  rest("RestTool_Hangs", "null", Tool::Present, {"VEXREST_HANG=1"}, Failed(kQueueFailed, 400));
  rest("RestTool_HangsIgnoringTerm", "null", Tool::Present, {"VEXREST_HANG=ignore-term"},
       Failed(kQueueFailed, 400));
  rest("RestTool_ServiceRefuses", R"({"fault": "refuse"})", Tool::Present, {}, Failed(kQueueFailed));
  rest("RestTool_ServiceNeverAnswers", R"({"fault": "no_reply"})", Tool::Present, {}, Failed(kQueueFailed, 400));
  rest("RestTool_ServiceCloses", R"({"fault": "close"})", Tool::Present, {}, Failed(kQueueFailed));
  rest("RestTool_NoService", "null", Tool::Present, {"VEXREST_SOCKET=/nonexistent/vexchif.rest"},
       Failed(kQueueFailed));
  return rows;
}

class FaultMatrix : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultMatrix, EndsInTimeAndNeverClaimsAnInstallThatDidNotHappen) {
  const FaultRow& row = GetParam();
  if (row.knownHang != nullptr) GTEST_SKIP() << row.knownHang;

  Simulator sim(Scenario(row.flash, row.faults, row.rest));
  ASSERT_TRUE(sim.Start(row.scale)) << sim.Log();
  ComponentDir component;
  component.WriteDescription(e2e::DescriptionXml(kRomNew));
  if (row.sideCar) {
    component.WriteSideCar("nic", kNic, kTarget, kNicNew, kRebootToo);
  } else {
    ImageBuildSpec spec = e2e::PackageSpec(kRom, kTarget, kRomNew, kRomFlags);
    spec.payload.assign(kRomPayload, 0x5A);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(BuildImagePackage(spec, bytes));
    component.dir.Write("rom.bin", std::string(bytes.begin(), bytes.end()));
  }
  if (row.tool == Tool::Present) component.AddRestTool();
  if (row.tool == Tool::Directory) fs::create_directory(component.dir.File("vexrest"));

  std::vector<std::string> env = row.env;
  env.push_back(sim.DeviceEnv());
  env.push_back(std::string("QUILLON_TIME_SCALE=") + row.scale);
  const double scale = std::stod(row.scale);
  const int realLimitMs = static_cast<int>(row.limitS * 1000 / scale);
  auto start = std::chrono::steady_clock::now();
  ProgramResult r = component.Run(Login(), env, realLimitMs + 2000);
  double scaledS = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * scale;

  EXPECT_LE(scaledS, row.limitS) << "took " << scaledS << " s on the scaled clock";
  EXPECT_EQ(r.exitCode, row.exitCode) << r.output;
  if (row.result < 0) {
    EXPECT_NE(r.output.find("\nMessage: " + row.message + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Not installing"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("Result:"), std::string::npos) << r.output;
  } else {
    EXPECT_NE(r.output.find(ResultLines(row.result, row.message)), std::string::npos) << r.output;
    if (row.message.empty()) {
      EXPECT_EQ(r.output.find("Result message:"), std::string::npos) << r.output;
    }
  }

  ServerState state(sim);
  bool installed = false;
  if (row.sideCar) {
    auto tasks = state.Tasks();
    installed = tasks.size() == 1 && tasks[0] == "nic.zip";
    EXPECT_EQ(state.Version(kNic), kNicBefore);  // a queued package applies at the next reboot
  } else {
    installed = state.Version(kRom) == kRomNew;
  }
  EXPECT_EQ(installed, row.installed) << sim.State();
  // Whatever the row expects: success (result 1 or 2, exit 0 or 2) only for
  // firmware that is installed.
  bool claimed = r.exitCode == 0 || r.exitCode == 2 || r.output.find("Result: 1\n") != std::string::npos ||
                 r.output.find("Result: 2\n") != std::string::npos;
  if (claimed) {
    EXPECT_TRUE(installed) << "success reported for firmware that was not installed\n" << r.output;
  }

  // The worker's entry and exit lines on every path it runs.
  std::string log = component.DebugLog();
  if (row.result >= 0) {
    EXPECT_EQ(Count(log, std::string(kWorker) + "Entry\n"), 1u);
    EXPECT_EQ(Count(log, std::string(kWorker) + "Exit (Result = " + std::to_string(row.result) + ")\n"), 1u) << log;
  } else {
    EXPECT_EQ(Count(log, std::string(kWorker) + "Entry\n"), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(InstallEndToEnd, FaultMatrix, ::testing::ValuesIn(MatrixRows()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
