// vexrest against quillon-vmp's REST interface: what the task queue takes
// and refuses, how the answer reaches the exit code, and the service's
// faults.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "component/vmp_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;

// Start uses this by default; ServiceFaults and ScenarioKeyIsChecked build their own scenarios
// with a rest.fault key.
constexpr const char* kScenario = R"({"processor": {"generation": 5, "security_level": 3}})";

// A state file whose processor has received rom.zip with the queue option.
constexpr const char* kQueuedState =
    R"({"format": 1, "queued": [{"device": "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}", "version": "2.12",)"
    R"( "text": "rom.zip"}]})";

std::string Tool() { return std::string(QUILLON_BIN_DIR) + "/vexrest"; }

// Reads the task names straight from the state file the service writes, so a test sees what was
// stored rather than what vexrest printed. A missing or unparsable file gives an empty list.
std::vector<std::string> Tasks(const VmpProcess& vmp) {
  json j = json::parse(ReadFileText(vmp.StatePath()), nullptr, false);
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains("taskqueue")) return out;
  for (const auto& t : j["taskqueue"]) out.push_back(t["name"]);
  return out;
}

class Vexrest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set in the test process's environment, with overwrite on, before any service is started.
    setenv("QUILLON_TIME_SCALE", "100", 1);
    // Every test starts with rom.zip already received with the queue option, so it is the only
    // name taskqueue create accepts; other.zip is refused.
    dir_.Write("state.json", kQueuedState);
  }
  // Replaces any earlier service object. The new one works on the same dir_, so the state file and
  // any queue written by an earlier run carry over.
  bool Start(const std::string& scenario = kScenario) {
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), scenario);
    return vmp_->Start();
  }
  // Takes env by value and adds the socket path to the copy, so the caller's list is left as it
  // is; --nocache is always passed.
  ProgramResult Create(const std::string& name, std::vector<std::string> env = {}) {
    env.push_back("QUILLON_CHIF_DEVICE=" + vmp_->SocketPath());
    return RunProgram({Tool(), "--nocache", "taskqueue", "create", name}, env);
  }

  TempDir dir_;
  std::unique_ptr<VmpProcess> vmp_;
};

TEST_F(Vexrest, QueuesAReceivedPackageOnceAndKeepsItAcrossRestarts) {
  ASSERT_TRUE(Start()) << vmp_->Log();
  ProgramResult r = Create("rom.zip");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("vexrest: task queued: rom.zip\n"), std::string::npos) << r.output;
  EXPECT_EQ(Tasks(*vmp_), std::vector<std::string>{"rom.zip"});

  r = Create("rom.zip");  // already there: accepted, not added twice
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(Tasks(*vmp_), std::vector<std::string>{"rom.zip"});

  // Stopping and starting the same service reloads the state file, and the queued name is still
  // there, once.
  vmp_->Stop();
  ASSERT_TRUE(vmp_->Start()) << vmp_->Log();
  EXPECT_EQ(Tasks(*vmp_), std::vector<std::string>{"rom.zip"});
  EXPECT_NE(vmp_->Log().find("listening"), std::string::npos);
}

TEST_F(Vexrest, AnswersAndExitCodes) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program name; empty: taskqueue create <package>
    std::string package;
    std::vector<std::string> env;
    int exitCode;
    const char* output;
  };
  // Exit 1 is a refusal, 2 a usage or input error and 3 a failed connection. The name that differs
  // only in case shows matching is exact, and the line-end case shows a name cannot carry a second
  // request.
  const Case cases[] = {
      {"not received for queueing", {}, "other.zip", {}, 1, "was not received for queueing"},
      {"name differs in case", {}, "ROM.zip", {}, 1, "was not received for queueing"},
      {"no service", {}, "rom.zip", {"VEXREST_SOCKET=/nonexistent/vexchif.rest"}, 3, "cannot connect"},
      {"no arguments", {"--nocache"}, "", {}, 2, "Usage: vexrest"},
      {"another request", {"taskqueue", "delete", "rom.zip"}, "", {}, 2, "Usage: vexrest"},
      {"a line end in the name", {}, "rom.zip\ntaskqueue create other.zip", {}, 2, "cannot hold a line end"},
      {"a bad exit knob", {}, "rom.zip", {"VEXREST_EXIT=256"}, 2, "VEXREST_EXIT must be a number"},
      {"help", {"--help"}, "", {}, 0, "Usage: vexrest"},
  };
  ASSERT_TRUE(Start()) << vmp_->Log();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.push_back("QUILLON_CHIF_DEVICE=" + vmp_->SocketPath());
    std::vector<std::string> args = {Tool()};
    // An empty args list means the usual create request for c.package; otherwise args replace it
    // entirely, so "--nocache" alone sends no request.
    if (c.args.empty()) {
      args.insert(args.end(), {"--nocache", "taskqueue", "create", c.package});
    } else {
      args.insert(args.end(), c.args.begin(), c.args.end());
    }
    ProgramResult r = RunProgram(args, env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
  // None of the cases, the help run included, may have added a task.
  EXPECT_TRUE(Tasks(*vmp_).empty());
}

TEST_F(Vexrest, ServiceFaults) {
  struct Case {
    const char* fault;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {"refuse", 1, "refused the task: the installation task queue is not available"},
      {"close", 3, "closed the connection without an answer"},
  };
  // Each case starts its own service with the fault in the scenario and stops it at the end, so
  // one fault never reaches the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    ASSERT_TRUE(Start(std::string(R"({"processor": {"generation": 5}, "rest": {"fault": ")") + c.fault + "\"}}"))
        << vmp_->Log();
    ProgramResult r = Create("rom.zip");
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    EXPECT_TRUE(Tasks(*vmp_).empty());
    vmp_->Stop();
  }
}

TEST_F(Vexrest, ScenarioKeyIsChecked) {
  // An unknown fault value keeps the service from starting, and its log names the offending key.
  vmp_ = std::make_unique<VmpProcess>(dir_.path(), R"({"rest": {"fault": "sometimes"}})");
  EXPECT_FALSE(vmp_->Start());
  EXPECT_NE(vmp_->Log().find("rest.fault"), std::string::npos) << vmp_->Log();
}

// The REST service on a loopback TCP port: VEXREST_SOCKET=tcp:127.0.0.1:PORT
// queues the package; a TCP device without VEXREST_SOCKET, another address
// or nothing listening is refused.
TEST_F(Vexrest, QueuesOverLoopbackTcp) {
  vmp_ = std::make_unique<VmpProcess>(dir_.path(), kScenario);
  vmp_->UseTcp(false);
  ASSERT_TRUE(vmp_->Start()) << vmp_->Log();
  // The cases below build their addresses from this port, so it must be a real one.
  ASSERT_NE(vmp_->RestPort(), 0) << vmp_->Log();
  const std::string device = "QUILLON_CHIF_DEVICE=" + vmp_->TcpDevice();
  const std::string port = std::to_string(vmp_->RestPort());
  struct Case {
    const char* name;
    std::string package;
    std::vector<std::string> env;
    int exitCode;
    const char* output;
  };
  const Case cases[] = {
      {"not received for queueing", "other.zip", {device, "VEXREST_SOCKET=tcp:127.0.0.1:" + port}, 1,
       "was not received for queueing"},
      {"a TCP device without VEXREST_SOCKET", "rom.zip", {device}, 3, "set VEXREST_SOCKET=tcp:127.0.0.1:PORT"},
      {"another address", "rom.zip", {device, "VEXREST_SOCKET=tcp:10.1.2.3:" + port}, 2, "not a loopback address"},
      {"no port", "rom.zip", {device, "VEXREST_SOCKET=tcp:127.0.0.1"}, 2, "not a loopback address"},
      {"the device port is no REST service", "rom.zip",
       {device, "VEXREST_SOCKET=" + vmp_->TcpDevice()}, 3, "closed the connection without an answer"},
      {"queued", "rom.zip", {device, "VEXREST_SOCKET=tcp:localhost:" + port}, 0, "vexrest: task queued: rom.zip\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramResult r = RunProgram({Tool(), "--nocache", "taskqueue", "create", c.package}, c.env);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
  }
  // Only the last case queued anything, so the queue holds rom.zip once.
  EXPECT_EQ(Tasks(*vmp_), std::vector<std::string>{"rom.zip"});
  vmp_->Stop();
  // After Stop nothing listens on the port, so the same request now fails to connect, with exit
  // code 3.
  ProgramResult r = RunProgram({Tool(), "--nocache", "taskqueue", "create", "rom.zip"},
                               {device, "VEXREST_SOCKET=tcp:127.0.0.1:" + port});
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("cannot connect to tcp:127.0.0.1:" + port), std::string::npos) << r.output;
}

// A request line without its end that keeps growing is refused, and the
// service goes on serving.
TEST_F(Vexrest, OverlongRequestIsRefused) {
  ASSERT_TRUE(Start()) << vmp_->Log();
  // A 5000-character name makes the service refuse the request as too long. The create that
  // follows shows the service still answers.
  ProgramResult r = Create(std::string(5000, 'x'));
  EXPECT_EQ(r.exitCode, 1) << r.output;
  EXPECT_NE(r.output.find("request too long"), std::string::npos) << r.output;
  EXPECT_EQ(Create("rom.zip").exitCode, 0);
}

}  // namespace
