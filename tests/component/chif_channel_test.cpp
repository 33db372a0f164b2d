// The channel core against the simulator: exchanges on every channel type,
// time-outs, transport faults and recovery.
#include <algorithm>
#include <string>

#include "component/chif_fixture.h"
#include "platform/platform.h"
#include "support/win32_status.h"

namespace {

using ChifChannelTest = ChifVmpTest;

TEST_F(ChifChannelTest, ExchangesOnEveryChannelTypeWithItsBuffers) {
  StartWith(Gen4Scenario());
  // send count/size, receive count/size as SET_BUFFERS carries them.
  const char* const buffers[] = {
      "02000000001000000200000000100000", "02000000001000000200000000100000", "02000000000400000200000000040000",
      "02000000000400000400000000040000", "02000000001000000200000000100000", "02000000001000000400000000100000",
      "02000000000400000200000000040000", "02000000000400000200000000040000", "02000000001000000200000000100000",
      "02000000001000000200000000100000",
  };
  for (uint32_t type = 0; type <= 9; ++type) {
    HCHANNEL h = nullptr;
    ASSERT_EQ(ChifCreate(&h, type), 0u) << type;
    EXPECT_EQ(ChifPing(h), 0u) << type;
    std::vector<uint8_t> reply;
    EXPECT_EQ(GetStatus(h, &reply, static_cast<uint16_t>(0x4000 + type)), 0u) << type;
    EXPECT_EQ(LoadU16(reply.data() + CHIF_HDR_OFF_SEQUENCE), 0x4000 + type);
    EXPECT_EQ(reply[17], 2) << "firmware major";
    EXPECT_EQ(reply[16], 55) << "firmware minor";
    EXPECT_EQ(ChifClose(h), 0u);
  }
  auto sets = TranscriptWith("\"control\":\"SET_BUFFERS\"");
  // The first channel is the library's own status query (type 8).
  ASSERT_EQ(sets.size(), 11u);
  for (uint32_t type = 0; type <= 9; ++type) {
    EXPECT_TRUE(Has(sets[type + 1], std::string("\"hex\":\"") + buffers[type] + "\"")) << type << ": " << sets[type + 1];
  }
  // Priority 0 on every channel.
  for (auto& line : TranscriptWith("\"control\":\"SET_PRIORITY\"")) EXPECT_TRUE(Has(line, "\"hex\":\"00000000\""));
}

TEST_F(ChifChannelTest, NoReplyWaitsForTheTimeoutWithSixSecondReads) {
  StartWith(Gen4Scenario(R"([{"type": "no_reply", "command": "Brenwick"}])"));
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  ASSERT_EQ(ChifPing(h), 0u);
  struct Case {
    int32_t timeout;
    uint32_t setDefault;
    uint64_t minMs, maxMs;
  } cases[] = {
      // Upper bounds leave room for a loaded machine, not for one more read.
      // 0 is the channel's default of 15000 ms: reads at 0, 6 and 12 s.
      {0, 0, 17000, 23500},
      // Any timeout still allows one read of up to 6000 ms.
      {1, 0, 5500, 11500},
      {2500, 0, 5500, 11500},
      // A changed default is what 0 means.
      {0, 7000, 11500, 17500},
  };
  uint16_t sequence = 0x100;
  for (const auto& c : cases) {
    if (c.setDefault != 0) {
      ASSERT_EQ(ChifSetRecvTimeout(h, c.setDefault), 0u);
    }
    uint64_t start = platform::TickMs();
    EXPECT_EQ(Exchange(h, kBrenwick, ++sequence, c.timeout), win32::ERROR_NO_DATA) << c.timeout;
    uint64_t elapsed = platform::TickMs() - start;
    EXPECT_GE(elapsed, c.minMs) << c.timeout;
    EXPECT_LE(elapsed, c.maxMs) << c.timeout;
  }
  // A time-out leaves the channel usable.
  EXPECT_EQ(ChifPing(h), 0u);
  ChifClose(h);
}

struct FaultCase {
  const char* name;
  const char* faults;
  size_t capacity;
  int32_t timeout;
  uint32_t status;
  // Whether the channel then needs a reset (109 until ChifReset).
  bool needsReset;
};

const FaultCase kFaultCases[] = {
    {"busy three times is retried", R"([{"type": "busy", "command": "Brenwick", "count": 3}])", 256, 0, 0, false},
    {"busy for good", R"([{"type": "busy", "command": "Brenwick"}])", 256, 0, win32::ERROR_BUSY, true},
    {"broken pipe", R"([{"type": "broken_pipe", "command": "Brenwick", "count": 1}])", 256, 0,
     win32::ERROR_BROKEN_PIPE, true},
    {"write completes broken", R"([{"type": "write_error", "command": "Brenwick", "count": 1, "value": 109}])", 256, 0,
     win32::ERROR_BROKEN_PIPE, true},
    {"no reply", R"([{"type": "no_reply", "command": "Brenwick", "count": 1}])", 256, 1000, win32::ERROR_NO_DATA,
     false},
    {"late reply", R"([{"type": "delay", "command": "Brenwick", "count": 1, "delay_ms": 9000}])", 256, 1000,
     win32::ERROR_NO_DATA, false},
    {"two stale sequence numbers", R"([{"type": "wrong_sequence", "command": "Brenwick", "count": 1,
      "wrong_replies": 2, "then_reply": true}])",
     256, 0, 0, false},
    {"three stale sequence numbers", R"([{"type": "wrong_sequence", "command": "Brenwick", "count": 1,
      "wrong_replies": 3, "then_reply": true}])",
     256, 0, win32::ERROR_INVALID_DATA, false},
    {"runt reply", R"([{"type": "runt", "command": "Brenwick", "count": 1, "bytes": 6}])", 256, 0,
     win32::ERROR_INVALID_DATA, false},
    {"incomplete reply", R"([{"type": "runt", "command": "Brenwick", "count": 1, "bytes": 12}])", 256, 0,
     win32::ERROR_INVALID_DATA, false},
    {"oversized reply", R"([{"type": "oversized", "command": "Brenwick", "count": 1, "bytes": 512}])", 256, 0,
     win32::ERROR_INSUFFICIENT_BUFFER, false},
    {"access denied", R"([{"type": "chif_error", "command": "Brenwick", "count": 1, "code": "0xFFFF0004"}])", 256, 0,
     win32::ERROR_ACCESS_DENIED, false},
    {"other CHIF error", R"([{"type": "chif_error", "command": "Brenwick", "count": 1, "code": "0xFFFF0001"}])", 256,
     0, win32::ERROR_CHIF_ERROR, false},
    {"short CHIF error", R"([{"type": "chif_error", "command": "Brenwick", "count": 1, "short": true}])", 256, 0,
     win32::ERROR_CHIF_ERROR, false},
};

TEST_F(ChifChannelTest, FaultsGiveTheirStatus) {
  for (const auto& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    TearDown();
    StartWith(Gen4Scenario(c.faults));
    HCHANNEL h = nullptr;
    ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
    ASSERT_EQ(ChifPing(h), 0u);
    std::vector<uint8_t> reply;
    EXPECT_EQ(Exchange(h, kBrenwick, 0x2001, c.timeout, c.capacity, &reply), c.status);
    if (c.status == 0) {
      EXPECT_EQ(LoadU16(reply.data() + CHIF_HDR_OFF_SEQUENCE), 0x2001);
    }
    size_t writes = Writes().size();
    if (c.needsReset) {
      // Refused without touching the driver until the channel is reset.
      EXPECT_EQ(Exchange(h, kBrenwick, 0x2002), win32::ERROR_BROKEN_PIPE);
      EXPECT_EQ(Writes().size(), writes);
      EXPECT_EQ(ChifReset(h), 0u);
      // Let a "for good" fault run out of the way: the next command differs.
      EXPECT_EQ(ChifPing(h), 0u);
    } else {
      // The next exchange gets its own reply, whatever came late.
      EXPECT_EQ(Exchange(h, kBrenwick, 0x2003, 0, 256, &reply), 0u);
      EXPECT_EQ(LoadU16(reply.data() + CHIF_HDR_OFF_SEQUENCE), 0x2003);
    }
    ChifClose(h);
  }
}

TEST_F(ChifChannelTest, BusyDriverIsRetriedTenTimesAt50Ms) {
  StartWith(Gen4Scenario(R"([{"type": "busy", "command": "Brenwick", "count": 10}])"));
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kBrenwick, 0x3001), 0u);
  auto writes = Writes();
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(),
                          [](const std::string& w) { return Has(w, "\"command_name\":\"Brenwick\""); }),
            11);
  ChifClose(h);
}

TEST_F(ChifChannelTest, ResetAndVerifyRecoversABrokenChannel) {
  StartWith(Gen4Scenario(R"([{"type": "broken_pipe", "command": "Brenwick", "count": 1}])"));
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kBrenwick, 0x3101), win32::ERROR_BROKEN_PIPE);
  EXPECT_EQ(ChifPing(h), win32::ERROR_BROKEN_PIPE);
  EXPECT_EQ(ChifResetAndVerify(h), 0u);
  EXPECT_EQ(Exchange(h, kBrenwick, 0x3102), 0u);
  ChifClose(h);
}

TEST_F(ChifChannelTest, ResetOfALiveChannelResetsTheDriverChannel) {
  StartWith(Gen4Scenario());
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  ASSERT_EQ(ChifPing(h), 0u);
  EXPECT_EQ(ChifReset(h), 0u);
  EXPECT_EQ(ChifPing(h), 0u);
  EXPECT_EQ(TranscriptWith("\"control\":\"RESET_CHANNEL\"").size(), 1u);
  // A driver reset that fails makes a new driver channel.
  ChifClose(h);
}

TEST_F(ChifChannelTest, FailedDriverResetBuildsANewDriverChannel) {
  StartWith(Gen4Scenario(R"([{"type": "control_error", "control": "RESET_CHANNEL", "value": 31}])"));
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  ASSERT_EQ(ChifPing(h), 0u);
  size_t connects = TranscriptWith("\"event\":\"connect\"").size();
  EXPECT_EQ(ChifReset(h), 0u);
  EXPECT_EQ(ChifPing(h), 0u);
  EXPECT_EQ(TranscriptWith("\"event\":\"connect\"").size(), connects + 1);
  ChifClose(h);
}

TEST_F(ChifChannelTest, FailedChannelCreationIsReportedAndRetriedNextTime) {
  StartWith(Gen4Scenario(R"([{"type": "control_error", "control": "SET_BUFFERS", "value": 87, "count": 2}])"));
  HCHANNEL h = nullptr;
  // The library's own status query takes the first failure.
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_STATUS), 0u);
  EXPECT_EQ(ChifPing(h), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifPing(h), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifPing(h), 0u);
  ChifClose(h);
}

// The driver also answers 87 when it refuses buffer settings for the moment:
// reset and verify tries again instead of giving up at once.
TEST_F(ChifChannelTest, ResetAndVerifyRetriesRefusedBufferSettings) {
  StartWith(Gen4Scenario(R"([{"type": "control_error", "control": "SET_BUFFERS", "value": 87, "count": 2}])"));
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_STATUS), 0u);
  EXPECT_EQ(ChifResetAndVerify(h), 0u);
  EXPECT_EQ(TranscriptWith("\"control\":\"SET_BUFFERS\"").size(), 3u);
  EXPECT_EQ(ChifPing(h), 0u);
  ChifClose(h);
}

TEST_F(ChifChannelTest, ResetAndVerifyGivesUpAtOnceWhenTheDeviceIsGone) {
  StartWith(Gen4Scenario());
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  ASSERT_EQ(ChifPing(h), 0u);
  vmp_->Stop();
  uint64_t start = platform::TickMs();
  EXPECT_EQ(ChifResetAndVerify(h), win32::ERROR_FILE_NOT_FOUND);
  EXPECT_LT(platform::TickMs() - start, 10000u);
  ChifClose(h);
}

TEST_F(ChifChannelTest, RemovalAndArrivalWhileChannelsAreOpen) {
  StartWith(Gen4Scenario());
  HCHANNEL a = nullptr, b = nullptr;
  ASSERT_EQ(ChifCreate(&a, CHIF_TYPE_COMMAND), 0u);
  ASSERT_EQ(ChifCreate(&b, CHIF_TYPE_SMALL_2), 0u);
  ASSERT_EQ(ChifPing(a), 0u);
  ASSERT_EQ(ChifPing(b), 0u);

  vmp_->Stop();
  // The driver channel is gone: the exchange fails and the channel needs a reset.
  uint32_t r = ChifPing(a);
  EXPECT_TRUE(r == win32::ERROR_BROKEN_PIPE || r == win32::ERROR_FILE_NOT_FOUND) << r;
  EXPECT_EQ(ChifPing(a), win32::ERROR_BROKEN_PIPE);
  EXPECT_EQ(ChifReset(a), win32::ERROR_FILE_NOT_FOUND);
  // A channel created while the device is away waits for it.
  HCHANNEL c = nullptr;
  ASSERT_EQ(ChifCreate(&c, CHIF_TYPE_SMALL_2), 0u);
  EXPECT_EQ(ChifPing(c), win32::ERROR_FILE_NOT_FOUND);

  ASSERT_TRUE(vmp_->Start());
  // The arrival reaches the library on its watcher thread.
  uint32_t ra = win32::ERROR_FILE_NOT_FOUND;
  for (int i = 0; i < 200 && ra != 0; ++i) {
    ra = ChifReset(a);
    if (ra != 0) platform::SleepMs(100);
  }
  EXPECT_EQ(ra, 0u);
  EXPECT_EQ(ChifPing(a), 0u);
  EXPECT_EQ(ChifResetAndVerify(b), 0u);
  EXPECT_EQ(ChifPing(c), 0u);
  ChifClose(a);
  ChifClose(b);
  ChifClose(c);
}

}  // namespace
