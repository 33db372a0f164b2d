// quillon-pingpong: the benchmarks' peer process. A minimal channel driver on
// a Unix socket that answers every write at once, with a thread per
// connection blocked in recv(2): the least a separate process can do per
// message. The engine and the benchmarks' own ping-pong clients talk to the
// same peer, so a ratio of the two measures the engine and nothing else.
//
// In clear it answers every write with a reply of --reply bytes (GetStatus
// with a 100-byte status naming the generation). With --secure it also plays
// the key exchange and the login (mbed TLS: a fresh RSA-2048 key and a
// self-signed certificate; any account is accepted), and seals its replies with AES-256-GCM under a
// context per connection and direction, as the engine does on its side.
#include <mbedtls/cipher.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/gcm.h>
#include <mbedtls/pk.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pingpong_wire.h"

namespace {

using namespace pingpong;

// Printed to stdout for --help and to stderr after each usage error; the exit codes it lists are
// the values main returns on those paths.
constexpr const char* kUsage =
    "Usage: quillon-pingpong --socket PATH [--reply BYTES] [--secure] [--separate]\n"
    "       quillon-pingpong --help\n"
    "\n"
    "The benchmarks' peer: answers every write on the Unix socket PATH at once\n"
    "with a reply of BYTES packet bytes (default 60), until it is stopped.\n"
    "\n"
    "  --secure    play the key exchange and the login, seal replies with AES-GCM\n"
    "  --separate  write completion and reply as two messages (0x82, 0x83)\n"
    "              instead of one (0x84)\n"
    "\n"
    "Exit codes: 0 --help, 2 usage, 3 key or certificate, 4 socket.\n";

// A GetStatus reply is always this many bytes, whatever --reply says; only the type, generation
// and level bytes at these offsets (counted from the packet's start, header included) are set, and
// the rest stay zero.
constexpr size_t kGetStatusReply = 100;
constexpr size_t kStatusOffType = 68;
constexpr size_t kStatusOffGeneration = 71;
constexpr size_t kStatusOffLevel = 72;
constexpr uint8_t kTypeByte = 6;  // above 5: the generation byte counts

// Certificate reply layout: a 16-bit length at byte 12, then the DER certificate from byte 14, so
// the reply is 14 bytes plus the certificate.
constexpr size_t kCertOffLength = 12;
constexpr size_t kCertOffData = 14;

// SetSymmetricKeys request layout from the packet's start: RSA length at 8 and ciphertext from 10
// up to the IV at 266 (at most 256 bytes), CBC length at 284 and ciphertext from 286 up to the
// requester's nonce at 884; the request must hold at least 900 bytes. The reply carries the peer's
// own nonce at byte 12.
constexpr size_t kKeysRequest = 900;
constexpr size_t kKeysOffRsaLength = 8;
constexpr size_t kKeysOffRsa = 10;
constexpr size_t kKeysOffIv = 266;
constexpr size_t kKeysOffCbcLength = 284;
constexpr size_t kKeysOffCbc = 286;
constexpr size_t kKeysCbcMax = 884 - 286;
constexpr size_t kKeysOffNonce = 884;
constexpr size_t kKeysReply = 28;
constexpr size_t kKeysReplyOffNonce = 12;
constexpr size_t kKeyBlock = 64;

// A login reply is 56 bytes with a fresh random token at byte 24; nothing in the login request is
// checked.
constexpr size_t kLoginReply = 56;
constexpr size_t kLoginOffToken = 24;

// Filled once by main before the listener opens and only read afterwards by the connection
// threads.
struct Options {
  std::string socket;
  size_t reply = 60;
  bool secure = false;
  bool separate = false;
};

// What the secure peer shares between its connections.
struct Identity {
  std::mutex lock;  // guards the generator and the private-key operation
  // Seeded once in MakeIdentity; every connection thread draws from this one generator, which is
  // why it sits behind the lock.
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context key;
  // The DER certificate, written before the first connection is accepted and read without the lock
  // afterwards.
  std::vector<uint8_t> certificate;
};

Options g_options;
Identity g_identity;

// Generates an RSA-2048 key with exponent 65537 and self-signs a version 3, SHA-256 certificate
// whose subject and issuer are the same name. Any mbed TLS failure returns false, and main then
// exits with 3.
bool MakeIdentity() {
  Identity& id = g_identity;
  mbedtls_entropy_init(&id.entropy);
  mbedtls_ctr_drbg_init(&id.drbg);
  mbedtls_pk_init(&id.key);
  const char* personal = "quillon-pingpong";
  if (mbedtls_ctr_drbg_seed(&id.drbg, mbedtls_entropy_func, &id.entropy,
                            reinterpret_cast<const unsigned char*>(personal), std::strlen(personal)) != 0 ||
      mbedtls_pk_setup(&id.key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
      mbedtls_rsa_gen_key(mbedtls_pk_rsa(id.key), mbedtls_ctr_drbg_random, &id.drbg, 2048, 65537) != 0)
    return false;
  mbedtls_x509write_cert crt;
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi serial;
  mbedtls_mpi_init(&serial);
  // If the DER does not fit in 4096 bytes the writer returns a negative error, which the n <= 0
  // check below refuses.
  std::vector<uint8_t> der(4096);
  int n = -1;
  // n stays -1 when any setter fails, so one check after the cleanup covers every failure.
  if (mbedtls_mpi_lset(&serial, 1) == 0) {
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, &id.key);
    mbedtls_x509write_crt_set_issuer_key(&crt, &id.key);
    if (mbedtls_x509write_crt_set_subject_name(&crt, "CN=quillon-pingpong") == 0 &&
        mbedtls_x509write_crt_set_issuer_name(&crt, "CN=quillon-pingpong") == 0 &&
        mbedtls_x509write_crt_set_serial(&crt, &serial) == 0 &&
        mbedtls_x509write_crt_set_validity(&crt, "20240101000000", "20340101000000") == 0)
      n = mbedtls_x509write_crt_der(&crt, der.data(), der.size(), mbedtls_ctr_drbg_random, &id.drbg);
  }
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  if (n <= 0) return false;
  // The writer fills the buffer from its end.
  id.certificate.assign(der.end() - n, der.end());
  return true;
}

// One connection: one driver channel.
class Connection {
 public:
  // Each connection owns its buffers and both GCM contexts, so threads share only g_options and
  // g_identity. The contexts can seal or open only after SetKeys succeeds.
  explicit Connection(int fd) : fd_(fd), in_(kMaxMessage), out_(kMaxMessage), plain_(kMaxMessage) {
    mbedtls_gcm_init(&requests_);
    mbedtls_gcm_init(&replies_);
  }
  ~Connection() {
    mbedtls_gcm_free(&requests_);
    mbedtls_gcm_free(&replies_);
    // The connection owns fd_; it is closed when the thread's temporary Connection is destroyed
    // after Serve returns.
    close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Takes one recv per SOCK_SEQPACKET message and loops until the client closes (0), recv fails,
  // or a handler returns false. Messages shorter than the header get no answer, and kinds other
  // than control and write are ignored.
  void Serve() {
    for (;;) {
      const ssize_t n = recv(fd_, in_.data(), in_.size(), 0);
      if (n <= 0) return;
      if (static_cast<size_t>(n) < kMsgHeader) continue;
      const uint32_t kind = Load32(in_.data());
      const uint8_t* payload = in_.data() + kMsgHeader;
      const size_t length = static_cast<size_t>(n) - kMsgHeader;
      bool ok = true;
      if (kind == kControl) {
        ok = Control(Load32(in_.data() + 4), payload, length);
      } else if (kind == kWrite) {
        ok = Write(payload, length);
      }
      if (!ok) return;
    }
  }

 private:
  // Every control code is answered with kControlDone. Only SetSessionKeys with enough input
  // changes state: the key from its first bytes, then the request nonce at kKey and the reply
  // nonce after it, matching the client's send and receive order. A keying failure ends the
  // connection with no answer.
  bool Control(uint32_t code, const uint8_t* input, size_t length) {
    if (code == kControlSetSessionKeys && length >= kSessionKeysInput) {
      if (!SetKeys(input)) return false;
      std::memcpy(requestNonce_, input + kKey, kNonce);
      std::memcpy(replyNonce_, input + kKey + kNonce, kNonce);
    }
    uint8_t done[kMsgHeader];
    Store32(done, kControlDone);
    Store32(done + 4, 0);
    return send(fd_, done, sizeof done, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof done);
  }

  // Both contexts are freed and re-initialised so a second keying starts fresh; both directions
  // take the same 256-bit key and differ only in their nonces. On failure keyed_ is false, so a
  // later sealed write ends the connection.
  bool SetKeys(const uint8_t* key) {
    mbedtls_gcm_free(&requests_);
    mbedtls_gcm_free(&replies_);
    mbedtls_gcm_init(&requests_);
    mbedtls_gcm_init(&replies_);
    keyed_ = mbedtls_gcm_setkey(&requests_, MBEDTLS_CIPHER_ID_AES, key, 256) == 0 &&
             mbedtls_gcm_setkey(&replies_, MBEDTLS_CIPHER_ID_AES, key, 256) == 0;
    return keyed_;
  }

  // Builds the reply to one request in out_ (after the message header) and
  // sends it; false when the connection should end.
  bool Write(const uint8_t* packet, size_t length) {
    // A packet too short for its header is answered with status 87 and no reply, and the
    // connection stays open.
    if (length < kPacketHeader) return Complete(87, 0);
    const uint16_t command = Load16(packet + kOffCommand);
    const bool sealed = g_options.secure && packet[kOffClear] == 0 && (packet[kOffFlags] & kFlagSecure) != 0 &&
                        !AlwaysClear(command);
    const uint8_t* request = packet;
    size_t requestLength = length;
    if (sealed) {
      // A sealed request that arrives before keying, or is too short to hold a token and tag, ends
      // the connection rather than being answered.
      if (!keyed_ || length < kPacketHeader + kToken + kTag) return false;
      // The ciphertext covers body and token; the opened bytes land in plain_ behind a copy of the
      // clear header, and requestLength drops the token and tag so it counts header and body only.
      const size_t cipher = length - kPacketHeader - kTag;
      if (mbedtls_gcm_auth_decrypt(&requests_, cipher, requestNonce_, kNonce, nullptr, 0, packet + length - kTag,
                                   kTag, packet + kPacketHeader, plain_.data() + kPacketHeader) != 0)
        return false;
      // Nonces advance only after a successful open or seal, so they stay in step with the
      // client's; a failed open ends the connection rather than letting the counters drift.
      NextNonce(requestNonce_);
      std::memcpy(plain_.data(), packet, kPacketHeader);
      request = plain_.data();
      requestLength = length - kToken - kTag;
    }
    uint8_t* reply = out_.data() + kMsgHeader;
    size_t replyLength = g_options.reply;
    // The top bit is cleared before matching, so a command that already carries it is answered
    // like its base command; every other command gets a zeroed reply of --reply bytes.
    switch (command & 0x7FFF) {
      case kCmdGetStatus:
        replyLength = kGetStatusReply;
        std::memset(reply, 0, replyLength);
        reply[kStatusOffType] = kTypeByte;
        reply[kStatusOffGeneration] = g_options.secure ? 5 : 4;
        reply[kStatusOffLevel] = g_options.secure ? 4 : 3;
        break;
      case kCmdGetCertificate:
        replyLength = kCertOffData + g_identity.certificate.size();
        std::memset(reply, 0, kCertOffData);
        Store16(reply + kCertOffLength, static_cast<uint16_t>(g_identity.certificate.size()));
        std::memcpy(reply + kCertOffData, g_identity.certificate.data(), g_identity.certificate.size());
        break;
      case kCmdSetSymmetricKeys:
        replyLength = kKeysReply;
        std::memset(reply, 0, replyLength);
        // A failed key transport is reported in the status word, not by ending the connection.
        Store32(reply + kOffStatus, AcceptKeys(request, requestLength, reply + kKeysReplyOffNonce) ? 0 : 1);
        break;
      case kCmdLogin:
        replyLength = kLoginReply;
        std::memset(reply, 0, replyLength);
        {
          // Drawing from the shared generator is serialised with the private-key work in
          // AcceptKeys.
          std::lock_guard<std::mutex> hold(g_identity.lock);
          mbedtls_ctr_drbg_random(&g_identity.drbg, reply + kLoginOffToken, kToken);
        }
        break;
      default:
        // The body's bytes are the peer's business: zeros after the status.
        std::memset(reply, 0, replyLength);
        break;
    }
    // The header is written after the body so it overwrites whatever the switch left there; the
    // sequence is echoed from the request, and the header bytes in plain_ are a copy of the
    // packet's, so either source gives the same value.
    Store16(reply + kOffSize, static_cast<uint16_t>(replyLength));
    Store16(reply + kOffSequence, Load16(request + kOffSequence));
    Store16(reply + kOffCommand, static_cast<uint16_t>(command | kReplyBit));
    const uint16_t c = command & 0x7FFF;
    // For a 100-byte GetStatus reply: bytes after the header up to 100 are encrypted in place, the
    // tag is written at byte 100, the size field already says 100 + kTag, and that many bytes go
    // out.
    if (sealed) {
      // Header in clear, body sealed, tag at the end.
      reply[kOffClear] = 0;
      reply[kOffFlags] = kFlagSecure;
      Store16(reply + kOffSize, static_cast<uint16_t>(replyLength + kTag));
      if (mbedtls_gcm_crypt_and_tag(&replies_, MBEDTLS_GCM_ENCRYPT, replyLength - kPacketHeader, replyNonce_, kNonce,
                                    nullptr, 0, reply + kPacketHeader, reply + kPacketHeader, kTag,
                                    reply + replyLength) != 0)
        return false;
      NextNonce(replyNonce_);
      replyLength += kTag;
    } else {
      reply[kOffClear] = 1;
      reply[kOffFlags] = (c == kCmdGetCertificate || c == kCmdSetSymmetricKeys) ? kFlagSecure : 0;
    }
    return Complete(0, replyLength);
  }

  // The write's completion, with the reply of `replyLength` bytes in out_.
  bool Complete(uint32_t status, size_t replyLength) {
    if (replyLength == 0 || g_options.separate) {
      uint8_t done[kMsgHeader];
      Store32(done, kWriteDone);
      Store32(done + 4, status);
      if (send(fd_, done, sizeof done, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof done)) return false;
      // Only the completion goes out, which is how the short-packet error above is answered.
      if (replyLength == 0) return true;
      Store32(out_.data(), kReply);
      Store32(out_.data() + 4, 0);
    } else {
      Store32(out_.data(), kWriteDoneReply);
      Store32(out_.data() + 4, status);
    }
    const size_t total = kMsgHeader + replyLength;
    return send(fd_, out_.data(), total, MSG_NOSIGNAL) == static_cast<ssize_t>(total);
  }

  // The key transport: the transport key under our RSA key, the key block
  // under AES-256-CBC with it; the block's first 32 bytes are the session key.
  bool AcceptKeys(const uint8_t* request, size_t length, uint8_t* ourNonce) {
    // Lengths are checked before any decryption: the RSA ciphertext must fit before the IV, and
    // the CBC length is between 16 and 592 in steps of 16. A 64-byte key block under PKCS7 padding
    // takes exactly 80 ciphertext bytes, the only length whose output passes the 64-byte check
    // below.
    if (length < kKeysRequest) return false;
    const size_t rsaLength = Load16(request + kKeysOffRsaLength);
    const size_t cbcLength = Load16(request + kKeysOffCbcLength);
    if (rsaLength == 0 || rsaLength > kKeysOffIv - kKeysOffRsa || cbcLength == 0 || cbcLength > kKeysCbcMax ||
        cbcLength % 16 != 0)
      return false;
    uint8_t transport[512];
    size_t transportLength = 0;
    // The 16 spare bytes leave room for the one block that a CBC decrypt may write beyond the
    // ciphertext before padding is removed.
    std::vector<uint8_t> block(cbcLength + 16);
    size_t blockLength = 0;
    bool ok = false;
    {
      // The RSA decrypt and the nonce draw both use the shared key and generator, so both happen
      // under the lock; the transport key must come out exactly kKey bytes long.
      std::lock_guard<std::mutex> hold(g_identity.lock);
      ok = mbedtls_pk_decrypt(&g_identity.key, request + kKeysOffRsa, rsaLength, transport, &transportLength,
                              sizeof transport, mbedtls_ctr_drbg_random, &g_identity.drbg) == 0 &&
           transportLength == kKey && mbedtls_ctr_drbg_random(&g_identity.drbg, ourNonce, kNonce) == 0;
    }
    if (ok) {
      mbedtls_cipher_context_t cbc;
      mbedtls_cipher_init(&cbc);
      ok = mbedtls_cipher_setup(&cbc, mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_CBC)) == 0 &&
           mbedtls_cipher_setkey(&cbc, transport, 256, MBEDTLS_DECRYPT) == 0 &&
           mbedtls_cipher_set_padding_mode(&cbc, MBEDTLS_PADDING_PKCS7) == 0 &&
           mbedtls_cipher_crypt(&cbc, request + kKeysOffIv, 16, request + kKeysOffCbc, cbcLength, block.data(),
                                &blockLength) == 0 &&
           blockLength == kKeyBlock;
      mbedtls_cipher_free(&cbc);
    }
    // Keys and nonces change only when every step succeeded: the requester's nonce becomes the
    // request nonce, and the one just drawn becomes the reply nonce.
    ok = ok && SetKeys(block.data());
    if (ok) {
      std::memcpy(requestNonce_, request + kKeysOffNonce, kNonce);
      std::memcpy(replyNonce_, ourNonce, kNonce);
    }
    // The transport key and the key block are wiped on every path, success or failure.
    mbedtls_platform_zeroize(transport, sizeof transport);
    mbedtls_platform_zeroize(block.data(), block.size());
    return ok;
  }

  const int fd_;
  std::vector<uint8_t> in_, out_, plain_;
  mbedtls_gcm_context requests_;
  mbedtls_gcm_context replies_;
  bool keyed_ = false;
  uint8_t requestNonce_[kNonce] = {};
  uint8_t replyNonce_[kNonce] = {};
};

}  // namespace

// An option missing its value falls through to the unknown-argument branch: a trailing "--socket"
// exits with 2.
int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--socket" && i + 1 < argc) {
      g_options.socket = argv[++i];
    } else if (a == "--reply" && i + 1 < argc) {
      const long n = std::strtol(argv[++i], nullptr, 10);
      // The lower bound keeps the header fields inside the reply and keeps the body length used in
      // sealing from underflowing; a non-numeric value parses as 0 and is refused.
      if (n < static_cast<long>(kPacketHeader) || n > 16000) {
        std::fprintf(stderr, "quillon-pingpong: --reply takes 8 to 16000 bytes\n");
        return 2;
      }
      g_options.reply = static_cast<size_t>(n);
    } else if (a == "--secure") {
      g_options.secure = true;
    } else if (a == "--separate") {
      g_options.separate = true;
    } else {
      std::fprintf(stderr, "quillon-pingpong: unknown argument \"%s\"\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (g_options.socket.empty() || g_options.socket.size() >= sizeof address.sun_path) {
    std::fprintf(stderr, "quillon-pingpong: --socket PATH is required (at most %zu bytes)\n%s",
                 sizeof address.sun_path - 1, kUsage);
    return 2;
  }
  std::memcpy(address.sun_path, g_options.socket.c_str(), g_options.socket.size() + 1);
  // Sends also pass MSG_NOSIGNAL; a client that goes away shows up as a failed send that ends only
  // its own connection.
  signal(SIGPIPE, SIG_IGN);
  // The key is made before listening, so the "ready on" line appears only once a secure peer can
  // answer the key exchange.
  if (g_options.secure && !MakeIdentity()) {
    std::fprintf(stderr, "quillon-pingpong: no RSA key or certificate\n");
    return 3;
  }
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // Removes a socket file left by an earlier run; otherwise bind fails because the path exists.
  unlink(g_options.socket.c_str());
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener, 64) != 0) {
    std::perror("quillon-pingpong: listen");
    return 4;
  }
  // A launcher can poll the log for this line; the flush is needed because stdout redirected to a
  // file is fully buffered.
  std::printf("quillon-pingpong: ready on %s\n", g_options.socket.c_str());
  std::fflush(stdout);
  for (;;) {
    // Accept failures are retried, and each connection runs on a detached thread until its client
    // closes. The loop has no exit, so the process runs until a signal stops it.
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd] { Connection(fd).Serve(); }).detach();
  }
}
