// The device goes away and comes back while several threads exchange on a
// shared channel, on channels of their own and on bare driver channels.
// Every call must end (with a reply or a failure), no thread may get the
// reply to another's request, and once the device is back everything works
// again. Built also under the thread sanitizer (make test-tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "chif/qar_ci.h"
#include "component/vmp_process.h"
#include "support/bytes.h"
#include "support/temp_dir.h"

namespace {

constexpr uint16_t kBrenwick = 0x0113;
constexpr int kRemovals = 3;
constexpr const char* kScenario =
    R"({"processor": {"generation": 4}, "brenwick": {"family": 7, "major": 1, "minor": 4, "revision": 5}})";

void SleepRealMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Tally {
  std::atomic<int> replies{0};
  std::atomic<int> failures{0};
  std::atomic<int> wrongReplies{0};
};

// One exchange of the Brenwick query with `sequence`; true on a right reply.
bool Exchange(HCHANNEL h, uint16_t sequence, Tally* tally) {
  std::vector<uint8_t> request(8, 0), reply(256, 0);
  StoreU16(request.data(), 8);
  StoreU16(request.data() + 2, sequence);
  StoreU16(request.data() + 4, kBrenwick);
  uint32_t r = ChifPacketExchange(h, request.data(), reply.data(), static_cast<int32_t>(reply.size()), 0);
  if (r != 0) {
    tally->failures.fetch_add(1);
    return false;
  }
  if (LoadU16(reply.data() + 2) != sequence || (LoadU16(reply.data() + 4) & 0x7FFF) != kBrenwick) {
    tally->wrongReplies.fetch_add(1);
    return false;
  }
  tally->replies.fetch_add(1);
  return true;
}

// A ping straight over a driver channel: create, write, read, close.
void DriverChannelRound(uint16_t sequence, Tally* tally) {
  HQARCI ch = nullptr;
  if (QarCiCreate(nullptr, &ch, 2, 4096, 2, 4096, 0) != CI_STATUS_SUCCESS) {
    tally->failures.fetch_add(1);
    SleepRealMs(5);
    return;
  }
  std::vector<uint8_t> ping(16, 0), reply(64, 0);
  StoreU16(ping.data(), 16);
  StoreU16(ping.data() + 2, sequence);
  StoreU16(ping.data() + 4, CHIF_CMD_PING);
  uint32_t status = 0;
  uint32_t wait = 2000;
  if (QarCiWrite(ch, ping.data(), 16) != 0 || QarCiRead(ch, reply.data(), 64, &status, &wait) == 0) {
    tally->failures.fetch_add(1);
  } else if (LoadU16(reply.data() + 2) != sequence) {
    tally->wrongReplies.fetch_add(1);
  } else {
    tally->replies.fetch_add(1);
  }
  QarCiClose(ch);
}

class DeviceRemovalStress : public ::testing::Test {
 protected:
  void SetUp() override {
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), kScenario);
    ASSERT_TRUE(vmp_->Start(false)) << vmp_->Log();
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    ChifSec_ResetStatus();
    ChifInitialize();
  }
  void TearDown() override {
    ChifTerminate();
    vmp_->Stop();
    unsetenv("QUILLON_CHIF_DEVICE");
  }

  TempDir dir_;
  std::unique_ptr<VmpProcess> vmp_;
};

TEST_F(DeviceRemovalStress, RemovalAndReturnUnderTraffic) {
  HCHANNEL shared = nullptr;
  ASSERT_EQ(ChifCreate(&shared, CHIF_TYPE_COMMAND), 0u);
  std::atomic<bool> stop{false};
  Tally tally;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint16_t i = 0; !stop.load(); ++i) {
        // A failed exchange leaves the channel to be reset, as the command
        // layer does.
        if (!Exchange(shared, static_cast<uint16_t>(0x1000 * (t + 1) + (i & 0x0FFF)), &tally)) {
          ChifReset(shared);
          SleepRealMs(2);
        }
      }
    });
  }
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (uint16_t round = 0; !stop.load(); ++round) {
        HCHANNEL own = nullptr;
        if (ChifCreate(&own, CHIF_TYPE_COMMAND) != 0) {
          tally.failures.fetch_add(1);
          SleepRealMs(5);
          continue;
        }
        for (uint16_t i = 0; i < 20 && !stop.load(); ++i) {
          // After a failure this thread starts over with a new channel.
          if (!Exchange(own, static_cast<uint16_t>(0x8000 + 0x1000 * t + ((round * 20 + i) & 0x0FFF)), &tally)) {
            SleepRealMs(2);
            break;
          }
        }
        ChifClose(own);
      }
    });
  }
  threads.emplace_back([&] {
    for (uint16_t i = 1; !stop.load(); ++i) DriverChannelRound(static_cast<uint16_t>(0x4000 + (i & 0x0FFF)), &tally);
  });

  for (int round = 0; round < kRemovals; ++round) {
    SleepRealMs(150);
    vmp_->Stop();
    SleepRealMs(100);
    ASSERT_TRUE(vmp_->Start(false)) << vmp_->Log();
  }
  SleepRealMs(200);
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_EQ(tally.wrongReplies.load(), 0);
  EXPECT_GT(tally.replies.load(), 0);
  EXPECT_GT(tally.failures.load(), 0) << "the removals went unnoticed";

  // Back: a new channel, the shared one and a driver channel all work.
  bool freshWorks = false;
  for (int i = 0; i < 500 && !freshWorks; ++i) {
    HCHANNEL fresh = nullptr;
    if (ChifCreate(&fresh, CHIF_TYPE_COMMAND) == 0) {
      freshWorks = Exchange(fresh, 0x7001, &tally);
      ChifClose(fresh);
    }
    if (!freshWorks) SleepRealMs(20);
  }
  EXPECT_TRUE(freshWorks);
  bool sharedWorks = false;
  for (int i = 0; i < 20 && !sharedWorks; ++i) {
    sharedWorks = Exchange(shared, static_cast<uint16_t>(0x7100 + i), &tally);
    if (!sharedWorks) ChifReset(shared);
  }
  EXPECT_TRUE(sharedWorks);
  int before = tally.replies.load();
  DriverChannelRound(0x7200, &tally);
  EXPECT_EQ(tally.replies.load(), before + 1);
  EXPECT_EQ(tally.wrongReplies.load(), 0);
  EXPECT_EQ(ChifClose(shared), 0u);
}

}  // namespace
