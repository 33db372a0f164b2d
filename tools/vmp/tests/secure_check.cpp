// Runs the secure channel handshake against quillon-vmp with its own
// implementation of the client side (OpenSSL, written from the wire layouts):
// certificate, RSA key transport, AES-256-GCM both ways, login, the login
// token, counters after a tampered packet, a reset, and the corrupted-tag
// fault. Usage: vmp-secure-check PATH-TO-quillon-vmp
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

int g_failures = 0;
int g_checks = 0;

#define CHECK(cond)                                                        \
  do {                                                                     \
    ++g_checks;                                                            \
    if (!(cond)) {                                                         \
      ++g_failures;                                                        \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
    }                                                                      \
  } while (0)

uint16_t U16(const Bytes& b, size_t o) { return o + 2 <= b.size() ? static_cast<uint16_t>(b[o] | b[o + 1] << 8) : 0xDEAD; }
uint32_t U32(const Bytes& b, size_t o) {
  return o + 4 <= b.size() ? static_cast<uint32_t>(b[o] | b[o + 1] << 8 | b[o + 2] << 16 | static_cast<uint32_t>(b[o + 3]) << 24)
                           : 0xDEADBEEF;
}
void Put16(Bytes& b, size_t o, uint16_t v) { b[o] = v & 0xFF; b[o + 1] = v >> 8; }
void Put32(Bytes& b, size_t o, uint32_t v) { for (int i = 0; i < 4; ++i) b[o + i] = (v >> (8 * i)) & 0xFF; }

Bytes Request(uint16_t command, uint16_t seq, size_t size, uint8_t flags = 0) {
  Bytes p(size, 0);
  Put16(p, 0, static_cast<uint16_t>(size));
  Put16(p, 2, seq);
  Put16(p, 4, command);
  p[7] = flags;
  return p;
}

class Sim {
 public:
  Sim(const std::string& vmp, const std::string& scenario_json) {
    char tmpl[] = "/tmp/vmp-secure-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string scenario = dir_ + "/scenario.json";
    std::ofstream(scenario) << scenario_json;
    sock_ = dir_ + "/chif.sock";
    int out[2];
    if (pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      setenv("QUILLON_TIME_SCALE", "100", 1);
      execl(vmp.c_str(), vmp.c_str(), "--socket", sock_.c_str(), "--scenario", scenario.c_str(),
            "--transcript", (dir_ + "/transcript.jsonl").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.find("listening") == std::string::npos) {
      std::fprintf(stderr, "simulator did not start\n");
      std::exit(1);
    }
  }
  ~Sim() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK(access(sock_.c_str(), F_OK) != 0);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& sock() const { return sock_; }
  std::string Transcript() const {
    std::ifstream in(dir_ + "/transcript.jsonl");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::string dir_, sock_;
  pid_t pid_ = -1;
};

// One driver channel with the client half of a secure session.
class Channel {
 public:
  explicit Channel(const std::string& path) {
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    timeval tv{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) std::abort();
    CHECK(Control(0x00223208, {0, 0, 0, 0}) == 0);
    CHECK(Control(0x0022320C, {2, 0, 0, 0, 0, 0x10, 0, 0, 2, 0, 0, 0, 0, 0x10, 0, 0}) == 0);
    CHECK(Control(0x00223210, {}) == 0);
  }
  ~Channel() { close(fd_); }

  uint32_t Control(uint32_t code, Bytes input) {
    Send(1, code, input);
    return Await(0x81);
  }

  // Sends one packet and returns the reply as received (no decryption).
  Bytes Exchange(const Bytes& wire) {
    Send(2, 0, wire);
    CHECK(Await(0x82) == 0);
    return reply_;
  }
  // Sends one packet and returns its write completion status (the reply, if
  // any, is kept for Exchange-style reading through LastReply).
  uint32_t Write(const Bytes& wire) {
    Send(2, 0, wire);
    return Await(0x82);
  }
  const Bytes& LastReply() const { return reply_; }

  bool Handshake() {
    Bytes cert_reply = Exchange(Request(0x0140, 0xFF03, 10, 1));
    if (U32(cert_reply, 8) != 0) return false;
    const size_t n = U16(cert_reply, 12);
    if (14 + n > cert_reply.size()) return false;
    const unsigned char* p = cert_reply.data() + 14;
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(n));
    if (cert == nullptr) return false;
    EVP_PKEY* pub = X509_get_pubkey(cert);
    X509_free(cert);
    if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) return false;

    std::array<uint8_t, 64> block;
    std::array<uint8_t, 32> transport;
    std::array<uint8_t, 16> iv;
    RAND_bytes(block.data(), 64);
    RAND_bytes(send_nonce_.data(), 12);
    RAND_bytes(transport.data(), 32);
    RAND_bytes(iv.data(), 16);
    std::copy_n(block.begin(), 32, key_.begin());

    Bytes req = Request(0x0141, 0xFF04, 900, 1);
    size_t rsa_len = 256;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    bool ok = EVP_PKEY_encrypt_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_encrypt(ctx, req.data() + 10, &rsa_len, transport.data(), 32) == 1;
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    if (!ok) return false;
    Put16(req, 8, static_cast<uint16_t>(rsa_len));
    std::copy(iv.begin(), iv.end(), req.begin() + 266);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    ok = EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, transport.data(), iv.data()) == 1 &&
         EVP_EncryptUpdate(c, req.data() + 286, &l1, block.data(), 64) == 1 &&
         EVP_EncryptFinal_ex(c, req.data() + 286 + l1, &l2) == 1;
    EVP_CIPHER_CTX_free(c);
    if (!ok || l1 + l2 != 80) return false;
    Put16(req, 284, 80);
    std::copy(send_nonce_.begin(), send_nonce_.end(), req.begin() + 884);

    Bytes r = Exchange(req);
    CHECK(r.size() == 28);
    if (U32(r, 8) != 0 || r.size() < 28) return false;
    std::copy_n(r.begin() + 12, 12, recv_nonce_.begin());
    return true;
  }

  // Encrypts a request the way the engine does: body and login token under
  // GCM, tag appended, size field grown by 48.
  Bytes Seal(const Bytes& plain) {
    const size_t s = plain.size();
    Bytes w(s + 48, 0);
    std::copy_n(plain.begin(), 8, w.begin());
    Put16(w, 0, static_cast<uint16_t>(s + 48));
    w[6] = 0;
    w[7] |= 1;
    Bytes body(plain.begin() + 8, plain.end());
    body.insert(body.end(), token_.begin(), token_.end());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key_.data(), send_nonce_.data());
    EVP_EncryptUpdate(c, w.data() + 8, &n, body.data(), static_cast<int>(body.size()));
    EVP_EncryptFinal_ex(c, w.data() + 8 + n, &f);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, w.data() + s + 32);
    EVP_CIPHER_CTX_free(c);
    Bump(send_nonce_);
    return w;
  }

  // Decrypts an encrypted reply; false when the tag does not match. Advances
  // the receive counter either way.
  bool Open(const Bytes& w, Bytes& plain) {
    if (w.size() < 24 || w[6] != 0 || (w[7] & 1) == 0 || U16(w, 0) != w.size()) return false;
    plain.assign(w.size() - 16, 0);
    std::copy_n(w.begin(), 8, plain.begin());
    Put16(plain, 0, static_cast<uint16_t>(plain.size()));
    Bytes tag(w.end() - 16, w.end());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, f = 0;
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(c, nullptr, nullptr, key_.data(), recv_nonce_.data());
    EVP_DecryptUpdate(c, plain.data() + 8, &n, w.data() + 8, static_cast<int>(w.size() - 24));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    const bool ok = EVP_DecryptFinal_ex(c, plain.data() + 8 + n, &f) == 1;
    EVP_CIPHER_CTX_free(c);
    Bump(recv_nonce_);
    return ok;
  }

  // An encrypted exchange; the decrypted reply, or the clear one as received
  // when it is not encrypted (error replies).
  Bytes Secure(const Bytes& plain, bool* was_encrypted = nullptr) {
    Bytes w = Exchange(Seal(plain));
    const bool enc = w.size() >= 8 && w[6] == 0 && (w[7] & 1) != 0;
    if (was_encrypted) *was_encrypted = enc;
    if (!enc) return w;
    Bytes p;
    if (!Open(w, p)) return {};
    return p;
  }

  uint32_t Login(const std::string& user, const std::string& password) {
    Bytes req = Request(0x0078, 0xFF05, 268, 1);
    std::copy(user.begin(), user.end(), req.begin() + 12);
    std::copy(password.begin(), password.end(), req.begin() + 140);
    bool enc = false;
    Bytes r = Secure(req, &enc);
    CHECK(enc);
    CHECK(r.size() == 56);
    if (U32(r, 8) == 0 && r.size() == 56) std::copy_n(r.begin() + 24, 32, token_.begin());
    return U32(r, 8);
  }

  std::array<uint8_t, 32>& token() { return token_; }

 private:
  static void Bump(std::array<uint8_t, 12>& n) {
    uint32_t v = n[8] | n[9] << 8 | n[10] << 16 | static_cast<uint32_t>(n[11]) << 24;
    ++v;
    for (int i = 0; i < 4; ++i) n[8 + i] = (v >> (8 * i)) & 0xFF;
  }
  void Send(uint32_t kind, uint32_t value, const Bytes& payload) {
    Bytes m(8);
    Put32(m, 0, kind);
    Put32(m, 4, value);
    m.insert(m.end(), payload.begin(), payload.end());
    if (send(fd_, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) std::abort();
  }
  // Waits for a completion of the given kind; a reply that arrives is kept.
  uint32_t Await(uint32_t kind) {
    Bytes buf(70000);
    for (;;) {
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 8) {
        std::fprintf(stderr, "channel closed or timed out\n");
        std::exit(1);
      }
      const uint32_t k = U32(buf, 0);
      if (k == 0x83) {
        reply_.assign(buf.begin() + 8, buf.begin() + n);
        if (kind == 0x83) return 0;
        continue;
      }
      if (k == kind) {
        if (kind == 0x82) {
          // The reply follows its write completion.
          const uint32_t status = U32(buf, 4);
          if (status == 0) Await(0x83);
          return status;
        }
        return U32(buf, 4);
      }
    }
  }

  int fd_ = -1;
  Bytes reply_;
  std::array<uint8_t, 32> key_{}, token_{};
  std::array<uint8_t, 12> send_nonce_{}, recv_nonce_{};
};

const char* kRequired = R"({
  "processor": {"generation": 5, "security_level": 4, "firmware": {"major": 1, "minor": 40}},
  "security": {"accounts": [{"user": "admin", "password": "Pass word 1"}]},
  "inventory": {"devices": [{"id": "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", "version": "1.40"}]},
  "brenwick": {"family": 7, "major": 1, "minor": 4, "revision": 5},
  "faults": [{"type": "bad_tag", "command": "Brenwick", "count": 1}]
})";

const char* kOptional = R"({
  "processor": {"generation": 5, "security_level": 3},
  "brenwick": {"family": 7, "major": 1, "minor": 4, "revision": 5}
})";

void RequiredSecurity(const std::string& vmp) {
  Sim sim(vmp, kRequired);
  Channel ch(sim.sock());
  CHECK(ch.Handshake());

  // Before login: encrypted commands are refused in an error reply in clear.
  bool enc = true;
  Bytes r = ch.Secure(Request(0x0135, 0x0101, 8), &enc);
  CHECK(!enc && U16(r, 4) == 0xFFFF && U32(r, 8) == 0xFFFF0004 && r[6] == 1);

  // Login: refused, then accepted.
  const struct { const char* user; const char* password; uint32_t status; } logins[] = {
      {"admin", "Pass word 2", 1}, {"Admin", "Pass word 1", 1}, {"admin", "", 1}, {"admin", "Pass word 1", 0}};
  for (const auto& l : logins) CHECK(ch.Login(l.user, l.password) == l.status);

  r = ch.Secure(Request(0x0135, 0x0102, 8), &enc);
  CHECK(enc && r.size() == 20 + 48 && U32(r, 8) == 0 && U32(r, 12) == 1 && U16(r, 2) == 0x0102);
  CHECK(U16(r, 4) == (0x0135 | 0x8000));
  r = ch.Secure(Request(0x0124, 0xFF02, 8), &enc);
  CHECK(enc && r.size() == 24 && U32(r, 8) == 0 && U32(r, 16) == 1 && U32(r, 20) == 1);

  // Ping and GetStatus stay in clear on a secured channel.
  r = ch.Exchange(Request(0x0FFF, 0xFFEE, 16));
  CHECK(r.size() == 16 && r[6] == 1 && U32(r, 8) == 0);

  // A tampered request is refused, and the counters stay in step.
  Bytes w = ch.Seal(Request(0x0135, 0x0103, 8));
  w[10] ^= 0x40;
  r = ch.Exchange(w);
  CHECK(U16(r, 4) == 0xFFFF && U32(r, 8) == 0xFFFF0003);
  r = ch.Secure(Request(0x0135, 0x0104, 8), &enc);
  CHECK(enc && U32(r, 8) == 0 && U16(r, 2) == 0x0104);

  // The wrong token is refused.
  ch.token()[0] ^= 1;
  r = ch.Secure(Request(0x0135, 0x0105, 8), &enc);
  CHECK(!enc && U32(r, 8) == 0xFFFF0004);
  ch.token()[0] ^= 1;

  // The corrupted-tag fault: the reply fails its check once, the next passes.
  r = ch.Secure(Request(0x0113, 0x0106, 8), &enc);
  CHECK(enc && r.empty());
  r = ch.Secure(Request(0x0113, 0x0107, 8), &enc);
  CHECK(enc && r.size() == 24 && r[13] == 0x14 && r[17] == 7);

  // A reset ends the session: keys are gone.
  CHECK(ch.Control(0x00223214, {}) == 0);
  r = ch.Secure(Request(0x0135, 0x0108, 8), &enc);
  CHECK(!enc && U32(r, 8) == 0xFFFF0003);

  // The transcript tells which commands went in clear, and never holds the password.
  const std::string t = sim.Transcript();
  CHECK(t.find("\"command_name\":\"Login\"") != std::string::npos);
  CHECK(t.find("\"encrypted\":true") != std::string::npos);
  const std::string pw = "Pass word 1";
  std::string pw_hex;
  for (unsigned char c : pw) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    pw_hex += b;
  }
  CHECK(t.find(pw) == std::string::npos && t.find(pw_hex) == std::string::npos);
}

void OptionalSecurity(const std::string& vmp) {
  Sim sim(vmp, kOptional);
  Channel ch(sim.sock());
  // Without a login both clear and encrypted requests are answered.
  Bytes r = ch.Exchange(Request(0x0113, 0x0201, 8));
  CHECK(r.size() == 24 && U32(r, 8) == 0 && r[6] == 1);
  CHECK(ch.Handshake());
  bool enc = false;
  r = ch.Secure(Request(0x0113, 0x0202, 8), &enc);
  CHECK(enc && r.size() == 24 && U32(r, 8) == 0 && r[17] == 7);
  // No accounts: any login is refused.
  CHECK(ch.Login("admin", "x") == 1);
}

const char* kFlash = R"({
  "processor": {"generation": 5, "security_level": 4},
  "security": {"accounts": [{"user": "admin", "password": "pw"}]},
  "faults": [
    {"type": "status", "sub_command": "query", "parameter": "percent", "count": 1, "value": 9},
    {"type": "short", "sub_command": "open", "count": 1},
    {"type": "busy", "sub_command": "upload", "count": 1},
    {"type": "output", "sub_command": "query", "parameter": "state", "count": 1, "value": 77}
  ]
})";

// A Flash request of generation 5's size (60 + 2048).
Bytes FlashRequest(uint16_t seq, uint32_t sub, uint32_t parameter, const Bytes& data = {}, uint32_t offset = 0) {
  Bytes p = Request(0x0089, seq, 2108);
  Put32(p, 16, sub);
  Put32(p, 20, offset);
  Put32(p, 24, static_cast<uint32_t>(data.size()));
  Put32(p, 28, parameter);
  std::copy(data.begin(), data.end(), p.begin() + 60);
  return p;
}

// Faults aimed at Flash sub-commands and parameters read from the decrypted
// request; a short reply that still authenticates; a busy write retried with
// the same bytes (the nonce did not advance for it).
void FlashFaultsOnEncryptedRequests(const std::string& vmp) {
  Sim sim(vmp, kFlash);
  Channel ch(sim.sock());
  CHECK(ch.Handshake());
  CHECK(ch.Login("admin", "pw") == 0);
  bool enc = false;

  // Open: cut to 12 bytes, size field 12, and it decrypts.
  Bytes r = ch.Secure(FlashRequest(0x0301, 1, 0), &enc);
  CHECK(enc && r.size() == 12 && U16(r, 0) == 12 && U16(r, 2) == 0x0301 && U32(r, 8) == 0);
  // The open did run: a second one finds the session open.
  r = ch.Secure(FlashRequest(0x0302, 1, 0), &enc);
  CHECK(enc && r.size() == 60 && static_cast<int32_t>(U32(r, 12)) == 1);

  // A tampered query never matches the percent rule: it stays due.
  Bytes w = ch.Seal(FlashRequest(0x0303, 5, 2));
  w[30] ^= 0x01;
  r = ch.Exchange(w);
  CHECK(U16(r, 4) == 0xFFFF && U32(r, 8) == 0xFFFF0003);
  // The state query runs; its output is replaced (the rule matched parameter 1 only).
  r = ch.Secure(FlashRequest(0x0304, 5, 1), &enc);
  CHECK(enc && r.size() == 60 && U32(r, 12) == 0 && U32(r, 32) == 77);
  // The percent query gets the status fault; the next one is answered normally.
  r = ch.Secure(FlashRequest(0x0305, 5, 2), &enc);
  CHECK(enc && r.size() == 60 && U32(r, 12) == 9);
  r = ch.Secure(FlashRequest(0x0306, 5, 2), &enc);
  CHECK(enc && r.size() == 60 && U32(r, 12) == 0 && U32(r, 32) == 0);

  // Upload: busy once; the same encrypted bytes are then taken.
  w = ch.Seal(FlashRequest(0x0307, 3, 0, Bytes(100, 0xAB)));
  CHECK(ch.Write(w) == 170);
  CHECK(ch.Write(w) == 0);
  Bytes p;
  CHECK(ch.Open(ch.LastReply(), p) && p.size() == 60 && U32(p, 12) == 0 && U16(p, 2) == 0x0307);
  r = ch.Secure(FlashRequest(0x0308, 3, 0, Bytes(10, 0xCD), 100), &enc);
  CHECK(enc && U32(r, 12) == 0);

  // The transcript names the sub-command of every encrypted Flash write, also the busy one.
  const std::string t = sim.Transcript();
  CHECK(t.find("\"fault\":\"busy\",\"flash\":{\"parameter\":0,\"sub_command\":3}") != std::string::npos);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-quillon-vmp\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  RequiredSecurity(argv[1]);
  OptionalSecurity(argv[1]);
  FlashFaultsOnEncryptedRequests(argv[1]);
  std::printf("%d passed, %d failed\n", g_checks - g_failures, g_failures);
  return g_failures == 0 ? 0 : 1;
}
