// Credentials: the encoded form, the credentials file and the stored record.
#include <gtest/gtest.h>
#include <mbedtls/base64.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "support/bytes.h"
#include "support/temp_dir.h"
#include "support/win32_status.h"

namespace {

// The output holds twice the input plus 8 bytes, more than the four characters per three bytes and
// the terminator that Base64 needs; a failure shows only through the EXPECT.
std::string Base64(const std::vector<uint8_t>& b) {
  std::vector<unsigned char> out(b.size() * 2 + 8);
  size_t n = 0;
  EXPECT_EQ(mbedtls_base64_encode(out.data(), out.size(), &n, b.data(), b.size()), 0);
  return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

// The encoded form built here from its description, with chosen key bytes.
std::string EncodeWith(const std::string& s, const uint8_t key[4], int checksumDelta = 0) {
  std::vector<uint8_t> b(s.begin(), s.end());
  // The checksum starts at 0x6C4F1D27 and for each byte is multiplied by 4 and the byte added,
  // wrapping modulo 2^32.
  uint32_t c = 0x6C4F1D27;
  for (unsigned char ch : s) c = 4 * c + ch;
  // A nonzero checksumDelta spoils the checksum, making a form that must not decode.
  c += static_cast<uint32_t>(checksumDelta);
  // Layout: the secret, its 4-byte checksum, then the 4 key bytes.
  b.resize(s.size() + 8);
  StoreU32(b.data() + s.size(), c);
  std::memcpy(b.data() + s.size() + 4, key, 4);
  size_t k = 0;
  // The walk runs from the last checksum byte down to the first secret byte with the key bytes
  // cycling K0, K1, K2, K3; the key bytes themselves stay clear. For "abc", positions 6 down to 0
  // take K0, K1, K2, K3, K0, K1, K2.
  for (size_t pos = s.size() + 4; pos-- > 0;) {
    b[pos] ^= key[k];
    k = (k + 1) % 4;
  }
  return Base64(b);
}

std::vector<uint8_t> FromBase64(const std::string& text) {
  // Decoded Base64 is never longer than its text, so text.size() bytes are enough.
  std::vector<unsigned char> out(text.size());
  size_t n = 0;
  EXPECT_EQ(mbedtls_base64_decode(out.data(), out.size(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                                  text.size()),
            0);
  out.resize(n);
  return out;
}

// Decodes with the library and hands back a std::string ("<null>" on failure).
std::string Decode(const char* text) {
  // The text "<null>" stands for failure; no secret decoded in these tests is that text.
  char* plain = ChifDecodeString(text);
  if (plain == nullptr) return "<null>";
  std::string s(plain);
  ChifFreeSecretString(plain);
  return s;
}

TEST(ChifEncodedForm, AbcGivesAnElevenByteBlockAndDecodesBack) {
  char* encoded = ChifEncodeString("abc");
  ASSERT_NE(encoded, nullptr);
  std::string text(encoded);
  // 3 + 8 bytes: 16 Base64 characters with one padding character.
  EXPECT_EQ(text.size(), 16u);
  EXPECT_EQ(text.back(), '=');
  // The block is 3 + 8 bytes: key bytes last, none of them zero.
  std::vector<uint8_t> block = FromBase64(text);
  ASSERT_EQ(block.size(), 11u);
  for (size_t i = 7; i < 11; ++i) EXPECT_NE(block[i], 0) << i;
  // Undo the walk by hand: positions 6 down to 0 with K0, K1, K2, K3, K0, ...
  size_t k = 0;
  for (size_t pos = 7; pos-- > 0;) {
    block[pos] ^= block[7 + k];
    k = (k + 1) % 4;
  }
  EXPECT_EQ(std::string(block.begin(), block.begin() + 3), "abc");
  // The checksum for "abc" worked through as EncodeWith computes it.
  EXPECT_EQ(LoadU32(block.data() + 3), ((0x6C4F1D27u * 4 + 'a') * 4 + 'b') * 4 + 'c');
  EXPECT_EQ(Decode(encoded), "abc");
  ChifFreeSecretString(encoded);
}

TEST(ChifEncodedForm, DecodesFormBuiltFromTheLayout) {
  const uint8_t key[4] = {0x11, 0x82, 0x3C, 0xF5};
  // With the key chosen here rather than by the library, decoding shows the library follows the
  // layout, not only its own output.
  EXPECT_EQ(Decode(EncodeWith("Quillon-Test-1", key).c_str()), "Quillon-Test-1");
  EXPECT_EQ(Decode(EncodeWith("op with spaces", key).c_str()), "op with spaces");
}

TEST(ChifEncodedForm, RejectsMalformedTexts) {
  const uint8_t key[4] = {1, 2, 3, 4};
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"bad checksum", EncodeWith("abc", key, 1)},
      {"seven bytes", Base64({1, 2, 3, 4, 5, 6, 7})},
      {"not Base64", "@@@@"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Decode(c.text.c_str()), "<null>") << c.name;
  EXPECT_EQ(Decode(nullptr), "<null>");
}

TEST(ChifEncodedForm, EmptyAndAbsentStringsHaveNoEncodedForm) {
  // The empty string has no encoded form, though the layout could hold a zero-length secret.
  EXPECT_EQ(ChifEncodeString(""), nullptr);
  EXPECT_EQ(ChifEncodeString(nullptr), nullptr);
}

TEST(ChifEncodedForm, LongSecretsRoundTrip) {
  std::string s(300, 'x');
  // 300 characters from ' ' onward modulo 90 are all printable and far longer than the other
  // cases.
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(' ' + i % 90);
  char* encoded = ChifEncodeString(s.c_str());
  ASSERT_NE(encoded, nullptr);
  EXPECT_EQ(Decode(encoded), s);
  ChifFreeSecretString(encoded);
}

// A case's expected status and the record after loading; a null user means both strings must be
// null.
struct FileCase {
  const char* name;
  const char* text;
  uint32_t status;
  uint32_t type;
  const char* user;
  const char* password;
};

// Taken together, the cases show blank lines and lines starting with # or ; (after leading blanks)
// are skipped, names match in any case, names and values are trimmed while inner spaces stay, a
// value is split at its first '=', later lines replace earlier ones, credfmt switches between
// plain and encoded with unknown formats ignored, and a file without both a user and a password
// fails with ERROR_INVALID_DATA and type 0.
const FileCase kFileCases[] = {
    {"blanks, comments and capitals", "# comment\n  ; another\n\n   user =   admin  \nPASSWORD=pass word\n", 0,
     CHIF_CRED_PLAIN, "admin", "pass word"},
    {"only a user name", "user=admin\n", win32::ERROR_INVALID_DATA, 0, nullptr, nullptr},
    {"only a password", "password=secret\n", win32::ERROR_INVALID_DATA, 0, nullptr, nullptr},
    {"invalid format keeps plain", "credfmt=base64\nuser=a\npassword=b\n", 0, CHIF_CRED_PLAIN, "a", "b"},
    {"encoded in any case", "CredFmt = Encoded\nuser=a\npassword=b\n", 0, CHIF_CRED_ENCODED, "a", "b"},
    {"last format wins", "credfmt=encoded\ncredfmt=plain\nuser=a\npassword=b\n", 0, CHIF_CRED_PLAIN, "a", "b"},
    {"later lines replace", "user=a\nuser=c\npassword=b\npassword=d\n", 0, CHIF_CRED_PLAIN, "c", "d"},
    {"carriage returns", "user=admin\r\npassword=pw\r\n", 0, CHIF_CRED_PLAIN, "admin", "pw"},
    {"no equals sign and unknown directives", "user admin\ndomain=x\nuser=u\npassword=p", 0, CHIF_CRED_PLAIN, "u",
     "p"},
    {"value with equals sign", "user=u\npassword= a=b \n", 0, CHIF_CRED_PLAIN, "u", "a=b"},
    {"empty file", "", win32::ERROR_INVALID_DATA, 0, nullptr, nullptr},
};

TEST(ChifCredentialsFile, Cases) {
  TempDir dir;
  for (const auto& c : kFileCases) {
    // Each case writes the same file name again, and the write truncates, so each load reads only
    // its own text.
    std::string path = dir.Write("cred.txt", c.text);
    CHIF_CREDENTIALS record;
    EXPECT_EQ(ChifLoadCredentialsFromFile(&record, path.c_str()), c.status) << c.name;
    EXPECT_EQ(record.credentialType, c.type) << c.name;
    if (c.user == nullptr) {
      EXPECT_EQ(record.pszUserName, nullptr) << c.name;
      EXPECT_EQ(record.pszPassword, nullptr) << c.name;
    } else {
      ASSERT_NE(record.pszUserName, nullptr) << c.name;
      ASSERT_NE(record.pszPassword, nullptr) << c.name;
      EXPECT_STREQ(record.pszUserName, c.user) << c.name;
      EXPECT_STREQ(record.pszPassword, c.password) << c.name;
    }
    // Freeing is checked after every case: type back to 0 and no user name left.
    ChifFreeLoadedCredentials(&record);
    EXPECT_EQ(record.credentialType, 0u);
    EXPECT_EQ(record.pszUserName, nullptr);
  }
}

TEST(ChifCredentialsFile, BadArgumentsAndMissingFile) {
  TempDir dir;
  CHIF_CREDENTIALS record;
  // A null record and a null or empty path are argument errors; a path that names no file gives
  // ERROR_GEN_FAILURE, not ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(ChifLoadCredentialsFromFile(nullptr, dir.File("x").c_str()), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifLoadCredentialsFromFile(&record, nullptr), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifLoadCredentialsFromFile(&record, ""), win32::ERROR_INVALID_PARAMETER);
  EXPECT_EQ(ChifLoadCredentialsFromFile(&record, dir.File("missing.txt").c_str()), win32::ERROR_GEN_FAILURE);
}

TEST(ChifCredentialsFile, LoadReplacesWhatTheRecordHeld) {
  TempDir dir;
  CHIF_CREDENTIALS record;
  // The record starts with strings and the encoded type, which the load must replace and reset to
  // plain.
  ASSERT_TRUE(ChifCredentialsSetString(&record.pszUserName, "old"));
  ASSERT_TRUE(ChifCredentialsSetString(&record.pszPassword, "older"));
  record.credentialType = CHIF_CRED_ENCODED;
  std::string path = dir.Write("cred.txt", "user=new\npassword=newer\n");
  EXPECT_EQ(ChifLoadCredentialsFromFile(&record, path.c_str()), 0u);
  EXPECT_EQ(record.credentialType, CHIF_CRED_PLAIN);
  EXPECT_STREQ(record.pszUserName, "new");
  ChifFreeLoadedCredentials(&record);
}

// The library's secret strings, allocated and released through the test:
// allocations can be made to fail, and every block is checked as it is
// released (its size as the test handed it out, not as the library says).
class SecretMemoryWatch {
 public:
  // The watch registers itself as current_ and routes the library's secret memory through Allocate
  // and Release; current_ is a single static, so only one watch may live at a time, and the
  // destructor hands the library back its own.
  SecretMemoryWatch() {
    current_ = this;
    ChifSetSecretMemoryForTests(&Allocate, &Release);
  }
  ~SecretMemoryWatch() {
    ChifSetSecretMemoryForTests(nullptr, nullptr);
    current_ = nullptr;
  }
  SecretMemoryWatch(const SecretMemoryWatch&) = delete;
  SecretMemoryWatch& operator=(const SecretMemoryWatch&) = delete;

  // For example, allowed = 1 lets one allocation through and makes the second return null, as
  // SecretsThatCannotBeStored uses.
  long allowed = -1;        // allocations that still succeed; -1: all
  size_t released = 0;      // blocks given back
  size_t notWiped = 0;      // of those, blocks with a byte left that is neither 0xFF nor 0
  size_t outstanding() const { return sizes_.size(); }

 private:
  // Once allowed reaches 0, every further allocation returns null; each block given out is
  // recorded with its size.
  static void* Allocate(size_t n) {
    SecretMemoryWatch& w = *current_;
    if (w.allowed == 0) return nullptr;
    if (w.allowed > 0) --w.allowed;
    void* p = std::malloc(n);
    w.sizes_.push_back({p, n});
    return p;
  }
  // A pointer not recorded, such as a block made before the watch existed, is freed without being
  // counted; a recorded one has every byte of its recorded size checked for 0xFF or 0.
  static void Release(void* p, size_t) {
    SecretMemoryWatch& w = *current_;
    for (auto it = w.sizes_.begin(); it != w.sizes_.end(); ++it) {
      if (it->first != p) continue;
      const uint8_t* bytes = static_cast<const uint8_t*>(p);
      bool wiped = true;
      for (size_t i = 0; i < it->second; ++i) wiped = wiped && (bytes[i] == 0xFF || bytes[i] == 0);
      if (!wiped) ++w.notWiped;
      ++w.released;
      w.sizes_.erase(it);
      break;
    }
    std::free(p);
  }
  static inline SecretMemoryWatch* current_ = nullptr;
  std::vector<std::pair<void*, size_t>> sizes_;
};

// Secrets may hold a NUL (a credentials file can): release wipes every
// byte of the block, not only those before the first NUL.
TEST(ChifSecretStrings, ReleaseWipesTheWholeBlock) {
  TempDir dir;
  // The 26 bytes are "user=ad\0min\n" (12) and "password=ab\0cd" (14), with no final newline.
  std::string path = dir.Write("cred.txt", std::string("user=ad\0min\npassword=ab\0cd\n", 26));
  {
    SecretMemoryWatch watch;
    CHIF_CREDENTIALS record;
    ASSERT_EQ(ChifLoadCredentialsFromFile(&record, path.c_str()), 0u);
    ASSERT_EQ(ChifUseCredentials(&record), 0u);
    char* u = nullptr;
    char* p = nullptr;
    ASSERT_TRUE(ChifDecodeStoredCredentials(&u, &p));
    // The comparison stops at the NUL, leaving "cd" in the block for the release to wipe.
    EXPECT_STREQ(p, "ab");
    ChifFreeSecretString(u);
    ChifFreeSecretString(p);
    ChifFreeLoadedCredentials(&record);
    ChifReleaseStoredCredentials();
    // The loaded, stored and decoded copies of both secrets account for at least six blocks.
    EXPECT_GE(watch.released, 6u);
    EXPECT_EQ(watch.outstanding(), 0u);
    EXPECT_EQ(watch.notWiped, 0u);
  }
}

class ChifUseCredentialsTest : public ::testing::Test {
 protected:
  // Stored credentials are library-wide, so each test releases them and none sees another's.
  void TearDown() override { ChifReleaseStoredCredentials(); }
};

TEST_F(ChifUseCredentialsTest, PlainIsStoredEncoded) {
  CHIF_CREDENTIALS in;
  in.credentialType = CHIF_CRED_PLAIN;
  std::string user = "admin", password = "Quillon-Test-1";
  // The record points into strings the test owns.
  in.pszUserName = user.data();
  in.pszPassword = password.data();
  ASSERT_EQ(ChifUseCredentials(&in), 0u);
  // Plain credentials are reported as stored in the encoded form.
  EXPECT_EQ(ChifStoredCredentialType(), CHIF_CRED_ENCODED);
  char* u = nullptr;
  char* p = nullptr;
  ASSERT_TRUE(ChifDecodeStoredCredentials(&u, &p));
  EXPECT_STREQ(u, "admin");
  EXPECT_STREQ(p, "Quillon-Test-1");
  ChifFreeSecretString(u);
  ChifFreeSecretString(p);
}

TEST_F(ChifUseCredentialsTest, EncodedIsStoredAsGiven) {
  // The encoded strings stay the test's own and are released only after the stored copies have
  // been decoded.
  char* eu = ChifEncodeString("operator");
  char* ep = ChifEncodeString("op with spaces");
  CHIF_CREDENTIALS in;
  in.credentialType = CHIF_CRED_ENCODED;
  in.pszUserName = eu;
  in.pszPassword = ep;
  ASSERT_EQ(ChifUseCredentials(&in), 0u);
  char* u = nullptr;
  char* p = nullptr;
  ASSERT_TRUE(ChifDecodeStoredCredentials(&u, &p));
  EXPECT_STREQ(u, "operator");
  EXPECT_STREQ(p, "op with spaces");
  ChifFreeSecretString(u);
  ChifFreeSecretString(p);
  ChifFreeSecretString(eu);
  ChifFreeSecretString(ep);
}

TEST_F(ChifUseCredentialsTest, EmptyPasswordStoresNothingToLogInWith) {
  CHIF_CREDENTIALS in;
  in.credentialType = CHIF_CRED_PLAIN;
  std::string user = "admin", password;
  in.pszUserName = user.data();
  in.pszPassword = password.data();
  // The call succeeds with an empty password, but the decode below then reports nothing to log in
  // with.
  ASSERT_EQ(ChifUseCredentials(&in), 0u);
  char* u = nullptr;
  char* p = nullptr;
  EXPECT_FALSE(ChifDecodeStoredCredentials(&u, &p));
  // Whatever the failed decode left in u and p is released.
  ChifFreeSecretString(u);
  ChifFreeSecretString(p);
}

// When the secrets cannot be stored (encoding or copying fails), the call
// fails and nothing is stored, instead of a success that logs in as nobody.
TEST_F(ChifUseCredentialsTest, SecretsThatCannotBeStoredFailTheCall) {
  char user[] = "admin";
  char password[] = "Quillon-Test-1";
  // These encoded strings are made before any watch exists, so their blocks are never tracked or
  // counted as outstanding.
  char* encodedUser = ChifEncodeString(user);
  char* encodedPassword = ChifEncodeString(password);
  // allowed 0 fails the first allocation and 1 the second; the case names tie them to the user
  // name and the password.
  struct Case {
    const char* name;
    uint32_t type;
    char* user;
    char* password;
    long allowed;
  } cases[] = {
      {"plain, user name", CHIF_CRED_PLAIN, user, password, 0},
      {"plain, password", CHIF_CRED_PLAIN, user, password, 1},
      {"encoded, user name", CHIF_CRED_ENCODED, encodedUser, encodedPassword, 0},
      {"encoded, password", CHIF_CRED_ENCODED, encodedUser, encodedPassword, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh watch, destroyed at the end of its iteration.
    SecretMemoryWatch watch;
    watch.allowed = c.allowed;
    CHIF_CREDENTIALS in;
    in.credentialType = c.type;
    in.pszUserName = c.user;
    in.pszPassword = c.password;
    EXPECT_EQ(ChifUseCredentials(&in), win32::ERROR_NOT_ENOUGH_MEMORY);
    // Type 0 afterwards: nothing was stored.
    EXPECT_EQ(ChifStoredCredentialType(), 0u);
    // Every block the failed call allocated was given back, including one that succeeded before
    // the failure.
    EXPECT_EQ(watch.outstanding(), 0u);
  }
  ChifFreeSecretString(encodedUser);
  ChifFreeSecretString(encodedPassword);
}

TEST_F(ChifUseCredentialsTest, TypesAndBadRecords) {
  uint8_t bytes[4] = {1, 2, 3, 4};
  char name[] = "n";
  struct Case {
    const char* label;
    CHIF_CREDENTIALS record;
    uint32_t status;
    uint32_t storedType;
  } cases[] = {
      {"default", {CHIF_CRED_DEFAULT, nullptr, nullptr, nullptr, 0, nullptr, 0}, 0, CHIF_CRED_NONE},
      {"none", {CHIF_CRED_NONE, nullptr, nullptr, nullptr, 0, nullptr, 0}, 0, CHIF_CRED_NONE},
      {"service", {CHIF_CRED_SYSTEM_SERVICE, nullptr, nullptr, nullptr, 0, nullptr, 0}, 0, CHIF_CRED_SYSTEM_SERVICE},
      {"stored", {CHIF_CRED_STORED, nullptr, nullptr, nullptr, 0, nullptr, 0}, win32::ERROR_NOT_SUPPORTED, 0},
      {"plain without user", {CHIF_CRED_PLAIN, nullptr, name, nullptr, 0, nullptr, 0}, win32::ERROR_INVALID_PARAMETER,
       0},
      {"encoded without password", {CHIF_CRED_ENCODED, name, nullptr, nullptr, 0, nullptr, 0},
       win32::ERROR_INVALID_PARAMETER, 0},
      {"certificate without size", {CHIF_CRED_CERTIFICATE, nullptr, nullptr, bytes, 0, bytes, 4},
       win32::ERROR_INVALID_PARAMETER, 0},
      {"certificate without key", {CHIF_CRED_CERTIFICATE, nullptr, nullptr, bytes, 4, nullptr, 4},
       win32::ERROR_INVALID_PARAMETER, 0},
      {"certificate", {CHIF_CRED_CERTIFICATE, nullptr, nullptr, bytes, 4, bytes, 4}, win32::ERROR_NOT_SUPPORTED, 0},
      {"smart card", {CHIF_CRED_SMART_CARD, nullptr, nullptr, nullptr, 0, nullptr, 0}, win32::ERROR_NOT_SUPPORTED, 0},
      {"unknown", {42, nullptr, nullptr, nullptr, 0, nullptr, 0}, win32::ERROR_INVALID_PARAMETER, 0},
  };
  for (const auto& c : cases) {
    // Start from stored credentials so that each call shows it releases them.
    CHIF_CREDENTIALS plain;
    plain.credentialType = CHIF_CRED_PLAIN;
    plain.pszUserName = name;
    plain.pszPassword = name;
    // Every case starts from stored plain credentials.
    ASSERT_EQ(ChifUseCredentials(&plain), 0u);
    EXPECT_EQ(ChifUseCredentials(&c.record), c.status) << c.label;
    // Failing calls leave type 0, so the earlier credentials are dropped even on failure; the
    // default type is stored as CHIF_CRED_NONE.
    EXPECT_EQ(ChifStoredCredentialType(), c.storedType) << c.label;
  }
  // A null record is refused outright.
  EXPECT_EQ(ChifUseCredentials(nullptr), win32::ERROR_INVALID_PARAMETER);
}

}  // namespace
