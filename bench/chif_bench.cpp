// Channel library throughput: exchanges per second on a clear and on an
// encrypted channel against quillon-vmp, each beside a raw socket ping-pong
// of the same message sizes measured in the same run (an in-process echo on
// a SOCK_SEQPACKET pair: the transport's floor). `vs_raw` is the ratio of the
// two rates; the simulator's own work per packet is part of the library's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "component/vmp_process.h"
#include "support/bytes.h"

namespace {

constexpr uint16_t kInventory = 0x0135;

const char* const kClearScenario = R"({"processor": {"generation": 4}})";
const char* const kSecureScenario = R"({"processor": {"generation": 5, "security_level": 4},
  "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}]},
  "inventory": {"devices": [{"id": "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", "version": "1.40"}], "targets": []}})";

// One simulator and the library initialised on it, for one benchmark.
class Session {
 public:
  explicit Session(const char* scenario) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return;
    dir_ = pattern;
    vmp_ = std::make_unique<VmpProcess>(dir_, scenario);
    if (!vmp_->Start(false)) return;
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    // Each benchmark has its own processor; forget the last one's generation.
    ChifSec_ResetStatus();
    ChifInitialize();
    CHIF_CREDENTIALS c;
    c.credentialType = CHIF_CRED_PLAIN;
    std::string user = "admin", password = "Quillon-Test-1";
    c.pszUserName = user.data();
    c.pszPassword = password.data();
    ChifUseCredentials(&c);
    ok_ = ChifCreate(&channel_, CHIF_TYPE_COMMAND) == 0;
  }
  ~Session() {
    if (channel_ != nullptr) ChifClose(channel_);
    if (vmp_ && vmp_->Running()) ChifTerminate();
    vmp_.reset();
    if (!dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  bool ok() const { return ok_; }
  HCHANNEL channel() const { return channel_; }

 private:
  std::string dir_;
  std::unique_ptr<VmpProcess> vmp_;
  HCHANNEL channel_ = nullptr;
  bool ok_ = false;
};

// Round trips per second of a write message of `request` packet bytes
// answered by a write completion and a reply of `reply` packet bytes.
double RawRate(size_t request, size_t reply) {
  static std::map<std::pair<size_t, size_t>, double> cache;
  auto key = std::make_pair(request, reply);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) return 0;
  std::thread echo([fd = fds[1], reply] {
    std::vector<uint8_t> in(8192), done(8, 0), out(8 + reply, 0);
    StoreU32(done.data(), 0x82);
    StoreU32(out.data(), 0x83);
    while (recv(fd, in.data(), in.size(), 0) > 0) {
      send(fd, done.data(), done.size(), MSG_NOSIGNAL);
      send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
  });
  std::vector<uint8_t> message(8 + request, 0), buffer(8192);
  StoreU32(message.data(), 2);
  constexpr int kRounds = 20000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) {
    send(fds[0], message.data(), message.size(), MSG_NOSIGNAL);
    recv(fds[0], buffer.data(), buffer.size(), 0);
    recv(fds[0], buffer.data(), buffer.size(), 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  double rate = kRounds / seconds;
  cache[key] = rate;
  return rate;
}

void Run(benchmark::State& state, const char* scenario, std::vector<uint8_t> request, size_t wireRequest,
         size_t wireReply) {
  Session session(scenario);
  if (!session.ok()) {
    state.SkipWithError("the simulator or the channel did not come up");
    return;
  }
  std::vector<uint8_t> reply(4096);
  // The first exchange builds (and secures) the driver channel.
  if (ChifPacketExchange(session.channel(), request.data(), reply.data(), 4096, 0) != 0) {
    state.SkipWithError("exchange failed");
    return;
  }
  double raw = RawRate(wireRequest, wireReply);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (ChifPacketExchange(session.channel(), request.data(), reply.data(), 4096, 0) != 0) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double rate = static_cast<double>(state.iterations()) / seconds;
  state.counters["exchanges_per_s"] = rate;
  state.counters["raw_per_s"] = raw;
  state.counters["vs_raw"] = raw > 0 ? rate / raw : 0;
}

std::vector<uint8_t> Packet(uint16_t command, size_t size) {
  std::vector<uint8_t> p(size, 0);
  StoreU16(p.data(), static_cast<uint16_t>(size));
  StoreU16(p.data() + 2, 0x0BEE);
  StoreU16(p.data() + 4, command);
  return p;
}

// Ping: 16 bytes each way, in clear.
void BM_ChifClearPing(benchmark::State& state) { Run(state, kClearScenario, Packet(CHIF_CMD_PING, 16), 16, 16); }
BENCHMARK(BM_ChifClearPing)->UseRealTime()->MinTime(1.0);

// The inventory on an encrypted, logged-in channel: 8 plain request bytes are
// 56 on the wire; the 68-byte reply comes as 84.
void BM_ChifEncryptedInventory(benchmark::State& state) {
  Run(state, kSecureScenario, Packet(kInventory, 8), 56, 84);
}
BENCHMARK(BM_ChifEncryptedInventory)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
