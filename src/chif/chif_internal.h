// Pieces of the channel library shared by its own source files (channel
// core, security and credentials); not for other modules.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "chif/chif.h"
#include "chif/qar_ci.h"

inline constexpr uint32_t CHIF_MAGIC = 0x6E616843;  // "Chan"
inline constexpr uint32_t CHIF_MAGIC_CLOSED = 0xDEADBEEF;
inline constexpr size_t CHIF_WORK_BUFFER = 4096;

// Per-channel security context.
inline constexpr size_t CHIF_SEC_CONTEXT_SIZE = 128;
inline constexpr size_t CHIF_SEC_OFF_KEY = 0;          // 32: AES-256 key, both directions
inline constexpr size_t CHIF_SEC_KEY_BLOCK = 64;       // bytes 0..63 go to the processor
inline constexpr size_t CHIF_SEC_OFF_SEND_NONCE = 64;  // 12, last 4 count sent packets
inline constexpr size_t CHIF_SEC_OFF_RECV_NONCE = 80;  // 12, last 4 count received packets
inline constexpr size_t CHIF_SEC_OFF_TOKEN = 96;       // 32: login token
inline constexpr size_t CHIF_SEC_NONCE = 12;
inline constexpr size_t CHIF_SEC_TOKEN = 32;
inline constexpr size_t CHIF_SEC_TAG = 16;

// The work buffers and the security context of a channel that may be encrypted.
struct ChifSecurityArea {
  std::array<uint8_t, CHIF_SEC_CONTEXT_SIZE> context{};
  std::array<uint8_t, CHIF_WORK_BUFFER> recvWork{};
  std::array<uint8_t, CHIF_WORK_BUFFER> sendWork{};
  std::array<uint8_t, CHIF_WORK_BUFFER> overflowWork{};
  ~ChifSecurityArea();
};

struct ChifChannel {
  uint32_t magic = 0;
  uint32_t type = 0;
  uint32_t sendCount = 0;
  uint32_t sendSize = 0;
  uint32_t recvCount = 0;
  uint32_t recvSize = 0;
  uint32_t priority = 0;
  std::atomic<uint32_t> recvTimeout{0};
  // Guarded by lock (or by the preparing thread, which holds it).
  HQARCI driver = nullptr;
  std::mutex lock;
  std::atomic<uint32_t> encryption{0};
  std::unique_ptr<ChifSecurityArea> security;
  std::atomic<uint32_t> renegotiate{0};
  std::atomic<uint32_t> needsReset{0};
  // Whether the last request went out encrypted; its reply must then be
  // encrypted too. Guarded by lock (or by the preparing thread).
  bool lastRequestEncrypted = false;
  // The thread running the channel's own preparation (the preparing flag):
  // only its exchanges bypass the lock.
  std::atomic<std::thread::id> preparing{};
};

// ---- Channel core --------------------------------------------------------------

// Driver status to Win32 code, the bare table.
uint32_t ChifDriverStatusToWin32(uint32_t driverStatus);

// ---- Security --------------------------------------------------------------------

void ChifSec_Initialize();
void ChifSec_Terminate();
uint32_t UpdateStatus();
uint32_t VerifySecurity(HCHANNEL hChannel);
uint32_t ChifSec_NegotiateEncryption(ChifChannel* channel);
uint32_t ChifSec_Authenticate(ChifChannel* channel);
uint32_t ChifSec_Login(ChifChannel* channel, const char* userName, const char* password, uint8_t* token);
uint32_t PrepareSendPacket(ChifChannel* channel, const uint8_t* request, size_t length, uint8_t* output,
                           size_t* outputLength);
uint32_t ChifSec_ProcessRecvPacket(ChifChannel* channel, const uint8_t* packet, size_t length, uint8_t* buffer,
                                   size_t* bufferLength);
bool ChifSec_IsDisabled();
// Random bytes from the shared generator. False when it fails.
bool ChifSec_Random(uint8_t* buffer, size_t length);
// For tests: forgets the generation and level learnt so far.
void ChifSec_ResetStatus();
int32_t ChifSec_Generation();

// ---- Credentials --------------------------------------------------------------------

// The encoded form of a user name or password: a std::malloc'd NUL-terminated
// Base64 text, or null for an empty or absent string (or out of memory).
char* ChifEncodeString(const char* text);
// Decodes the encoded form into a std::malloc'd NUL-terminated secret; null
// when the text is absent, malformed or fails its checksum.
char* ChifDecodeString(const char* encoded);
// Overwrites a secret string with 0xFF up to its NUL and frees it.
void ChifFreeSecretString(char* text);
// The library's stored record (its type, and its encoded strings).
uint32_t ChifStoredCredentialType();
// Decodes the stored user name and password (std::malloc'd; caller frees with
// ChifFreeSecretString). False when either does not decode.
bool ChifDecodeStoredCredentials(char** userName, char** password);
// Releases and zero-fills the stored record.
void ChifReleaseStoredCredentials();
// For tests: the allocator of secret strings (null for both: the heap).
// `release` gets each block back with its size, after the wipe.
void ChifSetSecretMemoryForTests(void* (*allocate)(size_t), void (*release)(void*, size_t));
