// Credentials: the library's stored record, the encoded form in which user
// names and passwords are kept, and the credentials file.
#include <mbedtls/base64.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "platform/platform.h"
#include "platform/random.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/win32_status.h"

namespace {

// Keeps one process-wide credentials record under a mutex and stores its user name and password
// only in an encoded form. That form is the text, a checksum and four random nonzero key bytes,
// with the text and checksum XOR-scrambled by the key and the whole base64-encoded. Every secret
// string comes from AllocateSecret, which records its size so that ChifFreeSecretString can
// overwrite all of it before release. ChifUseCredentials replaces the record,
// ChifDecodeStoredCredentials returns plain copies for the caller to free, and
// ChifReleaseStoredCredentials empties the record. ChifLoadCredentialsFromFile fills a caller's
// record from name=value lines.
constexpr uint32_t kChecksumSeed = 0x6C4F1D27;
constexpr size_t kTail = 8;  // checksum and key bytes

struct StoredCredentials {
  std::mutex lock;
  CHIF_CREDENTIALS record;
};

// Optional hooks set by ChifSetSecretMemoryForTests; while a hook is null, secret blocks use
// malloc or free instead.
struct SecretMemory {
  std::atomic<void* (*)(size_t)> allocate{nullptr};
  std::atomic<void (*)(void*, size_t)> release{nullptr};
};

SecretMemory& Memory() {
  static SecretMemory memory;
  return memory;
}

// Every secret block carries its size in front, so that its release wipes
// all of it: a secret may hold a NUL before its end (a credentials file or a
// decoded text can), and a wipe up to the first NUL would leave the rest.
constexpr size_t kSecretHeader = 16;  // keeps the text aligned as malloc's is

// Returns n usable bytes behind a 16-byte header whose first bytes hold n. A size too close to
// SIZE_MAX to add the header gives null. For example, n = 10 allocates 26 bytes and returns the
// block's address plus 16.
void* AllocateSecret(size_t n) {
  if (n > SIZE_MAX - kSecretHeader) return nullptr;
  auto allocate = Memory().allocate.load();
  size_t total = n + kSecretHeader;
  uint8_t* block = static_cast<uint8_t*>(allocate != nullptr ? allocate(total) : std::malloc(total));
  if (block == nullptr) return nullptr;
  std::memcpy(block, &n, sizeof n);
  return block + kSecretHeader;
}

// Wipes (0xFF) and releases a block from AllocateSecret.
void ReleaseSecret(void* p) {
  if (p == nullptr) return;
  // Only pointers from AllocateSecret may come here, since the size is read back from the header
  // 16 bytes before p. The volatile writes keep the overwrite from being dropped.
  uint8_t* block = static_cast<uint8_t*>(p) - kSecretHeader;
  size_t n = 0;
  std::memcpy(&n, block, sizeof n);
  volatile uint8_t* v = static_cast<uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0xFF;
  SecureWipe(block, kSecretHeader);
  auto release = Memory().release.load();
  if (release != nullptr) {
    // The hook receives the whole block with its full size, header included.
    release(block, n + kSecretHeader);
  } else {
    std::free(block);
  }
}

// A secret scratch block, wiped and released on every path.
class SecretBlock {
 public:
  // data() is null when the allocation failed, and callers check it before use.
  explicit SecretBlock(size_t n) : bytes_(static_cast<uint8_t*>(AllocateSecret(n))) {}
  ~SecretBlock() { ReleaseSecret(bytes_); }
  SecretBlock(const SecretBlock&) = delete;
  SecretBlock& operator=(const SecretBlock&) = delete;
  uint8_t* data() const { return bytes_; }

 private:
  uint8_t* bytes_;
};

StoredCredentials& Stored() {
  static StoredCredentials stored;
  return stored;
}

// Each byte shifts the running value left two bits and adds the byte, modulo 2^32: for the bytes
// a, b the result is 16*seed + 4*a + b.
uint32_t Checksum(const uint8_t* data, size_t n) {
  uint32_t c = kChecksumSeed;
  for (size_t i = 0; i < n; ++i) c = 4 * c + data[i];
  return c;
}

// XORs positions `last` down to 0 with the key bytes K0, K1, K2, K3, K0, ...
void Scramble(uint8_t* block, size_t last, const uint8_t* key) {
  // With last = 5, positions 5, 4, 3, 2, 1 and 0 take K0, K1, K2, K3, K0 and K1. Applying the same
  // call again restores the block, which is how ChifDecodeString undoes it.
  size_t k = 0;
  for (size_t pos = last + 1; pos-- > 0;) {
    block[pos] ^= key[k];
    k = (k + 1) % 4;
  }
}

// Null gives null, as does running out of memory. The copy keeps the terminating NUL and is a
// secret block, freed with ChifFreeSecretString.
char* CopyString(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  char* copy = static_cast<char*>(AllocateSecret(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Copies n bytes, which may include NULs, and always adds a terminator, so n = 0 yields an
// allocated empty string.
char* CopyBytes(const uint8_t* data, size_t n) {
  char* copy = static_cast<char*>(AllocateSecret(n + 1));
  if (copy == nullptr) return nullptr;
  if (n != 0) std::memcpy(copy, data, n);
  copy[n] = '\0';
  return copy;
}

// Certificate and key buffers are wiped for their recorded size and then go to free, not through
// the secret hooks.
void FreeBytes(uint8_t* data, uint32_t size) {
  if (data == nullptr) return;
  SecureWipe(data, size);
  std::free(data);
}

// Releases what a record holds, without its type deciding which strings are
// secrets: a user name or password left in any record is wiped.
void ReleaseRecord(CHIF_CREDENTIALS* r) {
  ChifFreeSecretString(r->pszUserName);
  ChifFreeSecretString(r->pszPassword);
  FreeBytes(r->pCertificate, r->certificateSize);
  FreeBytes(r->pPrivateKey, r->privateKeySize);
  *r = CHIF_CREDENTIALS{};
}

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// A case-insensitive ASCII comparison that also requires equal length, so "user" matches "USER"
// but not "username".
bool SameText(std::string_view a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// Stores a copy of `value` into a record string; false when out of memory.
bool SetFromView(char** field, std::string_view value) {
  char* copy = CopyBytes(reinterpret_cast<const uint8_t*>(value.data()), value.size());
  // On failure the field keeps its previous value.
  if (copy == nullptr) return false;
  ChifFreeSecretString(*field);
  *field = copy;
  return true;
}

// Each line ends at '\n' and is cut at its first '\r', and leading blanks are dropped. Lines
// starting with '#' or ';', and lines without '=', are skipped; both sides of the first '=' are
// trimmed. For example, "  USER = abc \r" sets the user name to "abc". Names match
// case-insensitively, a repeated name keeps its last value, and unknown names or formats are
// logged and ignored.
void ParseCredentialsText(std::string_view text, CHIF_CREDENTIALS* r) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    size_t stop = line.find_first_of("\r\n");
    if (stop != std::string_view::npos) line = line.substr(0, stop);
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view directive = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (SameText(directive, "credfmt")) {
      if (SameText(value, "plain")) {
        r->credentialType = CHIF_CRED_PLAIN;
      } else if (SameText(value, "encoded")) {
        r->credentialType = CHIF_CRED_ENCODED;
      } else {
        DEBUG_LOG(2, "ChifLoadCredentialsFromFile: Invalid credential format\n");
      }
    } else if (SameText(directive, "user")) {
      SetFromView(&r->pszUserName, value);
    } else if (SameText(directive, "password")) {
      SetFromView(&r->pszPassword, value);
    } else {
      DEBUG_LOG(2, "ChifLoadCredentialsFromFile: Invalid directive\n");
    }
  }
}

}  // namespace

void ChifFreeSecretString(char* text) { ReleaseSecret(text); }

// The hooks are swapped independently, and release reads whichever hook is current, so blocks must
// be released under the hook pair they were allocated with.
void ChifSetSecretMemoryForTests(void* (*allocate)(size_t), void (*release)(void*, size_t)) {
  Memory().allocate.store(allocate);
  Memory().release.store(release);
}

// Copies value before releasing the old string, so a failed copy leaves *field unchanged; a null
// value clears the field. Returns false for a null field or a failed copy.
bool ChifCredentialsSetString(char** field, const char* value) {
  if (field == nullptr) return false;
  char* copy = nullptr;
  if (value != nullptr) {
    copy = CopyString(value);
    if (copy == nullptr) return false;
  }
  ChifFreeSecretString(*field);
  *field = copy;
  return true;
}

// Builds text, checksum and key in a secret scratch block, scrambles the text and checksum, and
// base64-encodes all n + 8 bytes into a new secret string. For example, "ab" becomes 10 bytes and
// then 16 characters. Null or empty text, failed randomness or a failed allocation gives null.
char* ChifEncodeString(const char* text) {
  if (text == nullptr || *text == '\0') return nullptr;
  size_t n = std::strlen(text);
  SecretBlock block(n + kTail);
  uint8_t* b = block.data();
  if (b == nullptr) return nullptr;
  std::memcpy(b, text, n);
  StoreU32(b + n, Checksum(b, n));
  uint8_t* key = b + n + 4;
  // Each key byte is redrawn until it is nonzero, because a zero byte would leave every position
  // it is applied to unchanged.
  for (size_t i = 0; i < 4; ++i) {
    do {
      if (!platform::SystemRandom(&key[i], 1)) return nullptr;
    } while (key[i] == 0);
  }
  // Positions n + 3 down to 0 cover the text and checksum; the key itself stays unscrambled so
  // that decoding can read it.
  Scramble(b, n + 3, key);
  size_t needed = 0;
  // This first call only measures the output size; the call below writes the output.
  mbedtls_base64_encode(nullptr, 0, &needed, b, n + kTail);
  char* out = static_cast<char*>(AllocateSecret(needed + 1));
  size_t written = 0;
  if (out != nullptr &&
      mbedtls_base64_encode(reinterpret_cast<unsigned char*>(out), needed + 1, &written, b, n + kTail) != 0) {
    ReleaseSecret(out);
    out = nullptr;
  }
  if (out != nullptr) out[written] = '\0';
  return out;
}

// Base64-decodes the text, reads the key from the last four bytes, unscrambles the rest, and
// returns a copy of the text only when the stored checksum matches. Malformed input, fewer than 8
// decoded bytes or a mismatch gives null. For example, 16 characters decode to 10 bytes: the key
// at 6 to 9, the checksum at 2 to 5 and the text at 0 to 1.
char* ChifDecodeString(const char* encoded) {
  if (encoded == nullptr || *encoded == '\0') return nullptr;
  size_t textLength = std::strlen(encoded);
  // Room for every full group of four characters plus one partial group: 16 characters give 15
  // bytes.
  size_t capacity = textLength / 4 * 3 + 3;
  SecretBlock block(capacity);
  uint8_t* b = block.data();
  if (b == nullptr) return nullptr;
  size_t n = 0;
  if (mbedtls_base64_decode(b, capacity, &n, reinterpret_cast<const unsigned char*>(encoded), textLength) != 0 ||
      n < kTail) {
    return nullptr;
  }
  uint8_t key[4];
  std::memcpy(key, b + n - 4, 4);
  Scramble(b, n - 5, key);
  uint32_t stored = LoadU32(b + n - kTail);
  SecureWipe(b + n - kTail, kTail);
  char* out = nullptr;
  if (stored == Checksum(b, n - kTail)) out = CopyBytes(b, n - kTail);
  SecureWipe(key, sizeof key);
  return out;
}

uint32_t ChifStoredCredentialType() {
  StoredCredentials& s = Stored();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.record.credentialType;
}

// Both strings are decoded under the lock. On false, either output may still hold a string, and
// each non-null one must be freed with ChifFreeSecretString.
bool ChifDecodeStoredCredentials(char** userName, char** password) {
  StoredCredentials& s = Stored();
  std::lock_guard<std::mutex> hold(s.lock);
  *userName = ChifDecodeString(s.record.pszUserName);
  *password = ChifDecodeString(s.record.pszPassword);
  return *userName != nullptr && *password != nullptr;
}

void ChifReleaseStoredCredentials() {
  StoredCredentials& s = Stored();
  std::lock_guard<std::mutex> hold(s.lock);
  ReleaseRecord(&s.record);
}

// Replaces the stored record. The old record is released before the new type is checked, so any
// call with a non-null argument that then fails leaves no credentials stored. A plain user name
// and password are encoded on the way in; encoded ones are copied unchecked, and a malformed one
// shows only when ChifDecodeStoredCredentials fails. Default is stored as none, and the stored,
// certificate and smart-card types are refused.
uint32_t ChifUseCredentials(const CHIF_CREDENTIALS* p) {
  if (p == nullptr) {
    DEBUG_LOG(2, "ChifUseCredentials: Invalid parameter: pCredentials == NULL\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  StoredCredentials& s = Stored();
  std::lock_guard<std::mutex> hold(s.lock);
  ReleaseRecord(&s.record);
  CHIF_CREDENTIALS& r = s.record;
  switch (p->credentialType) {
    case CHIF_CRED_DEFAULT:
      DEBUG_LOG(10, "ChifUseCredentials: CredentialType = Default\n");
      r.credentialType = CHIF_CRED_NONE;
      break;
    case CHIF_CRED_NONE:
      DEBUG_LOG(10, "ChifUseCredentials: CredentialType = None\n");
      r.credentialType = CHIF_CRED_NONE;
      break;
    case CHIF_CRED_SYSTEM_SERVICE:
      DEBUG_LOG(10, "ChifUseCredentials: CredentialType = System service\n");
      r.credentialType = CHIF_CRED_SYSTEM_SERVICE;
      break;
    case CHIF_CRED_STORED:
      DEBUG_LOG(2, "ChifUseCredentials: Stored credentials aren't supported on this OS\n");
      return win32::ERROR_NOT_SUPPORTED;
    case CHIF_CRED_PLAIN:
    case CHIF_CRED_ENCODED:
      if (p->pszUserName == nullptr) {
        DEBUG_LOG(2, "ChifUseCredentials: Invalid parameter: pszUserName == NULL\n");
        return win32::ERROR_INVALID_PARAMETER;
      }
      if (p->pszPassword == nullptr) {
        DEBUG_LOG(2, "ChifUseCredentials: Invalid parameter: pszPassword == NULL\n");
        return win32::ERROR_INVALID_PARAMETER;
      }
      DEBUG_LOG(10, "ChifUseCredentials: CredentialType = User name and password\n");
      r.credentialType = CHIF_CRED_ENCODED;
      if (p->credentialType == CHIF_CRED_PLAIN) {
        r.pszUserName = ChifEncodeString(p->pszUserName);
        r.pszPassword = ChifEncodeString(p->pszPassword);
      } else {
        r.pszUserName = CopyString(p->pszUserName);
        r.pszPassword = CopyString(p->pszPassword);
      }
      // An empty plain text has no encoded form; anything else missing now
      // could not be stored, and a login without it would go out as nobody.
      if ((r.pszUserName == nullptr && (p->credentialType == CHIF_CRED_ENCODED || *p->pszUserName != '\0')) ||
          (r.pszPassword == nullptr && (p->credentialType == CHIF_CRED_ENCODED || *p->pszPassword != '\0'))) {
        DEBUG_LOG(2, "ChifUseCredentials: Can't store the credentials\n");
        ReleaseRecord(&r);
        return win32::ERROR_NOT_ENOUGH_MEMORY;
      }
      break;
    case CHIF_CRED_CERTIFICATE:
      if (p->certificateSize == 0) {
        DEBUG_LOG(2, "ChifUseCredentials: Invalid parameter: CertificateSize == 0\n");
        return win32::ERROR_INVALID_PARAMETER;
      }
      if (p->pCertificate == nullptr) {
        DEBUG_LOG(2, "ChifUseCredentials: Invalid parameter: pCertificate == 0\n");
        return win32::ERROR_INVALID_PARAMETER;
      }
      if (p->privateKeySize == 0) {
        DEBUG_LOG(2, "ChifUseCredentials: Invalid parameter: PrivateKeyeSize == 0\n");
        return win32::ERROR_INVALID_PARAMETER;
      }
      if (p->pPrivateKey == nullptr) {
        DEBUG_LOG(2, "ChifUseCredentials: Invalid parameter: pPrivateKey == 0\n");
        return win32::ERROR_INVALID_PARAMETER;
      }
      DEBUG_LOG(2, "ChifUseCredentials: Certificate credentials aren't supported\n");
      return win32::ERROR_NOT_SUPPORTED;
    case CHIF_CRED_SMART_CARD:
      DEBUG_LOG(2, "ChifUseCredentials: Smart Card credentials aren't supported\n");
      return win32::ERROR_NOT_SUPPORTED;
    default:
      DEBUG_LOG(2, "ChifUseCredentials: Invalid credential type (%d)\n", static_cast<int>(p->credentialType));
      return win32::ERROR_INVALID_PARAMETER;
  }
  return win32::ERROR_SUCCESS;
}

// Checks the stored credentials through a temporary channel of the credentials type. A disabled
// security layer gives ERROR_NOT_SUPPORTED, and an unsupported one gives ERROR_SUCCESS without any
// exchange. Otherwise the call returns VerifySecurity's result, where ERROR_ACCESS_DENIED means
// the credentials were refused.
uint32_t ChifVerifyCredentials() {
  if (ChifSec_IsDisabled()) return win32::ERROR_NOT_SUPPORTED;
  if (ChifSec_IsSupported() == 0) return win32::ERROR_SUCCESS;
  DEBUG_LOG(8, "ChifVerifyCredentials: Checking credentials\n");
  HCHANNEL h = nullptr;
  uint32_t status = ChifCreate(&h, CHIF_TYPE_CREDENTIALS);
  if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "VerifySecurity: ChifCreate failed (%lu)\n", static_cast<unsigned long>(status));
  } else {
    status = VerifySecurity(h);
    ChifClose(h);
  }
  if (status == win32::ERROR_ACCESS_DENIED) {
    DEBUG_LOG(2, "ChifVerifyCredentials: Credentials ARE NOT valid\n");
  } else if (status != win32::ERROR_SUCCESS) {
    DEBUG_LOG(2, "ChifVerifyCredentials: Can't communicate with BMC\n");
  } else {
    DEBUG_LOG(8, "ChifVerifyCredentials: Credentials are valid\n");
  }
  return status;
}

// The record's previous contents are released only after the file has been read. The type starts
// as plain, and a credfmt line can change it. Success needs both a user line and a password line;
// otherwise the record is emptied and ERROR_INVALID_DATA is returned. The strings are secret
// blocks, freed by ChifFreeLoadedCredentials.
uint32_t ChifLoadCredentialsFromFile(CHIF_CREDENTIALS* p, const char* pszFileName) {
  if (p == nullptr) {
    DEBUG_LOG(2, "ChifLoadCredentialsFromFile: Invalid parameter: pCredentials == NULL\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  if (pszFileName == nullptr || *pszFileName == '\0') {
    DEBUG_LOG(2, "ChifLoadCredentialsFromFile: Invalid parameter: pszFileName == NULL\n");
    return win32::ERROR_INVALID_PARAMETER;
  }
  // Read without stdio, into memory wiped before release (on every path).
  SecretBuffer text;
  if (platform::ReadSecretFile(pszFileName, text) != platform::ReadStatus::Ok) {
    DEBUG_LOG(2, "ChifLoadCredentialsFromFile: Can't open %s\n", pszFileName);
    return win32::ERROR_GEN_FAILURE;
  }
  ReleaseRecord(p);
  p->credentialType = CHIF_CRED_PLAIN;
  ParseCredentialsText(text.View(), p);
  if (p->pszUserName != nullptr && p->pszPassword != nullptr) return win32::ERROR_SUCCESS;
  ReleaseRecord(p);
  return win32::ERROR_INVALID_DATA;
}

void ChifFreeLoadedCredentials(CHIF_CREDENTIALS* p) {
  if (p == nullptr) {
    DEBUG_LOG(2, "ChifFreeLoadedCredentials: Invalid parameter: pCredentials == NULL\n");
    return;
  }
  // Leaves the record value-initialized, so it can be filled again.
  ReleaseRecord(p);
}
