/*
 * Tests the VUZA command layer and the Vex queries built on it against a FakeChannel, which
 * records each call and request and replays queued replies or failures. Commands fill fixed
 * request layouts. Execute validates its arguments, exchanges over the holder's channel, and reads
 * a status from the reply. After a failed exchange it may reset the channel and retry once.
 * Queries decode reply bytes into versions, device details and inventory lists, clamp counts to
 * the reply size and log failures. The generation cache and the sequence counter are process-wide,
 * so tests check exactly when they change.
 */
#include "mp/vuza.h"

#include <gtest/gtest.h>

#include "mp/queries.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"

using VUZA::CMD::CODE_APML;
using VUZA::CMD::CODE_BRENWICK;
using VUZA::CMD::CODE_GET_STATUS;
using VUZA::CMD::CODE_IO_ACCESS;
using VUZA::CMD::CODE_NVME_BACKPLANE;
using VUZA::CMD::CODE_POWER_PIC;
using VUZA::CMD::CODE_QUILLON_INVENTORY;

namespace {

// Builds a 100-byte status reply with minor at 16, major at 17, a 32-bit date at 18, type at 68
// and generation at 71. The generation byte at 71 is why a 72-byte reply is the shortest one
// accepted below.
FakeReply StatusReply(uint8_t major, uint8_t minor, uint8_t type, uint8_t generation,
                      uint32_t date = 0) {
  return FakeChannel::Reply(CODE_GET_STATUS, 100)
      .Byte(16, minor)
      .Byte(17, major)
      .U32(18, date)
      .Byte(68, type)
      .Byte(71, generation);
}

class VuzaTest : public ::testing::Test {
 protected:
  // Each test gets a fresh fake, and holder carries its handle, so queued replies never leak
  // between tests.
  FakeChannel fake;
  ChannelHolder holder{fake.Handle(), 0};
};

}  // namespace

// ---- Execute ----------------------------------------------------------------------

TEST_F(VuzaTest, InvalidArgumentsFailWith87WithoutAnExchange) {
  // Each bad argument, including a response capacity of 7 or a negative one, fails with error 87
  // before any exchange, as the empty request log confirms. A command that never ran reports 21.
  struct Case {
    const char* name;
    bool nullHolder, nullRequest, nullResponse;
    int32_t length;
  } cases[] = {
      {"null holder", true, false, false, 100},
      {"null request", false, true, false, 100},
      {"null response", false, false, true, 100},
      {"capacity 7", false, false, false, 7},
      {"negative capacity", false, false, false, -1},
  };
  for (const auto& c : cases) {
    VUZA::CMD::GetStatus cmd;
    EXPECT_EQ(cmd.error, 21u) << "never executed reads as not ready";
    if (c.nullRequest) cmd.request = nullptr;
    if (c.nullResponse) cmd.response = nullptr;
    cmd.responseLength = c.length;
    EXPECT_FALSE(cmd.Execute(c.nullHolder ? nullptr : &holder)) << c.name;
    EXPECT_EQ(cmd.error, 87u) << c.name;
  }
  EXPECT_TRUE(fake.requests.empty());
}

// A default ChannelHolder has no channel: the command fails with 21 and nothing is sent.
TEST_F(VuzaTest, NoChannelFailsWith21) {
  ChannelHolder empty;
  VUZA::CMD::GetStatus cmd;
  EXPECT_FALSE(cmd.Execute(&empty));
  EXPECT_EQ(cmd.error, 21u);
  EXPECT_TRUE(fake.requests.empty());
}

// A non-zero status word at reply offset 8 is a refusal: Execute fails with error 0 and exposes
// the status. A 12-byte reply, just large enough for that word, counts the same.
TEST_F(VuzaTest, NonZeroCommandStatusFailsWithErrorZero) {
  fake.Answer(CODE_GET_STATUS, FakeChannel::Reply(CODE_GET_STATUS, 100).U32(8, 5));
  VUZA::CMD::GetStatus cmd;
  EXPECT_FALSE(cmd.Execute(&holder));
  EXPECT_EQ(cmd.error, 0u);
  EXPECT_EQ(cmd.status, 5u);
  // A refusal counts even when the reply carries nothing but its status.
  fake.Answer(CODE_GET_STATUS, FakeChannel::Reply(CODE_GET_STATUS, 12).U32(8, 7));
  VUZA::CMD::GetStatus second;
  EXPECT_FALSE(second.Execute(&holder));
  EXPECT_EQ(second.error, 0u);
  EXPECT_EQ(second.status, 7u);
}

// The request is only the 8-byte header: length 8 at offset 0, code 2, and zero at offset 6 in the
// recorded bytes. The sequence is never 0 or 0xFFFF, the timeout is 0, and success leaves
// holder.lastStatus at 0.
TEST_F(VuzaTest, SuccessWritesHeaderAndSequence) {
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 7, 5));
  VUZA::CMD::GetStatus cmd;
  EXPECT_TRUE(cmd.Execute(&holder));
  EXPECT_EQ(cmd.error, 0u);
  EXPECT_EQ(holder.lastStatus, 0u);
  ASSERT_EQ(fake.requests.size(), 1u);
  const auto& r = fake.requests[0];
  EXPECT_EQ(r.bytes.size(), 8u);
  EXPECT_EQ(LoadU16(r.bytes.data()), 8);
  EXPECT_EQ(r.code, 0x0002);
  EXPECT_EQ(LoadU16(r.bytes.data() + 6), 0);
  EXPECT_NE(r.sequence, 0);
  EXPECT_NE(r.sequence, 0xFFFF);
  EXPECT_EQ(r.responseLength, 100);
  EXPECT_EQ(r.timeout, 0);
}

// Exchange failures 121, 232, 109, 13, 122 and 170 trigger one reset and one retry with a new
// sequence. 2, 5 and 14109 fail at once, with that code as the error.
TEST_F(VuzaTest, ResetAndRetryRules) {
  struct Case {
    uint32_t first;
    bool retried;
  } cases[] = {{121, true},  {232, true},  {109, true}, {13, true}, {122, true}, {170, true},
               {2, false},   {5, false},   {14109, false}};
  for (const auto& c : cases) {
    FakeChannel local;
    ChannelHolder h{local.Handle(), 0};
    local.Fail(CODE_GET_STATUS, c.first);
    local.Answer(CODE_GET_STATUS, StatusReply(2, 5, 7, 5));
    VUZA::CMD::GetStatus cmd;
    bool ok = cmd.Execute(&h);
    if (c.retried) {
      EXPECT_TRUE(ok) << c.first;
      EXPECT_EQ(cmd.error, 0u) << c.first;
      EXPECT_EQ(local.calls, (std::vector<std::string>{"exchange 0x0002", "reset", "exchange 0x0002"}))
          << c.first;
      ASSERT_EQ(local.requests.size(), 2u);
      EXPECT_NE(local.requests[0].sequence, local.requests[1].sequence) << "fresh sequence";
    } else {
      EXPECT_FALSE(ok) << c.first;
      EXPECT_EQ(cmd.error, c.first);
      EXPECT_EQ(local.calls, (std::vector<std::string>{"exchange 0x0002"})) << c.first;
    }
  }
}

// The retry's failure is final: error and holder.lastStatus are both 232, and the queued good
// reply is never requested.
TEST_F(VuzaTest, AtMostOneRetryAndTheSecondResultIsFinal) {
  fake.Fail(CODE_GET_STATUS, 121);
  fake.Fail(CODE_GET_STATUS, 232);
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 7, 5));
  VUZA::CMD::GetStatus cmd;
  EXPECT_FALSE(cmd.Execute(&holder));
  EXPECT_EQ(cmd.error, 232u);
  EXPECT_EQ(holder.lastStatus, 232u);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"exchange 0x0002", "reset", "exchange 0x0002"}));
}

// When the reset itself fails with 2 there is no retry. The error keeps the exchange's 121, while
// holder.lastStatus shows the reset's 2.
TEST_F(VuzaTest, FailedResetKeepsTheFirstResultAndShowsTheResetStatus) {
  fake.Fail(CODE_GET_STATUS, 121);
  fake.ResetResults({2});
  VUZA::CMD::GetStatus cmd;
  EXPECT_FALSE(cmd.Execute(&holder));
  EXPECT_EQ(cmd.error, 121u);
  EXPECT_EQ(holder.lastStatus, 2u);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"exchange 0x0002", "reset"}));
}

// Flash does not retry after 121. Its constructor argument sets the request size: 5 gives 2108
// bytes, used as the response length too, with a 60000 timeout, and 4 gives 1084.
TEST_F(VuzaTest, CommandsWithoutRetryAreNotReset) {
  fake.Fail(VUZA::CMD::CODE_FLASH, 121);
  VUZA::CMD::Flash cmd(5);
  EXPECT_FALSE(cmd.Execute(&holder));
  EXPECT_EQ(cmd.error, 121u);
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"exchange 0x0089"}));
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].timeout, 60000);
  EXPECT_EQ(fake.requests[0].bytes.size(), 2108u);
  EXPECT_EQ(fake.requests[0].responseLength, 2108);
  VUZA::CMD::Flash gen4(4);
  EXPECT_EQ(LoadU16(gen4.request), 1084);
}

// A reply of 8 bytes cannot hold the status at 8, and one of 71 bytes lacks the generation byte at
// 71, so both give error 13. At 72 bytes the reply succeeds.
TEST_F(VuzaTest, ShortRepliesAreInvalidData) {
  // A reply that cannot hold its status, or whose answer lacks the fields read.
  fake.Answer(CODE_GET_STATUS, FakeChannel::Reply(CODE_GET_STATUS, 8));
  fake.Answer(CODE_GET_STATUS, FakeChannel::Reply(CODE_GET_STATUS, 71));
  fake.Answer(CODE_GET_STATUS, FakeChannel::Reply(CODE_GET_STATUS, 72));
  for (uint32_t expected : {13u, 13u, 0u}) {
    VUZA::CMD::GetStatus cmd;
    EXPECT_EQ(cmd.Execute(&holder), expected == 0);
    EXPECT_EQ(cmd.error, expected);
  }
}

// The counter is reset first because it is process-wide. Commands 1 to 65534 use those sequences,
// and the next wraps to 1, so 0xFFFF and 0 are never sent.
TEST_F(VuzaTest, SequenceSkipsZeroAndFFFF) {
  VUZA::ResetSequenceForTesting();
  fake.AnswerAlways(CODE_GET_STATUS, StatusReply(2, 5, 7, 5));
  for (uint32_t i = 1; i <= 65534; ++i) {
    VUZA::CMD::GetStatus cmd;
    ASSERT_TRUE(cmd.Execute(&holder));
    ASSERT_EQ(fake.requests.back().sequence, i);
  }
  VUZA::CMD::GetStatus next;
  ASSERT_TRUE(next.Execute(&holder));
  EXPECT_EQ(fake.requests.back().sequence, 0x0001);
  VUZA::CMD::GetStatus after;
  ASSERT_TRUE(after.Execute(&holder));
  EXPECT_EQ(fake.requests.back().sequence, 0x0002);
}

// IoAccess reads its status at offset 20, not 8: the first reply has 9 at 8 yet succeeds and
// returns byte 27, while the second has 3 at 20 and is refused. The 28-byte request holds the
// constructor's arguments at 8 and 12.
TEST_F(VuzaTest, IoAccessStatusIsAtOffset20) {
  fake.Answer(CODE_IO_ACCESS, FakeChannel::Reply(CODE_IO_ACCESS, 28).U32(8, 9).Byte(27, 0x2A));
  fake.Answer(CODE_IO_ACCESS, FakeChannel::Reply(CODE_IO_ACCESS, 28).U32(20, 3).Byte(27, 0x2A));
  VUZA::CMD::IoAccess ok(3, 2);
  EXPECT_TRUE(ok.Execute(&holder)) << "offset 8 is not the status";
  EXPECT_EQ(ok.Value(), 0x2A);
  VUZA::CMD::IoAccess refused(3, 1);
  EXPECT_FALSE(refused.Execute(&holder));
  EXPECT_EQ(refused.error, 0u);
  EXPECT_EQ(refused.status, 3u);
  ASSERT_EQ(fake.requests.size(), 2u);
  const auto& r = fake.requests[0].bytes;
  ASSERT_EQ(r.size(), 28u);
  EXPECT_EQ(LoadU32(r.data() + 8), 3u);
  EXPECT_EQ(LoadU32(r.data() + 12), 2u);
  EXPECT_EQ(LoadU32(fake.requests[1].bytes.data() + 12), 1u);
}

// The APML request is 4032 bytes, with only two non-zero bytes past the header: 6 at 12 and 1 at
// 28. The other commands send an 8-byte request with their code at offset 4, expect a status in
// the response, retry after a reset, and have no receive timeout.
TEST_F(VuzaTest, RequestLayouts) {
  VUZA::CMD::APML apml;
  EXPECT_EQ(LoadU16(apml.request), 4032);
  EXPECT_EQ(LoadU16(apml.request + 4), 0x0200);
  EXPECT_EQ(LoadU16(apml.request + 12), 6);
  EXPECT_EQ(LoadU16(apml.request + 28), 1);
  EXPECT_EQ(apml.responseLength, 4032);
  size_t nonZero = 0;
  for (int i = 8; i < 4032; ++i) nonZero += apml.request[i] != 0;
  EXPECT_EQ(nonZero, 2u);
  struct Case {
    VUZA::COMMAND* cmd;
    uint16_t code;
    int32_t response;
  };
  VUZA::CMD::DeviceInfo::PowerPIC pic;
  VUZA::CMD::DeviceInfo::Brenwick brenwick;
  VUZA::CMD::DeviceInfo::NVMeBackplane nvme;
  VUZA::CMD::QuillonInventory inventory;
  VUZA::CMD::GetStatus status;
  for (const Case& c : {Case{&pic, 0x0126, 272}, Case{&brenwick, 0x0113, 24}, Case{&nvme, 0x012A, 368},
                        Case{&inventory, 0x0135, 4004}, Case{&status, 0x0002, 100}}) {
    EXPECT_EQ(LoadU16(c.cmd->request), 8);
    EXPECT_EQ(LoadU16(c.cmd->request + 4), c.code);
    EXPECT_EQ(c.cmd->responseLength, c.response);
    EXPECT_TRUE(c.cmd->statusInResponse);
    EXPECT_TRUE(c.cmd->retryAfterReset);
    EXPECT_EQ(c.cmd->receiveTimeout, 0u);
  }
}

// A null holder makes the query open its own channel, with calls in the order init, create,
// exchange, close, term. When create fails, the exchange and the close are skipped.
TEST_F(VuzaTest, PrivateChannelBracketsTheCall) {
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 7, 5));
  uint32_t major = 0;
  EXPECT_TRUE(Vex::GetFirmwareVersion(nullptr, &major, nullptr, nullptr, nullptr));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(fake.calls,
            (std::vector<std::string>{"init", "create 0", "exchange 0x0002", "close", "term"}));

  // A channel that cannot be created makes the command fail with 21.
  FakeChannel failing;
  failing.FailCreate(8);
  EXPECT_FALSE(Vex::ReadCPLD(nullptr, 2, nullptr));
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"init", "create 0", "term"}));
}

// ---- Generation ------------------------------------------------------------------------

TEST(VuzaGeneration, FromStatusBytes) {
  // In these cases, types below 4 give 1, type 4 gives 2 and type 5 gives 3. From type 6 up the
  // generation byte is used, except that type 7 with generation 0 gives 3.
  struct Case {
    uint8_t type, generation;
    uint32_t expected;
  } cases[] = {{0, 9, 1}, {3, 9, 1}, {4, 9, 2}, {5, 9, 3}, {7, 5, 5}, {7, 0, 3}, {6, 4, 4}, {255, 6, 6}};
  for (const auto& c : cases) {
    EXPECT_EQ(VUZA::GenerationFromStatus(c.type, c.generation), c.expected)
        << int(c.type) << "/" << int(c.generation);
  }
}

// A refused status caches nothing and returns 0. After the good reply, 5 is cached and the third
// call sends no query, so only two status queries are counted. A later GetFirmwareVersion reports
// the new generation 4 but leaves the cached 5.
TEST_F(VuzaTest, GenerationIsCachedOnlyAfterSuccess) {
  fake.Answer(CODE_GET_STATUS, FakeChannel::Reply(CODE_GET_STATUS, 100).U32(8, 1));
  EXPECT_EQ(Vex::GetGeneration(&holder), 0u);
  EXPECT_EQ(VUZA::CachedGeneration(), 0u);
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 7, 5));
  EXPECT_EQ(Vex::GetGeneration(&holder), 5u);
  // Cached: no more questions, and a later answer does not change it.
  EXPECT_EQ(Vex::GetGeneration(&holder), 5u);
  EXPECT_EQ(fake.CountOf(CODE_GET_STATUS), 2u);
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 7, 4));
  uint32_t generation = 0;
  EXPECT_TRUE(Vex::GetFirmwareVersion(&holder, nullptr, nullptr, &generation, nullptr));
  EXPECT_EQ(generation, 4u);
  EXPECT_EQ(VUZA::CachedGeneration(), 5u);
}

// The FwVersion form fills series, version and date, but unlike the counted form it does not set
// the generation cache.
TEST_F(VuzaTest, VersionFormLeavesTheCacheAlone) {
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 7, 5, 0x5D4A0000));
  FwVersion v;
  ASSERT_TRUE(Vex::GetFirmwareVersion(&holder, &v));
  EXPECT_EQ(VUZA::CachedGeneration(), 0u);
  EXPECT_EQ(v.series, 5u);
  EXPECT_EQ(v.major, 2u);
  EXPECT_EQ(v.minor, 5u);
  EXPECT_EQ(v.year, 2013u);
  EXPECT_EQ(v.month, 5u);
  EXPECT_EQ(v.day, 5u);
  EXPECT_EQ(FormatVersion(v), "2.05 (05/05/2013)");
}

// ---- Queries ------------------------------------------------------------------------------

TEST_F(VuzaTest, CountedFirmwareVersion) {
  // Type 4 gives generation 2 regardless of the generation byte 0, and the counted form caches it.
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 4, 0, 0x5D4A0000));
  uint32_t major = 0, minor = 0, generation = 0, date = 0;
  ASSERT_TRUE(Vex::GetFirmwareVersion(&holder, &major, &minor, &generation, &date));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 5u);
  EXPECT_EQ(generation, 2u);
  EXPECT_EQ(date, 0x5D4A0000u);
  EXPECT_EQ(VUZA::CachedGeneration(), 2u);
}

// Every query fails with 14109, which is not retried. Outputs keep their sentinels, the FwVersion
// stays empty, and the inventory is an empty list. Each query in the list logs its name followed
// by "Command failed".
TEST_F(VuzaTest, FailedQueriesLogTheirLineAndLeaveOutputs) {
  LogCapture log;
  fake.FailAlways(CODE_GET_STATUS, 14109);
  fake.FailAlways(CODE_APML, 14109);
  fake.FailAlways(CODE_POWER_PIC, 14109);
  fake.FailAlways(CODE_BRENWICK, 14109);
  fake.FailAlways(CODE_QUILLON_INVENTORY, 14109);
  uint32_t sentinel = 77;
  FwVersion v;
  EXPECT_FALSE(Vex::GetFirmwareVersion(&holder, &sentinel, nullptr, nullptr, nullptr));
  EXPECT_FALSE(Vex::GetFirmwareVersion(&holder, &v));
  EXPECT_FALSE(Vex::GetPlatDefVersion(&holder, &sentinel, nullptr, nullptr, nullptr));
  EXPECT_FALSE(Vex::DeviceInfo::PowerPIC::GetInformation(&holder, nullptr, &sentinel, nullptr, nullptr, nullptr));
  EXPECT_FALSE(Vex::DeviceInfo::Brenwick::GetInformation(&holder, nullptr, &sentinel, nullptr, nullptr));
  EXPECT_FALSE(Vex::DeviceInfo::Brenwick::GetVersion(&holder, &v));
  EXPECT_TRUE(Vex::GetQuillonInventory(&holder).empty());
  uint8_t value = 9;
  fake.FailAlways(CODE_IO_ACCESS, 14109);
  EXPECT_FALSE(Vex::ReadCPLD(&holder, 2, &value));
  EXPECT_EQ(sentinel, 77u);
  EXPECT_EQ(value, 9);
  EXPECT_TRUE(IsEmptyVersion(v));
  for (const char* line : {"Vex::GetFirmwareVersion: Command failed", "Vex::GetPlatDefVersion: Command failed",
                           "Vex::DeviceInfo::PowerPIC::GetInformation: Command failed",
                           "Vex::DeviceInfo::Brenwick::GetInformation: Command failed",
                           "Vex::DeviceInfo::Brenwick::GetVersion: Command failed",
                           "Vex::GetQuillonInventory: Command failed"}) {
    EXPECT_TRUE(log.Has(line)) << line;
  }
}

// The APML reply is accepted only when byte 32 is 1 and byte 36 is 0x00 or 0x21. Major, minor,
// revision and build then come from bytes 98, 99, 132 and 133. On rejection major stays 0 and the
// reason is logged.
TEST_F(VuzaTest, PlatDefResponseChecks) {
  struct Case {
    uint8_t valid, tableData;
    bool accepted;
    const char* line;
  } cases[] = {{1, 0x00, true, nullptr},
               {1, 0x21, true, nullptr},
               {1, 0x12, false, "Vex::GetPlatDefVersion: Invalid TableData version"},
               {0, 0x00, false, "Vex::GetPlatDefVersion: Invalid response"},
               {2, 0x00, false, "Vex::GetPlatDefVersion: Invalid response"}};
  for (const auto& c : cases) {
    LogCapture log;
    fake.Answer(CODE_APML, FakeChannel::Reply(CODE_APML, 4032)
                               .Byte(32, c.valid)
                               .Byte(36, c.tableData)
                               .Byte(98, 1)
                               .Byte(99, 2)
                               .Byte(132, 3)
                               .Byte(133, 7));
    uint32_t major = 0, minor = 0, revision = 0, build = 0;
    EXPECT_EQ(Vex::GetPlatDefVersion(&holder, &major, &minor, &revision, &build), c.accepted);
    if (c.accepted) {
      EXPECT_EQ(major, 1u);
      EXPECT_EQ(minor, 2u);
      EXPECT_EQ(revision, 3u);
      EXPECT_EQ(build, 7u);
    } else {
      EXPECT_EQ(major, 0u);
      EXPECT_TRUE(log.Has(c.line)) << c.line;
    }
  }
}

// Byte 14 is the flash id. In the word at 12, 0x2305 gives major 2 and minor 3 from the high
// byte's nibbles and revision 5 from the low byte; 0xF1FF gives 15, 1 and 255. Byte 16 of 0x08
// gives boot true and 0xF7 gives false.
TEST_F(VuzaTest, PowerPicDecoding) {
  fake.Answer(CODE_POWER_PIC, FakeChannel::Reply(CODE_POWER_PIC, 272).U16(12, 0x2305).Byte(14, 0x42).Byte(16, 0x08));
  fake.Answer(CODE_POWER_PIC, FakeChannel::Reply(CODE_POWER_PIC, 272).U16(12, 0xF1FF).Byte(14, 1).Byte(16, 0xF7));
  uint8_t flashId = 0;
  uint32_t major = 0, minor = 0, revision = 0;
  bool boot = false;
  ASSERT_TRUE(Vex::DeviceInfo::PowerPIC::GetInformation(&holder, &flashId, &major, &minor, &revision, &boot));
  EXPECT_EQ(flashId, 0x42);
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 3u);
  EXPECT_EQ(revision, 5u);
  EXPECT_TRUE(boot);
  ASSERT_TRUE(Vex::DeviceInfo::PowerPIC::GetInformation(&holder, &flashId, &major, &minor, &revision, &boot));
  EXPECT_EQ(major, 15u);
  EXPECT_EQ(minor, 1u);
  EXPECT_EQ(revision, 255u);
  EXPECT_FALSE(boot);
}

// Byte 17 is the family. Byte 13, 0x14, gives major 1 and minor 4 from its nibbles, and byte 16,
// 0x85, gives revision 5. The version form gets a three-part format.
TEST_F(VuzaTest, BrenwickDecoding) {
  fake.AnswerAlways(CODE_BRENWICK, FakeChannel::Reply(CODE_BRENWICK, 24).Byte(13, 0x14).Byte(16, 0x85).Byte(17, 0x33));
  uint8_t family = 0;
  uint32_t major = 0, minor = 0, revision = 0;
  ASSERT_TRUE(Vex::DeviceInfo::Brenwick::GetInformation(&holder, &family, &major, &minor, &revision));
  EXPECT_EQ(family, 0x33);
  EXPECT_EQ(major, 1u);
  EXPECT_EQ(minor, 4u);
  EXPECT_EQ(revision, 5u);
  FwVersion v;
  v.year = 2020;  // cleared by the query
  ASSERT_TRUE(Vex::DeviceInfo::Brenwick::GetVersion(&holder, &v));
  EXPECT_TRUE(v.hasRevision);
  EXPECT_STREQ(v.format, "%d.%d.%d");
  EXPECT_EQ(FormatVersion(v), "1.4.5");
}

namespace {

// Builds a 20-byte header with the device count at 12 and the target count at 16, followed by
// 48-byte entries. Each entry's first byte numbers it from 1, and its version text starts 16 bytes
// in.
FakeReply InventoryReply(int32_t devices, int32_t targets, size_t entries) {
  FakeReply reply = FakeChannel::Reply(CODE_QUILLON_INVENTORY, 20 + 48 * entries);
  reply.U32(12, static_cast<uint32_t>(devices)).U32(16, static_cast<uint32_t>(targets));
  for (size_t i = 0; i < entries; ++i) {
    reply.Byte(20 + 48 * i, static_cast<uint8_t>(i + 1));  // id byte 0 numbers the entry
    reply.Text(20 + 48 * i + 16, "1." + std::to_string(i));
  }
  return reply;
}

}  // namespace

// Devices come first with kind 0, then targets with kind 1, in reply order. With a target count of
// 0, both entries are devices.
TEST_F(VuzaTest, InventoryListOrderAndKinds) {
  fake.Answer(CODE_QUILLON_INVENTORY, InventoryReply(2, 1, 3));
  auto list = Vex::GetQuillonInventory(&holder);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].kind, 0u);
  EXPECT_EQ(list[1].kind, 0u);
  EXPECT_EQ(list[2].kind, 1u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].Id()[0], i + 1);
    EXPECT_EQ(list[i].VersionText(), "1." + std::to_string(i));
  }
  fake.Answer(CODE_QUILLON_INVENTORY, InventoryReply(2, 0, 2));
  list = Vex::GetQuillonInventory(&holder);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].kind, 0u);
}

// A 32-character text at entry offset 16 is cut to 31 characters, and the entry's last byte, 47,
// is zero.
TEST_F(VuzaTest, InventoryVersionTextIsCutTo31Characters) {
  const std::string full(32, '7');
  fake.Answer(CODE_QUILLON_INVENTORY, FakeChannel::Reply(CODE_QUILLON_INVENTORY, 68).U32(12, 1).Text(36, full));
  auto list = Vex::GetQuillonInventory(&holder);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].VersionText(), std::string(31, '7'));
  EXPECT_EQ(list[0].bytes[47], 0);
}

// A full reply holds 83 entries, since 20 + 48 × 83 = 4004 is the command's response length. 1000
// devices gives 83 devices and no targets; 3 devices leaves 80 targets. Negative counts give
// nothing. A log line is expected only when positive counts were cut.
TEST_F(VuzaTest, InventoryCountsAreClampedToTheResponse) {
  struct Case {
    const char* name;
    int32_t devices, targets;
    size_t entries;     // entries carried by the reply
    size_t wantDevices, wantTargets;
  } cases[] = {
      {"full buffer, huge device count", 1000, 5, 83, 83, 0},
      {"full buffer, huge target count", 3, 0x7FFFFFFF, 83, 3, 80},
      {"short reply", 2, 4, 4, 2, 2},
      {"negative counts", -1, -5, 3, 0, 0},
      {"targets only", 0, 2, 2, 0, 2},
  };
  for (const auto& c : cases) {
    LogCapture log;
    fake.Answer(CODE_QUILLON_INVENTORY, InventoryReply(c.devices, c.targets, c.entries));
    auto list = Vex::GetQuillonInventory(&holder);
    size_t devices = 0, targets = 0;
    for (const auto& e : list) (e.kind == 0 ? devices : targets)++;
    EXPECT_EQ(devices, c.wantDevices) << c.name;
    EXPECT_EQ(targets, c.wantTargets) << c.name;
    if (c.devices > 0 && c.targets >= 0 && (c.wantDevices != static_cast<size_t>(c.devices) || c.wantTargets != static_cast<size_t>(c.targets))) {
      EXPECT_TRUE(log.Has("Vex::GetQuillonInventory: Response holds")) << c.name;
    }
  }
}

// A 16-byte header carries the count at 12, followed by 88-byte entries. The reported count comes
// back unchanged, but the list is cut to the entries present, and a negative count gives none.
// Each entry's minor is its second byte, its type is byte 6, and its id text starts at byte 8.
TEST_F(VuzaTest, NvmeBackplaneEntriesAreClampedToTheResponse) {
  auto reply = [](int32_t count, size_t entries) {
    FakeReply r = FakeChannel::Reply(CODE_NVME_BACKPLANE, 16 + 88 * entries);
    r.U32(12, static_cast<uint32_t>(count));
    for (size_t i = 0; i < entries; ++i) {
      r.Byte(16 + 88 * i, 1).Byte(16 + 88 * i + 1, static_cast<uint8_t>(i)).Byte(16 + 88 * i + 6, 0x30);
      r.Text(16 + 88 * i + 8, "BP" + std::to_string(i) + "-0123456789ABCDEF");
    }
    return r;
  };
  struct Case {
    int32_t count;
    size_t entries, expected;
  } cases[] = {{0, 0, 0}, {2, 2, 2}, {9, 4, 4}, {3, 1, 1}, {-4, 4, 0}};
  for (const auto& c : cases) {
    fake.Answer(CODE_NVME_BACKPLANE, reply(c.count, c.entries));
    int32_t reported = 0;
    std::vector<Vex::DeviceInfo::NVMeBackplane::Backplane> list;
    ASSERT_TRUE(Vex::DeviceInfo::NVMeBackplane::GetInformation(&holder, &reported, &list));
    EXPECT_EQ(reported, c.count);
    ASSERT_EQ(list.size(), c.expected) << c.count;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].minor, i);
      EXPECT_EQ(list[i].type, 0x30);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(list[i].id.data()), 4), "BP" + std::to_string(i) + "-");
    }
  }
  // The query needs a holder: no private channel.
  EXPECT_FALSE(Vex::DeviceInfo::NVMeBackplane::GetInformation(nullptr, nullptr, nullptr));
}
