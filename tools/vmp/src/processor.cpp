/*
 * Simulates the management processor's message handling. HandleWrite takes one request off the
 * wire for a channel's ChannelSecurity, decrypts it when it is sealed, and picks at most one
 * scenario fault rule. It then either cuts the exchange short (busy, write error, close, withhold,
 * removal) or builds a reply through Dispatch and the command handlers, applies faults to the
 * reply's shape and seals each reply with the channel's outgoing nonce. Flash runs a staged upload
 * session whose progress UpdateFlash derives from scaled elapsed time, and FinishFlash records
 * versions through ApplyVersion and keeps them with SaveState. Devices, fault counters, the flash
 * session and the queue live in the Processor for every channel.
 */
#include "processor.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>

#include "clock.h"

namespace vmp {

using nlohmann::json;

namespace {

// Every reply carries a u32 command status at offset 8 (IoAccess: offset 20).
constexpr size_t kOffStatus = 8;
// Reply bodies start right after the u32 status at 8..11. FillInvalid never overwrites anything
// before this offset.
constexpr size_t kOffBody = 12;

// Command status values this processor answers with.
constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusBadRequest = 1;  // request fields not as expected; login refused
constexpr uint32_t kStatusNotPresent = 2;  // the device is not in this server

namespace getstatus {
constexpr size_t kReplySize = 100;
constexpr size_t kOffMinor = 16;
constexpr size_t kOffMajor = 17;
constexpr size_t kOffDate = 18;
constexpr size_t kOffType = 68;
constexpr size_t kOffGeneration = 71;
constexpr size_t kOffSecurityLevel = 72;
}  // namespace getstatus

namespace ping {
constexpr size_t kReplySize = 16;
}

namespace verify {
constexpr size_t kReplySize = 24;
constexpr size_t kOffLevel = 12;     // u32 security level
constexpr size_t kOffRequired = 16;  // u32 1 when security is required
constexpr size_t kOffLoggedIn = 20;  // u32 1 when this channel is logged in
}  // namespace verify

namespace cert {
constexpr size_t kOffLength = 12;  // u16
constexpr size_t kOffData = 14;
}  // namespace cert

namespace keys {
constexpr size_t kRequestSize = 900;
constexpr size_t kOffRsaLength = 8;  // u16
constexpr size_t kOffRsa = 10;
constexpr size_t kRsaMax = 256;
constexpr size_t kOffIv = 266;
constexpr size_t kOffCbcLength = 284;  // u16
constexpr size_t kOffCbc = 286;
// The key block area runs up to the nonce at 884, so it holds at most 598 bytes.
constexpr size_t kCbcMax = 884 - 286;
constexpr size_t kOffNonce = 884;  // 12-byte nonce + 4 zero bytes
constexpr size_t kKeyBlockSize = 64;
constexpr size_t kReplySize = 28;
constexpr size_t kOffReplyNonce = 12;  // 12-byte nonce + 4 spare bytes
}  // namespace keys

namespace login {
constexpr size_t kRequestSize = 268;
constexpr size_t kOffUser = 12;
constexpr size_t kOffPassword = 140;
constexpr size_t kFieldSize = 128;
constexpr size_t kReplySize = 56;
constexpr size_t kOffToken = 24;
}  // namespace login

namespace ioaccess {
constexpr size_t kRequestSize = 28;
constexpr size_t kOffSelector = 8;
constexpr size_t kOffIndex = 12;
constexpr size_t kReplySize = 28;
constexpr size_t kOffIoStatus = 20;
constexpr size_t kOffValue = 27;
constexpr uint32_t kSelectorCpld = 3;
}  // namespace ioaccess

namespace apml {
constexpr size_t kRequestSize = 4032;
constexpr size_t kOffWord12 = 12;  // u16, must be 6
constexpr size_t kOffWord28 = 28;  // u16, must be 1
constexpr size_t kReplySize = 4032;
constexpr size_t kOffMarker = 32;
constexpr size_t kOffTableVersion = 36;
constexpr size_t kOffMajor = 98;
constexpr size_t kOffMinor = 99;
constexpr size_t kOffRevision = 132;
constexpr size_t kOffBuild = 133;
}  // namespace apml

namespace powerpic {
constexpr size_t kReplySize = 272;
constexpr size_t kOffVersion = 12;  // u16: major << 12 | minor << 8 | revision
constexpr size_t kOffFlashId = 14;
constexpr size_t kOffFlags = 16;  // bit 3: in boot loader
}  // namespace powerpic

namespace brenwick {
constexpr size_t kReplySize = 24;
constexpr size_t kOffVersion = 13;  // major << 4 | minor
constexpr size_t kOffRevision = 16;
constexpr size_t kOffFamily = 17;
}  // namespace brenwick

namespace nvme {
constexpr size_t kOffCount = 12;  // i32
constexpr size_t kOffEntries = 16;
constexpr size_t kEntrySize = 88;
constexpr size_t kOffMajor = 0;
constexpr size_t kOffMinor = 1;
constexpr size_t kOffFlags = 3;  // bit 0: in boot loader
constexpr size_t kOffType = 6;
constexpr size_t kOffId = 8;
constexpr size_t kIdSize = 16;
}  // namespace nvme

namespace flash {
constexpr size_t kOffSubCommand = 16;
constexpr size_t kOffOffset = 20;
constexpr size_t kOffLength = 24;
constexpr size_t kOffParameter = 28;
constexpr size_t kOffData = 60;
constexpr size_t kReplySize = 60;
constexpr size_t kOffResult = 12;  // i32
constexpr size_t kOffOutput = 32;  // u32
constexpr uint32_t kOpen = 1, kClose = 2, kUpload = 3, kDispatch = 4, kQuery = 5, kReset = 6;
constexpr uint32_t kQueryState = 1, kQueryPercent = 2, kQueryErrorCode = 3;
constexpr uint32_t kStateIdle = 0, kStateBusy = 1, kStateFinished = 2, kStateFailed = 3;
constexpr uint32_t kDispatchQueue = 21;
constexpr int32_t kResultBusy = 1;       // open: a session is open; dispatch: refused
constexpr int32_t kResultSequence = 2;   // upload outside an open session or out of order
constexpr int32_t kResultBadRequest = 87;
constexpr uint32_t kNoErrorCode = 0xFFFFFFFF;
constexpr uint32_t kErrorAlreadyQueued = 43;
// An uploaded image may hold at most 64 MiB.
constexpr size_t kMaxImage = 64u << 20;
}  // namespace flash

namespace inventory {
constexpr size_t kOffDeviceCount = 12;  // i32
constexpr size_t kOffTargetCount = 16;  // i32
constexpr size_t kOffEntries = 20;
constexpr size_t kEntrySize = 48;
constexpr size_t kOffVersion = 16;  // 32 bytes of NUL-terminated text
}  // namespace inventory

// Makes a zeroed reply of the given size that carries the request's sequence and its command with
// the reply bit set. req must hold at least a full header.
Bytes MakeReply(std::span<const uint8_t> req, size_t size) {
  Bytes r(size, 0);
  StoreU16(r.data() + hdr::kOffSize, static_cast<uint16_t>(size));
  StoreU16(r.data() + hdr::kOffSequence, LoadU16(req.data() + hdr::kOffSequence));
  StoreU16(r.data() + hdr::kOffCommand,
           static_cast<uint16_t>(LoadU16(req.data() + hdr::kOffCommand) | hdr::kReplyBit));
  return r;
}

// An error reply uses its own command code and has the clear flag set. With with_code false it is
// the bare header, without the u32 error code.
Bytes ErrorPacket(std::span<const uint8_t> req, uint32_t code, bool with_code = true) {
  Bytes r(with_code ? hdr::kErrorReplySize : hdr::kSize, 0);
  StoreU16(r.data() + hdr::kOffSize, static_cast<uint16_t>(r.size()));
  StoreU16(r.data() + hdr::kOffSequence, LoadU16(req.data() + hdr::kOffSequence));
  StoreU16(r.data() + hdr::kOffCommand, hdr::kErrorCommand);
  r[hdr::kOffClear] = 1;
  if (with_code) StoreU32(r.data() + hdr::kOffErrorCode, code);
  return r;
}

// Fills a reply body for the "invalid" fault of commands that have no more
// specific invalid form: every body byte after the status takes the value.
void FillInvalid(Bytes& r, const FaultRule* invalid, size_t keep_from, size_t keep_to) {
  // The fill is 0xFF unless the rule gives a value. Bytes in the half-open range
  // keep_from..keep_to are spared, and (0, 0) spares nothing.
  const uint8_t v = invalid->value_given ? static_cast<uint8_t>(invalid->value) : 0xFF;
  for (size_t i = kOffBody; i < r.size(); ++i)
    if (i < keep_from || i >= keep_to) r[i] = v;
}

// The lengths are compared openly first; only the contents are compared in constant time.
bool ConstantTimeEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ORs every byte together, so the time taken does not depend on where a non-zero byte sits.
bool AllZero(std::span<const uint8_t> b) {
  uint8_t acc = 0;
  for (uint8_t x : b) acc |= x;
  return acc == 0;
}

// A NUL-padded text field of fixed width; false when it has no terminator.
bool FieldText(std::span<const uint8_t> field, std::string& out) {
  auto nul = std::find(field.begin(), field.end(), 0);
  if (nul == field.end()) return false;
  out.assign(field.begin(), nul);
  return true;
}

// Falls back to the hex code when the command has no name.
std::string CommandText(uint16_t command) {
  const char* n = CommandName(command);
  return n != nullptr ? n : Hex16(command);
}

}  // namespace

// The reply bit is masked off, so a command and its reply give the same size. For GetCertificate,
// NVMe backplanes and Inventory only the fixed head is given, and their handlers add the variable
// part.
size_t NormalReplySize(uint16_t command) {
  switch (command & 0x7FFF) {
    case cmd::kGetStatus: return getstatus::kReplySize;
    case cmd::kPing: return ping::kReplySize;
    case cmd::kSecurityVerify: return verify::kReplySize;
    case cmd::kGetCertificate: return cert::kOffData;
    case cmd::kSetSymmetricKeys: return keys::kReplySize;
    case cmd::kLogin: return login::kReplySize;
    case cmd::kIoAccess: return ioaccess::kReplySize;
    case cmd::kApml: return apml::kReplySize;
    case cmd::kPowerPic: return powerpic::kReplySize;
    case cmd::kBrenwick: return brenwick::kReplySize;
    case cmd::kNvmeBackplane: return nvme::kOffEntries;
    case cmd::kInventory: return inventory::kOffEntries;
    case cmd::kFlash: return flash::kReplySize;
    default: return kOffBody;
  }
}

// Clearing the keys also logs the channel out, so a channel that sets new keys must log in again.
void ChannelSecurity::Clear() {
  keyed = false;
  Wipe(key);
  Wipe(nonce_in);
  Wipe(nonce_out);
  Logout();
}

void ChannelSecurity::Logout() {
  logged_in = false;
  Wipe(token);
  Wipe(user);
  user.clear();
}

Processor::Processor(Scenario& scenario, Identity& identity, std::string state_path)
    : scenario_(scenario), identity_(identity), state_path_(std::move(state_path)) {
  flash_.state = scenario_.flash.handler_state;
}

// A restart drops the flash session and any restart still waiting. returns_ counts restarts and
// removals so that after_restart fault rules can come into play.
void Processor::OnRestart() {
  ++returns_;
  flash_ = FlashSession{};
  pending_restart_.reset();
}

// A removal without a restart keeps the flash session, but still counts toward returns_.
void Processor::OnRemoval(bool restart) {
  ++returns_;
  if (restart) {
    flash_ = FlashSession{};
    pending_restart_.reset();
  }
}

// Every rule that matches counts the write in seen, even after an earlier rule was chosen, so skip
// and count refer only to writes that match. The first eligible rule in scenario order wins. With
// skip 2 and count 1, a rule fires on the third matching write and never again; a count below zero
// means unlimited.
FaultRule* Processor::MatchWriteFault(const RequestView& request) {
  FaultRule* chosen = nullptr;
  for (auto& f : scenario_.faults) {
    if (f.on_controls) continue;
    // A rule counts only the writes that pass all its filters.
    if (f.command && *f.command != (request.command & 0x7FFF)) continue;
    // A request whose sub-command could not be read never matches a rule that names one; the same
    // holds for the parameter.
    if (f.sub_command && request.sub_command != f.sub_command) continue;
    if (f.parameter && request.parameter != f.parameter) continue;
    // after_restart rules neither match nor count until the first restart or removal.
    if (f.after_restart && returns_ == 0) continue;
    ++f.seen;
    if (chosen == nullptr && f.seen > f.skip && (f.count < 0 || f.applied < f.count)) {
      ++f.applied;
      chosen = &f;
    }
  }
  return chosen;
}

// Counts and chooses the same way as MatchWriteFault, but only among rules marked on_controls,
// filtered by control code.
FaultRule* Processor::MatchControlFault(uint32_t code) {
  FaultRule* chosen = nullptr;
  for (auto& f : scenario_.faults) {
    if (!f.on_controls) continue;
    if (f.control && *f.control != code) continue;
    if (f.after_restart && returns_ == 0) continue;
    ++f.seen;
    if (chosen == nullptr && f.seen > f.skip && (f.count < 0 || f.applied < f.count)) {
      ++f.applied;
      chosen = &f;
    }
  }
  return chosen;
}

std::optional<Processor::ControlAction> Processor::ControlFault(uint32_t code) {
  FaultRule* f = MatchControlFault(code);
  if (f == nullptr) return std::nullopt;
  return ControlAction{f->type, f->value};
}

// The order matters. Login is judged before the token test, because a login request cannot carry a
// session token yet.
bool Processor::Allowed(const ChannelSecurity& sec, uint16_t command, bool encrypted,
                        std::span<const uint8_t> token) const {
  const uint16_t c = command & 0x7FFF;
  // What a channel may always ask: its status, a ping, and the steps of the
  // handshake itself.
  if (c == cmd::kGetStatus || c == cmd::kPing || c == cmd::kGetCertificate ||
      c == cmd::kSetSymmetricKeys)
    return true;
  const auto& p = scenario_.processor;
  // With security available, a login is allowed only encrypted. Without security it passes here,
  // and Dispatch then answers it as an unknown command.
  if (c == cmd::kLogin) return !p.SecurityAvailable() || encrypted;  // never a password in clear
  // On a logged-in channel an encrypted request must carry the session token, even where security
  // is not required.
  if (encrypted && sec.logged_in && !ConstantTimeEqual(token, sec.token)) return false;
  if (!p.SecurityRequired()) return true;
  return encrypted && sec.logged_in;
}

WriteOutcome Processor::HandleWrite(ChannelSecurity& sec, std::span<const uint8_t> wire) {
  WriteOutcome out;
  const uint16_t size_field = LoadU16(wire.data() + hdr::kOffSize);
  const uint16_t command = LoadU16(wire.data() + hdr::kOffCommand);
  const uint8_t clear = wire[hdr::kOffClear];
  const uint8_t flags = wire[hdr::kOffFlags];
  // Only the masked bits of the size field must equal the bytes written; the bits outside the mask
  // are ignored.
  const bool size_ok = (size_field & hdr::kSizeMask) == wire.size();
  // An encrypted request: header in clear, then ciphertext of the body and
  // the login token, then the tag.
  const bool encrypted = size_ok && clear == 0 && (flags & hdr::kFlagSecure) != 0 &&
                         !IsAlwaysClear(command);
  // A sealed request holds the token and the GCM tag beyond the plain request.
  const size_t overhead = kTokenSize + kGcmTagSize;

  // Decrypt before the faults are chosen, so that a rule can be aimed at what
  // the request says. The engine's nonce advances only once the request is
  // taken in: a write refused by a fault is retried with the same bytes.
  enum class Plain { kClear, kNoKeys, kTooShort, kBadTag, kOk } plain_state = Plain::kClear;
  // Holds the decrypted request and is wiped when HandleWrite returns.
  SecretBytes plain_holder;
  std::span<const uint8_t> token;
  json dec = json::object();
  if (encrypted) {
    if (!sec.keyed) {
      plain_state = Plain::kNoKeys;
    } else if (wire.size() < hdr::kSize + overhead) {
      plain_state = Plain::kTooShort;
    } else {
      // The ciphertext is everything between the clear header and the tag, that is, the body
      // followed by the token.
      const size_t cipher_len = wire.size() - hdr::kSize - kGcmTagSize;
      auto& plain = plain_holder.get();
      // The plain buffer leaves a header-sized gap in front. The clear header is copied into it,
      // so the result reads like a request sent in clear.
      plain.assign(hdr::kSize + cipher_len, 0);
      const bool ok = GcmDecrypt(sec.key, sec.nonce_in, wire.subspan(hdr::kSize, cipher_len),
                                 wire.subspan(wire.size() - kGcmTagSize), plain.data() + hdr::kSize);
      dec["ok"] = ok;
      plain_state = ok ? Plain::kOk : Plain::kBadTag;
      if (ok) {
        // Rewriting the size field to the plain size makes handlers see the request exactly as if
        // it had come in clear.
        const size_t body_size = wire.size() - overhead;  // header + request body
        std::copy_n(wire.begin(), hdr::kSize, plain.begin());
        StoreU16(plain.data() + hdr::kOffSize, static_cast<uint16_t>(body_size));
        // The token is the last kTokenSize plain bytes. The resize below drops them from the
        // request, but the span is read before that.
        token = std::span<const uint8_t>(plain).subspan(body_size, kTokenSize);
        dec["size"] = body_size;
        dec["command"] = LoadU16(plain.data() + hdr::kOffCommand);
        dec["command_name"] = CommandText(command);
        dec["token"] = sec.logged_in && ConstantTimeEqual(token, sec.token) ? "session"
                       : AllZero(token)                                    ? "zero"
                                                                           : "other";
        // A login carries the password: its plain bytes stay out of the transcript.
        if ((command & 0x7FFF) != cmd::kLogin)
          dec["hex"] = Hex(std::span<const uint8_t>(plain).subspan(hdr::kSize, body_size - hdr::kSize));
        plain.resize(body_size);
      }
    }
  }
  // req is empty for an encrypted request that could not be decrypted. The paths below that read
  // req are reached only when it decrypted or came in clear.
  const std::span<const uint8_t> req =
      plain_state == Plain::kOk ? std::span<const uint8_t>(plain_holder.get())
      : encrypted              ? std::span<const uint8_t>()
                               : wire;

  // What the faults may be aimed at; a request that cannot be read has no
  // sub-command or parameter.
  RequestView view;
  view.command = command;
  if ((command & 0x7FFF) == cmd::kFlash) {
    if (req.size() >= flash::kOffSubCommand + 4) view.sub_command = U32At(req, flash::kOffSubCommand);
    if (req.size() >= flash::kOffParameter + 4) view.parameter = U32At(req, flash::kOffParameter);
    json f = json::object();
    if (view.sub_command) f["sub_command"] = *view.sub_command;
    if (view.parameter) f["parameter"] = *view.parameter;
    if (!f.empty()) out.info["flash"] = f;
  }
  // Decryption details are reported only when a decryption was actually tried.
  if (encrypted && plain_state != Plain::kNoKeys && plain_state != Plain::kTooShort)
    out.info["decrypted"] = dec;

  // The fault is chosen before the size and decryption checks, so a rule counts, and can fire,
  // even on a malformed request.
  FaultRule* fault = MatchWriteFault(view);
  if (fault != nullptr) out.info["fault"] = FaultTypeName(fault->type);
  // Each of these returns before any reply is built and before the incoming nonce moves. A removal
  // also resets the flash session through OnRemoval when the rule asks for a restart.
  if (fault != nullptr) {
    switch (fault->type) {
      case FaultType::kBusy:
        out.write_status = win32::kBusy;
        return out;
      case FaultType::kWriteError:
        out.write_status = fault->value;
        return out;
      case FaultType::kBrokenPipe:
        out.close = true;
        return out;
      case FaultType::kWithhold:
        out.withhold = true;
        return out;
      case FaultType::kRemoval:
        out.removal = RemovalRequest{fault->away_ms};
        OnRemoval(fault->restart);
        return out;
      default: break;
    }
  }

  json reply_info = json::object();
  Reply reply;
  // A size mismatch is answered in clear with a malformed error. It takes precedence over
  // decryption problems.
  if (!size_ok) {
    out.info["problem"] = "size field does not match the bytes written";
    reply.bytes = ErrorPacket(wire, chif_error::kMalformed);
    reply.error = true;
  } else if (encrypted) {
    // The sender counted the packet whether or not it can be read.
    if (plain_state != Plain::kNoKeys) IncrementNonce(sec.nonce_in);
    if (plain_state == Plain::kNoKeys)
      out.info["problem"] = "encrypted request on a channel without session keys";
    else if (plain_state == Plain::kTooShort)
      out.info["problem"] = "encrypted request too short";
    else if (plain_state == Plain::kBadTag)
      out.info["problem"] = "GCM tag mismatch";
    if (plain_state != Plain::kOk) {
      out.info["decrypted"] = dec;
      reply.bytes = ErrorPacket(wire, chif_error::kCannotDecrypt);
      reply.error = true;
    }
  }

  if (!reply.error) {
    // A CHIF error fault comes before the access check. A status fault only applies once access is
    // granted, and only a request with neither reaches Dispatch.
    if (fault != nullptr && fault->type == FaultType::kChifError) {
      reply.bytes = ErrorPacket(req, fault->code, !fault->short_error);
      reply.error = true;
    } else if (!Allowed(sec, command, encrypted, token)) {
      out.info["problem"] = "access denied";
      reply.bytes = ErrorPacket(req, chif_error::kAccessDenied);
      reply.error = true;
    } else if (fault != nullptr && fault->type == FaultType::kStatus) {
      const uint16_t c = command & 0x7FFF;
      // IoAccess and Flash report their status at their own offsets, and only the common offset
      // has a short form. A short status fault on Ping gives 12 bytes; on Flash it gives the full
      // 60 bytes with the result at 12.
      const size_t off = c == cmd::kIoAccess ? ioaccess::kOffIoStatus
                         : c == cmd::kFlash  ? flash::kOffResult
                                             : kOffStatus;
      // "short": only the header and the status, as some refusals come.
      reply.bytes = MakeReply(req, fault->short_error && off == kOffStatus ? kOffStatus + 4 : NormalReplySize(command));
      StoreU32(reply.bytes.data() + off, fault->value);
    } else {
      const FaultRule* invalid =
          fault != nullptr && fault->type == FaultType::kInvalid ? fault : nullptr;
      reply = Dispatch(sec, req, encrypted, invalid, out.info);
    }
  }

  // A restart asked for by a Flash close is handed out with this write's outcome and cleared. This
  // happens even when a no_reply fault then suppresses the reply.
  out.restart = pending_restart_;
  pending_restart_.reset();
  if (fault != nullptr && fault->type == FaultType::kNoReply) return out;

  // Faults on the reply's shape.
  const bool seal = encrypted && !reply.error && sec.keyed;
  // The total counts the tag when the reply is sealed. It is clamped between the normal size and
  // the largest size field. An unsealed 28-byte reply with no byte count given grows to 540 bytes.
  if (fault != nullptr && fault->type == FaultType::kOversized) {
    const size_t normal = reply.bytes.size() + (seal ? kGcmTagSize : 0);
    size_t total = fault->bytes > 0 ? static_cast<size_t>(fault->bytes) : normal + 512;
    total = std::min<size_t>(std::max(total, normal), hdr::kSizeMask);
    reply.bytes.resize(total - (seal ? kGcmTagSize : 0), 0);
    StoreU16(reply.bytes.data() + hdr::kOffSize, static_cast<uint16_t>(reply.bytes.size()));
  }
  if (fault != nullptr && fault->type == FaultType::kOutput) {
    // The command ran; only the value it reports is replaced.
    if (!reply.error && (command & 0x7FFF) == cmd::kFlash &&
        reply.bytes.size() >= flash::kOffOutput + 4)
      StoreU32(reply.bytes.data() + flash::kOffOutput, fault->value);
    else
      reply_info["fault_note"] = "not a Flash reply: output not replaced";
  }
  if (fault != nullptr && fault->type == FaultType::kShort) {
    // Well-formed but short: the size field agrees, and an encrypted reply is
    // sealed over the cut bytes, so it authenticates.
    const size_t keep = static_cast<size_t>(fault->bytes);
    // A negative byte count converts to a huge size and is not cut, nor is a value shorter than a
    // header.
    if (!reply.error && keep >= hdr::kSize && keep < reply.bytes.size()) {
      reply.bytes.resize(keep);
      StoreU16(reply.bytes.data() + hdr::kOffSize, static_cast<uint16_t>(keep));
    } else {
      reply_info["fault_note"] = "reply not longer than bytes, or an error reply: not cut";
    }
  }

  // Each copy is sealed on its own. Every reply, including each repeated wrong-sequence one, uses
  // up one outgoing nonce.
  auto make = [&](uint16_t sequence) {
    Bytes plain = reply.bytes;
    StoreU16(plain.data() + hdr::kOffSequence, sequence);
    OutPacket p;
    p.info = reply_info;
    p.wire = reply.error ? plain : Seal(sec, plain, seal, p.info);
    Wipe(plain);
    return p;
  };

  const uint16_t sequence = LoadU16(wire.data() + hdr::kOffSequence);
  if (fault != nullptr && fault->type == FaultType::kWrongSequence) {
    // Without a value, the wrong sequence is the real one XOR 0x5A5A, so 0x0001 becomes 0x5A5B.
    const uint16_t wrong = fault->value_given ? static_cast<uint16_t>(fault->value)
                                              : static_cast<uint16_t>(sequence ^ 0x5A5A);
    for (int64_t i = 0; i < fault->wrong_replies; ++i) {
      OutPacket p = make(wrong);
      p.info["fault"] = "wrong_sequence";
      out.replies.push_back(std::move(p));
    }
    // With then_reply the wrong replies are followed by a correct one, sealed with the next nonce.
    if (fault->then_reply) out.replies.push_back(make(sequence));
  } else {
    OutPacket p = make(sequence);
    if (fault != nullptr) {
      switch (fault->type) {
        case FaultType::kDelay:
          p.delay_ms = fault->delay_ms;
          p.info["fault"] = "delay";
          break;
        case FaultType::kRunt:
          // The cut is made after sealing, so a sealed runt also loses its tag. A byte count that
          // is not below the wire size leaves the packet whole.
          if (static_cast<size_t>(fault->bytes) < p.wire.size())
            p.wire.resize(static_cast<size_t>(fault->bytes));
          p.info["fault"] = "runt";
          break;
        case FaultType::kBadTag:
          if (seal) {
            // Flips one bit of the last tag byte, so the reply decrypts to a tag mismatch.
            p.wire.back() ^= 0x01;
            p.info["fault"] = "bad_tag";
          } else {
            p.info["fault"] = "bad_tag (reply in clear: not applied)";
          }
          break;
        case FaultType::kOversized:
        case FaultType::kChifError:
        case FaultType::kStatus:
        case FaultType::kInvalid:
        case FaultType::kOutput:
        case FaultType::kShort:
          p.info["fault"] = FaultTypeName(fault->type);
          break;
        default: break;
      }
    }
    out.replies.push_back(std::move(p));
  }
  // The plain reply may hold a session token or key material, so it is wiped before it is freed.
  Wipe(reply.bytes);
  return out;
}

// A clear reply gets the clear flag, plus the secure flag on the two handshake replies. A sealed
// reply keeps the header in clear, encrypts the body after it, appends the tag and then advances
// nonce_out. Its plain contents are recorded for the transcript.
Bytes Processor::Seal(ChannelSecurity& sec, const Bytes& plain, bool encrypt, json& info) {
  const uint16_t command = LoadU16(plain.data() + hdr::kOffCommand);
  if (!encrypt) {
    Bytes w = plain;
    w[hdr::kOffClear] = 1;
    const uint16_t c = command & 0x7FFF;
    w[hdr::kOffFlags] = (c == cmd::kGetCertificate || c == cmd::kSetSymmetricKeys) ? hdr::kFlagSecure : 0;
    return w;
  }
  Bytes w(plain.size() + kGcmTagSize, 0);
  std::copy_n(plain.begin(), hdr::kSize, w.begin());
  // The size field of a sealed reply counts the tag.
  StoreU16(w.data() + hdr::kOffSize, static_cast<uint16_t>(w.size()));
  w[hdr::kOffClear] = 0;
  w[hdr::kOffFlags] = hdr::kFlagSecure;
  const size_t body = plain.size() - hdr::kSize;
  GcmEncrypt(sec.key, sec.nonce_out, std::span<const uint8_t>(plain).subspan(hdr::kSize),
             w.data() + hdr::kSize, w.data() + hdr::kSize + body);
  IncrementNonce(sec.nonce_out);
  json dec = json::object();
  dec["size"] = plain.size();
  dec["command"] = command;
  dec["command_name"] = CommandText(command);
  dec["status"] = U32At(plain, kOffStatus);
  // The login reply carries the session token: keep it out of the transcript.
  if ((command & 0x7FFF) != cmd::kLogin)
    dec["hex"] = Hex(std::span<const uint8_t>(plain).subspan(hdr::kSize));
  info["decrypted"] = dec;
  return w;
}

// The handshake and login commands exist only when the scenario makes security available, and
// Flash only from generation 4. Any other case falls through to an unknown-command error packet.
Processor::Reply Processor::Dispatch(ChannelSecurity& sec, std::span<const uint8_t> req,
                                     bool encrypted, const FaultRule* invalid, json& info) {
  (void)encrypted;
  const uint16_t command = LoadU16(req.data() + hdr::kOffCommand) & 0x7FFF;
  const bool secure = scenario_.processor.SecurityAvailable();
  switch (command) {
    case cmd::kGetStatus: return GetStatus(req, invalid);
    case cmd::kPing: return Ping(req, invalid);
    case cmd::kSecurityVerify: return SecurityVerify(sec, req, invalid);
    case cmd::kGetCertificate:
      if (secure) return GetCertificate(req, invalid);
      break;
    case cmd::kSetSymmetricKeys:
      if (secure) return SetSymmetricKeys(sec, req, invalid, info);
      break;
    case cmd::kLogin:
      if (secure) return Login(sec, req, invalid, info);
      break;
    case cmd::kIoAccess: return IoAccess(req, invalid);
    case cmd::kApml: return Apml(req, invalid);
    case cmd::kPowerPic: return PowerPic(req, invalid);
    case cmd::kBrenwick: return BrenwickInfo(req, invalid);
    case cmd::kNvmeBackplane: return NvmeBackplanes(req, invalid);
    case cmd::kInventory: return Inventory(req, invalid);
    case cmd::kFlash:
      if (scenario_.processor.Generation() >= 4) return Flash(req, info);
      break;
    default: break;
  }
  info["problem"] = "unknown command";
  return {ErrorPacket(req, chif_error::kUnknownCommand), true};
}

// The firmware version comes from the scenario's devices, so a version written by ApplyVersion
// shows here straight away.
Processor::Reply Processor::GetStatus(std::span<const uint8_t> req, const FaultRule* invalid) {
  using namespace getstatus;
  Bytes r = MakeReply(req, kReplySize);
  const auto& p = scenario_.processor;
  const auto& fw = scenario_.devices.firmware;
  StoreU32(r.data() + kOffStatus, kStatusOk);
  r[kOffMinor] = static_cast<uint8_t>(fw.minor);
  r[kOffMajor] = static_cast<uint8_t>(fw.major);
  StoreU32(r.data() + kOffDate, fw.PackedDate());
  r[kOffType] = static_cast<uint8_t>(p.type_byte);
  r[kOffGeneration] = static_cast<uint8_t>(p.generation_byte);
  r[kOffSecurityLevel] = static_cast<uint8_t>(p.security_level);
  if (invalid != nullptr) FillInvalid(r, invalid, 0, 0);
  return {r, false};
}

Processor::Reply Processor::Ping(std::span<const uint8_t> req, const FaultRule* invalid) {
  Bytes r = MakeReply(req, ping::kReplySize);
  if (invalid != nullptr) FillInvalid(r, invalid, 0, 0);
  return {r, false};
}

Processor::Reply Processor::SecurityVerify(const ChannelSecurity& sec,
                                           std::span<const uint8_t> req,
                                           const FaultRule* invalid) {
  using namespace verify;
  Bytes r = MakeReply(req, kReplySize);
  const auto& p = scenario_.processor;
  StoreU32(r.data() + kOffLevel, static_cast<uint32_t>(p.security_level));
  StoreU32(r.data() + kOffRequired, p.SecurityRequired() ? 1 : 0);
  StoreU32(r.data() + kOffLoggedIn, sec.logged_in ? 1 : 0);
  if (invalid != nullptr) FillInvalid(r, invalid, 0, 0);
  return {r, false};
}

Processor::Reply Processor::GetCertificate(std::span<const uint8_t> req,
                                           const FaultRule* invalid) {
  const Bytes& der = identity_.CertificateDer();
  // The certificate is cut to what fits under the size field, and the length field states the
  // bytes actually sent.
  const size_t n = std::min<size_t>(der.size(), hdr::kSizeMask - cert::kOffData);
  Bytes r = MakeReply(req, cert::kOffData + n);
  StoreU16(r.data() + cert::kOffLength, static_cast<uint16_t>(n));
  std::copy_n(der.begin(), n, r.begin() + cert::kOffData);
  if (invalid != nullptr) {
    // A certificate that does not parse: its length stays, its bytes do not.
    const uint8_t v = invalid->value_given ? static_cast<uint8_t>(invalid->value) : 0xFF;
    std::fill(r.begin() + cert::kOffData, r.end(), v);
  }
  return {r, false};
}

Processor::Reply Processor::SetSymmetricKeys(ChannelSecurity& sec, std::span<const uint8_t> req,
                                             const FaultRule* invalid, json& info) {
  using namespace keys;
  Bytes r = MakeReply(req, kReplySize);
  // New keys end whatever session the channel had.
  sec.Clear();
  auto refuse = [&](const char* why) {
    info["problem"] = why;
    StoreU32(r.data() + kOffStatus, kStatusBadRequest);
    return Reply{r, false};
  };
  // Refusals are normal-sized replies with a bad-request status, not error packets. Since the keys
  // were cleared above, a refused channel is left with no keys.
  if (req.size() < kRequestSize) return refuse("SetSymmetricKeys request too short");
  const size_t rsa_len = LoadU16(req.data() + kOffRsaLength);
  const size_t cbc_len = LoadU16(req.data() + kOffCbcLength);
  if (rsa_len == 0 || rsa_len > kRsaMax) return refuse("bad transport key length");
  // The key block is AES-CBC ciphertext, so its length must be a whole number of 16-byte blocks.
  if (cbc_len == 0 || cbc_len > kCbcMax || cbc_len % 16 != 0) return refuse("bad key block length");

  SecretBytes transport;
  // The RSA layer yields the AES-256 key that unwraps the key block. Only the block's first
  // kKeySize bytes become the session key.
  if (!identity_.RsaDecrypt(req.subspan(kOffRsa, rsa_len), transport) ||
      transport.get().size() != kKeySize)
    return refuse("transport key does not decrypt to 32 bytes");
  SecretBytes block;
  if (!AesCbcDecrypt(transport.get(), req.subspan(kOffIv, 16), req.subspan(kOffCbc, cbc_len),
                     block) ||
      block.get().size() != kKeyBlockSize)
    return refuse("key block does not decrypt to 64 bytes");

  std::array<uint8_t, kGcmNonceSize> ours{};
  // The nonce is drawn before anything is stored, so a failure here leaves the channel without
  // keys.
  if (!RandomBytes(ours)) return refuse("no random bytes");
  std::copy_n(block.get().begin(), kKeySize, sec.key.begin());
  // The engine's nonce for its own requests comes from the request; this side's sending nonce is
  // the random one.
  std::copy_n(req.begin() + kOffNonce, kGcmNonceSize, sec.nonce_in.begin());
  sec.nonce_out = ours;
  sec.keyed = true;
  // The reply tells the engine the nonce this side starts sealing with.
  std::copy(ours.begin(), ours.end(), r.begin() + kOffReplyNonce);
  info["session"] = "keys set";
  if (invalid != nullptr) FillInvalid(r, invalid, 0, 0);
  return {r, false};
}

Processor::Reply Processor::Login(ChannelSecurity& sec, std::span<const uint8_t> req,
                                  const FaultRule* invalid, json& info) {
  using namespace login;
  Bytes r = MakeReply(req, kReplySize);
  // Any login attempt, accepted or not, ends the previous login first.
  sec.Logout();
  if (req.size() < kRequestSize) {
    info["problem"] = "login request too short";
    StoreU32(r.data() + kOffStatus, kStatusBadRequest);
    return {r, false};
  }
  std::string user, password;
  // Both fields need a NUL within their 128 bytes. Otherwise no account is tried and the login is
  // refused.
  const bool texts = FieldText(req.subspan(kOffUser, kFieldSize), user) &&
                     FieldText(req.subspan(kOffPassword, kFieldSize), password);
  bool accepted = false;
  if (texts) {
    for (const auto& a : scenario_.security.accounts) {
      // Compare every account fully, so the time taken does not tell which part failed.
      const bool u = a.user.size() == user.size() &&
                     ConstantTimeEqual(std::span<const uint8_t>(
                                           reinterpret_cast<const uint8_t*>(a.user.data()), a.user.size()),
                                       std::span<const uint8_t>(
                                           reinterpret_cast<const uint8_t*>(user.data()), user.size()));
      const bool p = a.password.size() == password.size() &&
                     ConstantTimeEqual(
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(a.password.data()),
                                                  a.password.size()),
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(password.data()),
                                                  password.size()));
      accepted = accepted || (u && p);
    }
  }
  // The password copy is wiped as soon as the comparison is done; only the user name is recorded.
  Wipe(password);
  info["user"] = texts ? user : std::string("(unterminated)");
  if (!accepted) {
    info["login"] = "refused";
    StoreU32(r.data() + kOffStatus, kStatusBadRequest);
    return {r, false};
  }
  // Each login draws a new random token. If drawing it fails, the login is refused and the channel
  // stays logged out.
  if (!RandomBytes(sec.token)) {
    StoreU32(r.data() + kOffStatus, kStatusBadRequest);
    return {r, false};
  }
  sec.logged_in = true;
  sec.user = user;
  info["login"] = "accepted";
  std::copy(sec.token.begin(), sec.token.end(), r.begin() + kOffToken);
  if (invalid != nullptr) FillInvalid(r, invalid, 0, 0);
  return {r, false};
}

Processor::Reply Processor::IoAccess(std::span<const uint8_t> req, const FaultRule* invalid) {
  using namespace ioaccess;
  Bytes r = MakeReply(req, kReplySize);
  // The selector and index are echoed into the reply even when the request is refused.
  const uint32_t selector = U32At(req, kOffSelector);
  const uint32_t index = U32At(req, kOffIndex);
  StoreU32(r.data() + kOffSelector, selector);
  StoreU32(r.data() + kOffIndex, index);
  if (req.size() < kRequestSize || selector != kSelectorCpld) {
    StoreU32(r.data() + kOffIoStatus, kStatusBadRequest);
    return {r, false};
  }
  uint32_t status = kStatusNotPresent;
  // Every register entry is scanned; when an index appears twice, the last entry wins.
  for (const auto& [i, v] : scenario_.devices.cpld_registers) {
    if (i == index) {
      r[kOffValue] = v;
      status = kStatusOk;
    }
  }
  StoreU32(r.data() + kOffIoStatus, status);
  // The invalid form spares the status field at 20..23, so only the value and the echoed fields
  // change.
  if (invalid != nullptr) FillInvalid(r, invalid, kOffIoStatus, kOffIoStatus + 4);
  return {r, false};
}

Processor::Reply Processor::Apml(std::span<const uint8_t> req, const FaultRule* invalid) {
  using namespace apml;
  const auto& pd = scenario_.devices.platdef;
  Bytes r = MakeReply(req, kReplySize);
  // Two request words must hold the fixed values 6 and 1, or the request is refused before the
  // platform data is looked at.
  if (req.size() < kRequestSize || U16At(req, kOffWord12) != 6 || U16At(req, kOffWord28) != 1) {
    StoreU32(r.data() + kOffStatus, kStatusBadRequest);
    return {r, false};
  }
  if (!pd) {
    StoreU32(r.data() + kOffStatus, kStatusNotPresent);
    return {r, false};
  }
  r[kOffMarker] = static_cast<uint8_t>(pd->marker);
  r[kOffTableVersion] = static_cast<uint8_t>(pd->table_version);
  r[kOffMajor] = static_cast<uint8_t>(pd->major);
  r[kOffMinor] = static_cast<uint8_t>(pd->minor);
  r[kOffRevision] = static_cast<uint8_t>(pd->revision);
  r[kOffBuild] = static_cast<uint8_t>(pd->build);
  // The invalid form here changes only the marker byte, to 0 unless the rule gives a value.
  if (invalid != nullptr) r[kOffMarker] = invalid->value_given ? static_cast<uint8_t>(invalid->value) : 0;
  return {r, false};
}

Processor::Reply Processor::PowerPic(std::span<const uint8_t> req, const FaultRule* invalid) {
  using namespace powerpic;
  const auto& pc = scenario_.devices.power_controller;
  if (!pc) {
    Bytes r = MakeReply(req, kReplySize);
    StoreU32(r.data() + kOffStatus, kStatusNotPresent);
    return {r, false};
  }
  Bytes r = MakeReply(req, kReplySize);
  // Packs major, minor and revision into 4, 4 and 8 bits; version 2.3 revision 17 gives 0x2311.
  StoreU16(r.data() + kOffVersion,
           static_cast<uint16_t>((pc->major << 12) | (pc->minor << 8) | pc->revision));
  r[kOffFlashId] = static_cast<uint8_t>(pc->flash_id);
  r[kOffFlags] = pc->boot_loader ? 0x08 : 0x00;
  if (invalid != nullptr) FillInvalid(r, invalid, 0, 0);
  return {r, false};
}

Processor::Reply Processor::BrenwickInfo(std::span<const uint8_t> req, const FaultRule* invalid) {
  using namespace brenwick;
  const auto& b = scenario_.devices.brenwick;
  Bytes r = MakeReply(req, kReplySize);
  if (!b) {
    StoreU32(r.data() + kOffStatus, kStatusNotPresent);
    return {r, false};
  }
  // Major and minor share one byte, so 1.2 gives 0x12; the revision keeps its low 7 bits.
  r[kOffVersion] = static_cast<uint8_t>((b->major << 4) | (b->minor & 0x0F));
  r[kOffRevision] = static_cast<uint8_t>(b->revision & 0x7F);
  r[kOffFamily] = static_cast<uint8_t>(b->family);
  if (invalid != nullptr) FillInvalid(r, invalid, 0, 0);
  return {r, false};
}

Processor::Reply Processor::NvmeBackplanes(std::span<const uint8_t> req,
                                           const FaultRule* invalid) {
  using namespace nvme;
  const auto& list = scenario_.devices.nvme_backplanes;
  if (!list) {
    Bytes r = MakeReply(req, kOffEntries);
    StoreU32(r.data() + kOffStatus, kStatusNotPresent);
    return {r, false};
  }
  // One 88-byte entry per backplane follows the 16-byte head; an empty list gives the head alone
  // with a count of 0.
  Bytes r = MakeReply(req, kOffEntries + kEntrySize * list->size());
  StoreU32(r.data() + kOffCount, static_cast<uint32_t>(list->size()));
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& b = (*list)[i];
    uint8_t* e = r.data() + kOffEntries + i * kEntrySize;
    e[kOffMajor] = static_cast<uint8_t>(b.major);
    e[kOffMinor] = static_cast<uint8_t>(b.minor);
    e[kOffFlags] = b.boot_loader ? 0x01 : 0x00;
    e[kOffType] = static_cast<uint8_t>(b.type);
    // At most 16 id bytes are copied, and a shorter id leaves the rest of the field zero.
    std::copy_n(b.id.begin(), std::min(b.id.size(), kIdSize), e + kOffId);
  }
  if (invalid != nullptr)
    StoreU32(r.data() + kOffCount, invalid->value_given ? invalid->value : 1000);
  return {r, false};
}

Processor::Reply Processor::Inventory(std::span<const uint8_t> req, const FaultRule* invalid) {
  using namespace inventory;
  const auto& d = scenario_.devices;
  const size_t n = d.inventory_devices.size() + d.inventory_targets.size();
  Bytes r = MakeReply(req, kOffEntries + kEntrySize * n);
  StoreU32(r.data() + kOffDeviceCount, static_cast<uint32_t>(d.inventory_devices.size()));
  StoreU32(r.data() + kOffTargetCount, static_cast<uint32_t>(d.inventory_targets.size()));
  size_t i = 0;
  // Devices come first and targets after them, in one run of entries numbered by i.
  for (const auto* list : {&d.inventory_devices, &d.inventory_targets}) {
    for (const auto& item : *list) {
      uint8_t* e = r.data() + kOffEntries + i * kEntrySize;
      std::copy(item.id.begin(), item.id.end(), e);
      // 32 characters fill the field with no terminator: a scenario may ask for that.
      std::copy_n(item.version.begin(), std::min<size_t>(item.version.size(), 32), e + kOffVersion);
      ++i;
    }
  }
  if (invalid != nullptr)
    StoreU32(r.data() + kOffDeviceCount, invalid->value_given ? invalid->value : 1000);
  return {r, false};
}

Processor::Reply Processor::Flash(std::span<const uint8_t> req, json& info) {
  using namespace flash;
  const auto& cfg = scenario_.flash;
  Bytes r = MakeReply(req, kReplySize);
  const uint32_t sub = U32At(req, kOffSubCommand);
  const uint32_t offset = U32At(req, kOffOffset);
  const uint32_t length = U32At(req, kOffLength);
  const uint32_t parameter = U32At(req, kOffParameter);
  StoreU32(r.data() + kOffSubCommand, sub);
  StoreU32(r.data() + kOffOffset, offset);
  StoreU32(r.data() + kOffLength, length);
  StoreU32(r.data() + kOffParameter, parameter);
  json f = {{"sub_command", sub}, {"parameter", parameter}};

  // The request always has room for a full chunk: 1024 bytes on generation 4,
  // 2048 from generation 5 on (the generation the GetStatus bytes give).
  const size_t capacity = scenario_.processor.Generation() < 5 ? 1024 : 2048;
  int32_t result = 0;
  uint32_t output = 0;
  // Progress is brought up to date before any sub-command reads or changes the session.
  UpdateFlash();
  // The size check applies to every sub-command. On generation 5 a request must be exactly 2108
  // bytes, with at most 2048 data bytes.
  if (req.size() != kOffData + capacity || length > capacity) {
    result = kResultBadRequest;
    f["problem"] = "request of " + std::to_string(req.size()) + " bytes with " +
                   std::to_string(length) + " data bytes; expected " +
                   std::to_string(kOffData + capacity) + " with at most " + std::to_string(capacity);
  } else {
    switch (sub) {
      case kOpen:
        if (flash_.open) result = kResultBusy;
        else if (cfg.open_result != 0) result = cfg.open_result;
        else flash_.open = true;
        break;
      case kClose:
        flash_.open = false;
        if (flash_.restart_after_close) {
          flash_.restart_after_close = false;
          pending_restart_ = RestartRequest{cfg.restart_delay_ms, cfg.restart_ms};
          f["restart"] = true;
        }
        break;
      case kUpload:
        // Chunks must arrive in order, each offset equal to the bytes held so far: after two
        // 2048-byte chunks the next must use offset 4096. A configured upload_result refuses a
        // chunk without storing it.
        if (!flash_.open || flash_.flashing || offset != flash_.image.size() ||
            flash_.image.size() + length > kMaxImage) {
          result = kResultSequence;
          f["problem"] = "upload outside a session, during a flash, out of order or too large";
        } else if (cfg.upload_result != 0) {
          result = cfg.upload_result;
        } else {
          flash_.image.insert(flash_.image.end(), req.begin() + kOffData,
                              req.begin() + static_cast<long>(kOffData + length));
        }
        f["image_bytes"] = flash_.image.size();
        break;
      case kDispatch: {
        // Dispatch needs an open session and an idle handler, so a failed or finished flash must
        // be reset first.
        if (!flash_.open || flash_.state != kStateIdle) {
          result = kResultBusy;
          f["problem"] = "dispatch outside a session or with the handler not idle";
          break;
        }
        std::string why;
        flash_.info = ImageInfo{};
        const bool good = CheckImage(flash_.image, flash_.info, why);
        // A dispatch_result in the scenario overrides the check, even for a bad image. Otherwise a
        // bad image is refused as busy.
        result = cfg.dispatch_result ? *cfg.dispatch_result : (good ? 0 : kResultBusy);
        f["image_bytes"] = flash_.image.size();
        if (!good) f["image_problem"] = why;
        if (good) {
          f["device"] = GuidText(flash_.info.device);
          f["version"] = flash_.info.version;
          f["update_flags"] = flash_.info.update_flags;
        }
        f["dispatch_option"] = parameter;
        if (result != 0) break;
        flash_.flashing = true;
        flash_.state = kStateBusy;
        flash_.percent = 0;
        flash_.started_ms = ScaledClock::NowMs();
        flash_.error_code.reset();
        // Dispatch option 21 queues the package instead of applying its version when the flash
        // ends.
        flash_.queue = parameter == kDispatchQueue;
        // The data of the dispatch request is kept as the package text, which the queue stores and
        // IsQueued compares.
        flash_.text.assign(req.begin() + kOffData, req.begin() + static_cast<long>(kOffData + length));
        flash_.outcome = cfg.outcome;
        // A device-specific outcome replaces the default; when several entries match, the last one
        // wins.
        for (const auto& [id, o] : cfg.by_device)
          if (good && id == flash_.info.device) flash_.outcome = o;
        const bool queued = good && std::any_of(queued_.begin(), queued_.end(), [this](const QueuedPackage& q) {
                              return q.device == flash_.info.device && q.version == flash_.info.version;
                            });
        // An image that passed only through an override, or one already queued, fails on the next
        // update at 0 percent.
        if (!good || queued) {
          // Nothing that can be flashed: it fails at once, "already queued" when it is.
          flash_.outcome = FlashOutcome{};
          flash_.outcome.kind = FlashOutcome::kFail;
          flash_.outcome.stop_percent = 0;
          if (queued) flash_.outcome.error_code = kErrorAlreadyQueued;
        }
        // The uploaded bytes are wiped and dropped once dispatched; the next upload must start
        // again at offset 0.
        Wipe(flash_.image);
        flash_.image.clear();
        break;
      }
      case kQuery:
        // Parameters 1 to 3 select state, percent or error code, and the error code reads
        // 0xFFFFFFFF while none is set; any other parameter is a bad request.
        if (parameter == kQueryState) output = flash_.state;
        else if (parameter == kQueryPercent) output = flash_.percent;
        else if (parameter == kQueryErrorCode) output = flash_.error_code.value_or(kNoErrorCode);
        else result = kResultBadRequest;
        f["output"] = output;
        break;
      case kReset:
        // Reset leaves the session open or closed as it was and does not touch a pending
        // restart_after_close.
        flash_.state = kStateIdle;
        flash_.percent = 0;
        flash_.flashing = false;
        flash_.error_code.reset();
        flash_.image.clear();
        break;
      default:
        result = kResultBadRequest;
        break;
    }
  }
  StoreU32(r.data() + kOffResult, static_cast<uint32_t>(result));
  StoreU32(r.data() + kOffOutput, output);
  f["result"] = result;
  info["flash"] = f;
  return {r, false};
}

// Percent is elapsed time over the duration, capped at 100, with the duration at least 1 ms so it
// never divides by zero. 3000 ms elapsed of 12000 gives 25.
void Processor::UpdateFlash() {
  if (!flash_.flashing) return;
  const FlashOutcome& o = flash_.outcome;
  const int64_t elapsed = ScaledClock::NowMs() - flash_.started_ms;
  const int64_t duration = std::max<int64_t>(o.duration_ms, 1);
  const uint32_t percent = static_cast<uint32_t>(std::min<int64_t>(100, elapsed * 100 / duration));
  switch (o.kind) {
    case FlashOutcome::kSuccess:
      // Success holds at 99 percent until the full duration has passed, then finishes at 100.
      if (elapsed >= o.duration_ms) FinishFlash(true);
      else flash_.percent = std::min<uint32_t>(percent, 99);
      break;
    case FlashOutcome::kFail:
      // A failure climbs to stop_percent and fails there; with stop_percent 0 it fails on the
      // first update.
      if (percent >= static_cast<uint32_t>(o.stop_percent)) {
        flash_.percent = static_cast<uint32_t>(o.stop_percent);
        FinishFlash(false);
      } else {
        flash_.percent = percent;
      }
      break;
    case FlashOutcome::kStall:
      // A stall stays busy for good, climbing to stop_percent and staying there.
      flash_.percent = std::min<uint32_t>(percent, static_cast<uint32_t>(o.stop_percent));
      break;
    case FlashOutcome::kEndless:
      // Rises evenly to 99 and stays there, busy, until a reset.
      flash_.percent = static_cast<uint32_t>(std::min<int64_t>(99, elapsed * 99 / duration));
      break;
  }
}

// A failure keeps the reached percent and takes the outcome's error code. Success moves to idle or
// finished as the scenario says.
void Processor::FinishFlash(bool success) {
  flash_.flashing = false;
  if (!success) {
    flash_.state = flash::kStateFailed;
    flash_.error_code = flash_.outcome.error_code;
    return;
  }
  flash_.state = scenario_.flash.idle_after_success ? flash::kStateIdle : flash::kStateFinished;
  flash_.percent = 100;
  // A queued package only joins the queue. A direct one changes the device version, and bit 0 of
  // the update flags asks for a restart at the next close.
  if (flash_.queue) {
    queued_.push_back({flash_.info.device, flash_.info.version, flash_.text});
  } else {
    ApplyVersion(flash_.info.device, flash_.info.version);
    flash_.restart_after_close = (flash_.info.update_flags & 1) != 0;
  }
  std::string error;
  // A save failure is only reported; the state held in memory keeps the change.
  if (!SaveState(error)) std::fprintf(stderr, "quillon-vmp: %s\n", error.c_str());
}

namespace {
// The id under which the engine lists the system programmable logic device.
constexpr const char* kCpldId = "{b1ad439a-9dd1-41c1-a496-2da9313f1f07}";
}  // namespace

// Inventory entries with this id take the version text, cut to the 32-byte field. The ids compared
// below also take numeric parts when the text parses and every part is in range; otherwise those
// devices keep their versions.
void Processor::ApplyVersion(const Guid& device, const std::string& version) {
  auto& d = scenario_.devices;
  for (auto* list : {&d.inventory_devices, &d.inventory_targets})
    for (auto& item : *list)
      if (item.id == device) item.version = version.substr(0, 32);
  const std::string id = GuidText(device);
  if (id == kCpldId) ApplyCpldVersion(version);
  ApplyBackplaneVersion(device, version);
  int a = 0, b = 0, c = 0, build = 0;
  // "2.44.0 build 7" gives n 4 and the values 2, 44, 0, 7; "2.44" gives n 2 and leaves c and build
  // 0.
  const int n = std::sscanf(version.c_str(), "%d.%d.%d build %d", &a, &b, &c, &build);
  auto in = [](int v, int hi) { return v >= 0 && v <= hi; };
  if (id == "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}" && n >= 2 && in(a, 255) && in(b, 255)) {
    d.firmware.major = a;
    d.firmware.minor = b;
  } else if (id == "{9e48a28a-586c-4519-8405-a04f84e27f0f}" && d.power_controller && n >= 3 &&
             in(a, 15) && in(b, 15) && in(c, 255)) {
    d.power_controller->major = a;
    d.power_controller->minor = b;
    d.power_controller->revision = c;
    d.power_controller->boot_loader = false;
  } else if (id == "{0a18ad3b-cb84-470c-9050-cafb33371a14}" && d.brenwick && n >= 3 && in(a, 15) &&
             in(b, 15) && in(c, 127)) {
    d.brenwick->major = a;
    d.brenwick->minor = b;
    d.brenwick->revision = c;
  } else if (id == "{b8f46d06-85db-465c-94fb-d106e61378ed}" && d.platdef && n >= 3 && in(a, 255) &&
             in(b, 255) && in(c, 255)) {
    d.platdef->major = a;
    d.platdef->minor = b;
    d.platdef->revision = c;
    // The build part is optional; without it, or out of range, the build becomes 0.
    d.platdef->build = n >= 4 && in(build, 255) ? build : 0;
  }
}

// Nothing changes unless the scenario names a version register and the text is exactly two hex
// digits after an optional 0x.
void Processor::ApplyCpldVersion(const std::string& version) {
  // The engine reads a programmable logic version as one hexadecimal byte
  // ("1A" or "0x1A"); only such a text can go into a register.
  const auto& reg = scenario_.flash.cpld_version_register;
  if (!reg) return;
  std::string t = version;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
  if (t.size() != 2 || !std::isxdigit(static_cast<unsigned char>(t[0])) ||
      !std::isxdigit(static_cast<unsigned char>(t[1])))
    return;
  const auto value = static_cast<uint8_t>(std::stoul(t, nullptr, 16));
  auto& regs = scenario_.devices.cpld_registers;
  auto it = std::find_if(regs.begin(), regs.end(), [&](const auto& r) { return r.first == *reg; });
  // An existing entry for the register is updated; otherwise a new one is added.
  if (it != regs.end()) it->second = value;
  else regs.emplace_back(*reg, value);
}

void Processor::ApplyBackplaneVersion(const Guid& device, const std::string& version) {
  // The engine names a backplane {00000000-0000-0000-0000-0000WWXXYYZZ}, the
  // last four bytes being the first four of its id text (NUL-padded).
  auto& list = scenario_.devices.nvme_backplanes;
  // Only ids with twelve zero bytes followed by a non-zero byte name a backplane; anything else
  // returns at once.
  if (!list || device[12] == 0 || !std::all_of(device.begin(), device.begin() + 12, [](uint8_t b) { return b == 0; }))
    return;
  int major = 0, minor = 0;
  if (std::sscanf(version.c_str(), "%d.%d", &major, &minor) != 2 || major < 0 ||
      major > 255 || minor < 0 || minor > 255)
    return;
  for (auto& b : *list) {
    uint8_t head[4] = {0, 0, 0, 0};
    // Ids shorter than four bytes are padded with zeros for the comparison. Every backplane that
    // matches is updated, not just the first.
    std::copy_n(b.id.begin(), std::min<size_t>(b.id.size(), 4), head);
    if (!std::equal(head, head + 4, device.begin() + 12)) continue;
    b.major = major;
    b.minor = minor;
    b.boot_loader = false;
  }
}

bool Processor::LoadState(std::string& error) {
  error.clear();
  // With no state path, or a file that cannot be opened, the scenario's devices stand and no error
  // is given.
  if (state_path_.empty()) return true;
  std::ifstream in(state_path_, std::ios::binary);
  if (!in) return true;  // no state yet: the scenario's devices stand
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parses without exceptions; a parse failure gives a discarded value.
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    error = "state file " + state_path_ + " is not a JSON object";
    return false;
  }
  if (!j.contains("format") || j["format"] != 1) {
    error = "state file " + state_path_ + " has an unknown format";
    return false;
  }
  // A state written for another scenario is still loaded, with only a note on standard error.
  if (j.contains("scenario") && j["scenario"].is_string() &&
      j["scenario"].get<std::string>() != scenario_.path)
    std::fprintf(stderr, "quillon-vmp: note: state file %s was written for scenario %s\n",
                 state_path_.c_str(), j["scenario"].get<std::string>().c_str());
  if (j.contains("queued") && j["queued"].is_array()) {
    for (const auto& q : j["queued"]) {
      QueuedPackage p;
      if (!q.is_object() || !q.contains("device") || !q["device"].is_string() ||
          !ParseGuid(q["device"].get<std::string>(), p.device)) {
        error = "state file " + state_path_ + ": bad entry in \"queued\"";
        return false;
      }
      if (q.contains("version") && q["version"].is_string()) p.version = q["version"].get<std::string>();
      if (q.contains("text") && q["text"].is_string()) p.text = q["text"].get<std::string>();
      queued_.push_back(p);
    }
  }
  if (j.contains("taskqueue") && j["taskqueue"].is_array()) {
    for (const auto& t : j["taskqueue"]) {
      if (!t.is_object() || !t.contains("name") || !t["name"].is_string()) {
        error = "state file " + state_path_ + ": bad entry in \"taskqueue\"";
        return false;
      }
      tasks_.push_back(t["name"].get<std::string>());
    }
  }
  if (j.contains("devices")) {
    // Devices are read into a copy, so a bad device entry leaves the scenario's devices as they
    // were.
    Devices d = scenario_.devices;
    if (!DevicesFromJson(j["devices"], d, error)) {
      error = "state file " + state_path_ + ": " + error;
      return false;
    }
    scenario_.devices = std::move(d);
  }
  return true;
}

bool Processor::SaveState(std::string& error) const {
  if (state_path_.empty()) return true;
  json j = json::object();
  j["format"] = 1;
  j["scenario"] = scenario_.path;
  j["devices"] = DevicesToJson(scenario_.devices);
  j["queued"] = json::array();
  for (const auto& q : queued_)
    j["queued"].push_back({{"device", GuidText(q.device)}, {"version", q.version}, {"text", q.text}});
  j["taskqueue"] = json::array();
  for (const auto& t : tasks_) j["taskqueue"].push_back({{"name", t}});
  const std::string tmp = state_path_ + ".tmp";
  {
    // The temporary file is written and flushed before the stream is checked, so a failed write is
    // caught before the rename.
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    // Package names come from file names, which need not be UTF-8.
    out << j.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
    out.flush();
    if (!out) {
      error = "cannot write " + tmp;
      return false;
    }
  }
  // Replace in one step, so a reader never sees half a file.
  if (std::rename(tmp.c_str(), state_path_.c_str()) != 0) {
    error = "cannot replace " + state_path_;
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

// Matches on the package text alone, not on the device or version.
bool Processor::IsQueued(const std::string& text) const {
  for (const auto& q : queued_) {
    if (q.text == text) return true;
  }
  return false;
}

// A name already present counts as success without saving. A new one is saved at once; if saving
// fails, the task stays in memory and the error is returned.
bool Processor::AddTask(const std::string& name, std::string& error) {
  for (const auto& t : tasks_) {
    if (t == name) return true;
  }
  tasks_.push_back(name);
  return SaveState(error);
}

}  // namespace vmp
