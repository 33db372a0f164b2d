// Device flash upload throughput: a 64 MiB package through Flasher::FlashImage
// against quillon-vmp, on generation 4 in clear (1024-byte chunks) and on
// generation 5 encrypted and logged in (2048-byte chunks).
//
// Only the upload is timed, from the "Uploading image" status to "Starting
// firmware update": the polling pauses after the dispatch are the protocol's,
// not the engine's. In the same iteration, the same number of round trips of
// the same sizes runs between a raw client and quillon-pingpong, a separate
// process that answers every write at once, with the same AES-GCM work per
// packet on the encrypted run (the floor the transport allows), half before
// and half after the upload. `ratio` is the median of the iterations' rate
// ratios (`vs_raw` the ratio of the sums).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "component/vmp_process.h"
#include "images/image_builder.h"
#include "mp/flasher.h"
#include "mp/vuza.h"
#include "pingpong.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/test_credentials.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kImageBytes = 64u << 20;
constexpr size_t kFlashReplyBytes = 60;  // the simulator's Flash reply

// The flash ends as soon as it starts, so the session after the upload is short.
const char* const kClearScenario = R"({"processor": {"generation": 4}, "flash": {"duration_ms": 1}})";
const char* const kSecureScenario = R"({"processor": {"generation": 5, "security_level": 4},
  "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}]},
  "flash": {"duration_ms": 1}})";

// A well-formed package of exactly 64 MiB: the payload fills what the header,
// sub-target area, target list and instructions leave.
const std::vector<uint8_t>& Image() {
  static const std::vector<uint8_t> image = [] {
    ImageBuildSpec spec;
    spec.deviceId = FwId{0x5A, 0x1E, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D};
    spec.targets.push_back(spec.deviceId);
    spec.versionText = "9.99";
    std::vector<uint8_t> bare;
    if (!BuildImagePackage(spec, bare)) return std::vector<uint8_t>{};
    spec.payload.assign(kImageBytes - bare.size(), 0);
    for (size_t i = 0; i < spec.payload.size(); ++i) spec.payload[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
    std::vector<uint8_t> out;
    if (!BuildImagePackage(spec, out)) return std::vector<uint8_t>{};
    return out;
  }();
  return image;
}

// One simulator and a channel on it, for one benchmark.
class Session {
 public:
  explicit Session(const char* scenario) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    vmp_ = std::make_unique<VmpProcess>(dir_, scenario);
    if (!vmp_->Start(false)) return;
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    // Each benchmark has its own processor: forget the last one's generation.
    ChifSec_ResetStatus();
    VUZA::ResetGenerationCacheForTesting();
    ChifInitialize();
    UsePlainCredentials("admin", "Quillon-Test-1");
    ok_ = ChifCreate(&holder_.handle, CHIF_TYPE_COMMAND) == 0;
  }
  ~Session() {
    if (holder_.handle != nullptr) ChifClose(holder_.handle);
    if (vmp_ && vmp_->Running()) ChifTerminate();
    vmp_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool ok() const { return ok_; }
  ChannelHolder* holder() { return &holder_; }

 private:
  std::string dir_;
  std::unique_ptr<VmpProcess> vmp_;
  ChannelHolder holder_;
  bool ok_ = false;
};

// Times the upload phase of a session by its status texts.
class TimingFlasher final : public Vex::Quillon::Flasher {
 public:
  void ReportStatus(const char* text) override {
    if (std::strcmp(text, "Uploading image") == 0) uploadStart = Clock::now();
    if (std::strcmp(text, "Starting firmware update") == 0) uploadEnd = Clock::now();
  }
  void ReportProgress(int) override {}
  double UploadSeconds() const { return std::chrono::duration<double>(uploadEnd - uploadStart).count(); }

  Clock::time_point uploadStart{}, uploadEnd{};
};

void Run(benchmark::State& state, const char* scenario, size_t chunk, bool encrypted) {
  const std::vector<uint8_t>& image = Image();
  if (image.size() != kImageBytes) {
    state.SkipWithError("the package could not be built");
    return;
  }
  Session session(scenario);
  if (!session.ok()) {
    state.SkipWithError("the simulator or the channel did not come up");
    return;
  }
  // The baseline: round trips of the same plain sizes on the minimal peer
  // process, with the same AES-GCM work per packet when encrypted.
  const size_t request = 60 + chunk;
  pingpong::PeerProcess peer(std::string(QUILLON_BIN_DIR) + "/quillon-pingpong", encrypted, kFlashReplyBytes,
                             pingpong::SeparateMessages());
  pingpong::RawClient client(peer.SocketPath(), encrypted, request, pingpong::SeparateMessages());
  if (!peer.ok() || !client.ok()) {
    state.SkipWithError("the ping-pong peer did not start");
    return;
  }
  auto raw = [&client](size_t rounds) {
    auto start = Clock::now();
    for (size_t i = 0; i < rounds; ++i)
      if (!client.RoundTrip()) return 0.0;
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  const size_t chunks = (image.size() + chunk - 1) / chunk;
  double uploadSeconds = 0, rawSeconds = 0;
  std::vector<double> ratios;  // per iteration: the two halves of a baseline and the upload between them
  for (auto _ : state) {
    // Half of the baseline's round trips before the upload and half after it,
    // so that a change in the machine's load weighs on both alike.
    double before = raw(chunks / 2);
    TimingFlasher flasher;
    flasher.channel = session.holder();
    if (!flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size()))) {
      state.SkipWithError(flasher.lastError != nullptr ? flasher.lastError : "the flash failed");
      break;
    }
    double upload = flasher.UploadSeconds();
    double after = raw(chunks - chunks / 2);
    if (before <= 0 || after <= 0) {
      state.SkipWithError("the ping-pong failed");
      break;
    }
    state.SetIterationTime(upload);
    uploadSeconds += upload;
    rawSeconds += before + after;
    if (upload > 0) ratios.push_back((before + after) / upload);
  }
  if (uploadSeconds <= 0 || rawSeconds <= 0) return;
  double iterations = static_cast<double>(state.iterations());
  double megabytes = static_cast<double>(image.size()) * iterations / 1e6;
  state.counters["MBps"] = megabytes / uploadSeconds;
  state.counters["raw_MBps"] = megabytes / rawSeconds;
  state.counters["vs_raw"] = rawSeconds / uploadSeconds;
  // A shared machine's load comes and goes; the median iteration shows it least.
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) {
    state.counters["vs_raw_median"] = ratios[ratios.size() / 2];
    state.counters["ratio"] = pingpong::Median(ratios);
    state.counters["ratio_min"] = ratios.front();
    state.counters["ratio_max"] = ratios.back();
  }
  state.counters["chunks_per_s"] = static_cast<double>(chunks) * iterations / uploadSeconds;
}

// Generation 4, in clear: 65536 chunks of 1024 bytes, 1084-byte requests.
void BM_FlashUploadClearGen4(benchmark::State& state) { Run(state, kClearScenario, 1024, false); }
BENCHMARK(BM_FlashUploadClearGen4)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Generation 5, encrypted and logged in: 32768 chunks of 2048 bytes, 2108
// plain request bytes (2156 on the wire), 60-byte replies (76 on the wire).
void BM_FlashUploadEncryptedGen5(benchmark::State& state) { Run(state, kSecureScenario, 2048, true); }
BENCHMARK(BM_FlashUploadEncryptedGen5)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The polling pauses after each upload are not measured; let them pass
  // more quickly (the simulator inherits the setting). A much faster clock
  // would shrink the transport's own time-outs below a loaded machine's jitter.
  setenv("QUILLON_TIME_SCALE", "20", 0);
  signal(SIGPIPE, SIG_IGN);
  // VRNDEBUGLOG=file (and VRNDEBUGLEVEL) keeps the library's log of a run.
  if (std::getenv("VRNDEBUGLOG") != nullptr) DebugSetEnabled(true);
  benchmark::AddCustomContext("pinning", pingpong::PinToOneCpu());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
