// The bits of the virtual device transport and of the packets that the
// benchmarks' peer process and their ping-pong clients need. Written here
// from the wire formats (tools/vmp/README.md), apart from the engine's code,
// so that the baselines measure the transport and nothing of the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace pingpong {

// Transport messages: two u32 words, kind and value, then the payload.
inline constexpr size_t kMsgHeader = 8;
inline constexpr uint32_t kControl = 1;
inline constexpr uint32_t kWrite = 2;
inline constexpr uint32_t kControlDone = 0x81;
inline constexpr uint32_t kWriteDone = 0x82;
inline constexpr uint32_t kReply = 0x83;
inline constexpr uint32_t kWriteDoneReply = 0x84;
inline constexpr size_t kMaxMessage = 65536 + kMsgHeader;

// A control only the peer knows: the ping-pong client hands it the session
// key and both nonces directly (32 + 12 + 12 bytes), instead of the
// certificate, key transport and login the engine goes through once.
inline constexpr uint32_t kControlSetSessionKeys = 0x00BE0001;
inline constexpr size_t kSessionKeysInput = 56;

// Packet header.
inline constexpr size_t kPacketHeader = 8;
inline constexpr size_t kOffSize = 0;
inline constexpr size_t kOffSequence = 2;
inline constexpr size_t kOffCommand = 4;
inline constexpr size_t kOffClear = 6;
inline constexpr size_t kOffFlags = 7;
inline constexpr size_t kOffStatus = 8;
inline constexpr uint16_t kReplyBit = 0x8000;
inline constexpr uint8_t kFlagSecure = 0x01;

inline constexpr uint16_t kCmdGetStatus = 0x0002;
inline constexpr uint16_t kCmdLogin = 0x0078;
inline constexpr uint16_t kCmdFlash = 0x0089;
inline constexpr uint16_t kCmdGetCertificate = 0x0140;
inline constexpr uint16_t kCmdSetSymmetricKeys = 0x0141;
inline constexpr uint16_t kCmdPing = 0x0FFF;

// GCM framing: requests carry a 32-byte login token after their body, every
// sealed packet a 16-byte tag at its end.
inline constexpr size_t kKey = 32;
inline constexpr size_t kNonce = 12;
inline constexpr size_t kTag = 16;
inline constexpr size_t kToken = 32;

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Load32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The packet counter in the last four bytes of a nonce.
inline void NextNonce(uint8_t* nonce) { Store32(nonce + kNonce - 4, Load32(nonce + kNonce - 4) + 1); }

// Commands that travel in clear even on an encrypted channel.
inline bool AlwaysClear(uint16_t command) {
  const uint16_t c = command & 0x7FFF;
  return c == kCmdGetStatus || c == kCmdGetCertificate || c == kCmdSetSymmetricKeys || c == kCmdPing;
}

}  // namespace pingpong
