// Channel security against the simulator (whose cryptography is OpenSSL's):
// key negotiation, login, encrypted packets and their failures.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/ecp.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "component/chif_fixture.h"
#include "support/log_capture.h"
#include "support/win32_status.h"

namespace {

using ChifSecurityTest = ChifVmpTest;

// The commands the transcript may show unencrypted under required security, matched as exact
// "command_name" fields; any other clear write fails the check in the required-security test.
const char* const kClearCommands[] = {"\"command_name\":\"Ping\"", "\"command_name\":\"GetStatus\"",
                                      "\"command_name\":\"GetCertificate\"",
                                      "\"command_name\":\"SetSymmetricKeys\""};

// True when the line contains any of the four command fields; a plain substring test, so the rest
// of the line does not matter.
bool IsClearCommand(const std::string& line) {
  return std::any_of(std::begin(kClearCommands), std::end(kClearCommands),
                     [&line](const char* c) { return line.find(c) != std::string::npos; });
}

// Counts lines containing `text` anywhere, so a bare name such as "GetCertificate" also matches it
// inside other fields.
size_t CountWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<size_t>(
      std::count_if(lines.begin(), lines.end(), [&text](const std::string& l) { return l.find(text) != std::string::npos; }));
}

// Writes a self-signed certificate and its key (PEM) for the simulator: an
// elliptic-curve key, or an RSA key of `rsaBits`.
void WriteCertificate(const std::string& dir, bool ec, unsigned rsaBits) {
  mbedtls_entropy_context entropy;
  mbedtls_ctr_drbg_context drbg;
  mbedtls_pk_context key;
  mbedtls_x509write_cert crt;
  mbedtls_mpi serial;
  // Every context is initialised before the first assertion, and the DRBG is seeded only after its
  // entropy source is set up.
  mbedtls_entropy_init(&entropy);
  mbedtls_ctr_drbg_init(&drbg);
  mbedtls_pk_init(&key);
  mbedtls_x509write_crt_init(&crt);
  mbedtls_mpi_init(&serial);
  // No personalisation string; this DRBG supplies every later random draw, for key generation and
  // for signing the certificate.
  ASSERT_EQ(mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0), 0);
  if (ec) {
    ASSERT_EQ(mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_ECKEY)), 0);
    // A P-256 key, which the negotiation refuses (see EllipticCurveCertificateIsRefused).
    ASSERT_EQ(mbedtls_ecp_gen_key(MBEDTLS_ECP_DP_SECP256R1, mbedtls_pk_ec(key), mbedtls_ctr_drbg_random, &drbg), 0);
  } else {
    ASSERT_EQ(mbedtls_pk_setup(&key, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)), 0);
    // Public exponent 65537 and a modulus of `rsaBits`: 2048 is accepted, while 3072 wraps the
    // transport key into 384 bytes, too many for the request.
    ASSERT_EQ(mbedtls_rsa_gen_key(mbedtls_pk_rsa(key), mbedtls_ctr_drbg_random, &drbg, rsaBits, 65537), 0);
  }
  mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
  mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
  mbedtls_x509write_crt_set_subject_key(&crt, &key);
  // Subject and issuer share one key, which makes the certificate self-signed.
  mbedtls_x509write_crt_set_issuer_key(&crt, &key);
  ASSERT_EQ(mbedtls_x509write_crt_set_subject_name(&crt, "CN=Test processor"), 0);
  ASSERT_EQ(mbedtls_x509write_crt_set_issuer_name(&crt, "CN=Test processor"), 0);
  mbedtls_mpi_lset(&serial, 7);
  ASSERT_EQ(mbedtls_x509write_crt_set_serial(&crt, &serial), 0);
  // Fixed validity bounds in the YYYYMMDDhhmmss form that mbedtls expects.
  ASSERT_EQ(mbedtls_x509write_crt_set_validity(&crt, "20240101000000", "20340101000000"), 0);
  std::vector<unsigned char> pem(16384, 0);
  // mbedtls writes a NUL-terminated PEM string into the buffer, so the stream insertion below
  // stops at the terminator.
  ASSERT_EQ(mbedtls_x509write_crt_pem(&crt, pem.data(), pem.size(), mbedtls_ctr_drbg_random, &drbg), 0);
  std::ofstream(dir + "/cert.pem") << reinterpret_cast<const char*>(pem.data());
  // The buffer is cleared before the key's PEM is written into it.
  std::fill(pem.begin(), pem.end(), 0);
  ASSERT_EQ(mbedtls_pk_write_key_pem(&key, pem.data(), pem.size()), 0);
  std::ofstream(dir + "/key.pem") << reinterpret_cast<const char*>(pem.data());
  mbedtls_mpi_free(&serial);
  mbedtls_x509write_crt_free(&crt);
  mbedtls_pk_free(&key);
  mbedtls_ctr_drbg_free(&drbg);
  mbedtls_entropy_free(&entropy);
}

// Appended to the simulator's "security" object after the accounts array, naming the two files
// WriteCertificate writes.
const char* const kOwnCertificate = R"(, "certificate": "cert.pem", "private_key": "key.pem")";

// Generation 4 has no security. Stored credentials still make the check succeed, yet no write is
// encrypted and no certificate, key or login command is sent.
TEST_F(ChifSecurityTest, Generation4StaysInClear) {
  StartWith(Gen4Scenario());
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  EXPECT_EQ(ChifSec_IsSupported(), 0);
  EXPECT_EQ(ChifSec_GetMode(), CHIF_SEC_MODE_NONE);
  EXPECT_EQ(ChifVerifyCredentials(), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(ChifPing(h), 0u);
  EXPECT_EQ(Exchange(h, kBrenwick, 0x10), 0u);
  ChifClose(h);
  auto writes = Writes();
  EXPECT_FALSE(writes.empty());
  EXPECT_EQ(CountWith(writes, "\"encrypted\":true"), 0u);
  EXPECT_EQ(CountWith(writes, "GetCertificate") + CountWith(writes, "SetSymmetricKeys") + CountWith(writes, "Login"),
            0u);
}

// Level 4 requires security: keys are negotiated, a login is made on each channel, and every later
// packet is encrypted.
TEST_F(ChifSecurityTest, RequiredSecurityNegotiatesLogsInAndEncrypts) {
  StartWith(kGen5Scenario);
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  EXPECT_EQ(ChifSec_IsSupported(), 1);
  EXPECT_EQ(ChifSec_GetMode(), CHIF_SEC_MODE_REQUIRED);
  EXPECT_EQ(ChifVerifyCredentials(), 0u);

  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(ChifPing(h), 0u);
  EXPECT_EQ(GetStatus(h), 0u);
  std::vector<uint8_t> reply;
  ASSERT_EQ(Exchange(h, kInventory, 0x20, 0, 4096, &reply), 0u);
  // The decrypted reply: size without the tag, status 0, one device.
  EXPECT_EQ(LoadU16(reply.data() + CHIF_HDR_OFF_SIZE), 20 + 48);
  // Offset 8 holds the reply's status and offset 12 the device count; the version string starts 16
  // bytes into the first record.
  EXPECT_EQ(LoadU32(reply.data() + 8), 0u);
  EXPECT_EQ(LoadU32(reply.data() + 12), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reply.data()) + 20 + 16), "1.40");
  // A request of 20 bytes travels as 68.
  auto request = ChifRequest(kInventory, 0x21, 20);
  // The request's sequence is 0x21 = 33; the transcript check below expects it with size 68, that
  // is 20 + 48 bytes of overhead.
  ASSERT_EQ(ChifPacketExchange(h, request.data(), reply.data(), 4096, 0), 0u);
  ChifClose(h);

  auto writes = Writes();
  // Two logins: one on the channel ChifVerifyCredentials opens, and one on this test's channel.
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"Login\""), 2u);  // the check's channel and this one
  EXPECT_EQ(CountWith(writes, "\"login\":\"accepted\""), 2u);
  // Each encrypted write must have decrypted correctly and, apart from the login itself, carry the
  // session token. Each clear write must be one of the clear commands.
  for (const auto& w : writes) {
    if (Has(w, "\"encrypted\":true")) {
      EXPECT_TRUE(Has(w, "\"ok\":true")) << w;
      if (!Has(w, "\"command_name\":\"Login\"")) {
        EXPECT_TRUE(Has(w, "\"token\":\"session\"")) << w;
      }
    } else {
      EXPECT_TRUE(IsClearCommand(w)) << "in clear: " << w;
    }
  }
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"SecurityVerify\",\"encrypted\":true"), 1u);
  // The bare 8-byte inventory request (sequence 0x20 = 32) travels as 56 bytes, the same 48 bytes
  // of overhead as the 20 → 68 case.
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"Inventory\",\"encrypted\":true,\"flags\":1,\"sequence\":32,\"size\":56"),
            1u);
  EXPECT_EQ(CountWith(writes, "\"sequence\":33,\"size\":68"), 1u);
}

TEST_F(ChifSecurityTest, EncodedCredentialsFileLogsIn) {
  // The first Login is delayed by 2000 ms, and only once.
  StartWith(Gen5Scenario(4, R"([{"type": "delay", "command": "Login", "count": 1, "delay_ms": 2000}])"));
  char* user = ChifEncodeString("admin");
  char* password = ChifEncodeString("Quillon-Test-1");
  ASSERT_NE(user, nullptr);
  ASSERT_NE(password, nullptr);
  // The file has a ';' comment line and key = value lines; credfmt = encoded says the user and
  // password were produced by ChifEncodeString.
  std::string path = dir_.Write("credentials.txt", std::string("; written by a tool\ncredfmt = encoded\nuser = ") +
                                                       user + "\npassword = " + password + "\n");
  ChifFreeSecretString(user);
  ChifFreeSecretString(password);
  CHIF_CREDENTIALS record;
  ASSERT_EQ(ChifLoadCredentialsFromFile(&record, path.c_str()), 0u);
  EXPECT_EQ(record.credentialType, CHIF_CRED_ENCODED);
  ASSERT_EQ(ChifUseCredentials(&record), 0u);
  // The loaded record is freed once it has been handed to ChifUseCredentials; the login below
  // still succeeds.
  ChifFreeLoadedCredentials(&record);
  // The first login is answered late, within the channel's time-out.
  EXPECT_EQ(ChifVerifyCredentials(), 0u);
  EXPECT_EQ(CountWith(Writes(), "\"login\":\"accepted\""), 1u);
}

TEST_F(ChifSecurityTest, WrongPasswordIsAccessDenied) {
  StartWith(kGen5Scenario);
  ASSERT_EQ(UsePassword("admin", "quillon-test-1"), 0u);
  // Passwords are case-sensitive: one letter differs from the account's.
  EXPECT_EQ(ChifVerifyCredentials(), win32::ERROR_ACCESS_DENIED);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x30, 0, 4096), win32::ERROR_ACCESS_DENIED);
  ChifClose(h);
  // Refused twice: once for the credential check and once for the inventory channel.
  EXPECT_EQ(CountWith(Writes(), "\"login\":\"refused\""), 2u);
}

// A refusal whose reply holds only the header and the status is still a
// refusal of the credentials, not a failure to communicate.
TEST_F(ChifSecurityTest, ShortLoginRefusalIsAccessDenied) {
  // Login answers status 1 with a reply cut to the header and the status.
  StartWith(Gen5Scenario(4, R"([{"type": "status", "command": "Login", "value": 1, "short": true}])"));
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  LogCapture log;
  EXPECT_EQ(ChifVerifyCredentials(), win32::ERROR_ACCESS_DENIED);
  std::string text = log.Text();
  // The log must show a refused login and invalid credentials, and must not report a communication
  // failure.
  EXPECT_NE(text.find("ChifSecurity: Login/Logout command failed (00000001)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ChifVerifyCredentials: Credentials ARE NOT valid\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("ChifVerifyCredentials: Can't communicate with BMC"), std::string::npos) << text;
}

// The same for the key transfer: the command failed, it was not garbled.
TEST_F(ChifSecurityTest, ShortKeyTransferRefusalIsACommandFailure) {
  StartWith(Gen5Scenario(4, R"([{"type": "status", "command": "SetSymmetricKeys", "value": 1, "short": true}])"));
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  LogCapture log;
  // Any nonzero result is accepted here; the log line is what tells a refused command from a
  // garbled reply.
  EXPECT_NE(ChifVerifyCredentials(), 0u);
  std::string text = log.Text();
  EXPECT_NE(text.find("ChifSecurity: SetSymmetricKeys command failed (00000001)\n"), std::string::npos) << text;
}

TEST_F(ChifSecurityTest, MissingLoginIsAccessDenied) {
  StartWith(kGen5Scenario);
  // No credentials stored: the channel is secured but not logged in.
  EXPECT_EQ(ChifVerifyCredentials(), win32::ERROR_ACCESS_DENIED);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x31, 0, 4096), win32::ERROR_ACCESS_DENIED);
  ChifClose(h);
  EXPECT_EQ(CountWith(Writes(), "\"command_name\":\"Login\""), 0u);
}

TEST_F(ChifSecurityTest, EmptyPasswordIsRefusedWithoutALogin) {
  StartWith(kGen5Scenario);
  // The empty password is stored successfully but refused before any Login reaches the socket.
  ASSERT_EQ(UsePassword("admin", ""), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x32, 0, 4096), win32::ERROR_ACCESS_DENIED);
  ChifClose(h);
  EXPECT_EQ(CountWith(Writes(), "\"command_name\":\"Login\""), 0u);
}

TEST_F(ChifSecurityTest, CorruptedReplyTagIsRefusedAndTheNextReplyAccepted) {
  // Only the first Inventory reply has its tag corrupted.
  StartWith(Gen5Scenario(4, R"([{"type": "bad_tag", "command": "Inventory", "count": 1}])"));
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  std::vector<uint8_t> reply;
  EXPECT_EQ(Exchange(h, kInventory, 0x40, 0, 4096, &reply), win32::ERROR_ACCESS_DENIED);
  // Nothing of the refused reply is handed out.
  EXPECT_EQ(LoadU32(reply.data() + 12), 0u);
  // The next reply decrypts normally with one device, so the refusal does not break the channel.
  EXPECT_EQ(Exchange(h, kInventory, 0x41, 0, 4096, &reply), 0u);
  EXPECT_EQ(LoadU32(reply.data() + 12), 1u);
  EXPECT_EQ(Exchange(h, kInventory, 0x42, 0, 4096), 0u);
  ChifClose(h);
}

TEST_F(ChifSecurityTest, EncryptedReplyLargerThanTheBufferIsAnOverflow) {
  // The first Inventory reply carries 600 bytes, more than the 256-byte buffer below.
  StartWith(Gen5Scenario(4, R"([{"type": "oversized", "command": "Inventory", "count": 1, "bytes": 600}])"));
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x43, 0, 256), win32::ERROR_INSUFFICIENT_BUFFER);
  // Only one reply was oversized; the next fits in 256 bytes and succeeds.
  EXPECT_EQ(Exchange(h, kInventory, 0x44, 0, 256), 0u);
  ChifClose(h);
}

TEST_F(ChifSecurityTest, OptionalSecurityEncryptsWithoutALogin) {
  // Level 3: security is optional.
  StartWith(Gen5Scenario(3));
  EXPECT_EQ(ChifSec_GetMode(), CHIF_SEC_MODE_OPTIONAL);
  EXPECT_EQ(ChifVerifyCredentials(), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x50, 0, 4096), 0u);
  ChifClose(h);
  auto writes = Writes();
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"Login\""), 0u);
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"Inventory\",\"encrypted\":true"), 1u);
  // Without a login, encrypted packets carry the zero token; there are two, the check's and the
  // inventory's.
  EXPECT_EQ(CountWith(writes, "\"token\":\"zero\""), 2u);  // the check and the inventory
}

TEST_F(ChifSecurityTest, DisabledSecurityKeepsChannelsInClear) {
  StartWith(Gen5Scenario(3));
  // Disabled after initialisation; from then on the library reports no support and the check
  // answers not supported.
  ChifSec_Disable();
  EXPECT_EQ(ChifSec_IsSupported(), 0);
  EXPECT_EQ(ChifSec_GetMode(), CHIF_SEC_MODE_NONE);
  EXPECT_EQ(ChifVerifyCredentials(), win32::ERROR_NOT_SUPPORTED);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x51, 0, 4096), 0u);
  ChifClose(h);
  auto writes = Writes();
  EXPECT_EQ(CountWith(writes, "\"encrypted\":true"), 0u);
  EXPECT_EQ(CountWith(writes, "GetCertificate"), 0u);
}

TEST_F(ChifSecurityTest, ResetNegotiatesNewKeysAndLogsInAgain) {
  StartWith(kGen5Scenario);
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  ASSERT_EQ(Exchange(h, kInventory, 0x60, 0, 4096), 0u);
  EXPECT_EQ(ChifReset(h), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x61, 0, 4096), 0u);
  EXPECT_EQ(ChifResetAndVerify(h), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x62, 0, 4096), 0u);
  ChifClose(h);
  auto writes = Writes();
  // Three negotiations and logins: one at the first exchange, one after ChifReset and one after
  // ChifResetAndVerify.
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"SetSymmetricKeys\""), 3u);
  EXPECT_EQ(CountWith(writes, "\"login\":\"accepted\""), 3u);
}

TEST_F(ChifSecurityTest, EllipticCurveCertificateIsRefused) {
  WriteCertificate(dir_.path(), true, 0);
  StartWith(Gen5Scenario(4, "[]", kOwnCertificate));
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  // The elliptic-curve key is refused before any key block is sent.
  EXPECT_EQ(Exchange(h, kInventory, 0x70, 0, 4096), win32::ERROR_ACCESS_DENIED);
  // The failed preparation starts over at the next exchange.
  EXPECT_EQ(Exchange(h, kInventory, 0x71, 0, 4096), win32::ERROR_ACCESS_DENIED);
  ChifClose(h);
  auto writes = Writes();
  // GetCertificate is sent once per exchange, because each exchange repeats the failed
  // preparation.
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"GetCertificate\""), 2u);
  EXPECT_EQ(CountWith(writes, "\"command_name\":\"SetSymmetricKeys\""), 0u);
}

TEST_F(ChifSecurityTest, KeyTooLargeForTheKeyBlockFailsTheNegotiation) {
  // A 3072-bit key wraps the transport key into 384 bytes; the request has
  // room for 256. No key block is sent.
  WriteCertificate(dir_.path(), false, 3072);
  StartWith(Gen5Scenario(4, "[]", kOwnCertificate));
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x72, 0, 4096), win32::ERROR_ACCESS_DENIED);
  ChifClose(h);
  // The negotiation stops before SetSymmetricKeys because the wrapped key exceeds 256 bytes.
  EXPECT_EQ(CountWith(Writes(), "\"command_name\":\"SetSymmetricKeys\""), 0u);
}

TEST_F(ChifSecurityTest, OwnRsa2048CertificateWorks) {
  // A 2048-bit key wraps the transport key into 256 bytes, which fits the key block exactly.
  WriteCertificate(dir_.path(), false, 2048);
  StartWith(Gen5Scenario(4, "[]", kOwnCertificate));
  ASSERT_EQ(UsePassword("admin", "Quillon-Test-1"), 0u);
  HCHANNEL h = nullptr;
  ASSERT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
  EXPECT_EQ(Exchange(h, kInventory, 0x73, 0, 4096), 0u);
  ChifClose(h);
}

}  // namespace
