// Byte-level helpers and the fixed numbers of the channel driver and its
// packets, as the virtual management processor sees them. Written on its own,
// independently of the engine, so that a disagreement between the two shows up
// in a test instead of being copied to both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace vmp {

using Bytes = std::vector<uint8_t>;

// Little-endian loads and stores. Callers check bounds first; these helpers
// never see an offset outside the span they are given (the checked forms below
// return a fallback instead).
inline uint16_t LoadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LoadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void StoreU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline uint8_t ByteAt(std::span<const uint8_t> b, size_t off) { return off < b.size() ? b[off] : 0; }
inline uint16_t U16At(std::span<const uint8_t> b, size_t off) {
  return off + 2 <= b.size() ? LoadU16(b.data() + off) : 0;
}
inline uint32_t U32At(std::span<const uint8_t> b, size_t off) {
  return off + 4 <= b.size() ? LoadU32(b.data() + off) : 0;
}

// Socket transport: every message starts with two u32 words, kind and value.
namespace msg {
constexpr size_t kHeaderSize = 8;
constexpr uint32_t kControl = 1;      // value: control code; payload: control input
constexpr uint32_t kWrite = 2;        // value: 0; payload: one request packet
constexpr uint32_t kControlDone = 0x81;  // value: Win32 status
constexpr uint32_t kWriteDone = 0x82;    // value: Win32 status
constexpr uint32_t kReply = 0x83;        // value: 0; payload: one reply packet
// value: the write's Win32 status; payload: its reply. The completion of a
// write and its reply in one message, sent when the reply is ready at once.
constexpr uint32_t kWriteDoneReply = 0x84;
// Largest transport message we accept; anything longer is cut by the kernel
// and refused.
constexpr size_t kMaxMessage = 65536;
// Loopback TCP form of the transport: every message is preceded by a u32
// length of what follows (kind, value and payload: 8 .. kMaxMessage bytes).
constexpr size_t kFrameLengthSize = 4;
}  // namespace msg

// Driver I/O controls (device type 0x22, functions 0xC82..0xC85, buffered).
namespace ctl {
constexpr uint32_t kSetPriority = 0x00223208;    // u32 priority
constexpr uint32_t kSetBuffers = 0x0022320C;     // u32 send count, send size, recv count, recv size
constexpr uint32_t kCreateChannel = 0x00223210;  // no input
constexpr uint32_t kResetChannel = 0x00223214;   // no input
}  // namespace ctl

// Win32 status numbers used at the transport.
namespace win32 {
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kInvalidFunction = 1;
constexpr uint32_t kNotReady = 21;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kBusy = 170;
}  // namespace win32

// Packet header, at the start of every request and reply.
namespace hdr {
constexpr size_t kSize = 8;
constexpr size_t kOffSize = 0;      // u16, whole packet, header included (low 14 bits on send)
constexpr size_t kOffSequence = 2;  // u16
constexpr size_t kOffCommand = 4;   // u16; 0xFFFF in a reply marks an error reply
constexpr size_t kOffClear = 6;     // u8; non-zero: the packet travels unencrypted
constexpr size_t kOffFlags = 7;     // u8; bit 0: encrypted packet or security command
constexpr uint16_t kSizeMask = 0x3FFF;
constexpr uint8_t kFlagSecure = 0x01;
constexpr uint16_t kReplyBit = 0x8000;  // set in the command of every reply
constexpr uint16_t kErrorCommand = 0xFFFF;
constexpr size_t kOffErrorCode = 8;  // u32 in an error reply
constexpr size_t kErrorReplySize = 12;
}  // namespace hdr

// Error codes carried by an error reply (command 0xFFFF).
namespace chif_error {
constexpr uint32_t kUnknownCommand = 0xFFFF0001;
constexpr uint32_t kMalformed = 0xFFFF0002;
constexpr uint32_t kCannotDecrypt = 0xFFFF0003;
constexpr uint32_t kAccessDenied = 0xFFFF0004;
}  // namespace chif_error

// Command codes.
namespace cmd {
constexpr uint16_t kGetStatus = 0x0002;
constexpr uint16_t kLogin = 0x0078;
constexpr uint16_t kIoAccess = 0x0088;
constexpr uint16_t kFlash = 0x0089;
constexpr uint16_t kBrenwick = 0x0113;
constexpr uint16_t kSecurityVerify = 0x0124;
constexpr uint16_t kPowerPic = 0x0126;
constexpr uint16_t kNvmeBackplane = 0x012A;
constexpr uint16_t kInventory = 0x0135;
constexpr uint16_t kGetCertificate = 0x0140;
constexpr uint16_t kSetSymmetricKeys = 0x0141;
constexpr uint16_t kApml = 0x0200;
constexpr uint16_t kPing = 0x0FFF;
}  // namespace cmd

// Commands that always travel in clear, even on an encrypted channel.
inline bool IsAlwaysClear(uint16_t command) {
  const uint16_t c = command & 0x7FFF;
  return c == cmd::kGetStatus || c == cmd::kGetCertificate || c == cmd::kSetSymmetricKeys ||
         c == cmd::kPing;
}

// GCM framing: 16-byte tag at the end; requests also carry a 32-byte login
// token between the body and the tag.
constexpr size_t kGcmTagSize = 16;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kTokenSize = 32;
constexpr size_t kKeySize = 32;

std::string Hex(std::span<const uint8_t> b);
std::string Hex16(uint32_t v);  // "0x0135"-style text for logs and transcripts

}  // namespace vmp
