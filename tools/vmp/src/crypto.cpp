/*
 * Wraps OpenSSL for the simulator. An Identity holds an RSA key and the DER bytes of its
 * certificate, either generated self-signed or loaded from PEM or DER files, and decrypts with
 * that key using PKCS#1 v1.5 padding. AesCbcDecrypt handles single AES-256-CBC messages.
 * GcmContext keys an AES-256-GCM context once for one direction, and each message then differs
 * only by its nonce, which IncrementNonce advances. Failed decryptions wipe their output with
 * OPENSSL_cleanse and clear OpenSSL's error queue, so a later OpenSslError does not report a stale
 * error.
 */
#include "crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

namespace vmp {
namespace {

// A single deleter with one overload per OpenSSL type, so that Owned<T> releases each object
// through its matching free function.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(BIO* b) const { BIO_free(b); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
template <typename T>
using Owned = std::unique_ptr<T, CtxFree>;

// Reports only the oldest queued error and then empties the queue.
std::string OpenSslError() {
  const unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A read returning zero or less ends the loop. More than 1 MiB (1,048,576 bytes) fails and leaves
// out partly filled.
bool ReadFile(const std::string& path, Bytes& out) {
  Owned<BIO> bio(BIO_new_file(path.c_str(), "rb"));
  if (!bio) return false;
  out.clear();
  uint8_t buf[4096];
  for (;;) {
    const int n = BIO_read(bio.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    if (out.size() > (1u << 20)) return false;  // no certificate or key is that large
  }
  return true;
}

}  // namespace

// OPENSSL_cleanse is used because the compiler cannot drop it the way it may drop a plain memset
// of memory that is about to die.
void Wipe(std::span<uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}
void Wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

bool RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return true;
  // RAND_bytes takes an int length, so larger spans are refused rather than truncated.
  if (out.size() > INT_MAX) return false;
  return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

Identity::Identity() = default;
Identity::~Identity() { EVP_PKEY_free(key_); }

// Makes a 2048-bit RSA key and a self-signed certificate, whose issuer is set to its own subject.
// key_ and cert_der_ change only after every step succeeds, so on failure the previous identity
// stays in place.
bool Identity::Generate(std::string& error) {
  Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
  if (!key) {
    error = "RSA key generation failed: " + OpenSslError();
    return false;
  }
  Owned<X509> cert(X509_new());
  if (!cert) {
    error = "X509_new failed";
    return false;
  }
  uint8_t serial_bytes[8];
  RandomBytes(serial_bytes);
  uint64_t serial = 0;
  // Packs the eight random bytes high byte first. Clearing the top bit keeps the ASN.1 serial
  // positive, and the OR with 1 below keeps it non-zero.
  for (uint8_t b : serial_bytes) serial = (serial << 8) | b;
  serial &= 0x7FFFFFFFFFFFFFFFull;
  // Version value 2 means an X.509 v3 certificate. Validity runs from one hour in the past to ten
  // years ahead, so small clock differences do not make the certificate not yet valid.
  bool ok = X509_set_version(cert.get(), 2) == 1 &&
            ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial | 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  X509_NAME* name = X509_get_subject_name(cert.get());
  ok = ok && name != nullptr &&
       X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("Quillon"), -1, -1,
                                  0) == 1 &&
       X509_NAME_add_entry_by_txt(
           name, "CN", MBSTRING_ASC,
           reinterpret_cast<const unsigned char*>("Quillon virtual management processor"), -1,
           -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) {
    error = "certificate creation failed: " + OpenSslError();
    return false;
  }
  // The first i2d_X509 call with a null buffer only measures the encoding. The second call writes
  // it and advances p.
  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) {
    error = "certificate encoding failed";
    return false;
  }
  cert_der_.assign(static_cast<size_t>(len), 0);
  unsigned char* p = cert_der_.data();
  i2d_X509(cert.get(), &p);
  EVP_PKEY_free(key_);
  key_ = key.release();
  return true;
}

// Each file is tried as PEM first, then as DER. The error queue is cleared before the DER attempt
// so that a PEM parse failure does not become the reported error. A key that does not match the
// certificate only produces a warning.
bool Identity::Load(const std::string& cert_path, const std::string& key_path,
                    std::string& error) {
  Bytes raw;
  if (!ReadFile(cert_path, raw)) {
    error = "cannot read certificate " + cert_path;
    return false;
  }
  Owned<X509> cert;
  {
    Owned<BIO> bio(BIO_new_mem_buf(raw.data(), static_cast<int>(raw.size())));
    cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!cert) {
    ERR_clear_error();
    const unsigned char* p = raw.data();
    cert.reset(d2i_X509(nullptr, &p, static_cast<long>(raw.size())));
  }
  if (!cert) {
    error = "certificate " + cert_path + " is neither PEM nor DER: " + OpenSslError();
    return false;
  }
  Bytes key_raw;
  if (!ReadFile(key_path, key_raw)) {
    error = "cannot read private key " + key_path;
    return false;
  }
  Owned<EVP_PKEY> key;
  {
    Owned<BIO> bio(BIO_new_mem_buf(key_raw.data(), static_cast<int>(key_raw.size())));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  }
  if (!key) {
    ERR_clear_error();
    const unsigned char* p = key_raw.data();
    key.reset(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(key_raw.size())));
  }
  // The raw key file bytes are wiped as soon as parsing is done, whether it succeeded or not.
  Wipe(key_raw);
  if (!key) {
    error = "private key " + key_path + " is neither PEM nor DER: " + OpenSslError();
    return false;
  }
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    std::fprintf(stderr, "quillon-vmp: warning: the private key does not match the certificate\n");
  }
  const int len = i2d_X509(cert.get(), nullptr);
  if (len <= 0) {
    error = "certificate encoding failed";
    return false;
  }
  cert_der_.assign(static_cast<size_t>(len), 0);
  unsigned char* p = cert_der_.data();
  i2d_X509(cert.get(), &p);
  EVP_PKEY_free(key_);
  key_ = key.release();
  return true;
}

// The first EVP_PKEY_decrypt call only reports an upper bound, the key's size. The second call
// writes the plaintext and sets len to its true length, and the buffer is cut to that length.
bool Identity::RsaDecrypt(std::span<const uint8_t> in, SecretBytes& out) const {
  if (key_ == nullptr || EVP_PKEY_get_base_id(key_) != EVP_PKEY_RSA || in.empty()) return false;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key_, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    ERR_clear_error();
    return false;
  }
  size_t len = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in.data(), in.size()) != 1) {
    ERR_clear_error();
    return false;
  }
  out.get().assign(len, 0);
  if (EVP_PKEY_decrypt(ctx.get(), out.get().data(), &len, in.data(), in.size()) != 1) {
    ERR_clear_error();
    Wipe(out.get());
    out.get().clear();
    return false;
  }
  out.get().resize(len);
  return true;
}

bool AesCbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                   std::span<const uint8_t> in, SecretBytes& out) {
  // The key must be 32 bytes and the IV 16, and the ciphertext must be a non-empty multiple of the
  // block size. The INT_MAX - 32 bound keeps the int casts and the extra output block in range.
  if (key.size() != 32 || iv.size() != 16 || in.empty() || in.size() % 16 != 0 ||
      in.size() > INT_MAX - 32)
    return false;
  Owned<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data()) != 1)
    return false;
  // An extra block is reserved for the final call. Its padding is removed, so 48 ciphertext bytes
  // whose padding is 5 bytes give n1 + n2 = 43.
  out.get().assign(in.size() + 16, 0);
  int n1 = 0, n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.get().data(), &n1, in.data(), static_cast<int>(in.size())) !=
          1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.get().data() + n1, &n2) != 1) {
    ERR_clear_error();
    Wipe(out.get());
    out.get().clear();
    return false;
  }
  out.get().resize(static_cast<size_t>(n1 + n2));
  return true;
}

GcmContext::~GcmContext() { EVP_CIPHER_CTX_free(ctx_); }

void GcmContext::Clear() {
  if (ctx_ != nullptr) EVP_CIPHER_CTX_reset(ctx_);
  keyed_ = false;
}

// The IV length has to be set between the cipher-only init and the key init. The context is
// allocated once and then reused through Clear on each rekey. A context keyed for encryption
// refuses Decrypt, and the reverse holds too.
bool GcmContext::SetKey(std::span<const uint8_t> key, bool encrypt) {
  Clear();
  if (key.size() != kKeySize) return false;
  if (ctx_ == nullptr && (ctx_ = EVP_CIPHER_CTX_new()) == nullptr) return false;
  const int enc = encrypt ? 1 : 0;
  if (EVP_CipherInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_IVLEN, kGcmNonceSize, nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, enc) != 1) {
    ERR_clear_error();
    Clear();
    return false;
  }
  encrypt_ = encrypt;
  keyed_ = true;
  return true;
}

// cipher_out must hold plain.size() bytes and tag_out must hold kGcmTagSize bytes. The Final call
// adds no bytes because GCM has no padding.
bool GcmContext::Encrypt(std::span<const uint8_t> nonce, std::span<const uint8_t> plain,
                         uint8_t* cipher_out, uint8_t* tag_out) {
  if (!keyed_ || !encrypt_ || nonce.size() != kGcmNonceSize || plain.size() > INT_MAX) return false;
  // A new nonce starts a new message under the key already set.
  int n = 0;
  if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx_, cipher_out, &n, plain.data(), static_cast<int>(plain.size())) != 1)
    return false;
  int fin = 0;
  return EVP_EncryptFinal_ex(ctx_, cipher_out + n, &fin) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kGcmTagSize, tag_out) == 1;
}

// Plaintext is written to plain_out before the tag is checked. On a tag mismatch the bytes written
// are wiped, so plain_out is only usable when this returns true.
bool GcmContext::Decrypt(std::span<const uint8_t> nonce, std::span<const uint8_t> cipher,
                         std::span<const uint8_t> tag, uint8_t* plain_out) {
  if (!keyed_ || encrypt_ || nonce.size() != kGcmNonceSize || tag.size() != kGcmTagSize ||
      cipher.size() > INT_MAX)
    return false;
  int n = 0;
  if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx_, plain_out, &n, cipher.data(), static_cast<int>(cipher.size())) != 1)
    return false;
  // OpenSSL wants a writable tag pointer; hand it a copy.
  uint8_t tag_copy[kGcmTagSize];
  std::memcpy(tag_copy, tag.data(), kGcmTagSize);
  int fin = 0;
  if (EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kGcmTagSize, tag_copy) != 1 ||
      EVP_DecryptFinal_ex(ctx_, plain_out + n, &fin) != 1) {
    ERR_clear_error();
    Wipe(std::span<uint8_t>(plain_out, cipher.size()));
    return false;
  }
  return true;
}

// Treats the last four bytes as a 32-bit counter that wraps modulo 2^32 and leaves the leading
// bytes alone. Nonces shorter than four bytes are left unchanged.
void IncrementNonce(std::span<uint8_t> nonce) {
  if (nonce.size() < 4) return;
  uint8_t* p = nonce.data() + nonce.size() - 4;
  StoreU32(p, LoadU32(p) + 1);
}

}  // namespace vmp
