// The restart supervision's state machine on a scripted channel and a fake
// clock: which channel calls and pauses happen in which order, and when it
// gives up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mp/flasher.h"
#include "support/fake_channel.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

using Calls = std::vector<std::string>;

class RestartTest : public ::testing::Test {
 protected:
  FakeChannel fake;
  FakeClock clock{&fake.calls};  // pauses appear among the channel calls
  LogCapture log;
};

// The three pings from a fresh channel, with their pauses.
const Calls kThreePings = {"ping", "sleep 1000", "sleep 3000", "ping", "sleep 1000",
                           "sleep 3000", "ping", "sleep 1000"};

Calls Join(std::initializer_list<Calls> parts) {
  Calls out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST_F(RestartTest, AnsweringProcessorIsAliveAfterTenSecondsOfPauses) {
  ChannelHolder holder;
  EXPECT_TRUE(Vex::VerifyFirmwareIsAlive(&holder, 75));
  EXPECT_EQ(fake.calls, Join({{"create 0", "sleep 1000"}, kThreePings}));
  EXPECT_EQ(clock.now, 10000u);
  EXPECT_EQ(holder.handle, fake.Handle());
  EXPECT_EQ(holder.lastStatus, 0u);
  const char* lines[] = {
      "Vex::VerifyFirmwareIsAlive: Checking management processor\n", "Vex::VerifyFirmwareIsAlive: Create\n",
      "Vex::VerifyFirmwareIsAlive: Ping1\n", "Vex::VerifyFirmwareIsAlive: Ping2\n",
      "Vex::VerifyFirmwareIsAlive: Ping3\n", "Vex::VerifyFirmwareIsAlive: It's alive!\n"};
  size_t at = 0;
  for (const char* line : lines) {
    size_t found = log.Text().find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    at = found;
  }
}

TEST_F(RestartTest, HolderWithAChannelStartsWithAReset) {
  ChannelHolder holder{fake.Handle(), 0};
  EXPECT_TRUE(Vex::VerifyFirmwareIsAlive(&holder, 75));
  EXPECT_EQ(fake.calls, Join({{"chif reset", "sleep 1000"}, kThreePings}));
}

TEST_F(RestartTest, OneFailedThirdPingStartsThePingsOver) {
  ChannelHolder holder;
  fake.PingResults({0, 0, 121});
  EXPECT_TRUE(Vex::VerifyFirmwareIsAlive(&holder, 75));
  EXPECT_EQ(fake.calls, Join({{"create 0", "sleep 1000"}, kThreePings, {"chif reset", "sleep 1000"}, kThreePings}));
  EXPECT_EQ(clock.now, 20000u);
}

TEST_F(RestartTest, FailuresGoBackToResetOrStayInCreate) {
  ChannelHolder holder;
  fake.FailCreate(2);
  clock.onSleep = [&](uint64_t now) {
    if (now == 2000) fake.FailCreate(0);  // the device is back after two attempts
  };
  fake.ChifResetResults({109});
  fake.PingResults({121});
  EXPECT_TRUE(Vex::VerifyFirmwareIsAlive(&holder, 75));
  EXPECT_EQ(fake.calls, Join({{"create 0", "sleep 1000", "create 0", "sleep 1000", "create 0", "sleep 1000",
                               "ping", "sleep 1000", "chif reset", "sleep 1000", "chif reset", "sleep 1000"},
                              kThreePings}));
}

TEST_F(RestartTest, LimitOfZeroGivesUpBeforeAnyChannelCall) {
  for (int32_t limit : {0, -5}) {
    fake.calls.clear();
    ChannelHolder holder{fake.Handle(), 0};
    EXPECT_FALSE(Vex::VerifyFirmwareIsAlive(&holder, limit)) << limit;
    EXPECT_TRUE(fake.calls.empty()) << limit;
    EXPECT_EQ(holder.handle, fake.Handle()) << limit;
  }
  EXPECT_TRUE(log.Has("Vex::VerifyFirmwareIsAlive: He's dead Jim\n"));
}

TEST_F(RestartTest, ProcessorThatNeverComesBackFailsAtTheLimit) {
  ChannelHolder holder{fake.Handle(), 0};
  fake.ChifResetResults(std::deque<uint32_t>(200, 2));
  EXPECT_FALSE(Vex::VerifyFirmwareIsAlive(&holder, 75));
  // One reset a second; the check before the 76th finds 75 s gone.
  EXPECT_EQ(clock.now, 75000u);
  size_t resets = 0;
  for (const auto& c : fake.calls) resets += c == "chif reset";
  EXPECT_EQ(resets, 75u);
  EXPECT_EQ(holder.lastStatus, 2u);
  EXPECT_TRUE(log.Has("Vex::VerifyFirmwareIsAlive: He's dead Jim\n"));
}

TEST_F(RestartTest, PingsThatKeepFailingAreCutOffByTheLimit) {
  // Each round: reset, ping1, ping2 failing after its 3 s pause.
  ChannelHolder holder{fake.Handle(), 0};
  std::deque<uint32_t> pings;
  for (int i = 0; i < 50; ++i) {
    pings.push_back(0);
    pings.push_back(121);
  }
  fake.PingResults(pings);
  EXPECT_FALSE(Vex::VerifyFirmwareIsAlive(&holder, 21));
  // Rounds of 1 + 1 + 4 s. The limit is checked between steps only: the Ping2
  // begun at 20 s runs to its end, and the check at 24 s gives up.
  EXPECT_EQ(clock.now, 24000u);
}

TEST_F(RestartTest, NoHolderUsesAPrivateChannel) {
  EXPECT_TRUE(Vex::VerifyFirmwareIsAlive(nullptr, 75));
  EXPECT_EQ(fake.calls, Join({{"init", "create 0", "chif reset", "sleep 1000"}, kThreePings, {"close", "term"}}));
}

TEST_F(RestartTest, RebootWaitClosesTheChannelWaitsThenProbes) {
  ChannelHolder holder{fake.Handle(), 0};
  EXPECT_TRUE(Vex::WaitForRebootToComplete(&holder));
  EXPECT_EQ(fake.calls, Join({{"close", "sleep 45000", "create 0", "sleep 1000"}, kThreePings}));
  EXPECT_EQ(holder.handle, fake.Handle());
  EXPECT_TRUE(log.Has("Vex::WaitForRebootToComplete: Waiting for Vex to come back\n"));
}

TEST_F(RestartTest, RebootWaitGivesUpAfterSeventyFiveSecondsOfProbing) {
  ChannelHolder holder{fake.Handle(), 0};
  fake.FailCreate(2);
  EXPECT_FALSE(Vex::WaitForRebootToComplete(&holder));
  EXPECT_EQ(clock.now, 45000u + 75000u);
  EXPECT_EQ(holder.handle, nullptr);
}
