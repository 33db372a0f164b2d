// Feeds the management processor's replies to a channel's reply handling:
// replies in clear, error replies and encrypted replies with their tag, up to
// three for one exchange, on a channel in clear and on one whose keys are
// set. The exchange is the library's own ChifPacketExchange; the device is an
// in-memory file put behind the device layer's opener seam, which seals a
// reply with the channel's key and receive nonce when the input asks for it.
//
// Input: byte 0 chooses the exchange:
//   bit 0     the channel is encrypted (its keys are set)
//   bits 1-2  the response buffer: 16, 64, 512 or 4096 bytes
//   bit 3     the request is GetStatus (travels in clear), else a VUZA command
// then up to three replies, each: u8 how, u16 length (little-endian), bytes.
//   how bit 0  sealed: encrypted from offset 8 with the key and the receive
//              nonce of the channel, the tag appended
//   how bit 1  the reply carries the request's sequence
//   how bit 2  one bit of the tag is flipped
//   how bit 3  the size field is set to what the driver delivers
#include <mbedtls/gcm.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "chif/dev_io.h"
#include "chif/qar_ci.h"
#include "fuzz_support.h"
#include "support/bytes.h"
#include "support/win32_status.h"

namespace {

constexpr uint8_t kKey[32] = {0x3C, 0x11, 0x9A, 0x55, 0x02, 0xE7, 0x68, 0x4B, 0x90, 0x1D, 0xC4,
                              0x7F, 0x26, 0xB8, 0x53, 0x0A, 0xF1, 0x8E, 0x35, 0x6C, 0xD9, 0x40,
                              0x17, 0xA2, 0x7B, 0xE4, 0x09, 0x5D, 0xC6, 0x31, 0x88, 0xFE};
constexpr uint8_t kSendNonce[12] = {1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0};
constexpr uint8_t kRecvNonce[12] = {9, 8, 7, 6, 5, 4, 3, 2, 0, 0, 0, 0};
constexpr uint16_t kVuzaCommand = 0x0113;
constexpr size_t kCapacities[4] = {16, 64, 512, 4096};

struct Reply {
  uint8_t how = 0;
  std::vector<uint8_t> bytes;
};

struct Exchange {
  ChifChannel* channel = nullptr;
  uint16_t sequence = 0;
  std::deque<Reply> replies;
};

Exchange& Current() {
  static Exchange exchange;
  return exchange;
}

// The reply as the driver delivers it.
std::vector<uint8_t> Deliver(const Reply& r) {
  Exchange& x = Current();
  std::vector<uint8_t> plain = r.bytes;
  if (plain.size() < CHIF_HDR_SIZE) {
    if (!(r.how & 0x01)) return plain;  // a runt, as it came
    plain.resize(CHIF_HDR_SIZE, 0);
  }
  if (r.how & 0x02) StoreU16(plain.data() + CHIF_HDR_OFF_SEQUENCE, x.sequence);
  if (!(r.how & 0x01) || x.channel->security == nullptr) {
    if (r.how & 0x08) StoreU16(plain.data() + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(plain.size()));
    return plain;
  }
  // Sealed as the processor seals: header in clear, the rest encrypted under
  // the channel's receive nonce, the tag last. mbed TLS gets guarded buffers.
  size_t body = plain.size() - CHIF_HDR_SIZE;
  GuardedBuffer cipher(body);
  GuardedBuffer tag(CHIF_SEC_TAG);
  const uint8_t* context = x.channel->security->context.data();
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  if (mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, kKey, 256) != 0 ||
      mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, body, context + CHIF_SEC_OFF_RECV_NONCE, CHIF_SEC_NONCE,
                                nullptr, 0, plain.data() + CHIF_HDR_SIZE, cipher.data(), CHIF_SEC_TAG,
                                tag.data()) != 0) {
    std::abort();
  }
  mbedtls_gcm_free(&gcm);
  cipher.Check();
  tag.Check();
  std::vector<uint8_t> wire(plain.begin(), plain.begin() + CHIF_HDR_SIZE);
  wire.insert(wire.end(), cipher.data(), cipher.data() + body);
  wire.insert(wire.end(), tag.data(), tag.data() + CHIF_SEC_TAG);
  if (r.how & 0x04) wire.back() ^= 0x01;
  if (r.how & 0x08) StoreU16(wire.data() + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(wire.size()));
  return wire;
}

// The channel driver's device in memory: every control and write completes at
// once with 0; reads take the input's replies, then the connection is broken.
class ScriptedDevice final : public platform::DeviceFile {
 public:
  uint32_t IssueControl(uint32_t, const uint8_t*, size_t) override {
    ++pending_;
    return win32::ERROR_IO_PENDING;
  }
  uint32_t IssueWrite(const uint8_t*, size_t) override {
    ++pending_;
    return win32::ERROR_IO_PENDING;
  }
  uint32_t AwaitCompletion(uint32_t, uint32_t* status) override {
    if (pending_ == 0) return win32::WAIT_TIMEOUT;
    --pending_;
    *status = win32::ERROR_SUCCESS;
    return win32::ERROR_SUCCESS;
  }
  uint32_t AwaitReply(uint8_t* buffer, size_t capacity, size_t* transferred, uint32_t) override {
    *transferred = 0;
    Exchange& x = Current();
    if (x.replies.empty()) return win32::ERROR_BROKEN_PIPE;
    std::vector<uint8_t> wire = Deliver(x.replies.front());
    x.replies.pop_front();
    size_t n = wire.size() < capacity ? wire.size() : capacity;
    if (n != 0) std::memcpy(buffer, wire.data(), n);
    *transferred = n;
    return win32::ERROR_SUCCESS;
  }
  void CancelCompletion() override {
    if (pending_ != 0) --pending_;
  }
  void Shutdown(uint32_t) override {}

 private:
  size_t pending_ = 0;
};

struct Harness {
  HCHANNEL handle = nullptr;
  ChifChannel* channel = nullptr;

  Harness() {
    // The device layer wants a device path that exists in a folder it can watch.
    std::string dir = MakeTempDir("chif-reply");
    std::string device = dir + "/device";
    WriteWholeFile(device, {});
    setenv("QUILLON_CHIF_DEVICE", device.c_str(), 1);
    DevIoSetFileOpenerForTesting([](const std::string&, uint32_t*) { return std::make_shared<ScriptedDevice>(); });
    ChifInitialize();
    // A type that never asks the processor about security; the keys are set below.
    if (ChifCreate(&handle, CHIF_TYPE_SMALL_2) != 0) std::abort();
    channel = static_cast<ChifChannel*>(handle);
    channel->security = std::make_unique<ChifSecurityArea>();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Harness harness;
  if (size < 1) return 0;
  ChifChannel* c = harness.channel;
  const uint8_t mode = data[0];
  Exchange& x = Current();
  x.channel = c;
  x.replies.clear();
  for (size_t at = 1; at + 3 <= size && x.replies.size() < 3;) {
    Reply r;
    r.how = data[at];
    size_t length = LoadU16(data + at + 1);
    at += 3;
    if (length > size - at) length = size - at;
    r.bytes.assign(data + at, data + at + length);
    at += length;
    x.replies.push_back(std::move(r));
  }

  // The same channel state for every input: keys, nonces and an open driver
  // channel (a failure of the last input may have closed it).
  uint8_t* context = c->security->context.data();
  std::memset(context, 0, CHIF_SEC_CONTEXT_SIZE);
  std::memcpy(context + CHIF_SEC_OFF_KEY, kKey, sizeof kKey);
  std::memcpy(context + CHIF_SEC_OFF_SEND_NONCE, kSendNonce, sizeof kSendNonce);
  std::memcpy(context + CHIF_SEC_OFF_RECV_NONCE, kRecvNonce, sizeof kRecvNonce);
  c->encryption.store(mode & 0x01);
  c->renegotiate.store(0);
  c->needsReset.store(0);
  if (c->driver == nullptr &&
      QarCiCreate(nullptr, &c->driver, c->sendCount, c->sendSize, c->recvCount, c->recvSize, c->priority) != 0) {
    std::abort();
  }

  x.sequence = static_cast<uint16_t>(0x1200 + size);
  std::vector<uint8_t> request(16, 0);
  StoreU16(request.data() + CHIF_HDR_OFF_SIZE, 16);
  StoreU16(request.data() + CHIF_HDR_OFF_SEQUENCE, x.sequence);
  StoreU16(request.data() + CHIF_HDR_OFF_COMMAND, (mode & 0x08) ? CHIF_CMD_GET_STATUS : kVuzaCommand);
  const size_t capacity = kCapacities[(mode >> 1) & 0x03];
  GuardedBuffer response(capacity);
  uint32_t r = ChifPacketExchange(harness.handle, request.data(), response.data(), static_cast<int32_t>(capacity), 1);
  response.Check();
  // Success means the reply to this very request.
  if (r == win32::ERROR_SUCCESS && LoadU16(response.data() + CHIF_HDR_OFF_SEQUENCE) != x.sequence) std::abort();
  return 0;
}
