// The management processor proper: turns one request packet into its reply
// packets, keeps each channel's session keys and login, and applies the
// scenario's faults. Transport matters (sockets, completions, timers) belong to
// the server; this class sees only packets.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto.h"
#include "flash_image.h"
#include "scenario.h"
#include "wire.h"

namespace vmp {

// Per-channel security: the session keys set by SetSymmetricKeys and the
// login made over them. Reset with the channel.
struct ChannelSecurity {
  bool keyed = false;
  std::array<uint8_t, kKeySize> key{};
  std::array<uint8_t, kGcmNonceSize> nonce_in{};   // the engine's send nonce
  std::array<uint8_t, kGcmNonceSize> nonce_out{};  // ours
  bool logged_in = false;
  std::array<uint8_t, kTokenSize> token{};
  std::string user;

  ChannelSecurity() = default;
  ChannelSecurity(const ChannelSecurity&) = delete;
  ChannelSecurity& operator=(const ChannelSecurity&) = delete;
  ~ChannelSecurity() { Clear(); }
  void Clear();
  void Logout();
};

struct OutPacket {
  Bytes wire;
  int64_t delay_ms = 0;  // scaled milliseconds before it is sent
  nlohmann::json info;   // transcript details (decrypted view, fault)
};

// The processor restarts: its device node goes away after delay_ms and comes
// back away_ms later (both scaled).
struct RestartRequest {
  int64_t delay_ms = 0;
  int64_t away_ms = 0;
};

// The device node goes away at once (a removal fault) and comes back away_ms
// (scaled) later; -1: not during this run.
struct RemovalRequest {
  int64_t away_ms = -1;
};

struct WriteOutcome {
  std::optional<RestartRequest> restart;
  std::optional<RemovalRequest> removal;
  bool close = false;        // drop the connection without completing the write
  bool withhold = false;     // no completion and no reply at all
  uint32_t write_status = 0; // Win32 status of the write completion
  std::vector<OutPacket> replies;
  nlohmann::json info = nlohmann::json::object();  // transcript details of the request
};

class Processor {
 public:
  Processor(Scenario& scenario, Identity& identity, std::string state_path);

  // One request packet, as written on the channel (already known to be at
  // least a header long and no longer than the channel's send buffer).
  WriteOutcome HandleWrite(ChannelSecurity& sec, std::span<const uint8_t> wire);

  // A control fault for this control code, if the scenario has one due:
  // control_error (complete with value) or withhold (no completion).
  struct ControlAction {
    FaultType type;
    uint32_t value;
  };
  std::optional<ControlAction> ControlFault(uint32_t code);

  // Writes the state file (devices as they are now). False on I/O failure.
  bool SaveState(std::string& error) const;
  // Loads the state file when it exists, replacing the scenario's devices.
  bool LoadState(std::string& error);

  const Scenario& scenario() const { return scenario_; }

  // The installation task queue that the REST service fills (rest.cpp): a
  // package can be added when a flash with the queue option received it
  // under that dispatch text. Adding writes the state file; adding one that
  // is there already changes nothing.
  bool IsQueued(const std::string& text) const;
  bool AddTask(const std::string& name, std::string& error);

  // The processor has restarted: the flash handler starts afresh.
  void OnRestart();
  // The device node went away by a removal fault; with restart the processor
  // starts afresh as after a restart, otherwise it keeps its state.
  void OnRemoval(bool restart);

 private:
  struct FlashSession {
    bool open = false;
    uint32_t state = 0;  // 0 idle, 1 busy, 2 finished, 3 failed
    uint32_t percent = 0;
    Bytes image;
    bool flashing = false;
    int64_t started_ms = 0;
    FlashOutcome outcome;
    ImageInfo info;
    bool queue = false;
    std::string text;
    std::optional<uint32_t> error_code;
    bool restart_after_close = false;
  };
  struct QueuedPackage {
    Guid device{};
    std::string version;
    std::string text;
  };
  struct Reply {
    Bytes bytes;
    bool error = false;  // an error reply (command 0xFFFF), always sent in clear
  };

  // What a fault rule can be aimed at in a write.
  struct RequestView {
    uint16_t command = 0;
    std::optional<uint32_t> sub_command;  // Flash only, read from the plain bytes
    std::optional<uint32_t> parameter;
  };
  FaultRule* MatchWriteFault(const RequestView& request);
  FaultRule* MatchControlFault(uint32_t code);
  void ApplyCpldVersion(const std::string& version);
  void ApplyBackplaneVersion(const Guid& device, const std::string& version);
  Reply Dispatch(ChannelSecurity& sec, std::span<const uint8_t> req, bool encrypted,
                 const FaultRule* invalid, nlohmann::json& info);
  bool Allowed(const ChannelSecurity& sec, uint16_t command, bool encrypted,
               std::span<const uint8_t> token) const;

  Reply GetStatus(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply Ping(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply SecurityVerify(const ChannelSecurity& sec, std::span<const uint8_t> req,
                       const FaultRule* invalid);
  Reply GetCertificate(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply SetSymmetricKeys(ChannelSecurity& sec, std::span<const uint8_t> req,
                         const FaultRule* invalid, nlohmann::json& info);
  Reply Login(ChannelSecurity& sec, std::span<const uint8_t> req, const FaultRule* invalid,
              nlohmann::json& info);
  Reply IoAccess(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply Apml(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply PowerPic(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply BrenwickInfo(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply NvmeBackplanes(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply Inventory(std::span<const uint8_t> req, const FaultRule* invalid);
  Reply Flash(std::span<const uint8_t> req, nlohmann::json& info);
  void UpdateFlash();
  void FinishFlash(bool success);
  void ApplyVersion(const Guid& device, const std::string& version);

  // Wire form of a reply: encrypted under the channel's keys when the request
  // was, in clear (clear flag set) otherwise.
  Bytes Seal(ChannelSecurity& sec, const Bytes& plain, bool encrypt, nlohmann::json& info);

  Scenario& scenario_;
  Identity& identity_;
  std::string state_path_;
  FlashSession flash_;
  std::vector<QueuedPackage> queued_;
  std::vector<std::string> tasks_;  // the installation task queue
  std::optional<RestartRequest> pending_restart_;
  int64_t returns_ = 0;  // restarts and removals so far (for "after_restart" rules)
};

// Size of a command's normal reply, for replies made up by faults.
size_t NormalReplySize(uint16_t command);

}  // namespace vmp
