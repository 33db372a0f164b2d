// The device flash requests and the session's own logic on a scripted
// channel: argument checks, the generation gate, short replies, the request
// layout, the progress reports and the polling limits on a fake clock.
#include "mp/flasher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_channel.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace {

// Request codes as the fake channel records them; the helpers below select flash exchanges by
// kFlash, so the status queries made for the generation check are left out.
constexpr uint16_t kGetStatus = 0x0002;
constexpr uint16_t kFlash = 0x0089;

// Texts of the session, written out here so that a changed text fails a test.
constexpr const char* kTextNotAvailable = "Device flash is not available.";
constexpr const char* kTextUploadFailed = "Failed to upload device firmware image.";
constexpr const char* kTextProgressUnknown =
    "Failed to determine progress of device flash operation. Please examine server's Kestrelog to verify the "
    "flash result.";
constexpr const char* kTextFlashFailed = "Device flash has failed.";

FakeReply StatusReply(uint8_t generation) {
  // Type byte 7: the generation byte decides.
  return FakeChannel::Reply(kGetStatus, 100).Byte(68, 7).Byte(71, generation);
}

// Builds a reply of size bytes, with the signed result at offset 12 and the output word at offset
// 32. Each field is written only when it fits, so the short-reply rows can end a reply before
// either one. The default 60 bytes holds both.
FakeReply FlashReply(int32_t result, uint32_t output = 0, size_t size = 60) {
  FakeReply r = FakeChannel::Reply(0x8089, size);
  if (size >= 16) r.U32(12, static_cast<uint32_t>(result));
  if (size >= 36) r.U32(32, output);
  return r;
}

// Fields of a Flash request as it went out.
struct Sent {
  uint32_t size, subCommand, offset, length, parameter;
  std::vector<uint8_t> data;
};
// Reads a request at the offsets it is sent with: size at 0, sub-command at 16, offset at 20, data
// length at 24, parameter at 28, and the data after the 60-byte header. The copied data is exactly
// as long as the length field says.
Sent Decode(const FakeChannel::Request& r) {
  const uint8_t* p = r.bytes.data();
  Sent s{LoadU16(p), LoadU32(p + 16), LoadU32(p + 20), LoadU32(p + 24), LoadU32(p + 28), {}};
  s.data.assign(r.bytes.begin() + 60, r.bytes.begin() + 60 + s.length);
  return s;
}

// Keeps only flash requests, in the order sent, so the sub-command lists below read as the
// session's exchange order.
std::vector<Sent> FlashRequests(const FakeChannel& fake) {
  std::vector<Sent> out;
  for (const auto& r : fake.requests) {
    if (r.code == kFlash) out.push_back(Decode(r));
  }
  return out;
}

// Records each status text and percentage in call order, then calls the base versions, so the
// Flasher's own reporting and logging still happen.
class RecordingFlasher : public Vex::Quillon::Flasher {
 public:
  void ReportStatus(const char* text) override {
    events.push_back(std::string("status ") + text);
    Flasher::ReportStatus(text);
  }
  void ReportProgress(int percent) override {
    events.push_back("progress " + std::to_string(percent));
    Flasher::ReportProgress(percent);
  }
  std::vector<std::string> events;
};

class FlasherTest : public ::testing::Test {
 protected:
  // Every status request, however many are made, answers with the same generation.
  void Generation(uint8_t g) { fake.AnswerAlways(kGetStatus, StatusReply(g)); }

  FakeChannel fake;
  FakeClock clock;
  // holder is declared after fake, so fake is constructed before holder takes its handle.
  ChannelHolder holder{fake.Handle(), 0};
};

}  // namespace

// ---- Requests ------------------------------------------------------------------------

TEST_F(FlasherTest, LengthsOutsideTheChunkCapacityFailWithoutAFlashExchange) {
  // The rows give the chunk capacity per generation: 2048 bytes at 5 and 1024 at 4. Zero is
  // accepted; negative or larger lengths are refused.
  struct Case {
    uint8_t generation;
    int32_t length;
    int32_t expected;  // -1 refused, 0 sent
  } cases[] = {
      {5, -1, -1}, {5, 2049, -1}, {5, 2048, 0}, {5, 0, 0},
      {4, -1, -1}, {4, 1025, -1}, {4, 1024, 0}, {4, 0x7FFFFFFF, -1},
  };
  // 4096 bytes, so the largest accepted chunk of 2048 is read within the buffer.
  std::vector<uint8_t> data(4096, 0xA5);
  for (const auto& c : cases) {
    // A fresh channel per row, so CountOf counts this row's requests alone.
    FakeChannel local;
    local.AnswerAlways(kGetStatus, StatusReply(c.generation));
    local.AnswerAlways(kFlash, FlashReply(0));
    ChannelHolder h{local.Handle(), 0};
    LogCapture log;
    std::string what = "generation " + std::to_string(c.generation) + " length " + std::to_string(c.length);
    EXPECT_EQ(Vex::DeviceFlashCommand(&h, Vex::FLASH_DISPATCH, 0, nullptr, data.data(), c.length), c.expected)
        << what;
    EXPECT_EQ(Vex::UploadDeviceFlashData(&h, 0, data.data(), c.length), c.expected) << what;
    // An accepted length gives one flash exchange for each of the two calls. A refused one gives
    // none, and both functions log the refusal with the length.
    EXPECT_EQ(local.CountOf(kFlash), c.expected == 0 ? 2u : 0u) << what;
    if (c.expected != 0) {
      std::string n = std::to_string(c.length);
      EXPECT_TRUE(log.Has("Vex::DeviceFlashCommand: Invalid input data length (" + n + ")\n")) << what;
      EXPECT_TRUE(log.Has("Vex::UploadDeviceFlashData: Invalid length (" + n + ")\n")) << what;
    }
  }
}

TEST_F(FlasherTest, GenerationBelowFourFailsBeforeAnyFlashExchange) {
  struct Case {
    const char* name;
    bool statusAnswers;
    uint8_t generation;
  } cases[] = {{"generation 3", true, 3}, {"generation 1 (type 3)", true, 0}, {"status not known", false, 0}};
  for (const auto& c : cases) {
    FakeChannel local;
    if (c.statusAnswers) {
      local.AnswerAlways(kGetStatus, c.generation == 0 ? FakeChannel::Reply(kGetStatus, 100).Byte(68, 3)
                                                       : StatusReply(c.generation));
    } else {
      local.FailAlways(kGetStatus, 121);
    }
    local.AnswerAlways(kFlash, FlashReply(0));
    ChannelHolder h{local.Handle(), 0};
    LogCapture log;
    uint8_t byte = 1;
    // FLASH_OPEN carries no data, which shows the gate applies even when no length needs checking.
    EXPECT_EQ(Vex::DeviceFlashCommand(&h, Vex::FLASH_OPEN, 0, nullptr, nullptr, 0), -1) << c.name;
    EXPECT_EQ(Vex::UploadDeviceFlashData(&h, 0, &byte, 1), -1) << c.name;
    EXPECT_EQ(local.CountOf(kFlash), 0u) << c.name;
    EXPECT_TRUE(log.Has("Vex::DeviceFlashCommand: Can't determine management processor generation\n")) << c.name;
    EXPECT_TRUE(log.Has("Vex::UploadDeviceFlashData: Can't determine management processor generation\n")) << c.name;
  }
}

TEST_F(FlasherTest, RequestLayoutFollowsTheGeneration) {
  for (uint8_t generation : {4, 5, 6}) {
    FakeChannel local;
    local.AnswerAlways(kGetStatus, StatusReply(generation));
    local.AnswerAlways(kFlash, FlashReply(0));
    ChannelHolder h{local.Handle(), 0};
    const uint8_t chunk[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(Vex::UploadDeviceFlashData(&h, 0x12345, chunk, 5), 0);
    ASSERT_EQ(Vex::DeviceFlashCommand(&h, Vex::FLASH_DISPATCH, 21, nullptr, "abc", 3), 0);
    ASSERT_EQ(Vex::DeviceFlashCommand(&h, Vex::FLASH_QUERY, 2, nullptr, nullptr, 0), 0);
    // Data without a length, and a length without data: no data length field.
    ASSERT_EQ(Vex::DeviceFlashCommand(&h, Vex::FLASH_DISPATCH, 0, nullptr, "abc", 0), 0);
    ASSERT_EQ(Vex::DeviceFlashCommand(&h, Vex::FLASH_DISPATCH, 0, nullptr, nullptr, 7), 0);
    Vex::CloseDeviceFlash(&h);

    // Generation 4 requests carry a 1024-byte data area after the 60-byte header, 60 + 1024 =
    // 1084. Generations 5 and 6 carry 2048, giving 2108, which is also the reply length asked for
    // in every case.
    uint32_t expectedSize = generation == 4 ? 1084 : 2108;
    std::vector<FakeChannel::Request> flash;
    for (const auto& r : local.requests) {
      if (r.code == kFlash) flash.push_back(r);
    }
    // Five calls plus CloseDeviceFlash give six flash requests.
    ASSERT_EQ(flash.size(), 6u);
    for (const auto& r : flash) {
      EXPECT_EQ(r.bytes.size(), expectedSize) << int(generation);
      EXPECT_EQ(r.responseLength, 2108);
      EXPECT_EQ(r.timeout, 60000);
      // Bytes 6-7, 8-15 and 32-59 must be zero in every request, whatever the sub-command.
      EXPECT_EQ(LoadU16(r.bytes.data() + 6), 0u);
      EXPECT_EQ(LoadU64(r.bytes.data() + 8), 0u);
      for (size_t i = 32; i < 60; ++i) ASSERT_EQ(r.bytes[i], 0) << i;
    }
    // Sub-commands are 3 for upload, 4 for dispatch, 5 for query and 2 for close. The upload
    // carries its byte offset 0x12345, while the dispatch carries 0.
    Sent upload = Decode(flash[0]);
    EXPECT_EQ(upload.subCommand, 3u);
    EXPECT_EQ(upload.offset, 0x12345u);
    EXPECT_EQ(upload.length, 5u);
    EXPECT_EQ(upload.parameter, 0u);
    EXPECT_EQ(upload.data, std::vector<uint8_t>({1, 2, 3, 4, 5}));
    Sent dispatch = Decode(flash[1]);
    EXPECT_EQ(dispatch.subCommand, 4u);
    EXPECT_EQ(dispatch.offset, 0u);
    EXPECT_EQ(dispatch.length, 3u);
    EXPECT_EQ(dispatch.parameter, 21u);
    EXPECT_EQ(std::string(dispatch.data.begin(), dispatch.data.end()), "abc");
    Sent query = Decode(flash[2]);
    EXPECT_EQ(query.subCommand, 5u);
    EXPECT_EQ(query.parameter, 2u);
    EXPECT_EQ(query.length, 0u);
    EXPECT_EQ(Decode(flash[3]).length, 0u);
    EXPECT_EQ(Decode(flash[4]).length, 0u);
    Sent close = Decode(flash[5]);
    EXPECT_EQ(close.subCommand, 2u);
    EXPECT_EQ(close.parameter, 0u);
    EXPECT_EQ(close.length, 0u);
  }
}

TEST_F(FlasherTest, ResultAndOutputComeFromTheReply) {
  Generation(5);
  // Answer queues one reply for the next flash request, so the two calls below consume these
  // replies in order.
  fake.Answer(kFlash, FlashReply(-7, 0xCAFEF00D));
  uint32_t output = 0;
  // The device's signed result comes back unchanged, and the word at reply offset 32 is written
  // through the output pointer.
  EXPECT_EQ(Vex::DeviceFlashCommand(&holder, Vex::FLASH_QUERY, 3, &output, nullptr, 0), -7);
  EXPECT_EQ(output, 0xCAFEF00Du);
  fake.Answer(kFlash, FlashReply(3, 99));
  // A positive result is passed through too; with a null output pointer, the 99 in the reply is
  // not stored anywhere.
  EXPECT_EQ(Vex::DeviceFlashCommand(&holder, Vex::FLASH_OPEN, 0, nullptr, nullptr, 0), 3);
}

TEST_F(FlasherTest, RepliesTooShortForTheFieldsReadAreAFailedExchange) {
  struct Case {
    const char* name;
    size_t size;        // bytes of the reply
    int sizeField;      // -1: the reply's own size
    bool wantOutput;
    int32_t expected;
  } cases[] = {
      {"header only", 8, -1, false, -1},
      {"result cut", 14, -1, false, -1},
      {"result, no output wanted", 16, -1, false, 0},
      {"result only, output wanted", 16, -1, true, -1},
      {"output cut", 34, -1, true, -1},
      {"output whole", 36, -1, true, 0},
      {"size field claims less than sent", 60, 14, false, -1},
      {"size field claims less than the output", 60, 32, true, -1},
  };
  for (const auto& c : cases) {
    FakeChannel local;
    local.AnswerAlways(kGetStatus, StatusReply(5));
    FakeReply reply = FlashReply(0, 0, c.size);
    if (c.sizeField >= 0) reply.SizeField(static_cast<uint16_t>(c.sizeField));
    local.Answer(kFlash, reply);
    ChannelHolder h{local.Handle(), 0};
    LogCapture log;
    // 0x5555 marks the output, so a failed exchange can be seen to leave it unwritten.
    uint32_t output = 0x5555;
    EXPECT_EQ(Vex::DeviceFlashCommand(&h, Vex::FLASH_QUERY, 1, c.wantOutput ? &output : nullptr, nullptr, 0),
              c.expected)
        << c.name;
    if (c.expected == -1) {
      EXPECT_EQ(output, 0x5555u) << c.name << ": the output is left alone";
      EXPECT_TRUE(log.Has("Vex::DeviceFlashCommand: VUZA command failed\n")) << c.name;
    }
  }
  // The same for an upload chunk.
  fake.Answer(kFlash, FlashReply(0, 0, 12));
  uint8_t byte = 0;
  EXPECT_EQ(Vex::UploadDeviceFlashData(&holder, 0, &byte, 1), -1);
}

TEST_F(FlasherTest, ChannelFailureIsMinusOneWithoutResetOrRetry) {
  Generation(5);
  fake.Fail(kFlash, 121);
  LogCapture log;
  EXPECT_EQ(Vex::DeviceFlashCommand(&holder, Vex::FLASH_OPEN, 0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(fake.CountOf(kFlash), 1u);
  // fake.calls lists the channel operations. No reset entry means a failed exchange brings no
  // channel reset, and the count of 1 means it is not retried.
  for (const auto& call : fake.calls) EXPECT_NE(call, "reset");
  EXPECT_TRUE(log.Has("Vex::DeviceFlashCommand: VUZA command failed\n"));
  // A flash request needs a channel; without one nothing is sent.
  ChannelHolder none;
  EXPECT_EQ(Vex::DeviceFlashCommand(&none, Vex::FLASH_OPEN, 0, nullptr, nullptr, 0), -1);
  EXPECT_EQ(fake.CountOf(kFlash), 1u);
}

// ---- Session ---------------------------------------------------------------------------

TEST_F(FlasherTest, HundredChunkImageReportsEveryThreePointsThenHundred) {
  Generation(5);
  fake.AnswerAlways(kFlash, FlashReply(0, 0));  // idle handler, every chunk taken, idle when polled
  // 100 chunks of 2048, the generation 5 capacity, so each chunk is one percent of the upload.
  std::vector<uint8_t> image(100 * 2048);
  // Bytes follow i*7 modulo 256, so a chunk that is dropped, repeated or out of place changes the
  // received image.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7);
  RecordingFlasher flasher;
  flasher.channel = &holder;
  ASSERT_TRUE(flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size())));
  EXPECT_EQ(flasher.lastError, nullptr);

  std::vector<std::string> expected = {"status Starting firmware update session", "status Uploading image",
                                       "progress 0"};
  // Upload progress is reported at 0 and then at each multiple of 3 up to 99, 34 reports in all,
  // before the final 100.
  for (int p = 3; p <= 99; p += 3) expected.push_back("progress " + std::to_string(p));
  for (const char* e : {"progress 100", "status Starting firmware update", "status Updating firmware",
                        "progress 0", "progress 0", "status Firmware update completed successfully",
                        "status Ending firmware update session"}) {
    expected.push_back(e);
  }
  EXPECT_EQ(flasher.events, expected);

  std::vector<Sent> sent = FlashRequests(fake);
  std::vector<uint8_t> received;
  size_t uploads = 0;
  for (const auto& s : sent) {
    if (s.subCommand != 3) continue;
    // Each chunk's offset is its index times 2048, and the data joined in order must equal the
    // image.
    EXPECT_EQ(s.offset, uploads * 2048);
    EXPECT_EQ(s.length, 2048u);
    received.insert(received.end(), s.data.begin(), s.data.end());
    ++uploads;
  }
  EXPECT_EQ(uploads, 100u);
  EXPECT_EQ(received, image);
}

TEST_F(FlasherTest, EmptyImageSendsNoChunkAndReportsZeroThenHundred) {
  Generation(4);
  fake.AnswerAlways(kFlash, FlashReply(0, 0));
  RecordingFlasher flasher;
  flasher.channel = &holder;
  // A null image of length 0 is accepted: no upload request goes out, and progress goes from 0
  // straight to 100.
  ASSERT_TRUE(flasher.FlashImage(nullptr, 0));
  std::vector<uint32_t> subCommands;
  for (const auto& s : FlashRequests(fake)) subCommands.push_back(s.subCommand);
  // open, state query, dispatch, state and percent, reset handler, close
  EXPECT_EQ(subCommands, std::vector<uint32_t>({1, 5, 4, 5, 5, 6, 2}));
  ASSERT_GE(flasher.events.size(), 5u);
  EXPECT_EQ(flasher.events[2], "progress 0");
  EXPECT_EQ(flasher.events[3], "progress 100");
  EXPECT_EQ(flasher.events[4], "status Starting firmware update");
}

TEST_F(FlasherTest, UploadFailureNamesTheOffsetAndResetsAndCloses) {
  Generation(4);
  fake.Answer(kFlash, FlashReply(0));     // open
  fake.Answer(kFlash, FlashReply(0, 0));  // state idle
  fake.Answer(kFlash, FlashReply(0));     // chunk at 0
  fake.Answer(kFlash, FlashReply(9));     // chunk at 1024 refused
  fake.AnswerAlways(kFlash, FlashReply(0));
  LogCapture log;
  RecordingFlasher flasher;
  flasher.channel = &holder;
  // At generation 4 the 3000 bytes would go as chunks at 0, 1024 and 2048. The refusal of the
  // second stops the upload, so no third chunk is sent.
  std::vector<uint8_t> image(3000, 1);
  EXPECT_FALSE(flasher.FlashImage(image.data(), 3000));
  EXPECT_STREQ(flasher.lastError, kTextUploadFailed);
  std::vector<uint32_t> subCommands;
  for (const auto& s : FlashRequests(fake)) subCommands.push_back(s.subCommand);
  // After the refused chunk, the session resets the handler (6) and closes (2); the last status
  // reported is still the end of the session.
  EXPECT_EQ(subCommands, std::vector<uint32_t>({1, 5, 3, 3, 6, 2}));
  EXPECT_TRUE(log.Has("Quillon: Error 9 at offset 1024\n"));
  EXPECT_TRUE(log.Has("Quillon: ERROR = Failed to upload device firmware image.\n"));
  EXPECT_EQ(flasher.events.back(), "status Ending firmware update session");
}

TEST_F(FlasherTest, UnknownHandlerStateIsNotAvailableAndClosed) {
  Generation(5);
  fake.Answer(kFlash, FlashReply(0));      // open
  // The state query's output is 7, a state the session does not accept.
  fake.Answer(kFlash, FlashReply(0, 7));   // state 7
  fake.AnswerAlways(kFlash, FlashReply(0));
  LogCapture log;
  Vex::Quillon::Flasher flasher;
  flasher.channel = &holder;
  uint8_t byte = 0;
  EXPECT_FALSE(flasher.FlashImage(&byte, 1));
  EXPECT_STREQ(flasher.lastError, kTextNotAvailable);
  std::vector<uint32_t> subCommands;
  for (const auto& s : FlashRequests(fake)) subCommands.push_back(s.subCommand);
  // After the unknown state the session closes at once, with no handler reset before the close.
  EXPECT_EQ(subCommands, std::vector<uint32_t>({1, 5, 2}));
  EXPECT_TRUE(log.Has("Quillon: QueryDeviceFlashHandler returned 7\n"));
  // The base Flasher logs each status it reports, so the end of the session shows in the log.
  EXPECT_TRUE(log.Has("Quillon: Status = Ending firmware update session\n"));
}

// Polling on the fake clock: each poll answers state busy and the percentage
// of the row's script (the last value repeats).
TEST_F(FlasherTest, PollingLimitsOnTheClock) {
  // The end times fit polls 3 s apart after a dispatch at 0 s. In the stall-after-progress row, 30
  // first shows at 9 s; 18 s is only 9 s later, so the session gives up at 21 s. At 60 s the
  // overall limit is not yet passed, so the 60 s rows end at 63 s.
  struct Case {
    const char* name;
    int32_t stallTimeout, flashTimeout;
    std::vector<uint32_t> percents;
    const char* logLine;
    uint64_t endsAtMs;  // clock reading when the session gives up
  } cases[] = {
      // Unchanged since the first poll at 3 s: stuck once more than 10 s have passed.
      {"stall", 10, 1800, {40}, "Quillon: Flash appears to be stuck!\n", 15000},
      // Progress restarts the stall watch.
      {"stall after progress", 10, 1800, {10, 20, 30, 30}, "Quillon: Flash appears to be stuck!\n", 21000},
      // 0 switches stall detection off; only the overall limit ends it.
      {"no stall detection", 0, 60, {40}, "Quillon: Flash took too long!\n", 63000},
      // 99 never counts as a stall.
      {"resting at 99", 10, 60, {99}, "Quillon: Flash took too long!\n", 63000},
      // Stuck at 0 from the start: the watch starts at the dispatch.
      {"stuck at 0", 5, 1800, {0}, "Quillon: Flash appears to be stuck!\n", 6000},
  };
  for (const auto& c : cases) {
    FakeChannel local;
    FakeClock localClock;
    local.AnswerAlways(kGetStatus, StatusReply(5));
    local.Answer(kFlash, FlashReply(0));     // open
    local.Answer(kFlash, FlashReply(0, 0));  // idle
    local.Answer(kFlash, FlashReply(0));     // chunk
    local.Answer(kFlash, FlashReply(0));     // dispatch
    size_t poll = 0;
    // Each sleep queues the replies for the poll that follows: a busy state, then the row's next
    // percentage.
    localClock.onSleep = [&](uint64_t) {
      uint32_t p = c.percents[std::min(poll, c.percents.size() - 1)];
      ++poll;
      local.Answer(kFlash, FlashReply(0, 1));  // busy
      local.Answer(kFlash, FlashReply(0, p));
    };
    local.AnswerAlways(kFlash, FlashReply(0));
    ChannelHolder h{local.Handle(), 0};
    LogCapture log;
    Vex::Quillon::Flasher flasher;
    flasher.channel = &h;
    // Both limits are in seconds, measured against the fake clock's milliseconds.
    flasher.stallTimeout = c.stallTimeout;
    flasher.flashTimeout = c.flashTimeout;
    uint8_t byte = 0;
    EXPECT_FALSE(flasher.FlashImage(&byte, 1)) << c.name;
    EXPECT_STREQ(flasher.lastError, kTextProgressUnknown) << c.name;
    EXPECT_TRUE(log.Has(c.logLine)) << c.name;
    EXPECT_EQ(localClock.now, c.endsAtMs) << c.name;
    // Polling exits leave the session open: no reset, no close after the dispatch.
    std::vector<Sent> sent = FlashRequests(local);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().subCommand, 5u) << c.name;
  }
}

TEST_F(FlasherTest, FailedFlashReadsTheInternalCodeOnlyWhenGiven) {
  struct Case {
    const char* name;
    int32_t codeResult;
    uint32_t code;
    uint32_t expectedCode;
    const char* text;
  } cases[] = {
      {"code 43", 0, 43, 43, "This firmware is already queued for installation. You must reboot to complete the "
                             "flash process before running this component again."},
      {"code 7", 0, 7, 7, kTextFlashFailed},
      {"no code", 0, 0xFFFFFFFF, 0, kTextFlashFailed},
      {"code query refused", 87, 43, 0, kTextFlashFailed},
  };
  for (const auto& c : cases) {
    FakeChannel local;
    local.AnswerAlways(kGetStatus, StatusReply(5));
    // Replies in order: open, idle state, the chunk, the dispatch, state 3 and percent 60 from the
    // first poll, then the internal-code query with the row's result and output.
    for (auto reply : {FlashReply(0), FlashReply(0, 0), FlashReply(0), FlashReply(0), FlashReply(0, 3),
                       FlashReply(0, 60), FlashReply(c.codeResult, c.code)}) {
      local.Answer(kFlash, reply);
    }
    local.AnswerAlways(kFlash, FlashReply(0));
    ChannelHolder h{local.Handle(), 0};
    FakeClock localClock;
    LogCapture log;
    Vex::Quillon::Flasher flasher;
    flasher.channel = &h;
    uint8_t byte = 0;
    EXPECT_FALSE(flasher.FlashImage(&byte, 1)) << c.name;
    EXPECT_STREQ(flasher.lastError, c.text) << c.name;
    EXPECT_EQ(flasher.processorErrorCode, c.expectedCode) << c.name;
    EXPECT_TRUE(log.Has("Quillon: Error! Status=3 Percent=60\n")) << c.name;
    std::vector<uint32_t> subCommands;
    for (const auto& s : FlashRequests(local)) subCommands.push_back(s.subCommand);
    // State 3 at the first poll ends polling. The three queries after the dispatch are state,
    // percent and the code, followed by the handler reset and the close.
    EXPECT_EQ(subCommands, std::vector<uint32_t>({1, 5, 3, 4, 5, 5, 5, 6, 2})) << c.name;
  }
}

TEST_F(FlasherTest, ResultFieldsAreClearedForTheNextSession) {
  Generation(5);
  for (auto reply : {FlashReply(0), FlashReply(0, 0), FlashReply(0), FlashReply(0), FlashReply(0, 3),
                     FlashReply(0, 60), FlashReply(0, 43)}) {
    fake.Answer(kFlash, reply);
  }
  fake.AnswerAlways(kFlash, FlashReply(0));
  Vex::Quillon::Flasher flasher;
  flasher.channel = &holder;
  uint8_t byte = 0;
  // The first session fails with internal code 43, from the same reply sequence as the
  // failed-flash rows.
  EXPECT_FALSE(flasher.FlashImage(&byte, 1));
  EXPECT_EQ(flasher.processorErrorCode, 43u);
  // Once the queued replies are used up, every reply is 0. The second session therefore sees an
  // idle handler and succeeds, and both result fields must be cleared.
  EXPECT_TRUE(flasher.FlashImage(&byte, 1));
  EXPECT_EQ(flasher.processorErrorCode, 0u);
  EXPECT_EQ(flasher.lastError, nullptr);
}
