// A scenario describes one server as the virtual management processor plays
// it: the processor itself, its security, the devices it answers for, and the
// faults it injects. The device part can be overridden by a state file that
// survives runs (what a flash changes).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "rest.h"

namespace vmp {

using Guid = std::array<uint8_t, 16>;  // Windows byte layout

struct Firmware {
  int major = 1;
  int minor = 0;
  int year = 2024;
  int month = 1;
  int day = 1;
  uint32_t PackedDate() const;
};

// The generation as an engine reads it from the two GetStatus bytes.
int GenerationFromStatusBytes(int type_byte, int generation_byte);

struct ProcessorConfig {
  int generation = 5;  // as the scenario names it; only sets the two bytes' defaults
  int type_byte = 7;
  int generation_byte = 5;
  int security_level = 3;
  // Every decision by generation uses the GetStatus bytes, as the engine does,
  // so that overriding them cannot make the two sides disagree.
  int Generation() const { return GenerationFromStatusBytes(type_byte, generation_byte); }
  // Security applies from generation 5 on; a level above 3 makes it required.
  bool SecurityAvailable() const { return Generation() >= 5; }
  bool SecurityRequired() const { return Generation() >= 5 && security_level > 3; }
};

struct Account {
  std::string user;
  std::string password;
  ~Account();
  Account() = default;
  Account(const Account&) = default;
  Account& operator=(const Account&) = default;
  Account(Account&&) = default;
  Account& operator=(Account&&) = default;
};

struct SecurityConfig {
  std::string certificate_path;  // empty: a key and certificate are made at start
  std::string private_key_path;
  std::vector<Account> accounts;
};

struct InventoryItem {
  Guid id{};
  std::string version;  // at most 32 characters (32: no terminator on the wire)
};

struct PlatDef {
  int major = 0, minor = 0, revision = 0, build = 0;
  int table_version = 1;
  int marker = 1;
};

struct PowerController {
  int flash_id = 0, major = 0, minor = 0, revision = 0;
  bool boot_loader = false;
};

struct Brenwick {
  int family = 0, major = 0, minor = 0, revision = 0;
};

struct NvmeBackplane {
  int major = 0, minor = 0, type = 0;
  bool boot_loader = false;
  std::string id;  // up to 16 bytes, not NUL-terminated on the wire when 16 long
};

// What a flash may change; saved in the state file.
struct Devices {
  Firmware firmware;
  std::vector<InventoryItem> inventory_devices;
  std::vector<InventoryItem> inventory_targets;
  std::vector<std::pair<uint32_t, uint8_t>> cpld_registers;  // index, value
  std::optional<PlatDef> platdef;
  std::optional<PowerController> power_controller;
  std::optional<Brenwick> brenwick;
  std::optional<std::vector<NvmeBackplane>> nvme_backplanes;
};

enum class FaultType {
  kNoReply,
  kDelay,
  kBusy,
  kWriteError,
  kBrokenPipe,
  kWrongSequence,
  kRunt,
  kOversized,
  kChifError,
  kBadTag,
  kStatus,
  kInvalid,
  kControlError,
  kOutput,
  kShort,
  kWithhold,
  kRemoval,
};

const char* FaultTypeName(FaultType t);

struct FaultRule {
  FaultType type = FaultType::kNoReply;
  std::optional<uint16_t> command;  // request command (low 15 bits); none: every command
  std::optional<uint32_t> control;  // control code, for control_error; none: every control
  bool on_controls = false;         // matches controls (control_error, withhold with "control")
  std::optional<uint32_t> sub_command;  // Flash sub-command (offset 16)
  std::optional<uint32_t> parameter;    // Flash parameter (offset 28)
  bool after_restart = false;       // counts only writes after a restart or removal
  int64_t skip = 0;                 // matching requests let through first
  int64_t count = -1;               // requests affected; -1: no limit
  // Parameters; which ones apply depends on the type.
  int64_t delay_ms = 0;
  uint32_t value = 0;  // status, Win32 code, or the invalid-response value
  bool value_given = false;
  uint32_t code = 0xFFFF0001;  // error reply code
  bool short_error = false;    // error reply without its code (8 bytes); status reply of 12 bytes
  int64_t bytes = 0;           // runt length / oversized total length
  int64_t wrong_replies = 1;
  bool then_reply = false;
  int64_t away_ms = -1;        // removal: scaled ms until the node is back; -1: never
  bool restart = false;        // removal: the processor starts afresh as after a restart
  // Run-time counters.
  int64_t seen = 0;
  int64_t applied = 0;
};

// How a dispatched image ends.
struct FlashOutcome {
  enum Kind { kSuccess, kFail, kStall, kEndless } kind = kSuccess;
  int64_t duration_ms = 9000;  // scaled; progress rises evenly over it
  int stop_percent = 50;       // fail/stall: where the progress stops
  std::optional<uint32_t> error_code;  // fail: internal code reported by query 3
};

// The device flash handler.
struct FlashConfig {
  int32_t open_result = 0;
  uint32_t handler_state = 0;  // state found by the first session (2 or 3: an old result)
  int32_t upload_result = 0;   // non-zero: every upload is refused with it
  std::optional<int32_t> dispatch_result;  // none: 0 when the image checks out, else 1
  FlashOutcome outcome;
  std::vector<std::pair<Guid, FlashOutcome>> by_device;  // overrides per device id
  bool idle_after_success = false;  // the handler drops back to idle by itself
  int64_t restart_delay_ms = 1000;  // after the close that ends a restarting flash
  int64_t restart_ms = 30000;       // how long the processor stays away; -1: for good
  // Register that takes a flashed programmable logic package's version byte.
  std::optional<uint32_t> cpld_version_register;
};

struct Scenario {
  std::string path;
  std::string name;
  ProcessorConfig processor;
  SecurityConfig security;
  Devices devices;
  FlashConfig flash;
  std::vector<FaultRule> faults;
  RestConfig rest;
};

// Loads and checks a scenario file. Every key is known; an unknown key, a
// value of the wrong type or out of range is an error naming the key.
bool LoadScenario(const std::string& path, Scenario& out, std::string& error);

// State file: {"format": 1, "devices": {...}, "queued": [...]}.
nlohmann::json DevicesToJson(const Devices& d);
bool DevicesFromJson(const nlohmann::json& j, Devices& d, std::string& error);

// Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional) into the
// Windows byte layout.
bool ParseGuid(const std::string& text, Guid& out);
std::string GuidText(const Guid& g);

// Command names accepted in fault rules ("GetStatus", "APML", ...).
std::optional<uint16_t> CommandByName(const std::string& name);
const char* CommandName(uint16_t command);
const char* ControlName(uint32_t code);

}  // namespace vmp
