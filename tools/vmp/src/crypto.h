// The processor's cryptography, on OpenSSL: its RSA identity and certificate,
// unwrapping the session keys the engine sends, and AES-256-GCM packets.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "wire.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace vmp {

// Overwrites memory that held a secret; the compiler may not drop it.
void Wipe(std::span<uint8_t> b);
void Wipe(std::string& s);

// A byte buffer that is wiped before its memory is released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n, 0) {}
  ~SecretBytes() { Wipe(b_); }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  std::vector<uint8_t>& get() { return b_; }
  const std::vector<uint8_t>& get() const { return b_; }

 private:
  std::vector<uint8_t> b_;
};

bool RandomBytes(std::span<uint8_t> out);

// The processor's key pair and the certificate GetCertificate hands out.
class Identity {
 public:
  Identity();
  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  // A fresh RSA-2048 key and a self-signed certificate for it.
  bool Generate(std::string& error);
  // A certificate (PEM or DER) and its private key (PEM or DER) from files.
  bool Load(const std::string& cert_path, const std::string& key_path, std::string& error);

  const Bytes& CertificateDer() const { return cert_der_; }

  // PKCS#1 v1.5 decryption with the private key. False when the key is not
  // RSA or the input does not decrypt.
  bool RsaDecrypt(std::span<const uint8_t> in, SecretBytes& out) const;

 private:
  EVP_PKEY* key_ = nullptr;
  Bytes cert_der_;
};

// AES-256-CBC decryption with PKCS#7 padding. False on any failure.
bool AesCbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                   std::span<const uint8_t> in, SecretBytes& out);

// AES-256-GCM, 12-byte nonce, no additional data, 16-byte tag, with its key
// set once: a channel keeps one per direction for its session, so a packet
// costs its nonce and its bytes, not a key schedule and an allocation.
class GcmContext {
 public:
  GcmContext() = default;
  ~GcmContext();
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  // Sets the 32-byte key for encryption or decryption. False on failure (the
  // context is then without a key).
  bool SetKey(std::span<const uint8_t> key, bool encrypt);
  // Forgets the key (OpenSSL cleanses its copy); the context can be keyed again.
  void Clear();
  bool keyed() const { return keyed_; }

  // `cipher_out` has room for plain.size() bytes, `tag_out` for 16.
  bool Encrypt(std::span<const uint8_t> nonce, std::span<const uint8_t> plain, uint8_t* cipher_out,
               uint8_t* tag_out);
  // Decrypts and checks the tag (the comparison runs in constant time inside
  // OpenSSL). On a tag mismatch the output is wiped and false is returned.
  bool Decrypt(std::span<const uint8_t> nonce, std::span<const uint8_t> cipher,
               std::span<const uint8_t> tag, uint8_t* plain_out);

 private:
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = false;
  bool keyed_ = false;
};

// Advances the packet counter kept in the last four bytes (little-endian) of a
// 12-byte nonce.
void IncrementNonce(std::span<uint8_t> nonce);

}  // namespace vmp
