// The channel core's arguments and lifetime, and the packet protection,
// without a device.
#include <gtest/gtest.h>
#include <mbedtls/gcm.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "support/bytes.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/win32_status.h"

namespace {

// The temporary directory is built before SetUp and destroyed after TearDown, so the device path
// it names stays valid for the whole test and is removed with everything in it afterwards.
class ChifCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A device path where nothing is: nothing here reaches a driver.
    setenv("QUILLON_CHIF_DEVICE", dir_.File("absent.sock").c_str(), 1);
  }
  // Unsetting the variable keeps a path into a directory that no longer exists from reaching later
  // tests.
  void TearDown() override { unsetenv("QUILLON_CHIF_DEVICE"); }
  TempDir dir_;
};

TEST_F(ChifCoreTest, NothingWorksBeforeInitialize) {
  // h points at itself only so that it is not null; the refusals below then come from the library
  // not being initialised, not from a null handle.
  HCHANNEL h = reinterpret_cast<HCHANNEL>(&h);
  EXPECT_EQ(ChifCreate(&h, 0), win32::ERROR_NOT_READY);
  uint8_t buffer[16] = {};
  EXPECT_EQ(ChifPacketExchange(h, buffer, buffer, 16, 0), win32::ERROR_NOT_READY);
  EXPECT_EQ(ChifReset(h), win32::ERROR_NOT_READY);
  // Even before initialisation, closing a null handle is answered with the argument error, not
  // ERROR_NOT_READY.
  EXPECT_EQ(ChifClose(nullptr), win32::ERROR_INVALID_PARAMETER);
}

TEST_F(ChifCoreTest, InvalidArgumentsGive87) {
  // Each test pairs its Initialize with a Terminate so that the library's count is back at 0 for
  // the next test.
  ChifInitialize();
  EXPECT_EQ(ChifCreate(nullptr, 0), win32::ERROR_INVALID_PARAMETER);
  HCHANNEL h = nullptr;
  // A status channel is created without a device: MissingDeviceGivesFileNotFound shows that the
  // device is only reached by later calls such as ChifPing.
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_STATUS), 0u);
  ASSERT_NE(h, nullptr);
  uint8_t request[16] = {};
  uint8_t reply[16] = {};
  // A record that is not a channel, and a null handle.
  uint32_t fake[32] = {0x6E616843};
  HCHANNEL bogus = reinterpret_cast<HCHANNEL>(fake);
  EXPECT_EQ(ChifPacketExchange(nullptr, request, reply, 16, 0), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifPacketExchange(bogus, request, reply, 16, 0), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifPacketExchange(h, nullptr, reply, 16, 0), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifPacketExchange(h, request, nullptr, 16, 0), win32::ERROR_INVALID_PARAMETER);
  // A length of 7 is one byte short of the 8-byte header that every packet in these tests carries.
  EXPECT_EQ(ChifPacketExchange(h, request, reply, 7, 0), win32::ERROR_INVALID_PARAMETER);
  // A negative length here, and a negative timeout on the next line, are each refused.
  EXPECT_EQ(ChifPacketExchange(h, request, reply, -1, 0), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifPacketExchange(h, request, reply, 16, -1), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifReset(nullptr), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifReset(bogus), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifPing(bogus), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifResetAndVerify(bogus), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifSetRecvTimeout(bogus, 1), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifClose(bogus), win32::ERROR_INVALID_PARAMETER);
  // None of the calls with bad handles disturbed h, so this first close succeeds.
  EXPECT_EQ(ChifClose(h), 0u);
  // A closed handle is no longer a channel.
  EXPECT_EQ(ChifClose(h), win32::ERROR_INVALID_PARAMETER);
  ChifTerminate();
}

TEST_F(ChifCoreTest, MissingDeviceGivesFileNotFound) {
  ChifInitialize();
  // The security status is reset first, so the two checks at the end read only what this test's
  // failed calls left behind.
  ChifSec_ResetStatus();
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_STATUS), 0u);
  // The first ping tries the absent path from SetUp and fails with the system's missing-file code.
  EXPECT_EQ(ChifPing(h), win32::ERROR_FILE_NOT_FOUND);
  // Nothing was opened, so nothing needs a reset either.
  EXPECT_EQ(ChifPing(h), win32::ERROR_FILE_NOT_FOUND);
  // Reset and verify reports the same missing device rather than a reset failure of its own.
  EXPECT_EQ(ChifResetAndVerify(h), win32::ERROR_FILE_NOT_FOUND);
  // With no device ever reached, support reads -1 and the mode reads CHIF_SEC_MODE_REQUIRED.
  EXPECT_EQ(ChifSec_IsSupported(), -1);
  EXPECT_EQ(ChifSec_GetMode(), CHIF_SEC_MODE_REQUIRED);
  ChifTerminate();
}

TEST_F(ChifCoreTest, InitializeAndTerminateAreCounted) {
  // Two initialisations need two terminations before the library stops accepting calls.
  ChifInitialize();
  ChifInitialize();
  HCHANNEL a = nullptr, b = nullptr;
  ASSERT_EQ(ChifCreate(&a, CHIF_TYPE_STATUS), 0u);
  // The count drops from 2 to 1; channel a is not closed here.
  ChifTerminate();
  // Still initialised: the channel lives on.
  ASSERT_EQ(ChifCreate(&b, CHIF_TYPE_STATUS), 0u);
  EXPECT_EQ(ChifClose(b), 0u);
  // The count reaches 0 here, and channel a, never closed by the test, goes with it.
  ChifTerminate();
  // The last terminate closed what was left open.
  EXPECT_EQ(ChifCreate(&b, CHIF_TYPE_STATUS), win32::ERROR_NOT_READY);
  // A surplus terminate leaves the count at 0.
  ChifTerminate();
  // After the surplus terminate a single Initialize is enough again, which shows the count was not
  // driven below 0.
  ChifInitialize();
  ASSERT_EQ(ChifCreate(&b, CHIF_TYPE_STATUS), 0u);
  ChifTerminate();
  // One terminate undoes the single initialise, so creating is refused again.
  EXPECT_EQ(ChifCreate(&b, CHIF_TYPE_STATUS), win32::ERROR_NOT_READY);
}

// A channel record with keys, for the packet protection.
class ChifPacketTest : public ::testing::Test {
 protected:
  // Fills the security context at the offsets the tests read: 32 key bytes at 0 (an AES-256 key),
  // the 12-byte send nonce at 64, the 12-byte receive nonce at 80 and 32 token bytes at 96.
  void SetUp() override {
    channel_.security = std::make_unique<ChifSecurityArea>();
    uint8_t* ctx = channel_.security->context.data();
    for (size_t i = 0; i < 32; ++i) ctx[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 0; i < 12; ++i) ctx[64 + i] = static_cast<uint8_t>(0x10 + i);
    for (size_t i = 0; i < 12; ++i) ctx[80 + i] = static_cast<uint8_t>(0x30 + i);
    for (size_t i = 0; i < 32; ++i) ctx[96 + i] = static_cast<uint8_t>(0x70 + i);
  }

  // Encrypts `plain` (header and body, header size field set) as the
  // processor would send it, under the receive nonce with `counter`.
  std::vector<uint8_t> Reply(std::vector<uint8_t> plain, uint32_t counter) {
    // The nonce is the receive nonce with counter added to its last four bytes read as one
    // little-endian word: counter 1 turns 0x3B3A3938 into 0x3B3A3939.
    uint8_t* ctx = channel_.security->context.data();
    uint8_t nonce[12];
    std::memcpy(nonce, ctx + 80, 12);
    StoreU32(nonce + 8, LoadU32(nonce + 8) + counter);
    // The wire packet is the plain one plus a 16-byte tag, with the header copied in clear and its
    // size field rewritten: a 40-byte plain reply becomes 56 bytes.
    std::vector<uint8_t> wire(plain.size() + 16);
    std::memcpy(wire.data(), plain.data(), 8);
    StoreU16(wire.data(), static_cast<uint16_t>(wire.size()));
    mbedtls_gcm_context gcm;
    mbedtls_gcm_init(&gcm);
    EXPECT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, ctx, 256), 0);
    // Only the body after the 8-byte header is encrypted, with no additional data, and the tag
    // goes after the body at the end of the packet.
    EXPECT_EQ(mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plain.size() - 8, nonce, 12, nullptr, 0,
                                        plain.data() + 8, wire.data() + 8, 16, wire.data() + plain.size()),
              0);
    mbedtls_gcm_free(&gcm);
    return wire;
  }

  // Body bytes are i * 7 modulo 256, so every offset has a known value to compare; byte 6 is 0 and
  // byte 7 is 1 until a test overwrites them.
  static std::vector<uint8_t> Plain(size_t size, uint16_t command) {
    std::vector<uint8_t> p(size);
    for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7);
    StoreU16(p.data(), static_cast<uint16_t>(size));
    StoreU16(p.data() + 2, 0x1234);
    StoreU16(p.data() + 4, command);
    p[6] = 0;
    p[7] = 1;
    return p;
  }

  // The channel record lives for one test; SetUp gives it its security area.
  ChifChannel channel_;
};

TEST_F(ChifPacketTest, RequestOf20BytesGoesOutAs68) {
  // 20 bytes: the 8-byte header and a 12-byte body.
  auto request = Plain(20, 0x0135);
  // Byte 7 is cleared so that the check on out[7] below shows the send path sets its bit 0 itself.
  request[7] = 0;
  std::vector<uint8_t> out(CHIF_WORK_BUFFER);
  size_t length = 0;
  ASSERT_EQ(PrepareSendPacket(&channel_, request.data(), request.size(), out.data(), &length), 0u);
  // 68 = 8 header + 12 body + 32 token + 16 tag.
  EXPECT_EQ(length, 68u);
  EXPECT_EQ(LoadU16(out.data()), 68);
  EXPECT_EQ(out[7] & 1, 1);
  EXPECT_EQ(LoadU16(out.data() + 2), 0x1234);
  // Decrypted with the send nonce: the body, then the token.
  uint8_t* ctx = channel_.security->context.data();
  uint8_t plain[60];
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  ASSERT_EQ(mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, ctx, 256), 0);
  uint8_t nonce[12];
  std::memcpy(nonce, ctx + 64, 12);
  // The packet was sealed with the nonce as it stood before the send advanced it.
  StoreU32(nonce + 8, LoadU32(nonce + 8) - 1);  // the counter has advanced
  // 44 encrypted bytes start at offset 8 (12 body plus 32 token), and the tag follows at 8 + 44 =
  // 52.
  EXPECT_EQ(mbedtls_gcm_auth_decrypt(&gcm, 44, nonce, 12, nullptr, 0, out.data() + 52, 16, out.data() + 8, plain), 0);
  mbedtls_gcm_free(&gcm);
  EXPECT_EQ(std::memcmp(plain, request.data() + 8, 12), 0);
  EXPECT_EQ(std::memcmp(plain + 12, ctx + 96, 32), 0);
  // The rest of the work buffer is 0xFF.
  EXPECT_EQ(out[68], 0xFF);
  EXPECT_EQ(out[CHIF_WORK_BUFFER - 1], 0xFF);
  // The send nonce's last four bytes 0x18 to 0x1B read as 0x1B1A1918, one higher after one packet.
  EXPECT_EQ(LoadU32(ctx + 64 + 8), 0x1B1A1918u + 1);
}

TEST_F(ChifPacketTest, RequestSizeLimits) {
  std::vector<uint8_t> request(4100, 0);
  std::vector<uint8_t> out(CHIF_WORK_BUFFER);
  size_t length = 0;
  // 4048 + 32 token + 16 tag = 4096 is the largest packet accepted; 4049 would make 4097 and is
  // refused.
  EXPECT_EQ(PrepareSendPacket(&channel_, request.data(), 4048, out.data(), &length), 0u);
  EXPECT_EQ(length, 4096u);
  EXPECT_EQ(PrepareSendPacket(&channel_, request.data(), 4049, out.data(), &length), win32::ERROR_INVALID_PARAMETER);
  // 7 bytes cannot hold the 8-byte header.
  EXPECT_EQ(PrepareSendPacket(&channel_, request.data(), 7, out.data(), &length), win32::ERROR_INVALID_PARAMETER);
}

TEST_F(ChifPacketTest, CorruptedTagIsRefusedAndTheCounterStillAdvances) {
  // Counters 0 and 1 make two consecutive replies.
  auto first = Reply(Plain(40, 0x8135), 0);
  auto second = Reply(Plain(40, 0x8135), 1);
  // Flipping one bit of the last tag byte makes the tag check fail.
  first.back() ^= 1;
  std::vector<uint8_t> buffer(256, 0xEE);
  size_t length = buffer.size();
  EXPECT_EQ(ChifSec_ProcessRecvPacket(&channel_, first.data(), first.size(), buffer.data(), &length),
            win32::ERROR_ACCESS_DENIED);
  // The refused plaintext is not left behind.
  EXPECT_EQ(buffer[8], 0);
  EXPECT_EQ(buffer[39], 0);
  length = buffer.size();
  // The second reply is sealed with counter 1, so its success shows the refused packet used up
  // counter 0; without that the receive side would still expect counter 0 and this tag check would
  // fail.
  ASSERT_EQ(ChifSec_ProcessRecvPacket(&channel_, second.data(), second.size(), buffer.data(), &length), 0u);
  // The 56 bytes on the wire less the 16-byte tag leave 40, and the size field is rewritten to
  // match.
  EXPECT_EQ(length, 40u);
  EXPECT_EQ(LoadU16(buffer.data()), 40);
  auto plain = Plain(40, 0x8135);
  EXPECT_EQ(std::memcmp(buffer.data() + 8, plain.data() + 8, 32), 0);
}

TEST_F(ChifPacketTest, RepliesThatCannotBeDecrypted) {
  auto reply = Reply(Plain(40, 0x8135), 0);
  std::vector<uint8_t> buffer(256);
  size_t length = buffer.size();
  // Fewer bytes than the size field says.
  EXPECT_EQ(ChifSec_ProcessRecvPacket(&channel_, reply.data(), 30, buffer.data(), &length), win32::ERROR_INVALID_DATA);
  // Too short to hold a tag.
  std::vector<uint8_t> tiny = {20, 0, 1, 0, 0x35, 0x81, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  length = buffer.size();
  EXPECT_EQ(ChifSec_ProcessRecvPacket(&channel_, tiny.data(), tiny.size(), buffer.data(), &length),
            win32::ERROR_ACCESS_DENIED);
}

TEST_F(ChifPacketTest, ClearRepliesPassUnchanged) {
  // A 16-byte 0x8FFF reply into a 12-byte buffer is cut to the buffer, without an error, and its
  // bytes pass as they are.
  auto reply = Plain(16, 0x8FFF);
  std::vector<uint8_t> buffer(12);
  size_t length = buffer.size();
  ASSERT_EQ(ChifSec_ProcessRecvPacket(&channel_, reply.data(), reply.size(), buffer.data(), &length), 0u);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(std::memcmp(buffer.data(), reply.data(), 12), 0);
  // An 0xFFFF reply with byte 6 set fits the buffer exactly.
  auto error = Plain(12, 0xFFFF);
  error[6] = 1;
  length = buffer.size();
  ASSERT_EQ(ChifSec_ProcessRecvPacket(&channel_, error.data(), error.size(), buffer.data(), &length), 0u);
  EXPECT_EQ(length, 12u);
}

// The answer to an encrypted request must be encrypted: a reply in clear is
// at most an error report, never a success that nobody authenticated.
TEST_F(ChifPacketTest, ClearReplyToAnEncryptedRequestIsOnlyAFailure) {
  // The channel acts as if its last request went out encrypted; ClearRepliesPassUnchanged shows
  // replies of this kind accepted without the flag.
  channel_.lastRequestEncrypted = true;
  struct Case {
    const char* name;
    uint16_t command;
    uint8_t clear;
    uint32_t status;
  } cases[] = {
      {"command reply in clear", 0x8135, 1, win32::ERROR_ACCESS_DENIED},
      {"reply of a clear command", 0x8FFF, 0, win32::ERROR_ACCESS_DENIED},
      {"status reply in clear", 0x8002, 1, win32::ERROR_ACCESS_DENIED},
      {"error reply", 0xFFFF, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Plain(16, c.command);
    reply[6] = c.clear;
    // The first four body bytes are zeroed.
    StoreU32(reply.data() + 8, 0);  // status 0: what a forger would send
    std::vector<uint8_t> buffer(64, 0xEE);
    size_t length = buffer.size();
    LogCapture log;
    EXPECT_EQ(ChifSec_ProcessRecvPacket(&channel_, reply.data(), reply.size(), buffer.data(), &length), c.status);
    // Of the four cases only the 0xFFFF error reply gets through.
    if (c.status == 0) {
      // The core then reports the error code it carries.
      EXPECT_EQ(length, 16u);
      EXPECT_EQ(LoadU16(buffer.data() + 4), 0xFFFF);
    } else {
      // A refused reply reports a length of 0.
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(buffer[0], 0xEE);  // nothing handed out
      EXPECT_TRUE(log.Has("ChifSec_ProcessRecvPacket: Clear reply to an encrypted request refused\n")) << log.Text();
    }
  }
}

TEST_F(ChifPacketTest, ReplyLargerThanTheBufferIsCutWithItsSize) {
  // The 300-byte plain reply is 316 bytes on the wire.
  auto reply = Reply(Plain(300, 0x8135), 0);
  std::vector<uint8_t> buffer(100);
  size_t length = buffer.size();
  ASSERT_EQ(ChifSec_ProcessRecvPacket(&channel_, reply.data(), reply.size(), buffer.data(), &length), 0u);
  EXPECT_EQ(length, 100u);
  EXPECT_EQ(LoadU16(buffer.data()), 300);  // the core reports the overflow
  auto plain = Plain(300, 0x8135);
  // 92 = the 100-byte buffer less the 8-byte header.
  EXPECT_EQ(std::memcmp(buffer.data() + 8, plain.data() + 8, 92), 0);
}

}  // namespace
