// Channel library exchanges against a separate process, each beside a
// baseline measured in the same run, interleaved batch by batch (the order
// alternating), with a separate process as the peer:
//
//   ClearVsPeer        the engine against quillon-pingpong, a minimal peer that
//                      answers every write at once (generation 4 Flash-sized:
//                      1084-byte requests, 60-byte replies), beside a raw
//                      ping-pong client of the same messages on the same peer:
//                      the engine's own overhead.
//   EncryptedVsPeer    the same with AES-256-GCM (generation 5 Flash-sized:
//                      2108 plain request bytes, 2156 on the wire), beside a
//                      ping-pong client that does the same GCM work per packet
//                      with mbed TLS.
//   ClearVsSimulator,  the engine uploading Flash chunks to quillon-vmp (what
//   EncryptedVsSimulator  the tests and the demo see), beside the ping-pong of
//                      the same sizes on quillon-pingpong.
//   ThreadsVsPeer/N    N threads, each on a channel of its own, beside N
//                      ping-pong clients on the same peer.
//   TransportMessages  the two-message ping-pong beside a three-message one
//                      (write completion and reply apart): what the transport
//                      alone allows.
//
// Every process runs on one processor (QUILLON_BENCH_CPU, see pingpong.h):
// the engine or client and its peer take turns there, so a round measures the
// work of both sides rather than how fast an idle virtual processor wakes up.
//
// Counters: ratio (median of the per-round rate ratios; ratio_min, ratio_max),
// engine_per_s and base_per_s, CPU per exchange (engine_cpu_us: this process
// during the engine's batches; base_cpu_us: during the baseline's;
// peer_cpu_us: the engine's peer process; base_peer_cpu_us: the baseline's),
// and allocs: heap allocations per exchange in the channel and device layers
// (every malloc, calloc or realloc of the process during the engine's
// single-threaded batches).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "component/vmp_process.h"
#include "pingpong.h"
#include "support/bytes.h"

namespace {

using pingpong::Clock;
using pingpong::Seconds;

std::atomic<uint64_t> g_allocations{0};

constexpr size_t kFlashHeader = 60;
constexpr size_t kClearChunk = 1024;   // generation 4
constexpr size_t kSecureChunk = 2048;  // generation 5
constexpr size_t kClearRequest = kFlashHeader + kClearChunk;
constexpr size_t kSecureRequest = kFlashHeader + kSecureChunk;
constexpr size_t kFlashReply = 60;
constexpr size_t kFlashOffSubCommand = 16;
constexpr size_t kFlashOffOffset = 20;
constexpr size_t kFlashOffLength = 24;
constexpr uint32_t kFlashOpen = 1, kFlashUpload = 3, kFlashReset = 6;
constexpr uint32_t kMaxImage = 64u << 20;

constexpr int kRounds = 30;
constexpr double kBatchSeconds = 0.04;

const char* const kClearScenario = R"({"processor": {"generation": 4}})";
const char* const kSecureScenario = R"({"processor": {"generation": 5, "security_level": 4},
  "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}]}})";

std::string Bin(const char* name) { return std::string(QUILLON_BIN_DIR) + "/" + name; }


// The library on one device, with `count` channels prepared (keys and login
// included) by a first exchange each.
class EngineSession {
 public:
  EngineSession(const std::string& socket, size_t count, size_t requestBytes) {
    setenv("QUILLON_CHIF_DEVICE", socket.c_str(), 1);
    // Each benchmark has its own device: forget the last one's generation.
    ChifSec_ResetStatus();
    ChifInitialize();
    initialized_ = true;
    CHIF_CREDENTIALS c;
    c.credentialType = CHIF_CRED_PLAIN;
    std::string user = "admin", password = "Quillon-Test-1";
    c.pszUserName = user.data();
    c.pszPassword = password.data();
    if (ChifUseCredentials(&c) != 0) return;
    for (size_t i = 0; i < count; ++i) {
      HCHANNEL h = nullptr;
      if (ChifCreate(&h, CHIF_TYPE_COMMAND) != 0) return;
      channels_.push_back(h);
      requests_.emplace_back(requestBytes, 0);
      replies_.emplace_back(CHIF_MAX_PACKET, 0);
      StoreU16(requests_.back().data() + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(requestBytes));
      StoreU16(requests_.back().data() + CHIF_HDR_OFF_COMMAND, 0x0089);
      if (!Exchange(i)) return;
    }
    ok_ = true;
  }
  ~EngineSession() {
    for (HCHANNEL h : channels_) ChifClose(h);
    if (initialized_) ChifTerminate();
  }
  EngineSession(const EngineSession&) = delete;
  EngineSession& operator=(const EngineSession&) = delete;

  bool ok() const { return ok_; }
  HCHANNEL channel(size_t i) const { return channels_[i]; }

  // One exchange on channel i with a Flash-sized request (its bytes are the
  // peer's business).
  bool Exchange(size_t i) {
    std::vector<uint8_t>& q = requests_[i];
    StoreU16(q.data() + CHIF_HDR_OFF_SEQUENCE, static_cast<uint16_t>(LoadU16(q.data() + CHIF_HDR_OFF_SEQUENCE) + 1));
    return ChifPacketExchange(channels_[i], q.data(), replies_[i].data(), static_cast<int32_t>(replies_[i].size()),
                              0) == 0;
  }

 private:
  bool initialized_ = false;
  bool ok_ = false;
  std::vector<HCHANNEL> channels_;
  std::vector<std::vector<uint8_t>> requests_, replies_;
};

// Flash uploads to the simulator on one channel: open once, then chunks in
// order; before the image would pass 64 MiB the handler is reset.
class SimulatorUpload {
 public:
  SimulatorUpload(HCHANNEL channel, size_t chunk) : channel_(channel), chunk_(chunk), request_(kFlashHeader + chunk, 0) {
    StoreU16(request_.data() + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(request_.size()));
    StoreU16(request_.data() + CHIF_HDR_OFF_COMMAND, 0x0089);
    ok_ = Send(kFlashOpen, 0, 0);
  }
  bool ok() const { return ok_; }

  bool Next() {
    if (offset_ + chunk_ > kMaxImage) {
      offset_ = 0;
      return Send(kFlashReset, 0, 0);
    }
    bool done = Send(kFlashUpload, offset_, static_cast<uint32_t>(chunk_));
    offset_ += static_cast<uint32_t>(chunk_);
    return done;
  }

 private:
  bool Send(uint32_t sub, uint32_t offset, uint32_t length) {
    uint8_t* q = request_.data();
    StoreU16(q + CHIF_HDR_OFF_SEQUENCE, ++sequence_);
    StoreU32(q + kFlashOffSubCommand, sub);
    StoreU32(q + kFlashOffOffset, offset);
    StoreU32(q + kFlashOffLength, length);
    if (ChifPacketExchange(channel_, q, reply_, sizeof reply_, 0) != 0) return false;
    // The result word (offset 12) of every step must be 0.
    return LoadU32(reply_ + 12) == 0;
  }

  HCHANNEL channel_;
  size_t chunk_;
  std::vector<uint8_t> request_;
  uint8_t reply_[CHIF_MAX_PACKET] = {};
  uint16_t sequence_ = 0;
  uint32_t offset_ = 0;
  bool ok_ = false;
};

// Runs `threads` workers, each doing `perThread` steps of `work(i)`, from a
// common start; returns the wall time or a negative value on a failure.
double RunThreads(size_t threads, size_t perThread, const std::function<bool(size_t)>& work) {
  if (threads == 1) {
    auto start = Clock::now();
    for (size_t k = 0; k < perThread; ++k)
      if (!work(0)) return -1;
    return Seconds(start);
  }
  std::atomic<bool> go{false}, failed{false};
  std::atomic<size_t> waiting{0};
  std::vector<std::thread> pool;
  for (size_t i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      waiting.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (size_t k = 0; k < perThread && !failed.load(); ++k)
        if (!work(i)) failed.store(true);
    });
  }
  while (waiting.load() != threads) std::this_thread::yield();
  auto start = Clock::now();
  go.store(true);
  for (auto& t : pool) t.join();
  double seconds = Seconds(start);
  return failed.load() ? -1 : seconds;
}

// What one side (engine or baseline) used over all its batches.
struct Tally {
  double seconds = 0;
  double cpu = 0;
  double peerCpu = 0;
  uint64_t allocations = 0;
  uint64_t steps = 0;
};

// The interleaved rounds: in each, a batch of the engine and a batch of the
// baseline of the same number of exchanges, the order alternating.
void Interleave(benchmark::State& state, size_t threads, pid_t enginePeer, pid_t basePeer,
                const std::function<bool(size_t)>& engine, const std::function<bool(size_t)>& base) {
  // Calibration: a batch of about kBatchSeconds on the engine.
  const size_t probe = 200;
  double probeSeconds = RunThreads(threads, probe / threads + 1, engine);
  if (probeSeconds <= 0) {
    state.SkipWithError("the engine's exchanges failed");
    return;
  }
  const double rate = static_cast<double>(probe) / probeSeconds;
  const size_t perThread = std::max<size_t>(50, static_cast<size_t>(rate * kBatchSeconds) / threads);
  Tally engineTally, baseTally;
  std::vector<double> ratios;
  auto batch = [&](bool isEngine, Tally& t) {
    const pid_t peer = isEngine ? enginePeer : basePeer;
    const double cpu0 = pingpong::ProcessCpuSeconds();
    const double peer0 = pingpong::OtherProcessCpuSeconds(peer);
    const uint64_t allocs0 = g_allocations.load();
    const double seconds = RunThreads(threads, perThread, isEngine ? engine : base);
    t.allocations += g_allocations.load() - allocs0;
    t.peerCpu += pingpong::OtherProcessCpuSeconds(peer) - peer0;
    t.cpu += pingpong::ProcessCpuSeconds() - cpu0;
    t.seconds += seconds;
    t.steps += perThread * threads;
    return seconds;
  };
  int round = 0;
  for (auto _ : state) {
    double engineSeconds = 0, baseSeconds = 0;
    if (round++ % 2 == 0) {
      engineSeconds = batch(true, engineTally);
      baseSeconds = batch(false, baseTally);
    } else {
      baseSeconds = batch(false, baseTally);
      engineSeconds = batch(true, engineTally);
    }
    if (engineSeconds <= 0 || baseSeconds <= 0) {
      state.SkipWithError(engineSeconds <= 0 ? "the engine's exchanges failed" : "the ping-pong failed");
      return;
    }
    state.SetIterationTime(engineSeconds);
    ratios.push_back(baseSeconds / engineSeconds);
  }
  const double n = static_cast<double>(engineTally.steps);
  const double m = static_cast<double>(baseTally.steps);
  state.counters["ratio"] = pingpong::Median(ratios);
  state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["engine_per_s"] = n / engineTally.seconds;
  state.counters["base_per_s"] = m / baseTally.seconds;
  state.counters["engine_cpu_us"] = engineTally.cpu / n * 1e6;
  state.counters["base_cpu_us"] = baseTally.cpu / m * 1e6;
  state.counters["peer_cpu_us"] = engineTally.peerCpu / n * 1e6;
  state.counters["base_peer_cpu_us"] = baseTally.peerCpu / m * 1e6;
  if (threads == 1) state.counters["allocs"] = static_cast<double>(engineTally.allocations) / n;
}

// The engine and the baseline on the same minimal peer.
void VsPeer(benchmark::State& state, bool secure, size_t threads) {
  const size_t request = secure ? kSecureRequest : kClearRequest;
  pingpong::PeerProcess peer(Bin("quillon-pingpong"), secure, kFlashReply, pingpong::SeparateMessages());
  if (!peer.ok()) {
    state.SkipWithError("quillon-pingpong did not start");
    return;
  }
  EngineSession session(peer.SocketPath(), threads, request);
  if (!session.ok()) {
    state.SkipWithError("the engine's channels did not come up");
    return;
  }
  std::vector<std::unique_ptr<pingpong::RawClient>> clients;
  for (size_t i = 0; i < threads; ++i) {
    clients.push_back(std::make_unique<pingpong::RawClient>(peer.SocketPath(), secure, request, pingpong::SeparateMessages()));
    if (!clients.back()->ok()) {
      state.SkipWithError("the ping-pong client did not connect");
      return;
    }
  }
  Interleave(
      state, threads, peer.Pid(), peer.Pid(), [&](size_t i) { return session.Exchange(i); },
      [&](size_t i) { return clients[i]->RoundTrip(); });
}

// The engine uploading to the simulator, the baseline on the minimal peer.
void VsSimulator(benchmark::State& state, bool secure) {
  const size_t chunk = secure ? kSecureChunk : kClearChunk;
  const size_t request = kFlashHeader + chunk;
  pingpong::ScratchDir dir;
  VmpProcess vmp(dir.path(), secure ? kSecureScenario : kClearScenario);
  pingpong::PeerProcess peer(Bin("quillon-pingpong"), secure, kFlashReply, pingpong::SeparateMessages());
  if (dir.path().empty() || !vmp.Start(false) || !peer.ok()) {
    state.SkipWithError("the simulator or quillon-pingpong did not start");
    return;
  }
  EngineSession session(vmp.SocketPath(), 0, request);
  HCHANNEL h = nullptr;
  if (ChifCreate(&h, CHIF_TYPE_COMMAND) != 0) {
    state.SkipWithError("no channel");
    return;
  }
  SimulatorUpload upload(h, chunk);
  pingpong::RawClient client(peer.SocketPath(), secure, request, pingpong::SeparateMessages());
  if (!upload.ok() || !client.ok()) {
    state.SkipWithError("the channel or the ping-pong client did not come up");
    ChifClose(h);
    return;
  }
  Interleave(
      state, 1, vmp.Pid(), peer.Pid(), [&](size_t) { return upload.Next(); },
      [&](size_t) { return client.RoundTrip(); });
  ChifClose(h);
}

void BM_ClearVsPeer(benchmark::State& state) { VsPeer(state, false, 1); }
void BM_EncryptedVsPeer(benchmark::State& state) { VsPeer(state, true, 1); }
void BM_ClearVsSimulator(benchmark::State& state) { VsSimulator(state, false); }
void BM_EncryptedVsSimulator(benchmark::State& state) { VsSimulator(state, true); }
void BM_ThreadsVsPeer(benchmark::State& state) { VsPeer(state, false, static_cast<size_t>(state.range(0))); }

// The transport alone: a three-message ping-pong (completion and reply
// apart) as the "engine" side, the two-message one as the baseline.
void BM_TransportMessages(benchmark::State& state) {
  pingpong::PeerProcess two(Bin("quillon-pingpong"), false, kFlashReply, false);
  pingpong::PeerProcess three(Bin("quillon-pingpong"), false, kFlashReply, true);
  if (!two.ok() || !three.ok()) {
    state.SkipWithError("quillon-pingpong did not start");
    return;
  }
  pingpong::RawClient twoClient(two.SocketPath(), false, kClearRequest, false);
  pingpong::RawClient threeClient(three.SocketPath(), false, kClearRequest, true);
  Interleave(
      state, 1, three.Pid(), two.Pid(), [&](size_t) { return threeClient.RoundTrip(); },
      [&](size_t) { return twoClient.RoundTrip(); });
}

BENCHMARK(BM_ClearVsPeer)->UseManualTime()->Iterations(kRounds);
BENCHMARK(BM_EncryptedVsPeer)->UseManualTime()->Iterations(kRounds);
BENCHMARK(BM_ClearVsSimulator)->UseManualTime()->Iterations(kRounds);
BENCHMARK(BM_EncryptedVsSimulator)->UseManualTime()->Iterations(kRounds);
BENCHMARK(BM_ThreadsVsPeer)->UseManualTime()->Iterations(kRounds)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(16);
BENCHMARK(BM_TransportMessages)->UseManualTime()->Iterations(kRounds);

}  // namespace

// Every heap allocation of the process is counted (the library's, mbed
// TLS's and the C++ runtime's all come through here).
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void __libc_free(void* p);

void* malloc(size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
void free(void* p) noexcept { __libc_free(p); }
}

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  benchmark::AddCustomContext("pinning", pingpong::PinToOneCpu());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
