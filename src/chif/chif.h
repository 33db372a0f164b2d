// The channel interface library: request/reply packet exchange with the
// management processor over its channel driver, with transport security,
// credentials and recovery.
//
// Every operation returns a Win32 status (support/win32_status.h), 0 for
// success, and writes its own failure line to the debug log.
//
//   ChifInitialize();
//   HCHANNEL h = nullptr;
//   if (ChifCreate(&h, CHIF_TYPE_COMMAND) == 0) {
//     ChifPacketExchange(h, request, response, sizeof response, 0);
//     ChifClose(h);
//   }
//   ChifTerminate();
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Handles --------------------------------------------------------------

// Opaque channel handle. A handle stays valid from ChifCreate until ChifClose
// (or the ChifTerminate that brings the count to 0).
struct ChifChannel;
using HCHANNEL = ChifChannel*;

// ---- Channel types ----------------------------------------------------------
// The type fixes the driver buffers and whether the channel may be encrypted.

inline constexpr uint32_t CHIF_TYPE_COMMAND = 0;      // VUZA commands; may be encrypted
inline constexpr uint32_t CHIF_TYPE_CREDENTIALS = 1;  // the credentials check; may be encrypted
inline constexpr uint32_t CHIF_TYPE_SMALL_2 = 2;      // 1024-byte buffers, never encrypted
inline constexpr uint32_t CHIF_TYPE_SMALL_3 = 3;      // 1024-byte buffers, 4 receive buffers
inline constexpr uint32_t CHIF_TYPE_4 = 4;            // may be encrypted
inline constexpr uint32_t CHIF_TYPE_5 = 5;            // 4 receive buffers; may be encrypted
inline constexpr uint32_t CHIF_TYPE_SMALL_6 = 6;
inline constexpr uint32_t CHIF_TYPE_SMALL_7 = 7;
inline constexpr uint32_t CHIF_TYPE_STATUS = 8;       // the library's status query; never encrypted

// ---- CHIF packet header -------------------------------------------------------
// At the start of every request and reply, little-endian.

inline constexpr size_t CHIF_HDR_SIZE = 8;            // sizeof(CHIFHDR)
inline constexpr size_t CHIF_HDR_OFF_SIZE = 0;        // u16 whole packet size, header included
inline constexpr size_t CHIF_HDR_OFF_SEQUENCE = 2;    // u16 sequence number, echoed by the reply
inline constexpr size_t CHIF_HDR_OFF_COMMAND = 4;     // u16 command
inline constexpr size_t CHIF_HDR_OFF_CLEAR = 6;       // u8 non-zero: travels unencrypted
inline constexpr size_t CHIF_HDR_OFF_FLAGS = 7;       // u8 bit 0: encrypted / security command
inline constexpr uint16_t CHIF_SIZE_MASK = 0x3FFF;    // bits of the size field used when sending
inline constexpr uint16_t CHIF_COMMAND_MASK = 0x7FFF; // bit 15 is ignored when deciding on encryption
inline constexpr uint8_t CHIF_FLAG_SECURE = 0x01;

// A reply with this command is a CHIF-level error; from 12 bytes on it carries
// a u32 error code at offset 8.
inline constexpr uint16_t CHIF_COMMAND_ERROR = 0xFFFF;
inline constexpr size_t CHIF_ERROR_OFF_CODE = 8;
inline constexpr uint32_t CHIF_ERROR_ACCESS_DENIED = 0xFFFF0004;

// Commands and fixed sequence numbers of the library's own packets.
inline constexpr uint16_t CHIF_CMD_GET_STATUS = 0x0002;
inline constexpr uint16_t CHIF_CMD_VERIFY_SECURITY = 0x0124;
inline constexpr uint16_t CHIF_CMD_GET_CERTIFICATE = 0x0140;
inline constexpr uint16_t CHIF_CMD_SET_SYMMETRIC_KEYS = 0x0141;
inline constexpr uint16_t CHIF_CMD_LOGIN = 0x0078;
inline constexpr uint16_t CHIF_CMD_PING = 0x0FFF;
inline constexpr uint16_t CHIF_SEQ_GET_STATUS = 0xFF01;
inline constexpr uint16_t CHIF_SEQ_VERIFY_SECURITY = 0xFF02;
inline constexpr uint16_t CHIF_SEQ_GET_CERTIFICATE = 0xFF03;
inline constexpr uint16_t CHIF_SEQ_SET_SYMMETRIC_KEYS = 0xFF04;
inline constexpr uint16_t CHIF_SEQ_LOGIN = 0xFF05;
inline constexpr uint16_t CHIF_SEQ_PING = 0xFFEE;

// Largest packet a driver buffer holds, and the largest request that can
// still be encrypted (token and tag take 48 bytes).
inline constexpr size_t CHIF_MAX_PACKET = 4096;
inline constexpr size_t CHIF_MAX_ENCRYPTED_REQUEST = 4048;

// Receive time-out used when an exchange passes 0.
inline constexpr int32_t CHIF_DEFAULT_RECV_TIMEOUT_MS = 15000;

// ---- Module lifetime (counted) ---------------------------------------------------

// The first call sets up the driver layer, the channel list and the security
// state; later calls only count. Always returns 0.
uint32_t ChifInitialize();
// The last call closes every channel left open and wipes the security state
// and the stored credentials. A surplus call is logged and ignored.
uint32_t ChifTerminate();

// ---- Channels ---------------------------------------------------------------------

// Creates a channel of `channelType` into *phChannel (null on failure). No
// driver channel is opened until the first exchange.
// 21 before ChifInitialize, 87 for a null pointer, 8 when out of memory.
uint32_t ChifCreate(HCHANNEL* phChannel, uint32_t channelType);

// Closes the channel and its driver channel. Must not race another thread
// using the same handle. 87 for a null or unknown handle.
uint32_t ChifClose(HCHANNEL hChannel);

// Sends `pRequestPacket` (its size field, low 14 bits, gives its length) and
// receives the reply with the same sequence number into `pResponsePacket`, a
// writable buffer of `ResponseBufferLength` bytes (at least 8).
// `RecvTimeout` is in milliseconds; 0 means the channel's default (15000).
// Statuses: 0, 5 (refused / integrity), 13 (short, incomplete or wrong
// sequence), 21, 87, 109 (needs reset), 121/232 (no reply), 122 (reply larger
// than the buffer), 170 (driver busy), 14109 (CHIF error reply), ...
uint32_t ChifPacketExchange(HCHANNEL hChannel, const void* pRequestPacket, void* pResponsePacket,
                            int32_t ResponseBufferLength, int32_t RecvTimeout = 0);

// Changes the channel's default receive time-out (0 restores 15000 ms).
uint32_t ChifSetRecvTimeout(HCHANNEL hChannel, uint32_t timeoutMs);

// Rebuilds or resets the driver channel and prepares it again (keys and login
// included).
uint32_t ChifReset(HCHANNEL hChannel);
// Resets and pings until the channel answers; gives up with 121 after 60 s,
// at once with 2 (device gone) or 5 (refused).
uint32_t ChifResetAndVerify(HCHANNEL hChannel);
// Exchanges a ping (command 0x0FFF, sequence 0xFFEE) with a 10 s time-out.
uint32_t ChifPing(HCHANNEL hChannel);

// ---- Security -------------------------------------------------------------------------

// Makes the library act as if the processor had no channel security.
void ChifSec_Disable();
// 1 when the processor has channel security (generation 5 and above), 0 when
// not or when disabled, -1 when the generation could not be obtained.
int32_t ChifSec_IsSupported();
// Security mode values of ChifSec_GetMode.
inline constexpr int32_t CHIF_SEC_MODE_NONE = 1;
inline constexpr int32_t CHIF_SEC_MODE_OPTIONAL = 2;
inline constexpr int32_t CHIF_SEC_MODE_REQUIRED = 3;
// 1 security does not apply, 2 optional, 3 required (also when the processor
// cannot be asked).
int32_t ChifSec_GetMode();

// ---- Credentials --------------------------------------------------------------------------

inline constexpr uint32_t CHIF_CRED_DEFAULT = 0;
inline constexpr uint32_t CHIF_CRED_NONE = 1;
inline constexpr uint32_t CHIF_CRED_SYSTEM_SERVICE = 2;
inline constexpr uint32_t CHIF_CRED_STORED = 3;
inline constexpr uint32_t CHIF_CRED_PLAIN = 4;    // user name and password in plain text
inline constexpr uint32_t CHIF_CRED_ENCODED = 5;  // user name and password in the encoded form
inline constexpr uint32_t CHIF_CRED_CERTIFICATE = 6;
inline constexpr uint32_t CHIF_CRED_SMART_CARD = 7;

// A credentials record. Strings are NUL-terminated narrow text. Strings that
// the record owns (those filled by ChifLoadCredentialsFromFile or by
// ChifCredentialsSetString) come from std::malloc and are wiped and released by
// ChifFreeLoadedCredentials.
struct CHIF_CREDENTIALS {
  uint32_t credentialType = CHIF_CRED_DEFAULT;
  char* pszUserName = nullptr;        // types 4 and 5
  char* pszPassword = nullptr;        // types 4 and 5
  uint8_t* pCertificate = nullptr;    // type 6
  uint32_t certificateSize = 0;       // type 6
  uint8_t* pPrivateKey = nullptr;     // type 6
  uint32_t privateKeySize = 0;        // type 6
};

// Replaces *field (wiping and releasing what it held) with a std::malloc copy
// of `value` (null stores null). False when out of memory.
bool ChifCredentialsSetString(char** field, const char* value);

// Stores a copy of the caller's credentials for the logins of later channels
// (plain user names and passwords are kept only in the encoded form).
// 0, 87 (malformed record), 50 (type not supported) or 8 (the user name or
// password could not be encoded or copied; nothing is stored).
uint32_t ChifUseCredentials(const CHIF_CREDENTIALS* pCredentials);
// 0 when the processor accepts the stored credentials (or security does not
// apply), 5 when it refuses them, 50 when security is disabled, another
// status when the processor cannot be reached.
uint32_t ChifVerifyCredentials();
// Fills the record from a credentials file ("credfmt", "user", "password"
// lines). 0, 87 (bad arguments), 31 (cannot read), 13 (user name or password
// missing; the record is then empty).
uint32_t ChifLoadCredentialsFromFile(CHIF_CREDENTIALS* pCredentials, const char* pszFileName);
// Wipes and releases the record's strings (or certificate and key) and
// zero-fills it.
void ChifFreeLoadedCredentials(CHIF_CREDENTIALS* pCredentials);

// ---- Device layer (counted) -------------------------------------------------------------------
// The flash component brackets its use of the library with these as well.

uint32_t DevIoInitialize();
uint32_t DevIoTerminate();
