// Several threads exchanging at once on shared and on separate channels,
// in clear and encrypted, against the simulator. Every reply must be the
// one for its own request; the library's log must show no sequence
// mismatch. Built also under the thread sanitizer (make test-tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "support/test_credentials.h"
#include "component/vmp_process.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/temp_dir.h"

namespace {

// Each scenario in kCases gets its own run with the simulator. Four threads share one channel,
// four threads each create, use and close three channels of their own, and one more thread resets
// the shared channel five times while they run. Every request carries a sequence from a range that
// belongs to one thread, and the reply must echo that sequence and the command with status 0.
// After all threads join, every counter must be zero and the shared channel must still ping and
// close. The log must have no sequence mismatch and no exchange error line.
constexpr int kSharedThreads = 4;
constexpr int kOwnThreads = 4;
// Each shared thread makes 150 exchanges; each own-channel thread makes 150 / 3 = 50 per round
// over three rounds.
constexpr int kExchanges = 150;
constexpr int kResets = 5;

struct StressCase {
  const char* name;
  const char* scenario;
  uint16_t command;
};

// The encrypted scenario's account matches the credentials that SetUp passes to
// UsePlainCredentials.
const StressCase kCases[] = {
    {"Clear", R"({"processor": {"generation": 4}, "brenwick": {"family": 7, "major": 1, "minor": 4, "revision": 5}})",
     0x0113},
    {"Encrypted", R"({"processor": {"generation": 5, "security_level": 4},
      "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}]},
      "inventory": {"devices": [{"id": "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", "version": "1.40"}], "targets": []}})",
     0x0135},
};

// gtest prints a failing case by its name instead of its raw bytes.
void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class ChifStress : public ::testing::TestWithParam<StressCase> {
 protected:
  void SetUp() override {
    logPath_ = dir_.File("library.log");
    setenv("VRNDEBUGLOG", logPath_.c_str(), 1);
    setenv("VRNDEBUGLEVEL", "2", 1);
    DebugReset();
    DebugSetEnabled(true);
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), GetParam().scenario);
    ASSERT_TRUE(vmp_->Start(false)) << vmp_->Log();
    // The library is pointed at the running simulator's socket before ChifInitialize.
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    ChifSec_ResetStatus();
    ChifInitialize();
    ASSERT_EQ(UsePlainCredentials("admin", "Quillon-Test-1"), 0u);
  }
  void TearDown() override {
    // TearDown undoes SetUp in reverse: the library is terminated before the simulator stops.
    ChifTerminate();
    vmp_->Stop();
    DebugReset();
    unsetenv("VRNDEBUGLOG");
    unsetenv("VRNDEBUGLEVEL");
    unsetenv("QUILLON_CHIF_DEVICE");
  }

  TempDir dir_;
  std::string logPath_;
  std::unique_ptr<VmpProcess> vmp_;
};

// Runs `count` exchanges with sequences `base`+i on `h`; counts failures.
void Worker(HCHANNEL h, uint16_t command, uint16_t base, int count, std::atomic<int>* failures,
            std::atomic<int>* wrongReplies) {
  // The request is only an 8-byte header: size 8 at offset 0, sequence at 2, command at 4.
  std::vector<uint8_t> request(8, 0), reply(4096, 0);
  for (int i = 0; i < count; ++i) {
    // Example: shared thread t=1 uses 0x2000 to 0x2095, and own thread t=3 in round 2 uses 0xB200
    // to 0xB231. No range overlaps another, so a reply meant for another thread shows as a wrong
    // sequence.
    uint16_t sequence = static_cast<uint16_t>(base + i);
    StoreU16(request.data(), 8);
    StoreU16(request.data() + 2, sequence);
    StoreU16(request.data() + 4, command);
    uint32_t r = ChifPacketExchange(h, request.data(), reply.data(), static_cast<int32_t>(reply.size()), 0);
    // A successful reply must echo the sequence and the command (top bit masked off) and carry
    // status 0 at offset 8.
    if (r != 0) {
      failures->fetch_add(1);
    } else if (LoadU16(reply.data() + 2) != sequence || (LoadU16(reply.data() + 4) & 0x7FFF) != command ||
               LoadU32(reply.data() + 8) != 0) {
      wrongReplies->fetch_add(1);
    }
  }
}

TEST_P(ChifStress, ThreadsOnSharedAndSeparateChannels) {
  const uint16_t command = GetParam().command;
  HCHANNEL shared = nullptr;
  ASSERT_EQ(ChifCreate(&shared, CHIF_TYPE_COMMAND), 0u);
  std::atomic<int> failures{0}, wrongReplies{0}, resetFailures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kSharedThreads; ++t) {
    // Bases 0x1000 to 0x4000 keep the shared threads' sequences apart.
    threads.emplace_back(Worker, shared, command, static_cast<uint16_t>(0x1000 * (t + 1)), kExchanges, &failures,
                         &wrongReplies);
  }
  for (int t = 0; t < kOwnThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each of these creates, uses and closes its channels while the others run.
      for (int round = 0; round < 3; ++round) {
        HCHANNEL own = nullptr;
        if (ChifCreate(&own, CHIF_TYPE_COMMAND) != 0) {
          failures.fetch_add(1);
          continue;
        }
        Worker(own, command, static_cast<uint16_t>(0x8000 + 0x1000 * t + 0x100 * round), kExchanges / 3, &failures,
               &wrongReplies);
        if (ChifClose(own) != 0) failures.fetch_add(1);
      }
    });
  }
  // One reset every 20 ms, about 100 ms in all, lands while the exchanges are in flight.
  threads.emplace_back([&] {
    for (int i = 0; i < kResets; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (ChifReset(shared) != 0) resetFailures.fetch_add(1);
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrongReplies.load(), 0);
  EXPECT_EQ(resetFailures.load(), 0);
  // A ping after all resets shows the shared channel still works.
  EXPECT_EQ(ChifPing(shared), 0u);
  EXPECT_EQ(ChifClose(shared), 0u);
  // A failure line of our own shows that the log is being written.
  EXPECT_EQ(ChifClose(nullptr), 87u);
  DebugReset();
  std::string log = ReadFileText(logPath_);
  EXPECT_NE(log.find("ChifClose: Invalid parameter: hChannel == NULL"), std::string::npos);
  // Only the first 4000 characters of the log go into the failure message.
  EXPECT_EQ(log.find("Sequence number mismatch"), std::string::npos) << log.substr(0, 4000);
  // Any exchange error the library logged counts as a failure, even one a thread never saw.
  EXPECT_EQ(log.find("ChifPacketExchange:"), std::string::npos) << log.substr(0, 4000);
}

// Each case is named after its name field, for example
// Channels/ChifStress.ThreadsOnSharedAndSeparateChannels/Clear.
INSTANTIATE_TEST_SUITE_P(Channels, ChifStress, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StressCase>& info) { return info.param.name; });

}  // namespace
