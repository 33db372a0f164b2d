// Channel security: what the processor demands (generation and level), the
// per-channel key negotiation (RSA-wrapped AES keys), AES-256-GCM packets
// and the login.
#include <mbedtls/cipher.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/pk.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "platform/random.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/win32_status.h"

namespace {

// The status query and the security check each wait up to 30 seconds. Below that are the byte
// offsets in the status reply: the controller type at 68, the generation at 71 and the level at
// 72. The command status sits at offset 8 in every library reply.
constexpr int32_t kGetStatusTimeoutMs = 30000;
constexpr int32_t kVerifyTimeoutMs = 30000;
constexpr size_t kGetStatusReply = 100;
constexpr size_t kStatusOffType = 68;
constexpr size_t kStatusOffGeneration = 71;
constexpr size_t kStatusOffLevel = 72;
constexpr size_t kReplyOffStatus = 8;
constexpr size_t kVerifyReply = 24;

// A certificate request is 10 bytes. The reply buffer is 3602 bytes, with a 16-bit certificate
// length at offset 12 and the DER bytes from 14, capped at 3072. 14 plus 3072 is 3086, which fits
// in the buffer.
constexpr size_t kCertRequest = 10;
constexpr size_t kCertReply = 3602;
constexpr size_t kCertOffLength = 12;
constexpr size_t kCertOffData = 14;
constexpr size_t kCertMax = 3072;

// A key request is 900 bytes: RSA length at 8, RSA block at 10, up to 256 bytes. The IV starts at
// 266, which is 10 plus 256. The CBC length is at 284, the 80-byte CBC block at 286, and the send
// nonce at 884, whose 16 bytes end exactly at 900.
constexpr size_t kKeysRequest = 900;
constexpr size_t kKeysOffRsaLength = 8;
constexpr size_t kKeysOffRsa = 10;
constexpr size_t kKeysRsaMax = 256;
constexpr size_t kKeysOffIv = 266;
constexpr size_t kKeysOffCbcLength = 284;
constexpr size_t kKeysOffCbc = 286;
constexpr size_t kKeysCbcLength = 80;
constexpr size_t kKeysOffNonce = 884;
constexpr size_t kKeysReply = 28;
constexpr size_t kKeysReplyOffNonce = 12;
constexpr size_t kKeysReplyNonce = 16;
constexpr size_t kTransportKey = 32;
constexpr size_t kCbcIv = 16;

// A login request is 268 bytes: two 128-byte fields at 12 and 140, ending at 268. The 56-byte
// reply carries the 32-byte token at 24, and 24 plus 32 is 56.
constexpr size_t kLoginRequest = 268;
constexpr size_t kLoginOffUser = 12;
constexpr size_t kLoginOffPassword = 140;
constexpr size_t kLoginField = 128;
constexpr size_t kLoginReply = 56;
constexpr size_t kLoginReplyOffToken = 24;

constexpr uint32_t kCtrDrbgEntropyLength = 48;
constexpr int kCtrDrbgReseedInterval = 10000;
constexpr size_t kEntropyThreshold = 32;
constexpr const char* kPersonalisation = "libqxsrv";

// One process-wide state. A generation of 0 means the processor has not yet been asked
// successfully; the other fields are only written once a full status reply has been parsed.
struct SecurityState {
  std::atomic<bool> disabled{false};
  std::atomic<int32_t> generation{0};
  std::atomic<int32_t> level{0};
  std::mutex rngLock;
  // Guarded by rngLock.
  bool rngReady = false;
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
};

// A function-local static, so it is built on first use, and C++ makes that first construction
// thread-safe.
SecurityState& Sec() {
  static SecurityState state;
  return state;
}

// The entropy source for the generator: either the whole request is filled from the system
// generator or the call reports a source failure.
int PlatformEntropySource(void*, unsigned char* output, size_t length, size_t* produced) {
  if (!platform::SystemRandom(output, length)) return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
  *produced = length;
  return 0;
}

// Adapts the mbed TLS random callback to the shared locked generator, so RSA padding draws from
// the same seeded generator as the keys.
int RandomForMbed(void*, unsigned char* output, size_t length) {
  return ChifSec_Random(output, length) ? 0 : MBEDTLS_ERR_CTR_DRBG_ENTROPY_SOURCE_FAILED;
}

// The size is cut to 16 bits; the clear byte is always 0 here, so replies to these requests are
// read by `ChifSec_ProcessRecvPacket` according to their own header.
void BuildHeader(uint8_t* packet, size_t size, uint16_t sequence, uint16_t command, uint8_t flags) {
  StoreU16(packet + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(size));
  StoreU16(packet + CHIF_HDR_OFF_SEQUENCE, sequence);
  StoreU16(packet + CHIF_HDR_OFF_COMMAND, command);
  packet[CHIF_HDR_OFF_CLEAR] = 0;
  packet[CHIF_HDR_OFF_FLAGS] = flags;
}

// Size field of a reply the exchange accepted: the bytes up to it are the
// processor's, the rest of the buffer is still zero.
size_t ReplySize(const uint8_t* reply) { return LoadU16(reply + CHIF_HDR_OFF_SIZE); }

// The status of a library command's reply is read before its full length is
// required: a refusal may come as the header and the status alone.
// Success when the status is 0 and the reply holds `fullSize` bytes;
// ERROR_INVALID_DATA when it is too short for what it says; for a non-zero
// status, success with *commandStatus set (the caller reports it).
uint32_t CheckCommandReply(const uint8_t* reply, size_t fullSize, uint32_t* commandStatus) {
  *commandStatus = 0;
  size_t size = ReplySize(reply);
  // For example, a reply whose size field says 10 cannot hold the 4-byte status at offset 8 (8 + 4
  // = 12), so it is rejected before the status is read.
  if (size < kReplyOffStatus + 4) return win32::ERROR_INVALID_DATA;
  *commandStatus = LoadU32(reply + kReplyOffStatus);
  if (*commandStatus == 0 && size < fullSize) return win32::ERROR_INVALID_DATA;
  return win32::ERROR_SUCCESS;
}

// Wipes a vector before its memory goes back.
struct WipedBuffer {
  // Zero-filled on creation; copying is deleted so each block of memory is wiped by exactly one
  // destructor.
  explicit WipedBuffer(size_t n) : bytes(n, 0) {}
  ~WipedBuffer() { SecureWipe(bytes.data(), bytes.size()); }
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  uint8_t* data() { return bytes.data(); }
  std::vector<uint8_t> bytes;
};

// The counter is the last 4 bytes of the 12-byte nonce, at offset 8. It wraps from 0xFFFFFFFF to 0
// by unsigned arithmetic, and the other 8 bytes never change.
uint32_t IncrementCounter(uint8_t* nonce) {
  uint8_t* counter = nonce + CHIF_SEC_NONCE - 4;
  uint32_t value = LoadU32(counter) + 1;
  StoreU32(counter, value);
  return value;
}

// One-shot AES-256-GCM over `length` bytes with the channel key and `nonce`;
// the tag goes to `tag`. Returns the mbed TLS result.
int GcmCrypt(const uint8_t* key, const uint8_t* nonce, int mode, const uint8_t* input, size_t length,
             uint8_t* output, uint8_t* tag) {
  // Every exit frees the context, including a failed setkey. No additional data is passed, so only
  // the bytes handed in as input are covered by the tag.
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  int r = mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES, key, 256);
  if (r == 0) r = mbedtls_gcm_crypt_and_tag(&gcm, mode, length, nonce, CHIF_SEC_NONCE, nullptr, 0, input, output,
                                            CHIF_SEC_TAG, tag);
  mbedtls_gcm_free(&gcm);
  return r;
}

}  // namespace

// Can be called again: a generator that is already seeded is freed and seeded anew under the lock.
void ChifSec_Initialize() {
  SecurityState& s = Sec();
  {
    std::lock_guard<std::mutex> hold(s.rngLock);
    if (s.rngReady) {
      mbedtls_ctr_drbg_free(&s.drbg);
      mbedtls_entropy_free(&s.entropy);
    }
    mbedtls_entropy_init(&s.entropy);
    mbedtls_entropy_add_source(&s.entropy, PlatformEntropySource, nullptr, kEntropyThreshold,
                               MBEDTLS_ENTROPY_SOURCE_STRONG);
    mbedtls_ctr_drbg_init(&s.drbg);
    mbedtls_ctr_drbg_set_entropy_len(&s.drbg, kCtrDrbgEntropyLength);
    mbedtls_ctr_drbg_set_reseed_interval(&s.drbg, kCtrDrbgReseedInterval);
    int r = mbedtls_ctr_drbg_seed(&s.drbg, mbedtls_entropy_func, &s.entropy,
                                  reinterpret_cast<const unsigned char*>(kPersonalisation), std::strlen(kPersonalisation));
    // The flag is set before the result is checked so that the failure branch below and
    // `ChifSec_Terminate` agree on what still needs freeing.
    s.rngReady = true;
    if (r != 0) {
      DEBUG_LOG(2, "ChifSec_Initialize: Random generator seeding failed (%d)\n", r);
      mbedtls_ctr_drbg_free(&s.drbg);
      mbedtls_entropy_free(&s.entropy);
      s.rngReady = false;
    }
  }
  // Clears any earlier `ChifSec_Disable`, even when seeding failed.
  s.disabled.store(false);
}

// Does nothing when the generator was never seeded, or was already freed, so a second call is
// harmless.
void ChifSec_Terminate() {
  SecurityState& s = Sec();
  std::lock_guard<std::mutex> hold(s.rngLock);
  if (!s.rngReady) return;
  // Both free calls zero the contexts and release their mutexes.
  mbedtls_ctr_drbg_free(&s.drbg);
  mbedtls_entropy_free(&s.entropy);
  s.rngReady = false;
}

// Requests longer than `MBEDTLS_CTR_DRBG_MAX_REQUEST` are served in chunks. On a failure, earlier
// chunks may already hold output. A length of 0 succeeds whenever the generator is seeded.
bool ChifSec_Random(uint8_t* buffer, size_t length) {
  SecurityState& s = Sec();
  std::lock_guard<std::mutex> hold(s.rngLock);
  if (!s.rngReady) return false;
  while (length != 0) {
    size_t n = std::min<size_t>(length, MBEDTLS_CTR_DRBG_MAX_REQUEST);
    if (mbedtls_ctr_drbg_random(&s.drbg, buffer, n) != 0) return false;
    buffer += n;
    length -= n;
  }
  return true;
}

bool ChifSec_IsDisabled() { return Sec().disabled.load(); }
void ChifSec_ResetStatus() {
  Sec().generation.store(0);
  Sec().level.store(0);
}
int32_t ChifSec_Generation() { return Sec().generation.load(); }

void ChifSec_Disable() { Sec().disabled.store(true); }

// Opens its own status channel, sends a header-only GET_STATUS request and closes the channel
// before parsing. Generation and level are stored only on full success, so a failed query keeps
// the previous values.
uint32_t UpdateStatus() {
  SecurityState& s = Sec();
  HCHANNEL h = nullptr;
  uint32_t status = ChifCreate(&h, CHIF_TYPE_STATUS);
  // Zeroed so that any byte past the reply's size field reads as 0.
  uint8_t reply[kGetStatusReply] = {};
  if (status == win32::ERROR_SUCCESS) {
    uint8_t request[CHIF_HDR_SIZE] = {};
    BuildHeader(request, sizeof request, CHIF_SEQ_GET_STATUS, CHIF_CMD_GET_STATUS, 0);
    status = ChifPacketExchange(h, request, reply, sizeof reply, kGetStatusTimeoutMs);
    ChifClose(h);
  }
  if (status == win32::ERROR_SUCCESS) {
    size_t size = ReplySize(reply);
    if (size < kReplyOffStatus + 4) {
      status = win32::ERROR_INVALID_DATA;
    } else if (LoadU32(reply + kReplyOffStatus) != 0) {
      status = win32::ERROR_CHIF_ERROR;
    } else if (size <= kStatusOffType) {
      status = win32::ERROR_INVALID_DATA;
    } else {
      uint8_t type = reply[kStatusOffType];
      int32_t generation = 0;
      // Controller types 0 to 3 map to generation 1, type 4 to 2 and type 5 to 3. Any later type
      // reads byte 71, and 0 there counts as 3. For example, type 7 with byte 71 = 6 gives
      // generation 6.
      if (type <= 3) {
        generation = 1;
      } else if (type == 4) {
        generation = 2;
      } else if (type == 5) {
        generation = 3;
      } else if (size > kStatusOffGeneration) {
        generation = reply[kStatusOffGeneration] != 0 ? reply[kStatusOffGeneration] : 3;
      } else {
        status = win32::ERROR_INVALID_DATA;
      }
      // The level stays 3 below generation 5 and is read from byte 72 only from generation 5 up. A
      // missing byte 72 fails the whole update.
      int32_t level = 3;
      if (status == win32::ERROR_SUCCESS && generation >= 5) {
        if (size > kStatusOffLevel) {
          level = reply[kStatusOffLevel];
        } else {
          status = win32::ERROR_INVALID_DATA;
        }
      }
      if (status == win32::ERROR_SUCCESS) {
        s.generation.store(generation);
        s.level.store(level);
      }
    }
  }
  if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifSecurity: UpdateStatus failed (%lu)\n", static_cast<unsigned long>(status));
  }
  return status;
}

// Returns -1 when the generation is still unknown after trying, 0 for older processors or when
// disabled, and 1 from generation 5 up. The processor is asked only while the generation is 0.
int32_t ChifSec_IsSupported() {
  SecurityState& s = Sec();
  if (s.disabled.load()) return 0;
  if (s.generation.load() == 0) {
    if (UpdateStatus() == win32::ERROR_SUCCESS) {
      DEBUG_LOG(10, "ChifSecurity: Generation = %d\n", s.generation.load());
      DEBUG_LOG(8, "ChifSecurity: Security %s supported\n", s.generation.load() >= 5 ? "is" : "is not");
    }
  }
  int32_t generation = s.generation.load();
  if (generation == 0) return -1;
  return generation >= 5 ? 1 : 0;
}

// A cached generation from 1 to 4 answers without a query. Every other call queries again. When
// the query fails but an earlier generation is known, that cached generation and level decide. A
// level above 3 makes security required; for example, level 4 gives `CHIF_SEC_MODE_REQUIRED` and
// level 3 gives optional.
int32_t ChifSec_GetMode() {
  SecurityState& s = Sec();
  if (s.disabled.load()) return CHIF_SEC_MODE_NONE;
  int32_t generation = s.generation.load();
  if (generation >= 1 && generation <= 4) return CHIF_SEC_MODE_NONE;
  uint32_t status = UpdateStatus();
  generation = s.generation.load();
  // Fails closed: when the processor cannot be asked and nothing is known, encryption is demanded.
  if (status != win32::ERROR_SUCCESS && generation == 0) return CHIF_SEC_MODE_REQUIRED;
  if (generation < 5) return CHIF_SEC_MODE_NONE;
  int32_t level = s.level.load();
  if (level > 3) {
    DEBUG_LOG(10, "ChifSecurity: Security is required (%d)\n", level);
    return CHIF_SEC_MODE_REQUIRED;
  }
  DEBUG_LOG(10, "ChifSecurity: Security is optional (%d)\n", level);
  return CHIF_SEC_MODE_OPTIONAL;
}

// A header-only request on the caller's channel. Both an access refusal and a processor error come
// back as `ERROR_ACCESS_DENIED`; any other failure is returned as is.
uint32_t VerifySecurity(HCHANNEL hChannel) {
  uint8_t request[CHIF_HDR_SIZE] = {};
  uint8_t reply[kVerifyReply] = {};
  BuildHeader(request, sizeof request, CHIF_SEQ_VERIFY_SECURITY, CHIF_CMD_VERIFY_SECURITY, 0);
  uint32_t status = ChifPacketExchange(hChannel, request, reply, sizeof reply, kVerifyTimeoutMs);
  if (status == win32::ERROR_ACCESS_DENIED || status == win32::ERROR_CHIF_ERROR) {
    DEBUG_LOG(2, "VerifySecurity: Security is required\n");
    return win32::ERROR_ACCESS_DENIED;
  }
  if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "VerifySecurity: Transaction failed (%lu)\n", static_cast<unsigned long>(status));
  }
  return status;
}

// Fetches the processor's certificate, requires an RSA key, then draws the 64-byte key block, a
// send nonce, a transport key and an IV. The key block goes under AES-256-CBC with the transport
// key, and the transport key under RSA. All of this is sent in one SET_SYMMETRIC_KEYS request, and
// the receive nonce is taken from the reply.
uint32_t ChifSec_NegotiateEncryption(ChifChannel* c) {
  if (Sec().generation.load() < 5) return win32::ERROR_NOT_SUPPORTED;
  if (c->security == nullptr) return win32::ERROR_NOT_SUPPORTED;
  uint8_t* context = c->security->context.data();

  uint8_t certRequest[kCertRequest] = {};
  BuildHeader(certRequest, sizeof certRequest, CHIF_SEQ_GET_CERTIFICATE, CHIF_CMD_GET_CERTIFICATE, CHIF_FLAG_SECURE);
  std::vector<uint8_t> certReply(kCertReply, 0);
  uint32_t status = ChifPacketExchange(c, certRequest, certReply.data(), static_cast<int32_t>(certReply.size()), 0);
  if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifSecurity: GetCertificate transaction failed (%lu)\n", static_cast<unsigned long>(status));
    return status;
  }
  size_t replySize = ReplySize(certReply.data());
  uint32_t commandStatus = 0;
  // Passing 14 as the full size makes sure the 16-bit length at offset 12 lies inside the reply.
  if (CheckCommandReply(certReply.data(), kCertOffData, &commandStatus) != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifSecurity: GetCertificate transaction failed (%lu)\n",
              static_cast<unsigned long>(win32::ERROR_INVALID_DATA));
    return win32::ERROR_INVALID_DATA;
  }
  if (commandStatus != 0) {
    DEBUG_LOG(2, "ChifSecurity: GetCertificate command failed (%08lX)\n", static_cast<unsigned long>(commandStatus));
    return win32::ERROR_CHIF_ERROR;
  }
  size_t certLength = LoadU16(certReply.data() + kCertOffLength);
  DEBUG_LOG(10, "ChifSec_NegotiateEncryption: Certificate size = %d bytes\n", static_cast<int>(certLength));
  // The certificate must end within what the processor sent. For example, a length of 3000 needs a
  // reply size of at least 14 + 3000 = 3014.
  if (certLength == 0 || certLength > kCertMax || kCertOffData + certLength > replySize) {
    DEBUG_LOG(2, "ChifSec_NegotiateEncryption: Invalid certificate size (%d)\n", static_cast<int>(certLength));
    return win32::ERROR_ACCESS_DENIED;
  }
  // Sized to the cap; only the first `certLength` bytes are parsed.
  std::vector<uint8_t> certificate(kCertMax, 0);
  std::memcpy(certificate.data(), certReply.data() + kCertOffData, certLength);

  mbedtls_x509_crt crt;
  mbedtls_x509_crt_init(&crt);
  int r = mbedtls_x509_crt_parse_der(&crt, certificate.data(), certLength);
  if (r != 0) {
    DEBUG_LOG(2, "ChifSec_NegotiateEncryption: Certificate parse failed (%d)\n", r);
    mbedtls_x509_crt_free(&crt);
    return win32::ERROR_ACCESS_DENIED;
  }
  if (mbedtls_pk_get_type(&crt.pk) != MBEDTLS_PK_RSA) {
    DEBUG_LOG(2, "ChifSec_NegotiateEncryption: Not an RSA certificate!\n");
    mbedtls_x509_crt_free(&crt);
    return win32::ERROR_ACCESS_DENIED;
  }

  // Fresh keys and send nonce for this driver channel.
  bool drawn = ChifSec_Random(context, CHIF_SEC_KEY_BLOCK);
  // Zeroes all 16 bytes sent as the nonce. The random 12 bytes then cover 64..75, so the counter
  // at 72..75 starts at a random value and bytes 76..79 stay 0.
  std::memset(context + CHIF_SEC_OFF_SEND_NONCE, 0, 16);
  drawn = drawn && ChifSec_Random(context + CHIF_SEC_OFF_SEND_NONCE, CHIF_SEC_NONCE);
  WipedBuffer transportKey(kTransportKey);
  WipedBuffer iv(kCbcIv);
  drawn = drawn && ChifSec_Random(transportKey.data(), kTransportKey) && ChifSec_Random(iv.data(), kCbcIv);

  // Key block under AES-256-CBC with the transport key.
  WipedBuffer cbc(kKeysCbcLength + 16);
  size_t cbcLength = 0;
  int cbcResult = -1;
  if (drawn) {
    mbedtls_cipher_context_t cipher;
    mbedtls_cipher_init(&cipher);
    cbcResult = mbedtls_cipher_setup(&cipher, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC));
    if (cbcResult == 0) cbcResult = mbedtls_cipher_setkey(&cipher, transportKey.data(), 256, MBEDTLS_ENCRYPT);
    if (cbcResult == 0) cbcResult = mbedtls_cipher_set_padding_mode(&cipher, MBEDTLS_PADDING_PKCS7);
    if (cbcResult == 0) {
      cbcResult = mbedtls_cipher_crypt(&cipher, iv.data(), kCbcIv, context, CHIF_SEC_KEY_BLOCK, cbc.data(), &cbcLength);
    }
    mbedtls_cipher_free(&cipher);
  }
  // Transport key under the certificate's RSA key, PKCS#1 v1.5.
  WipedBuffer rsa(1024);
  size_t rsaLength = 0;
  int rsaResult = -1;
  if (drawn && cbcResult == 0) {
    rsaResult = mbedtls_pk_encrypt(&crt.pk, transportKey.data(), kTransportKey, rsa.data(), &rsaLength,
                                   rsa.bytes.size(), RandomForMbed, nullptr);
  }
  // Freed here, once, before any of the deferred checks can return. The `WipedBuffer`s wipe
  // themselves on every return path.
  mbedtls_x509_crt_free(&crt);
  // A step that failed leaves nothing worth sending.
  if (!drawn) {
    DEBUG_LOG(2, "ChifSec_NegotiateEncryption: Random generator failed\n");
    return win32::ERROR_ACCESS_DENIED;
  }
  if (cbcResult != 0 || cbcLength != kKeysCbcLength) {
    DEBUG_LOG(2, "ChifSec_NegotiateEncryption: Key block encryption failed (%d)\n", cbcResult);
    return win32::ERROR_ACCESS_DENIED;
  }
  if (rsaResult != 0 || rsaLength > kKeysRsaMax) {
    DEBUG_LOG(2, "ChifSec_NegotiateEncryption: Key transport encryption failed (%d)\n", rsaResult);
    return win32::ERROR_ACCESS_DENIED;
  }

  // Zero-filled, so the gaps between fields are sent as zeros and wiped with the rest on return.
  WipedBuffer request(kKeysRequest);
  uint8_t* q = request.data();
  BuildHeader(q, kKeysRequest, CHIF_SEQ_SET_SYMMETRIC_KEYS, CHIF_CMD_SET_SYMMETRIC_KEYS, CHIF_FLAG_SECURE);
  StoreU16(q + kKeysOffRsaLength, static_cast<uint16_t>(rsaLength));
  std::memcpy(q + kKeysOffRsa, rsa.data(), rsaLength);
  std::memcpy(q + kKeysOffIv, iv.data(), kCbcIv);
  StoreU16(q + kKeysOffCbcLength, static_cast<uint16_t>(cbcLength));
  std::memcpy(q + kKeysOffCbc, cbc.data(), cbcLength);
  std::memcpy(q + kKeysOffNonce, context + CHIF_SEC_OFF_SEND_NONCE, 16);
  WipedBuffer reply(kKeysReply);
  status = ChifPacketExchange(c, q, reply.data(), static_cast<int32_t>(kKeysReply), 0);
  // When the status is 0, the reply must hold all 28 bytes, so the nonce at 12..27 is present.
  if (status == win32::ERROR_SUCCESS) status = CheckCommandReply(reply.data(), kKeysReply, &commandStatus);
  if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifSecurity: SetSymmetricKeys transaction failed (%lu)\n", static_cast<unsigned long>(status));
    return status;
  }
  if (commandStatus != 0) {
    DEBUG_LOG(2, "ChifSecurity: SetSymmetricKeys command failed (%08lX)\n", static_cast<unsigned long>(commandStatus));
    return win32::ERROR_CHIF_ERROR;
  }
  // Copies 16 bytes to 80..95: the 12-byte receive nonce plus the 4 bytes up to the token at 96.
  std::memcpy(context + CHIF_SEC_OFF_RECV_NONCE, reply.data() + kKeysReplyOffNonce, kKeysReplyNonce);
  return win32::ERROR_SUCCESS;
}

// Both names are read with strnlen, so neither may be null. The token is copied out only on
// success, and `token` may be null.
uint32_t ChifSec_Login(ChifChannel* c, const char* userName, const char* password, uint8_t* token) {
  if (Sec().generation.load() < 5) return win32::ERROR_NOT_SUPPORTED;
  WipedBuffer request(kLoginRequest);
  uint8_t* q = request.data();
  BuildHeader(q, kLoginRequest, CHIF_SEQ_LOGIN, CHIF_CMD_LOGIN, CHIF_FLAG_SECURE);
  // At most 127 bytes are copied into each zeroed 128-byte field, so each field keeps a trailing
  // zero byte.
  std::memcpy(q + kLoginOffUser, userName, strnlen(userName, kLoginField - 1));
  std::memcpy(q + kLoginOffPassword, password, strnlen(password, kLoginField - 1));
  WipedBuffer reply(kLoginReply);
  uint32_t status = ChifPacketExchange(c, q, reply.data(), static_cast<int32_t>(kLoginReply), 0);
  // Wiped right after the exchange; the destructor wipes the same buffer again.
  SecureWipe(q, kLoginRequest);
  uint32_t commandStatus = 0;
  if (status == win32::ERROR_SUCCESS) status = CheckCommandReply(reply.data(), kLoginReply, &commandStatus);
  if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifSecurity: Login/Logout transaction failed (%lu)\n", static_cast<unsigned long>(status));
    return status;
  }
  if (commandStatus != 0) {
    DEBUG_LOG(2, "ChifSecurity: Login/Logout command failed (%08lX)\n", static_cast<unsigned long>(commandStatus));
    return win32::ERROR_CHIF_ERROR;
  }
  if (token != nullptr) std::memcpy(token, reply.data() + kLoginReplyOffToken, CHIF_SEC_TOKEN);
  return win32::ERROR_SUCCESS;
}

// The token in the context is wiped first, so only a successful login leaves one behind. The
// default, none and system-service types succeed without any exchange.
uint32_t ChifSec_Authenticate(ChifChannel* c) {
  if (c->security == nullptr) return win32::ERROR_NOT_SUPPORTED;
  uint8_t* token = c->security->context.data() + CHIF_SEC_OFF_TOKEN;
  SecureWipe(token, CHIF_SEC_TOKEN);
  switch (ChifStoredCredentialType()) {
    case CHIF_CRED_DEFAULT:
      DEBUG_LOG(8, "ChifSec_Authenticate: CredentialType = Default\n");
      return win32::ERROR_SUCCESS;
    case CHIF_CRED_NONE:
      DEBUG_LOG(8, "ChifSec_Authenticate: CredentialType = None\n");
      return win32::ERROR_SUCCESS;
    case CHIF_CRED_SYSTEM_SERVICE:
      DEBUG_LOG(8, "ChifSec_Authenticate: CredentialType = System service\n");
      return win32::ERROR_SUCCESS;
    case CHIF_CRED_ENCODED: {
      DEBUG_LOG(8, "ChifSec_Authenticate: CredentialType = User name and password\n");
      char* user = nullptr;
      char* password = nullptr;
      uint32_t status = win32::ERROR_ACCESS_DENIED;
      if (ChifDecodeStoredCredentials(&user, &password)) status = ChifSec_Login(c, user, password, token);
      ChifFreeSecretString(user);
      ChifFreeSecretString(password);
      // A failed decode of the stored strings, and an error status reported by the processor, both
      // surface as `ERROR_ACCESS_DENIED`.
      return status == win32::ERROR_CHIF_ERROR ? win32::ERROR_ACCESS_DENIED : status;
    }
    case CHIF_CRED_CERTIFICATE:
      DEBUG_LOG(2, "ChifSec_Authenticate: Certificate credentials aren't supported\n");
      return win32::ERROR_NOT_SUPPORTED;
    case CHIF_CRED_SMART_CARD:
      DEBUG_LOG(2, "ChifSec_Authenticate: Smart Card credentials aren't supported\n");
      return win32::ERROR_NOT_SUPPORTED;
    default:
      DEBUG_LOG(2, "ChifSec_Authenticate: Invaluid CredentialType\n");
      return win32::ERROR_ACCESS_DENIED;
  }
}

// The output must hold `CHIF_WORK_BUFFER` bytes. The request is copied, the login token appended,
// and everything after the header encrypted in place, with the tag written after. For example, a
// 100-byte request gives a sealed region ending at byte 132, a tag at 132..147 and an output
// length of 148.
uint32_t PrepareSendPacket(ChifChannel* c, const uint8_t* request, size_t length, uint8_t* output,
                           size_t* outputLength) {
  if (c->security == nullptr || length < CHIF_HDR_SIZE || length > CHIF_MAX_ENCRYPTED_REQUEST) {
    return win32::ERROR_INVALID_PARAMETER;
  }
  uint8_t* context = c->security->context.data();
  std::memcpy(output, request, length);
  std::memset(output + length, 0xFF, CHIF_WORK_BUFFER - length);
  // The header stays in clear, with the secure flag set, so the processor can tell the packet is
  // encrypted.
  output[CHIF_HDR_OFF_FLAGS] |= CHIF_FLAG_SECURE;
  std::memcpy(output + length, context + CHIF_SEC_OFF_TOKEN, CHIF_SEC_TOKEN);
  size_t sealed = length + CHIF_SEC_TOKEN;
  int r = GcmCrypt(context + CHIF_SEC_OFF_KEY, context + CHIF_SEC_OFF_SEND_NONCE, MBEDTLS_GCM_ENCRYPT,
                   output + CHIF_HDR_SIZE, sealed - CHIF_HDR_SIZE, output + CHIF_HDR_SIZE, output + sealed);
  if (r != 0) {
    // On failure the work buffer is wiped and the send counter is left unchanged, so the next
    // packet reuses this nonce.
    SecureWipe(output, CHIF_WORK_BUFFER);
    return win32::ERROR_GEN_FAILURE;
  }
  uint16_t size = LoadU16(output + CHIF_HDR_OFF_SIZE);
  // Adds 48 to the request's own size field, not to `length`.
  StoreU16(output + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(size + CHIF_SEC_TOKEN + CHIF_SEC_TAG));
  *outputLength = sealed + CHIF_SEC_TAG;
  IncrementCounter(context + CHIF_SEC_OFF_SEND_NONCE);
  return win32::ERROR_SUCCESS;
}

// On entry `*bufferLength` is the buffer's capacity; on return it is the number of bytes written,
// 0 on every failure. Clear replies are copied as they are, cut to the capacity. Encrypted ones
// are checked and decrypted.
uint32_t ChifSec_ProcessRecvPacket(ChifChannel* c, const uint8_t* packet, size_t length, uint8_t* buffer,
                                   size_t* bufferLength) {
  size_t capacity = *bufferLength;
  *bufferLength = 0;
  if (length < CHIF_HDR_SIZE) return win32::ERROR_INVALID_DATA;
  uint16_t command = LoadU16(packet + CHIF_HDR_OFF_COMMAND) & CHIF_COMMAND_MASK;
  // A non-zero clear byte, or one of the setup or ping commands, marks a reply that was never
  // encrypted.
  if (packet[CHIF_HDR_OFF_CLEAR] != 0 || command == CHIF_CMD_GET_STATUS || command == CHIF_CMD_GET_CERTIFICATE ||
      command == CHIF_CMD_SET_SYMMETRIC_KEYS || command == CHIF_CMD_PING) {
    // Nothing sent in clear may answer an encrypted request as a success:
    // anyone on the way could have written it. An error reply still gives
    // its error (a failure either way); anything else counts as tampered.
    if (c->lastRequestEncrypted && LoadU16(packet + CHIF_HDR_OFF_COMMAND) != CHIF_COMMAND_ERROR) {
      DEBUG_LOG(2, "ChifSec_ProcessRecvPacket: Clear reply to an encrypted request refused\n");
      return win32::ERROR_ACCESS_DENIED;
    }
    // A clear reply longer than the buffer is truncated without an error.
    size_t n = std::min(length, capacity);
    std::memcpy(buffer, packet, n);
    *bufferLength = n;
    return win32::ERROR_SUCCESS;
  }
  // An encrypted reply needs the channel's key material; without it, the packet is refused.
  if (c->security == nullptr) return win32::ERROR_ACCESS_DENIED;
  uint8_t* context = c->security->context.data();
  size_t size = LoadU16(packet + CHIF_HDR_OFF_SIZE);
  // The header's size field must not claim more bytes than actually arrived.
  if (length < size) {
    DEBUG_LOG(2, "ChifSec_ProcessRecvPacket: Incomplete packet (Recv=%04X, PktLen=%04X)\n",
              static_cast<unsigned>(length), static_cast<unsigned>(size));
    return win32::ERROR_INVALID_DATA;
  }
  if (size < CHIF_HDR_SIZE + CHIF_SEC_TAG) {
    // Too short to hold its own tag: cannot be genuine.
    DEBUG_LOG(2, "ChifSec_ProcessRecvPacket: GCM tag mismatch\n");
    // The receive counter still advances, the same as on a tag mismatch below.
    IncrementCounter(context + CHIF_SEC_OFF_RECV_NONCE);
    return win32::ERROR_ACCESS_DENIED;
  }
  // For example, a size field of 116 gives 100 bytes of header and plaintext. With a capacity of
  // 64, they are decrypted into the overflow work buffer instead.
  size_t plain = size - CHIF_SEC_TAG;
  bool overflow = capacity < plain;
  uint8_t* target = overflow ? c->security->overflowWork.data() : buffer;
  std::memcpy(target, packet, CHIF_HDR_SIZE);
  // The copied header's size field is rewritten to the plaintext length, so callers see the size
  // without the tag.
  StoreU16(target + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(plain));
  uint8_t computed[CHIF_SEC_TAG] = {};
  int r = GcmCrypt(context + CHIF_SEC_OFF_KEY, context + CHIF_SEC_OFF_RECV_NONCE, MBEDTLS_GCM_DECRYPT,
                   packet + CHIF_HDR_SIZE, plain - CHIF_HDR_SIZE, target + CHIF_HDR_SIZE, computed);
  const uint8_t* received = packet + plain;
  uint8_t diff = 0;
  // All 16 bytes are compared without stopping at the first difference.
  for (size_t i = 0; i < CHIF_SEC_TAG; ++i) diff |= static_cast<uint8_t>(received[i] ^ computed[i]);
  // Advanced for every packet that reaches this point, valid or not, so the counter stays in step
  // with the sender's.
  IncrementCounter(context + CHIF_SEC_OFF_RECV_NONCE);
  if (r != 0 || diff != 0) {
    // Plaintext that failed authentication is wiped before returning.
    SecureWipe(target + CHIF_HDR_SIZE, plain - CHIF_HDR_SIZE);
    DEBUG_LOG(2, "ChifSec_ProcessRecvPacket: GCM tag mismatch\n");
    if (DebugEnabled(10)) {
      DebugPrint("ChifSec_ProcessRecvPacket: Received tag...\n");
      DebugHexDump(received, CHIF_SEC_TAG);
      DebugPrint("ChifSec_ProcessRecvPacket: Computed tag...\n");
      DebugHexDump(computed, CHIF_SEC_TAG);
    }
    return win32::ERROR_ACCESS_DENIED;
  }
  if (overflow) {
    // The caller gets the first `capacity` bytes, while the header inside them still states the
    // full plaintext size. The overflow copy is then wiped.
    size_t n = std::min(plain, capacity);
    std::memcpy(buffer, target, n);
    SecureWipe(target, plain);
    *bufferLength = n;
  } else {
    *bufferLength = plain;
  }
  return win32::ERROR_SUCCESS;
}
