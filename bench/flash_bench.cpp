// Device flash upload throughput: a 64 MiB package through Flasher::FlashImage
// against quillon-vmp, on generation 4 in clear (1024-byte chunks) and on
// generation 5 encrypted and logged in (2048-byte chunks).
//
// Only the upload is timed, from the "Uploading image" status to "Starting
// firmware update": the polling pauses after the dispatch are the protocol's,
// not the engine's. In the same iteration, the same number of round trips of
// the same wire sizes runs over a SOCK_SEQPACKET pair against a separate echo
// process (the floor the transport allows, with a process boundary like the
// simulator's), half before and half after the upload. `vs_raw` is the ratio
// of the two rates.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "support/bytes.h"
#include "support/debug_log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kImageBytes = 64u << 20;
constexpr size_t kWireHeader = 8;        // kind and value words of the transport
constexpr size_t kFlashReplyBytes = 60;  // the simulator's Flash reply
constexpr size_t kGcmRequestExtra = 48;  // token and tag
constexpr size_t kGcmReplyExtra = 16;    // tag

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
    CHIF_CREDENTIALS c;
    c.credentialType = CHIF_CRED_PLAIN;
    std::string user = "admin", password = "Quillon-Test-1";
    c.pszUserName = user.data();
    c.pszPassword = password.data();
    ChifUseCredentials(&c);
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

// An echo process on a SOCK_SEQPACKET pair: every message is answered by a
// write completion and a reply of `replyBytes` packet bytes, as the
// simulator answers a write.
class EchoPeer {
 public:
  explicit EchoPeer(size_t replyBytes) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      std::vector<uint8_t> in(8192), done(kWireHeader, 0), out(kWireHeader + replyBytes, 0);
      StoreU32(done.data(), 0x82);
      StoreU32(out.data(), 0x83);
      while (recv(fds[1], in.data(), in.size(), 0) > 0) {
        send(fds[1], done.data(), done.size(), MSG_NOSIGNAL);
        send(fds[1], out.data(), out.size(), MSG_NOSIGNAL);
      }
      _exit(0);
    }
    close(fds[1]);
    fd_ = pid_ > 0 ? fds[0] : -1;
    if (pid_ <= 0) close(fds[0]);
  }
  ~EchoPeer() {
    if (fd_ >= 0) close(fd_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  EchoPeer(const EchoPeer&) = delete;
  EchoPeer& operator=(const EchoPeer&) = delete;
  bool ok() const { return fd_ >= 0; }

  // Seconds for `rounds` round trips of a `requestBytes` packet.
  double Run(size_t rounds, size_t requestBytes) {
    std::vector<uint8_t> message(kWireHeader + requestBytes, 0), buffer(8192);
    StoreU32(message.data(), 2);
    auto start = Clock::now();
    for (size_t i = 0; i < rounds; ++i) {
      if (send(fd_, message.data(), message.size(), MSG_NOSIGNAL) < 0) return 0;
      if (recv(fd_, buffer.data(), buffer.size(), 0) <= 0) return 0;
      if (recv(fd_, buffer.data(), buffer.size(), 0) <= 0) return 0;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  int fd_ = -1;
  pid_t pid_ = -1;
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
  const size_t request = 60 + chunk + (encrypted ? kGcmRequestExtra : 0);
  const size_t reply = kFlashReplyBytes + (encrypted ? kGcmReplyExtra : 0);
  EchoPeer peer(reply);
  if (!peer.ok()) {
    state.SkipWithError("the echo process did not start");
    return;
  }
  const size_t chunks = (image.size() + chunk - 1) / chunk;
  double uploadSeconds = 0, rawSeconds = 0;
  std::vector<double> ratios;  // per iteration: the two halves of a baseline and the upload between them
  for (auto _ : state) {
    // Half of the baseline's round trips before the upload and half after it,
    // so that a change in the machine's load weighs on both alike.
    double before = peer.Run(chunks / 2, request);
    TimingFlasher flasher;
    flasher.channel = session.holder();
    if (!flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size()))) {
      state.SkipWithError(flasher.lastError != nullptr ? flasher.lastError : "the flash failed");
      break;
    }
    double upload = flasher.UploadSeconds();
    double raw = before + peer.Run(chunks - chunks / 2, request);
    state.SetIterationTime(upload);
    uploadSeconds += upload;
    rawSeconds += raw;
    if (upload > 0) ratios.push_back(raw / upload);
  }
  if (uploadSeconds <= 0 || rawSeconds <= 0) return;
  double iterations = static_cast<double>(state.iterations());
  double megabytes = static_cast<double>(image.size()) * iterations / 1e6;
  state.counters["MBps"] = megabytes / uploadSeconds;
  state.counters["raw_MBps"] = megabytes / rawSeconds;
  state.counters["vs_raw"] = rawSeconds / uploadSeconds;
  // A shared machine's load comes and goes; the median iteration shows it least.
  std::sort(ratios.begin(), ratios.end());
  if (!ratios.empty()) state.counters["vs_raw_median"] = ratios[ratios.size() / 2];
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
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
