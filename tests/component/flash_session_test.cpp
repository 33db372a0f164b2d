// The device flash session and the restart supervision against quillon-vmp:
// every outcome of the session as one table of cases, the chunks as they
// cross the wire, and the wait for a restarting processor. Times are read on
// the scaled clock that the engine and the simulator share.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "component/vmp_process.h"
#include "images/image_builder.h"
#include "mp/flasher.h"
#include "mp/queries.h"
#include "mp/vuza.h"
#include "platform/platform.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_credentials.h"

namespace {

using nlohmann::json;

// The protocol's waits (3 s polls, 45 s before the first probe) run 20 times
// faster, as in the other component tests of this program (the clock's scale
// is read once per process); the simulator inherits the setting, and an
// explicit setting wins. The cases hold at any scale from 10 to 100.
const bool kTimeScaleSet = [] {
  setenv("QUILLON_TIME_SCALE", "20", 0);
  return true;
}();

// The session's user texts, written out by hand.
constexpr const char* kTextNeedNewer =
    "A newer version of the management processor firmware is required to perform this operation.";
constexpr const char* kTextInProgress = "Another flash operation is already in progress.";
constexpr const char* kTextNotAvailable = "Device flash is not available.";
constexpr const char* kTextQueryFailed = "Unable to query device flash status.";
constexpr const char* kTextUploadFailed = "Failed to upload device firmware image.";
constexpr const char* kTextDispatchFailed =
    "Failed to begin firmware update. The most likely cause is an invalid image.";
constexpr const char* kTextProgressUnknown =
    "Failed to determine progress of device flash operation. Please examine server's Kestrelog to verify the "
    "flash result.";
constexpr const char* kTextAlreadyQueued =
    "This firmware is already queued for installation. You must reboot to complete the flash process before "
    "running this component again.";
constexpr const char* kTextFlashFailed = "Device flash has failed.";

constexpr const char* kDeviceId = "{6a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d}";
constexpr uint32_t kSubOpen = 1, kSubClose = 2, kSubUpload = 3, kSubDispatch = 4, kSubQuery = 5, kSubReset = 6;

std::string Gen4Scenario(const std::string& flash, const std::string& faults = "[]") {
  return R"({"name": "flash-gen4", "processor": {"generation": 4, "security_level": 3},
  "inventory": {"devices": [{"id": ")" + std::string(kDeviceId) + R"(", "version": "1.00"}], "targets": []},
  "flash": )" + flash + R"(, "faults": )" + faults + "}";
}

// Generation 5 with a login required: every flash request travels encrypted.
std::string Gen5Scenario(const std::string& flash, const std::string& faults = "[]") {
  return R"({"name": "flash-gen5", "processor": {"generation": 5, "security_level": 4},
  "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}]},
  "inventory": {"devices": [{"id": ")" + std::string(kDeviceId) + R"(", "version": "1.00"}], "targets": []},
  "flash": )" + flash + R"(, "faults": )" + faults + "}";
}

// A well-formed package of exactly `total` bytes (at least the bare package).
std::vector<uint8_t> Package(size_t total, uint32_t updateFlags = 0) {
  ImageBuildSpec spec;
  EXPECT_TRUE(ParseFwId(kDeviceId, spec.deviceId));
  spec.targets.push_back(spec.deviceId);
  spec.versionText = "2.00";
  spec.updateFlags = updateFlags;
  std::vector<uint8_t> bare;
  EXPECT_TRUE(BuildImagePackage(spec, bare));
  if (total < bare.size()) return std::vector<uint8_t>(total, 0x5C);  // too small to be a package
  spec.payload.resize(total - bare.size());
  for (size_t i = 0; i < spec.payload.size(); ++i) spec.payload[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> out;
  EXPECT_TRUE(BuildImagePackage(spec, out));
  EXPECT_EQ(out.size(), total);
  return out;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// One Flash request as the simulator saw it: what it logged, and the plain
// request bytes (from the decrypted text of an encrypted request).
struct WireFlash {
  uint32_t subCommand = 0;
  int32_t result = 0;
  uint32_t offset = 0, length = 0, parameter = 0;
  std::vector<uint8_t> data;
};

// One simulator, the channel library on it and a channel, for one case.
class FlashSim {
 public:
  explicit FlashSim(const std::string& scenario) {
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), scenario);
    started_ = vmp_->Start();
    if (!started_) return;
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    // Every case has its own processor: forget the last one's generation.
    ChifSec_ResetStatus();
    VUZA::ResetGenerationCacheForTesting();
    ChifInitialize();
    UsePlainCredentials("admin", "Quillon-Test-1");
    opened_ = ChifCreate(&holder.handle, CHIF_TYPE_COMMAND) == 0;
  }
  ~FlashSim() {
    if (holder.handle != nullptr) ChifClose(holder.handle);
    if (started_) ChifTerminate();
    vmp_->Stop();
    unsetenv("QUILLON_CHIF_DEVICE");
    VUZA::ResetGenerationCacheForTesting();
  }
  FlashSim(const FlashSim&) = delete;
  FlashSim& operator=(const FlashSim&) = delete;

  bool ok() const { return started_ && opened_; }
  std::string Log() const { return vmp_->Log(); }

  std::vector<json> Transcript() const {
    std::vector<json> out;
    for (const auto& line : vmp_->TranscriptLines()) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }

  std::vector<WireFlash> FlashRequests() const {
    std::vector<WireFlash> out;
    for (const auto& j : Transcript()) {
      if (j.value("dir", "") != "in" || !j.contains("flash")) continue;
      WireFlash w;
      w.subCommand = j["flash"].value("sub_command", 0u);
      w.result = j["flash"].value("result", 0);
      std::vector<uint8_t> plain;
      if (j.contains("decrypted")) {
        plain.assign(8, 0);
        auto body = FromHex(j["decrypted"].value("hex", ""));
        plain.insert(plain.end(), body.begin(), body.end());
      } else {
        plain = FromHex(j.value("hex", ""));
      }
      if (plain.size() >= 60) {
        w.offset = LoadU32(plain.data() + 20);
        w.length = LoadU32(plain.data() + 24);
        w.parameter = LoadU32(plain.data() + 28);
        size_t n = std::min<size_t>(w.length, plain.size() - 60);
        w.data.assign(plain.begin() + 60, plain.begin() + 60 + static_cast<long>(n));
      }
      out.push_back(std::move(w));
    }
    return out;
  }

  size_t CountSub(uint32_t sub) const {
    size_t n = 0;
    for (const auto& w : FlashRequests()) n += w.subCommand == sub;
    return n;
  }

  // Events and writes of one kind, e.g. ("event", "arrival") or ("command_name", "Ping").
  size_t Count(const std::string& key, const std::string& value) const {
    size_t n = 0;
    for (const auto& j : Transcript()) {
      if (j.contains(key) && j[key] == value) ++n;
      if (j.contains("packet") && j["packet"].contains(key) && j["packet"][key] == value && j.value("dir", "") == "in")
        ++n;
    }
    return n;
  }

  ChannelHolder holder;

 private:
  TempDir dir_;
  std::unique_ptr<VmpProcess> vmp_;
  bool started_ = false;
  bool opened_ = false;
};

class RecordingFlasher : public Vex::Quillon::Flasher {
 public:
  void ReportProgress(int percent) override {
    progress.push_back(percent);
    Flasher::ReportProgress(percent);
  }
  std::vector<int> progress;
};

double ScaledSecondsSince(uint64_t startMs) {
  return static_cast<double>(platform::TickMs() - startMs) / 1000.0;
}

}  // namespace

// ---- The session's outcomes ---------------------------------------------------------

TEST(FlashSessionVmpTest, EveryOutcomeOfTheSession) {
  struct Case {
    const char* name;
    std::string flash;   // the scenario's flash section
    std::string faults;  // its fault rules
    int32_t stallTimeout, flashTimeout;
    const char* text;    // nullptr: success
    uint32_t processorCode;
    size_t resets, closes;
    double minSeconds, maxSeconds;  // scaled time that FlashImage takes
    const char* logLine;
  };
  const std::string quick = R"({"duration_ms": 2000})";
  const Case cases[] = {
      {"open answers 1", R"({"open_result": 1})", "[]", 300, 1800, kTextInProgress, 0, 0, 0, 0, 5,
       "Quillon: OpenDeviceFlash returned 1\n"},
      {"open answers 2", R"({"open_result": 2})", "[]", 300, 1800, kTextInProgress, 0, 0, 0, 0, 5,
       "Quillon: OpenDeviceFlash returned 2\n"},
      {"open answers 3", R"({"open_result": 3})", "[]", 300, 1800, kTextNeedNewer, 0, 0, 0, 0, 5,
       "Quillon: OpenDeviceFlash returned 3\n"},
      {"open answers 9", R"({"open_result": 9})", "[]", 300, 1800, kTextNotAvailable, 0, 0, 0, 0, 5,
       "Quillon: OpenDeviceFlash returned 9\n"},
      {"first handler query fails", quick, R"([{"type": "status", "sub_command": "query", "count": 1, "value": 5}])",
       300, 1800, kTextQueryFailed, 0, 0, 1, 0, 5, nullptr},
      {"handler busy", R"({"handler_state": 1})", "[]", 300, 1800, kTextInProgress, 0, 0, 1, 0, 5,
       "Quillon: QueryDeviceFlashHandler returned 1\n"},
      {"handler holds a finished flash", R"({"handler_state": 2, "duration_ms": 2000})", "[]", 300, 1800, nullptr,
       0, 2, 1, 3, 15, "Quillon: QueryDeviceFlashHandler returned 2\n"},
      {"handler holds a failed flash", R"({"handler_state": 3, "duration_ms": 2000})", "[]", 300, 1800, nullptr, 0,
       2, 1, 3, 15, "Quillon: QueryDeviceFlashHandler returned 3\n"},
      {"third chunk refused", quick,
       R"([{"type": "status", "sub_command": "upload", "skip": 2, "count": 1, "value": 5}])", 300, 1800,
       kTextUploadFailed, 0, 1, 1, 0, 5, "Quillon: Error 5 at offset 2048\n"},
      {"dispatch refused", R"({"dispatch_result": 6})", "[]", 300, 1800, kTextDispatchFailed, 0, 1, 1, 0, 5,
       "Quillon: Error! DeviceFlashDispatch returned 6\n"},
      {"polling query refused", quick,
       R"([{"type": "status", "sub_command": "query", "parameter": "percent", "count": 1, "value": 5}])", 300, 1800,
       kTextProgressUnknown, 0, 0, 0, 3, 10, nullptr},
      {"polling query unanswered", quick,
       R"([{"type": "no_reply", "sub_command": "query", "parameter": "state", "skip": 1, "count": 1}])", 300, 1800,
       kTextProgressUnknown, 0, 0, 0, 63, 78, "Vex::DeviceFlashCommand: VUZA command failed\n"},
      {"stall", R"({"outcome": "stall", "stop_percent": 40, "duration_ms": 2000})", "[]", 10, 1800,
       kTextProgressUnknown, 0, 0, 0, 10, 22, "Quillon: Flash appears to be stuck!\n"},
      {"overall time-out", R"({"outcome": "endless", "duration_ms": 2000})", "[]", 5, 20, kTextProgressUnknown, 0, 0,
       0, 20, 30, "Quillon: Flash took too long!\n"},
      {"failed with code 43", R"({"outcome": "fail", "stop_percent": 30, "duration_ms": 2000, "error_code": 43})",
       "[]", 300, 1800, kTextAlreadyQueued, 43, 1, 1, 3, 15,
       "Quillon: Internal management processor error code = 43\n"},
      {"failed with code 7", R"({"outcome": "fail", "stop_percent": 30, "duration_ms": 2000, "error_code": 7})", "[]",
       300, 1800, kTextFlashFailed, 7, 1, 1, 3, 15, "Quillon: Error! Status=3 Percent=30\n"},
      {"failed without a code", R"({"outcome": "fail", "stop_percent": 30, "duration_ms": 2000})", "[]", 300, 1800,
       kTextFlashFailed, 0, 1, 1, 3, 15, "Quillon: Error! Status=3 Percent=30\n"},
      {"success", quick, "[]", 300, 1800, nullptr, 0, 1, 1, 3, 15, "Quillon: Success! Status=2 Percent=100\n"},
      {"success, handler back to idle", R"({"duration_ms": 2000, "after_success": "idle"})", "[]", 300, 1800, nullptr,
       0, 1, 1, 3, 15, "Quillon: Success! Status=0 Percent=100\n"},
      // Replies that hold too little are failures, never zero-filled success.
      {"state reply cut before its result", quick,
       R"([{"type": "short", "sub_command": "query", "count": 1, "bytes": 12}])", 300, 1800, kTextQueryFailed, 0, 0,
       1, 0, 5, "Vex::DeviceFlashCommand: VUZA command failed\n"},
      {"percent reply cut before its output", quick,
       R"([{"type": "short", "sub_command": "query", "parameter": "percent", "count": 1, "bytes": 16}])", 300, 1800,
       kTextProgressUnknown, 0, 0, 0, 3, 10, "Vex::DeviceFlashCommand: VUZA command failed\n"},
      {"handler in an unknown state", quick,
       R"([{"type": "output", "sub_command": "query", "count": 1, "value": 7}])", 300, 1800, kTextNotAvailable, 0, 0,
       1, 0, 5, "Quillon: QueryDeviceFlashHandler returned 7\n"},
  };
  const std::vector<uint8_t> image = Package(5000);  // five chunks on generation 4
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlashSim sim(Gen4Scenario(c.flash, c.faults));
    if (!sim.ok()) {
      ADD_FAILURE() << "the simulator did not come up: " << sim.Log();
      continue;
    }
    LogCapture log;
    Vex::Quillon::Flasher flasher;
    flasher.channel = &sim.holder;
    flasher.stallTimeout = c.stallTimeout;
    flasher.flashTimeout = c.flashTimeout;
    uint64_t start = platform::TickMs();
    bool ok = flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size()));
    double seconds = ScaledSecondsSince(start);

    EXPECT_EQ(ok, c.text == nullptr);
    if (c.text == nullptr) {
      EXPECT_EQ(flasher.lastError, nullptr);
    } else {
      EXPECT_STREQ(flasher.lastError, c.text);
    }
    EXPECT_EQ(flasher.processorErrorCode, c.processorCode);
    EXPECT_EQ(sim.CountSub(kSubReset), c.resets);
    EXPECT_EQ(sim.CountSub(kSubClose), c.closes);
    EXPECT_EQ(sim.CountSub(kSubOpen), 1u);
    EXPECT_GE(seconds, c.minSeconds);
    EXPECT_LE(seconds, c.maxSeconds);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Has(c.logLine)) << log.Text();
    }
    // A session that got a result closes last; one left open ends on a query.
    std::vector<WireFlash> wire = sim.FlashRequests();
    ASSERT_FALSE(wire.empty());
    if (c.closes != 0) {
      EXPECT_EQ(wire.back().subCommand, kSubClose);
    }
    // A result still held from before is cleared right after the state query.
    if (c.resets == 2) {
      ASSERT_GE(wire.size(), 4u);
      EXPECT_EQ(wire[2].subCommand, kSubReset);
      EXPECT_EQ(wire[3].subCommand, kSubUpload);
    }
  }
}

// ---- Chunks on the wire -----------------------------------------------------------------

TEST(FlashSessionVmpTest, ChunksOnTheWire) {
  struct Chunk {
    uint32_t offset, length;
    bool operator==(const Chunk&) const = default;
  };
  struct Case {
    int generation;
    size_t size;
    std::vector<Chunk> chunks;
    std::vector<int> uploadProgress;  // reports up to the dispatch
  } cases[] = {
      {5, 0, {}, {0, 100}},
      {5, 2048, {{0, 2048}}, {0, 100}},
      {5, 2049, {{0, 2048}, {2048, 1}}, {0, 99, 100}},
      {4, 0, {}, {0, 100}},
      {4, 2048, {{0, 1024}, {1024, 1024}}, {0, 50, 100}},
      {4, 2049, {{0, 1024}, {1024, 1024}, {2048, 1}}, {0, 49, 99, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("generation " + std::to_string(c.generation) + ", " + std::to_string(c.size) + " bytes");
    std::string flash = R"({"duration_ms": 1000})";
    FlashSim sim(c.generation == 5 ? Gen5Scenario(flash) : Gen4Scenario(flash));
    ASSERT_TRUE(sim.ok()) << sim.Log();
    std::vector<uint8_t> image = Package(c.size);
    RecordingFlasher flasher;
    flasher.channel = &sim.holder;
    bool ok = flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size()));
    // An empty image is no package: the processor refuses its dispatch.
    EXPECT_EQ(ok, c.size != 0) << (flasher.lastError != nullptr ? flasher.lastError : "");

    std::vector<Chunk> chunks;
    std::vector<uint8_t> received;
    std::vector<uint32_t> order;
    for (const auto& w : sim.FlashRequests()) {
      order.push_back(w.subCommand);
      if (w.subCommand != kSubUpload) continue;
      chunks.push_back({w.offset, w.length});
      received.insert(received.end(), w.data.begin(), w.data.end());
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(received, image);
    // open, state query, the chunks, then the dispatch
    ASSERT_GE(order.size(), 3 + c.chunks.size());
    EXPECT_EQ(order[0], kSubOpen);
    EXPECT_EQ(order[1], kSubQuery);
    EXPECT_EQ(order[2 + c.chunks.size()], kSubDispatch);
    ASSERT_GE(flasher.progress.size(), c.uploadProgress.size());
    EXPECT_EQ(std::vector<int>(flasher.progress.begin(), flasher.progress.begin() + c.uploadProgress.size()),
              c.uploadProgress);
    if (c.generation == 5) {
      EXPECT_GT(sim.Count("login", "accepted"), 0u) << "the requests travelled encrypted";
    }
  }
}

// ---- Restart supervision -------------------------------------------------------------------

TEST(RestartVmpTest, ProcessorThatAnswersIsAliveAfterThePauses) {
  FlashSim sim(Gen4Scenario("{}"));
  ASSERT_TRUE(sim.ok()) << sim.Log();
  ChannelHolder fresh;
  uint64_t start = platform::TickMs();
  EXPECT_TRUE(Vex::VerifyFirmwareIsAlive(&fresh, 75));
  double seconds = ScaledSecondsSince(start);
  // A 1 s pause after each of Create, Ping1, Ping2 and Ping3, 3 s before Ping2
  // and Ping3, and the channel calls.
  EXPECT_GE(seconds, 10.0);
  EXPECT_LE(seconds, 16.0);
  EXPECT_EQ(sim.Count("command_name", "Ping"), 3u);
  ASSERT_NE(fresh.handle, nullptr);
  EXPECT_EQ(fresh.lastStatus, 0u);
  ChifClose(fresh.handle);
}

TEST(RestartVmpTest, LimitOfZeroTouchesNothing) {
  FlashSim sim(Gen4Scenario("{}"));
  ASSERT_TRUE(sim.ok()) << sim.Log();
  ASSERT_EQ(ChifPing(sim.holder.handle), 0u);
  size_t before = sim.Transcript().size();
  EXPECT_FALSE(Vex::VerifyFirmwareIsAlive(&sim.holder, 0));
  EXPECT_EQ(sim.Transcript().size(), before);
  EXPECT_NE(sim.holder.handle, nullptr);
}

TEST(RestartVmpTest, ProcessorThatNeverComesBackFailsAtTheLimit) {
  FlashSim sim(Gen4Scenario(R"({"duration_ms": 1000, "restart_delay_ms": 500, "restart_ms": -1})"));
  ASSERT_TRUE(sim.ok()) << sim.Log();
  std::vector<uint8_t> image = Package(3000, 1);  // update flag bit 0: the processor restarts
  Vex::Quillon::Flasher flasher;
  flasher.channel = &sim.holder;
  ASSERT_TRUE(flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size())));
  LogCapture log;
  uint64_t start = platform::TickMs();
  EXPECT_FALSE(Vex::WaitForRebootToComplete(&sim.holder));
  double seconds = ScaledSecondsSince(start);
  // 45 s before the first probe, 75 s of probing; a step begun before the
  // limit may run to its end.
  EXPECT_GE(seconds, 120.0);
  EXPECT_LE(seconds, 128.0);
  EXPECT_TRUE(log.Has("Vex::VerifyFirmwareIsAlive: He's dead Jim\n"));
  EXPECT_EQ(sim.Count("event", "removal"), 1u);
  EXPECT_EQ(sim.Count("event", "arrival"), 1u);
}

TEST(RestartVmpTest, FailedThirdPingAfterTheRestartStartsThePingsOver) {
  // Back after 30 s, before the first probe; the third ping after the restart fails.
  FlashSim sim(Gen4Scenario(R"({"duration_ms": 1000, "restart_delay_ms": 500, "restart_ms": 30000})",
                            R"([{"type": "chif_error", "command": "Ping", "after_restart": true, "skip": 2, "count": 1}])"));
  ASSERT_TRUE(sim.ok()) << sim.Log();
  std::vector<uint8_t> image = Package(3000, 1);
  Vex::Quillon::Flasher flasher;
  flasher.channel = &sim.holder;
  ASSERT_TRUE(flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size())));
  LogCapture log;
  uint64_t start = platform::TickMs();
  EXPECT_TRUE(Vex::WaitForRebootToComplete(&sim.holder));
  double seconds = ScaledSecondsSince(start);
  // 45 s; Create, Ping1, Ping2, Ping3 (10 s); Reset and the three pings again (10 s).
  EXPECT_GE(seconds, 65.0);
  EXPECT_LE(seconds, 75.0);
  EXPECT_EQ(sim.Count("command_name", "Ping"), 6u);
  EXPECT_EQ(sim.Count("event", "arrival"), 2u);
  size_t reset = log.Find("Vex::VerifyFirmwareIsAlive: Reset\n");
  ASSERT_NE(reset, std::string::npos);
  EXPECT_LT(log.Find("Vex::VerifyFirmwareIsAlive: Ping3\n"), reset);
  EXPECT_NE(sim.holder.handle, nullptr);
}

TEST(RestartVmpTest, RemovalAndReturnDuringTheWaitLeaveALoggedInChannel) {
  // Away from 1 s after the close until 61 s: the first probes at 45 s find
  // no device, the later ones find it back.
  FlashSim sim(Gen5Scenario(R"({"duration_ms": 1000, "restart_delay_ms": 1000, "restart_ms": 60000})"));
  ASSERT_TRUE(sim.ok()) << sim.Log();
  std::vector<uint8_t> image = Package(5000, 1);
  Vex::Quillon::Flasher flasher;
  flasher.channel = &sim.holder;
  ASSERT_TRUE(flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size())))
      << (flasher.lastError != nullptr ? flasher.lastError : "");
  uint64_t start = platform::TickMs();
  LogCapture log;
  EXPECT_TRUE(Vex::WaitForRebootToComplete(&sim.holder));
  double seconds = ScaledSecondsSince(start);
  EXPECT_GE(seconds, 60.0);
  EXPECT_LE(seconds, 120.0);
  EXPECT_TRUE(log.Has("Vex::VerifyFirmwareIsAlive: Reset\n")) << "the first probes failed";
  EXPECT_TRUE(log.Has("Vex::VerifyFirmwareIsAlive: It's alive!\n"));
  EXPECT_EQ(sim.Count("event", "removal"), 1u);
  EXPECT_EQ(sim.Count("event", "arrival"), 2u);

  // The channel works, encrypted and logged in: the inventory needs a login.
  size_t loginsBefore = sim.Count("login", "accepted");
  std::vector<Vex::InventoryEntry> list = Vex::GetQuillonInventory(&sim.holder);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].VersionText(), "2.00") << "the flashed version, kept across the restart";
  EXPECT_EQ(sim.Count("login", "accepted"), loginsBefore) << "no new login was needed";
  // The processor came back without a session: the engine logged in again.
  std::vector<json> lines = sim.Transcript();
  size_t lastArrival = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].value("event", "") == "arrival") lastArrival = i;
  }
  size_t loginsAfterArrival = 0;
  for (size_t i = lastArrival; i < lines.size(); ++i) loginsAfterArrival += lines[i].value("login", "") == "accepted";
  EXPECT_GE(loginsAfterArrival, 1u);
}
