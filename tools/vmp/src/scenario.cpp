/*
 * Turns a scenario JSON file into a Scenario and converts device state to and from JSON. A small
 * Reader wraps each JSON object, records which keys were read, checks types and ranges, and keeps
 * only the first error with its dotted path; Finish must come after all reads so unread keys count
 * as unknown. LoadScenario reads the top level in a fixed order (processor, security, device keys,
 * flash, rest, faults), and DevicesFromJson reuses ReadDeviceKeys for a state file's devices.
 * Nested readers share one error string, so once anything fails the later reads do nothing. Name
 * tables and helpers for commands, controls, fault types, GUID text and dates sit alongside.
 */
#include "scenario.h"

#include <cctype>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "crypto.h"

namespace vmp {

using nlohmann::json;

// Passes the password to Wipe whenever an account is destroyed, including the temporary ones
// LoadScenario moves into its list.
Account::~Account() {
  Wipe(password);
}

// Example: 2024-03-15 gives (34 << 26) | (3 << 22) | (15 << 17) = 0x88DE0000. The year range
// 1990..2053 that ParseDate enforces fits the six year bits.
uint32_t Firmware::PackedDate() const {
  // Bits 26-31 year - 1990, bits 22-25 month, bits 17-21 day.
  return (static_cast<uint32_t>(year - 1990) << 26) | (static_cast<uint32_t>(month) << 22) |
         (static_cast<uint32_t>(day) << 17);
}

namespace {

constexpr size_t kMaxInventoryEntries = 83;  // (4004 - 20) / 48
constexpr size_t kMaxBackplanes = 4;         // (368 - 16) / 88
// The whole file is read before this size is checked.
constexpr size_t kMaxScenarioBytes = 16u << 20;

struct CommandNameEntry {
  const char* name;
  uint16_t code;
};
constexpr CommandNameEntry kCommandNames[] = {
    {"GetStatus", 0x0002},       {"Login", 0x0078},          {"IoAccess", 0x0088},
    {"Flash", 0x0089},           {"Brenwick", 0x0113},       {"SecurityVerify", 0x0124},
    {"PowerPIC", 0x0126},        {"NVMeBackplane", 0x012A},  {"Inventory", 0x0135},
    {"GetCertificate", 0x0140},  {"SetSymmetricKeys", 0x0141}, {"APML", 0x0200},
    {"Ping", 0x0FFF},
};

struct ControlNameEntry {
  const char* name;
  uint32_t code;
};
constexpr ControlNameEntry kControlNames[] = {
    {"SET_PRIORITY", 0x00223208},
    {"SET_BUFFERS", 0x0022320C},
    {"CREATE_CHANNEL", 0x00223210},
    {"RESET_CHANNEL", 0x00223214},
};

struct FaultTypeEntry {
  const char* name;
  FaultType type;
};
// FaultTypeName and ReadFault both search this table; each type appears once, so a name maps to
// one type and back.
constexpr FaultTypeEntry kFaultTypes[] = {
    {"no_reply", FaultType::kNoReply},       {"delay", FaultType::kDelay},
    {"busy", FaultType::kBusy},              {"write_error", FaultType::kWriteError},
    {"broken_pipe", FaultType::kBrokenPipe}, {"wrong_sequence", FaultType::kWrongSequence},
    {"runt", FaultType::kRunt},              {"oversized", FaultType::kOversized},
    {"chif_error", FaultType::kChifError},   {"bad_tag", FaultType::kBadTag},
    {"status", FaultType::kStatus},          {"invalid", FaultType::kInvalid},
    {"control_error", FaultType::kControlError},
    {"output", FaultType::kOutput},          {"short", FaultType::kShort},
    {"withhold", FaultType::kWithhold},      {"removal", FaultType::kRemoval},
};

// Flash sub-commands and the query parameters, by the names fault rules use.
struct NumberName {
  const char* name;
  uint32_t number;
};
constexpr NumberName kSubCommandNames[] = {
    {"open", 1}, {"close", 2}, {"upload", 3}, {"dispatch", 4}, {"query", 5}, {"reset", 6},
};
// Named query parameters are only valid on this sub-command, which ReadFault checks.
constexpr uint32_t kSubCommandQuery = 5;
constexpr NumberName kQueryParameterNames[] = {
    {"state", 1}, {"percent", 2}, {"error_code", 3},
};
// Rules that name a sub-command or parameter, or are of type output, are tied to this command.
constexpr uint16_t kFlashCommand = 0x0089;

// Accepts an optional leading '-', then decimal or "0x" hex, and the whole text must be consumed.
// Examples: "-0x10" gives -16, "0x" alone is read as decimal and fails at the 'x', "+5" fails, and
// magnitudes above INT64_MAX fail.
bool ParseIntText(const std::string& s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = b + s.size();
  bool neg = false;
  if (*b == '-') {
    neg = true;
    ++b;
  }
  int base = 10;
  if (e - b > 2 && b[0] == '0' && (b[1] == 'x' || b[1] == 'X')) {
    base = 16;
    b += 2;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v, base);
  if (ec != std::errc() || p != e || v > static_cast<uint64_t>(INT64_MAX)) return false;
  out = neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

// Reads one object, remembers which keys were used, and reports the first
// problem with its path ("faults[2].count: ...").
class Reader {
 public:
  // A non-object fails at once; every later read then returns nothing and Finish does nothing, so
  // this is the error reported.
  Reader(const json& j, std::string path, std::string& error)
      : j_(j), path_(std::move(path)), error_(error) {
    if (!j_.is_object()) Fail(path_, "must be an object");
  }

  bool ok() const { return error_.empty(); }
  bool Has(const char* key) const { return j_.is_object() && j_.contains(key); }
  bool IsNull(const char* key) const { return Has(key) && j_.at(key).is_null(); }
  // The top-level reader has an empty path, so its keys appear bare, such as "name: must be a
  // text".
  std::string Path(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  // The key counts as used even when it is absent or an error already exists, so Finish never
  // reports a key that the code asked for.
  const json* Get(const char* key) {
    used_.push_back(key);
    if (!j_.is_object()) return nullptr;
    auto it = j_.find(key);
    return it == j_.end() ? nullptr : &*it;
  }

  // An absent key leaves `out` alone, so whatever the caller stored beforehand acts as the
  // default. Example: "major": 300 with range 0..255 fails with "must be between 0 and 255".
  void Int(const char* key, int64_t& out, int64_t lo, int64_t hi) {
    const json* v = Get(key);
    if (v == nullptr || !ok()) return;
    int64_t x = 0;
    if (!IntValue(*v, x)) {
      Fail(Path(key), "must be an integer (or a \"0x...\" text)");
      return;
    }
    if (x < lo || x > hi) {
      Fail(Path(key), "must be between " + std::to_string(lo) + " and " + std::to_string(hi));
      return;
    }
    out = x;
  }
  void Int(const char* key, int& out, int64_t lo, int64_t hi) {
    // Starts from the current value, so an absent key writes that same value back.
    int64_t x = out;
    Int(key, x, lo, hi);
    out = static_cast<int>(x);
  }
  void Bool(const char* key, bool& out) {
    const json* v = Get(key);
    if (v == nullptr || !ok()) return;
    if (!v->is_boolean()) {
      Fail(Path(key), "must be true or false");
      return;
    }
    out = v->get<bool>();
  }
  // `out` is assigned before the length check, so a text that is too long is still stored while
  // the error is set.
  void String(const char* key, std::string& out, size_t max_len) {
    const json* v = Get(key);
    if (v == nullptr || !ok()) return;
    if (!v->is_string()) {
      Fail(Path(key), "must be a text");
      return;
    }
    out = v->get<std::string>();
    if (out.size() > max_len) Fail(Path(key), "is longer than " + std::to_string(max_len));
  }

  // Call last: any key not read is a typo or an unsupported setting.
  void Finish() {
    // Each key of the object is looked up in used_ by a linear scan, and the first unread key in
    // the object's iteration order is reported.
    if (!ok() || !j_.is_object()) return;
    for (auto it = j_.begin(); it != j_.end(); ++it) {
      bool known = false;
      for (const auto& k : used_) known = known || k == it.key();
      if (!known) {
        Fail(Path(it.key().c_str()), "unknown key");
        return;
      }
    }
  }

  // Only the first failure is kept, so the message names the earliest problem in reading order.
  void Fail(const std::string& where, const std::string& what) {
    if (error_.empty()) error_ = where + ": " + what;
  }

  // Accepts JSON integers and integer texts but not floating numbers or booleans. An unsigned
  // value above INT64_MAX is refused before get<int64_t> could wrap it.
  static bool IntValue(const json& v, int64_t& out) {
    if (v.is_number_integer()) {
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return false;
      out = v.get<int64_t>();
      return true;
    }
    if (v.is_string()) return ParseIntText(v.get<std::string>(), out);
    return false;
  }

 private:
  const json& j_;
  std::string path_;
  std::string& error_;
  std::vector<std::string> used_;
};

// The trailing %c makes a text with extra characters match four fields instead of three, so it is
// refused. Example: "2024-03-15x" fails both forms.
bool ParseDate(const std::string& text, Firmware& fw) {
  // YYYY-MM-DD or MM/DD/YYYY
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) == 3 ||
      std::sscanf(text.c_str(), "%2d/%2d/%4d%c", &m, &d, &y, &tail) == 3) {
    if (y < 1990 || y > 2053 || m < 1 || m > 12 || d < 1 || d > 31) return false;
    fw.year = y;
    fw.month = m;
    fw.day = d;
    return true;
  }
  return false;
}

// The date is optional: an absent or empty "date" leaves the firmware date as it was.
void ReadFirmware(const json& j, const std::string& path, Firmware& fw, std::string& error) {
  Reader r(j, path, error);
  r.Int("major", fw.major, 0, 255);
  r.Int("minor", fw.minor, 0, 255);
  std::string date;
  r.String("date", date, 32);
  if (r.ok() && !date.empty() && !ParseDate(date, fw))
    r.Fail(r.Path("date"), "must be YYYY-MM-DD (or MM/DD/YYYY) between 1990 and 2053");
  r.Finish();
}

// An absent or null list gives an empty output; any other non-list is an error.
void ReadInventoryList(const json* list, const std::string& path, std::vector<InventoryItem>& out,
                       std::string& error) {
  out.clear();
  if (list == nullptr || list->is_null()) return;
  if (!list->is_array()) {
    error = path + ": must be a list";
    return;
  }
  for (size_t i = 0; i < list->size() && error.empty(); ++i) {
    const std::string p = path + "[" + std::to_string(i) + "]";
    Reader r((*list)[i], p, error);
    InventoryItem item;
    std::string id;
    r.String("id", id, 64);
    if (r.ok() && !ParseGuid(id, item.id)) r.Fail(r.Path("id"), "is not a GUID");
    if (r.ok() && !(*list)[i].contains("id")) r.Fail(r.Path("id"), "is required");
    r.String("version", item.version, 32);
    r.Finish();
    // The item is added even after an error, but the loop condition stops at that point and
    // callers give up on any error.
    out.push_back(item);
  }
}

}  // namespace

// Example: type byte 7 with generation byte 0 gives 3, type byte 7 with generation byte 6 gives 6,
// and type byte 4 gives 2 whatever the generation byte. LoadScenario derives the two bytes from a
// generation so that this mapping gives that generation back.
int GenerationFromStatusBytes(int type_byte, int generation_byte) {
  if (type_byte <= 3) return 1;
  if (type_byte == 4) return 2;
  if (type_byte == 5) return 3;
  return generation_byte != 0 ? generation_byte : 3;
}

const char* FaultTypeName(FaultType t) {
  for (const auto& e : kFaultTypes)
    if (e.type == t) return e.name;
  return "?";
}

std::optional<uint16_t> CommandByName(const std::string& name) {
  for (const auto& e : kCommandNames)
    if (name == e.name) return e.code;
  return std::nullopt;
}

const char* CommandName(uint16_t command) {
  // Bit 15 is masked off, so a code with and without it maps to the same name.
  for (const auto& e : kCommandNames)
    if ((command & 0x7FFF) == e.code) return e.name;
  return nullptr;
}

const char* ControlName(uint32_t code) {
  for (const auto& e : kControlNames)
    if (code == e.code) return e.name;
  return nullptr;
}

// Takes the 36-character form with or without braces, in either letter case. Example:
// "{00112233-4455-6677-8899-aabbccddeeff}" is stored as 33 22 11 00 55 44 77 66 88 99 aa bb cc dd
// ee ff.
bool ParseGuid(const std::string& text_in, Guid& out) {
  std::string t = text_in;
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() != 36 || t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return false;
  std::string hex;
  for (size_t i = 0; i < t.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) continue;
    if (!std::isxdigit(static_cast<unsigned char>(t[i]))) return false;
    hex += t[i];
  }
  uint8_t raw[16];
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    // The digits were checked above, so the from_chars result needs no test.
    std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, v, 16);
    raw[i] = static_cast<uint8_t>(v);
  }
  // Text order is Data1 (u32), Data2 (u16), Data3 (u16), Data4[8]; the first
  // three are stored little-endian.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) out[static_cast<size_t>(i)] = raw[order[i]];
  return true;
}

// Reverses ParseGuid's byte order and always writes braces and lower case, so an uppercase GUID
// read in comes back out lowercase.
std::string GuidText(const Guid& g) {
  char buf[40];
  std::snprintf(buf, sizeof buf,
                "{%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g[3],
                g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13],
                g[14], g[15]);
  return buf;
}

// Writes every device key, with absent optional devices as null, so DevicesFromJson on the result
// resets those devices rather than keeping the scenario's. The date goes out as YYYY-MM-DD, a form
// ParseDate accepts, and register indexes as decimal texts, which ParseIntText reads back.
json DevicesToJson(const Devices& d) {
  json j = json::object();
  j["firmware"] = {{"major", d.firmware.major},
                   {"minor", d.firmware.minor},
                   {"date", [&] {
                      char buf[16];
                      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.firmware.year,
                                    d.firmware.month, d.firmware.day);
                      return std::string(buf);
                    }()}};
  auto list = [](const std::vector<InventoryItem>& items) {
    json a = json::array();
    for (const auto& it : items) a.push_back({{"id", GuidText(it.id)}, {"version", it.version}});
    return a;
  };
  j["inventory"] = {{"devices", list(d.inventory_devices)},
                    {"targets", list(d.inventory_targets)}};
  json regs = json::object();
  // Two entries with the same index end up as one key, keeping the later value.
  for (const auto& [index, value] : d.cpld_registers) regs[std::to_string(index)] = value;
  j["cpld_registers"] = regs;
  if (d.platdef) {
    const auto& p = *d.platdef;
    j["platdef"] = {{"major", p.major},        {"minor", p.minor},
                    {"revision", p.revision},  {"build", p.build},
                    {"table_version", p.table_version}, {"marker", p.marker}};
  } else {
    j["platdef"] = nullptr;
  }
  if (d.power_controller) {
    const auto& p = *d.power_controller;
    j["power_controller"] = {{"flash_id", p.flash_id}, {"major", p.major},
                             {"minor", p.minor},       {"revision", p.revision},
                             {"boot_loader", p.boot_loader}};
  } else {
    j["power_controller"] = nullptr;
  }
  if (d.brenwick) {
    const auto& b = *d.brenwick;
    j["brenwick"] = {{"family", b.family}, {"major", b.major}, {"minor", b.minor},
                     {"revision", b.revision}};
  } else {
    j["brenwick"] = nullptr;
  }
  if (d.nvme_backplanes) {
    json a = json::array();
    for (const auto& b : *d.nvme_backplanes)
      a.push_back({{"major", b.major},
                   {"minor", b.minor},
                   {"type", b.type},
                   {"boot_loader", b.boot_loader},
                   {"id", b.id}});
    j["nvme_backplanes"] = a;
  } else {
    j["nvme_backplanes"] = nullptr;
  }
  return j;
}

namespace {

// Reads the device keys of an object (a scenario's top level or a state
// file's "devices") into d; keys that are absent leave d as it is.
void ReadDeviceKeys(Reader& r, Devices& d, bool with_firmware, std::string& error) {
  // With with_firmware false, "firmware" is never read, so Finish reports a top-level "firmware"
  // in a scenario as an unknown key.
  if (const json* fw = with_firmware ? r.Get("firmware") : nullptr; fw != nullptr && r.ok())
    ReadFirmware(*fw, r.Path("firmware"), d.firmware, error);

  // A present "inventory" replaces both lists and null clears them; no list is merged with earlier
  // entries.
  if (const json* inv = r.Get("inventory"); inv != nullptr && r.ok()) {
    d.inventory_devices.clear();
    d.inventory_targets.clear();
    if (!inv->is_null()) {
      Reader ir(*inv, r.Path("inventory"), error);
      ReadInventoryList(ir.Get("devices"), ir.Path("devices"), d.inventory_devices, error);
      if (ir.ok())
        ReadInventoryList(ir.Get("targets"), ir.Path("targets"), d.inventory_targets, error);
      // The limit counts both lists together, so 50 devices and 34 targets fail.
      if (ir.ok() && d.inventory_devices.size() + d.inventory_targets.size() > kMaxInventoryEntries)
        ir.Fail(ir.Path("devices"), "devices and targets together must not exceed 83 entries");
      ir.Finish();
    }
  }

  // Keys are register indexes in decimal or "0x" text and values are 0..255 as numbers or texts. A
  // present object replaces all registers, stored in the object's key order.
  if (const json* regs = r.Get("cpld_registers"); regs != nullptr && r.ok()) {
    d.cpld_registers.clear();
    if (!regs->is_null()) {
      if (!regs->is_object()) {
        r.Fail(r.Path("cpld_registers"), "must be an object of register index to value");
      } else {
        for (auto it = regs->begin(); it != regs->end() && r.ok(); ++it) {
          int64_t index = 0, value = 0;
          const std::string p = r.Path("cpld_registers") + "." + it.key();
          if (!ParseIntText(it.key(), index) || index < 0 || index > 0xFFFFFFFFll)
            r.Fail(p, "register index must be a number");
          else if (!Reader::IntValue(it.value(), value) || value < 0 || value > 255)
            r.Fail(p, "register value must be 0..255");
          else
            d.cpld_registers.emplace_back(static_cast<uint32_t>(index),
                                          static_cast<uint8_t>(value));
        }
      }
    }
  }

  // As with the blocks below, null removes the device, and an object replaces it with a value
  // built from the type's defaults, not merged with what was there.
  if (const json* pd = r.Get("platdef"); pd != nullptr && r.ok()) {
    d.platdef.reset();
    if (!pd->is_null()) {
      Reader pr(*pd, r.Path("platdef"), error);
      PlatDef p;
      pr.Int("major", p.major, 0, 255);
      pr.Int("minor", p.minor, 0, 255);
      pr.Int("revision", p.revision, 0, 255);
      pr.Int("build", p.build, 0, 255);
      pr.Int("table_version", p.table_version, 0, 255);
      pr.Int("marker", p.marker, 0, 255);
      pr.Finish();
      d.platdef = p;
    }
  }

  if (const json* pc = r.Get("power_controller"); pc != nullptr && r.ok()) {
    d.power_controller.reset();
    if (!pc->is_null()) {
      Reader pr(*pc, r.Path("power_controller"), error);
      PowerController p;
      pr.Int("flash_id", p.flash_id, 0, 255);
      pr.Int("major", p.major, 0, 15);
      pr.Int("minor", p.minor, 0, 15);
      pr.Int("revision", p.revision, 0, 255);
      pr.Bool("boot_loader", p.boot_loader);
      pr.Finish();
      d.power_controller = p;
    }
  }

  if (const json* bw = r.Get("brenwick"); bw != nullptr && r.ok()) {
    d.brenwick.reset();
    if (!bw->is_null()) {
      Reader br(*bw, r.Path("brenwick"), error);
      Brenwick b;
      br.Int("family", b.family, 0, 255);
      br.Int("major", b.major, 0, 15);
      br.Int("minor", b.minor, 0, 15);
      br.Int("revision", b.revision, 0, 127);
      br.Finish();
      d.brenwick = b;
    }
  }

  if (const json* nv = r.Get("nvme_backplanes"); nv != nullptr && r.ok()) {
    d.nvme_backplanes.reset();
    if (!nv->is_null()) {
      // A non-list or more than four backplanes fails; each backplane's "id" is a text of at most
      // 16 characters.
      if (!nv->is_array() || nv->size() > kMaxBackplanes) {
        r.Fail(r.Path("nvme_backplanes"), "must be a list of at most 4 backplanes");
      } else {
        std::vector<NvmeBackplane> list;
        for (size_t i = 0; i < nv->size() && r.ok(); ++i) {
          Reader br((*nv)[i], r.Path("nvme_backplanes") + "[" + std::to_string(i) + "]", error);
          NvmeBackplane b;
          br.Int("major", b.major, 0, 255);
          br.Int("minor", b.minor, 0, 255);
          br.Int("type", b.type, 0, 255);
          br.Bool("boot_loader", b.boot_loader);
          br.String("id", b.id, 16);
          br.Finish();
          list.push_back(b);
        }
        d.nvme_backplanes = std::move(list);
      }
    }
  }
}

// Reads the keys first, then checks the combinations. The checks write straight to `error` with
// the rule's path, because the Reader has already finished.
void ReadFault(const json& j, const std::string& path, FaultRule& f, std::string& error) {
  Reader r(j, path, error);
  std::string type;
  r.String("type", type, 32);
  bool found = false;
  for (const auto& e : kFaultTypes) {
    if (type == e.name) {
      f.type = e.type;
      found = true;
    }
  }
  if (r.ok() && !found) r.Fail(r.Path("type"), "unknown fault type \"" + type + "\"");

  if (const json* c = r.Get("command"); c != nullptr && r.ok()) {
    // A name comes from the command table; a number has bit 15 cleared, so 0x8089 and 0x0089 both
    // aim at Flash.
    int64_t code = 0;
    if (c->is_string() && CommandByName(c->get<std::string>()))
      f.command = *CommandByName(c->get<std::string>());
    else if (Reader::IntValue(*c, code) && code >= 0 && code <= 0xFFFF)
      f.command = static_cast<uint16_t>(code & 0x7FFF);
    else
      r.Fail(r.Path("command"), "must be a command name or code");
  }
  if (const json* c = r.Get("control"); c != nullptr && r.ok()) {
    int64_t code = 0;
    bool named = false;
    if (c->is_string()) {
      for (const auto& e : kControlNames) {
        if (c->get<std::string>() == e.name) {
          f.control = e.code;
          named = true;
        }
      }
    }
    // A text that is no control name is then tried as a number, so "0x00223210" and
    // "CREATE_CHANNEL" mean the same code.
    if (!named) {
      if (Reader::IntValue(*c, code) && code >= 0 && code <= 0xFFFFFFFFll)
        f.control = static_cast<uint32_t>(code);
      else
        r.Fail(r.Path("control"), "must be a control name or code");
    }
  }
  // A Flash sub-command and parameter, by name or number.
  bool named_parameter = false;
  if (const json* c = r.Get("sub_command"); c != nullptr && r.ok()) {
    int64_t n = 0;
    if (c->is_string()) {
      for (const auto& e : kSubCommandNames)
        if (c->get<std::string>() == e.name) f.sub_command = e.number;
    }
    // A name sets sub_command in the loop above; otherwise a number from 1 to 6 is accepted.
    if (!f.sub_command && Reader::IntValue(*c, n) && n >= 1 && n <= 6)
      f.sub_command = static_cast<uint32_t>(n);
    if (!f.sub_command)
      r.Fail(r.Path("sub_command"),
             "must be open, close, upload, dispatch, query, reset or a number 1..6");
  }
  if (const json* c = r.Get("parameter"); c != nullptr && r.ok()) {
    int64_t n = 0;
    if (c->is_string()) {
      for (const auto& e : kQueryParameterNames) {
        if (c->get<std::string>() == e.name) {
          f.parameter = e.number;
          named_parameter = true;
        }
      }
    }
    // Numeric parameters may be any 32-bit value and leave named_parameter false, so only named
    // ones must go with the query sub-command.
    if (!f.parameter && Reader::IntValue(*c, n) && n >= 0 && n <= 0xFFFFFFFFll)
      f.parameter = static_cast<uint32_t>(n);
    if (!f.parameter)
      r.Fail(r.Path("parameter"), "must be state, percent, error_code or a number");
  }
  r.Bool("after_restart", f.after_restart);
  r.Int("away_ms", f.away_ms, -1, 24ll * 3600 * 1000);
  r.Bool("restart", f.restart);
  r.Int("skip", f.skip, 0, INT64_MAX);
  r.Int("count", f.count, -1, INT64_MAX);
  r.Int("delay_ms", f.delay_ms, 0, 24ll * 3600 * 1000);
  // value_given is set only when the key is present, so the type defaults below apply only when it
  // is absent.
  if (r.Has("value")) {
    int64_t v = 0;
    r.Int("value", v, 0, 0xFFFFFFFFll);
    f.value = static_cast<uint32_t>(v);
    f.value_given = true;
  }
  int64_t code = f.code;
  r.Int("code", code, 0, 0xFFFFFFFFll);
  f.code = static_cast<uint32_t>(code);
  r.Bool("short", f.short_error);
  r.Int("bytes", f.bytes, 0, 16383);
  r.Int("wrong_replies", f.wrong_replies, 1, 16);
  r.Bool("then_reply", f.then_reply);
  std::string comment;
  r.String("comment", comment, 4096);
  r.Finish();
  if (!r.ok()) return;

  // Defaults that depend on the type.
  if (!f.value_given) {
    // Type-specific defaults for "value" when the rule gives none.
    switch (f.type) {
      case FaultType::kWriteError: f.value = 109; break;
      case FaultType::kControlError: f.value = 31; break;
      case FaultType::kStatus: f.value = 1; break;
      default: break;
    }
  }
  // control_error always applies to control codes; withhold applies to them only when a control is
  // named, and otherwise to writes.
  f.on_controls = f.type == FaultType::kControlError ||
                  (f.type == FaultType::kWithhold && f.control.has_value());
  const bool flash_filter = f.sub_command || f.parameter;
  // The first failing check sets the error. Example: {"type":"output","command":"Ping"} fails with
  // ".command: output applies only to Flash replies".
  if (f.type == FaultType::kControlError && f.command)
    error = path + ": control_error matches controls, not commands (use \"control\")";
  else if (f.type != FaultType::kControlError && f.type != FaultType::kWithhold && f.control)
    error = path + ": only control_error and withhold take \"control\"";
  else if (f.on_controls && (f.command || flash_filter))
    error = path + ": a rule for controls takes no \"command\", \"sub_command\" or \"parameter\"";
  else if ((flash_filter || f.type == FaultType::kOutput) && f.command && *f.command != kFlashCommand)
    error = path + ".command: " +
            (flash_filter ? std::string("\"sub_command\" and \"parameter\" are Flash fields")
                          : std::string("output applies only to Flash replies"));
  else if (named_parameter && f.sub_command && *f.sub_command != kSubCommandQuery)
    error = path + ".parameter: state, percent and error_code are query parameters";
  else if (f.type == FaultType::kDelay && f.delay_ms == 0 && !j.contains("delay_ms"))
    error = path + ".delay_ms: is required for a delay";
  else if (f.type == FaultType::kOutput && !f.value_given)
    error = path + ".value: is required for output";
  else if (f.type == FaultType::kShort && j.contains("bytes") && f.bytes < 8)
    error = path + ".bytes: a short reply keeps at least its 8-byte header";
  if (!error.empty()) return;
  // Rules about Flash fields match Flash requests only.
  if ((flash_filter || f.type == FaultType::kOutput) && !f.command) f.command = kFlashCommand;
  // Default sizes apply only when "bytes" is absent, so an explicit 0 for a runt is kept.
  if (f.type == FaultType::kRunt && !j.contains("bytes")) f.bytes = 6;
  if (f.type == FaultType::kShort && !j.contains("bytes")) f.bytes = 12;
}

// Absent keys keep o's values, which lets by_device entries inherit from the flash-wide outcome.
void ReadOutcome(Reader& r, FlashOutcome& o) {
  std::string kind;
  if (r.Has("outcome")) {
    r.String("outcome", kind, 16);
    if (kind == "success") o.kind = FlashOutcome::kSuccess;
    else if (kind == "fail") o.kind = FlashOutcome::kFail;
    else if (kind == "stall") o.kind = FlashOutcome::kStall;
    else if (kind == "endless") o.kind = FlashOutcome::kEndless;
    else r.Fail(r.Path("outcome"), "must be \"success\", \"fail\", \"stall\" or \"endless\"");
  }
  r.Int("duration_ms", o.duration_ms, 0, 24ll * 3600 * 1000);
  r.Int("stop_percent", o.stop_percent, 0, 99);
  if (r.Has("error_code")) {
    int64_t v = 0;
    // The upper bound stops one short of 0xFFFFFFFF.
    r.Int("error_code", v, 0, 0xFFFFFFFEll);
    o.error_code = static_cast<uint32_t>(v);
  }
}

void ReadFlash(const json& j, FlashConfig& f, std::string& error) {
  Reader r(j, "flash", error);
  int64_t v = f.open_result;
  r.Int("open_result", v, INT32_MIN, INT32_MAX);
  f.open_result = static_cast<int32_t>(v);
  v = f.handler_state;
  r.Int("handler_state", v, 0, 0xFFFFFFFFll);
  f.handler_state = static_cast<uint32_t>(v);
  v = f.upload_result;
  r.Int("upload_result", v, INT32_MIN, INT32_MAX);
  f.upload_result = static_cast<int32_t>(v);
  // dispatch_result stays unset when absent or null; the Get only marks the key as read so Finish
  // accepts a null.
  if (r.Has("dispatch_result") && !r.IsNull("dispatch_result")) {
    v = 0;
    r.Int("dispatch_result", v, INT32_MIN, INT32_MAX);
    f.dispatch_result = static_cast<int32_t>(v);
  } else {
    r.Get("dispatch_result");
  }
  ReadOutcome(r, f.outcome);
  if (r.Has("after_success")) {
    std::string after;
    r.String("after_success", after, 16);
    // Any other text fails, and an absent key leaves idle_after_success as it was.
    if (after == "idle") f.idle_after_success = true;
    else if (after == "finished") f.idle_after_success = false;
    else r.Fail(r.Path("after_success"), "must be \"finished\" or \"idle\"");
  }
  r.Int("restart_delay_ms", f.restart_delay_ms, 0, 24ll * 3600 * 1000);
  r.Int("restart_ms", f.restart_ms, -1, 24ll * 3600 * 1000);
  if (r.Has("cpld_version_register") && !r.IsNull("cpld_version_register")) {
    v = 0;
    r.Int("cpld_version_register", v, 0, 0xFFFFFFFFll);
    f.cpld_version_register = static_cast<uint32_t>(v);
  } else {
    r.Get("cpld_version_register");
  }
  // ReadOutcome for the flash-wide outcome runs before this block, so every entry starts from that
  // outcome whatever the key order in the file. The first key that is not a GUID stops the loop.
  if (const json* bd = r.Get("by_device"); bd != nullptr && r.ok()) {
    if (!bd->is_object()) {
      r.Fail(r.Path("by_device"), "must be an object of device id to outcome");
    } else {
      for (auto it = bd->begin(); it != bd->end() && r.ok(); ++it) {
        Guid id{};
        if (!ParseGuid(it.key(), id)) {
          r.Fail(r.Path("by_device") + "." + it.key(), "is not a GUID");
          break;
        }
        FlashOutcome o = f.outcome;
        Reader orr(it.value(), r.Path("by_device") + "." + it.key(), error);
        ReadOutcome(orr, o);
        orr.Finish();
        f.by_device.emplace_back(id, o);
      }
    }
  }
  r.Finish();
}

}  // namespace

// Firmware is included here. Absent keys leave `d` as it was, so a state file overrides only what
// it names, and on an error `d` may be partly changed.
bool DevicesFromJson(const json& j, Devices& d, std::string& error) {
  error.clear();
  Reader r(j, "devices", error);
  ReadDeviceKeys(r, d, true, error);
  r.Finish();
  return error.empty();
}

bool LoadScenario(const std::string& path, Scenario& out, std::string& error) {
  error.clear();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot open scenario " + path;
    return false;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  if (text.size() > kMaxScenarioBytes) {
    error = "scenario " + path + " is too large";
    return false;
  }
  // No callback, no exceptions (errors come back as a discarded value), and comments in the file
  // are ignored.
  json j = json::parse(text, nullptr, false, true);
  if (j.is_discarded()) {
    error = "scenario " + path + " is not valid JSON";
    return false;
  }

  // Everything is built in a local Scenario; `out` is replaced only on success.
  Scenario s;
  s.path = path;
  // Files named in the scenario are relative to the scenario's folder.
  std::string dir;
  // dir keeps its trailing slash; a path without a slash leaves files relative to the working
  // directory.
  if (auto slash = path.find_last_of('/'); slash != std::string::npos) dir = path.substr(0, slash + 1);
  // Empty and absolute paths stay as given.
  auto resolve = [&dir](const std::string& p) { return p.empty() || p[0] == '/' ? p : dir + p; };

  Reader r(j, "", error);
  r.String("name", s.name, 256);
  std::string description;
  // The description is read only so that Finish accepts it.
  r.String("description", description, 65536);

  if (const json* p = r.Get("processor"); p != nullptr && r.ok()) {
    Reader pr(*p, "processor", error);
    pr.Int("generation", s.processor.generation, 1, 255);
    // The type and generation bytes follow from the generation unless given.
    const int g = s.processor.generation;
    // Example: generation 2 gives type byte 4 and generation byte 0, and generation 6 gives 7 and
    // 6. Explicit type_byte or generation_byte values read next override these.
    s.processor.type_byte = g <= 1 ? 3 : g == 2 ? 4 : g == 3 ? 5 : 7;
    s.processor.generation_byte = g >= 4 ? g : 0;
    pr.Int("type_byte", s.processor.type_byte, 0, 255);
    pr.Int("generation_byte", s.processor.generation_byte, 0, 255);
    pr.Int("security_level", s.processor.security_level, 0, 255);
    if (const json* fw = pr.Get("firmware"); fw != nullptr && pr.ok())
      ReadFirmware(*fw, "processor.firmware", s.devices.firmware, error);
    pr.Finish();
  }

  if (const json* sec = r.Get("security"); sec != nullptr && r.ok()) {
    Reader sr(*sec, "security", error);
    sr.String("certificate", s.security.certificate_path, 4096);
    sr.String("private_key", s.security.private_key_path, 4096);
    // A certificate and a private key must be given together or not at all.
    if (sr.ok() && s.security.certificate_path.empty() != s.security.private_key_path.empty())
      sr.Fail("security", "\"certificate\" and \"private_key\" go together");
    s.security.certificate_path = resolve(s.security.certificate_path);
    s.security.private_key_path = resolve(s.security.private_key_path);
    // Each account needs a non-empty user; user and password are each at most 127 characters.
    if (const json* acc = sr.Get("accounts"); acc != nullptr && sr.ok()) {
      if (!acc->is_array()) {
        sr.Fail("security.accounts", "must be a list");
      } else {
        for (size_t i = 0; i < acc->size() && sr.ok(); ++i) {
          Reader ar((*acc)[i], "security.accounts[" + std::to_string(i) + "]", error);
          Account a;
          ar.String("user", a.user, 127);
          ar.String("password", a.password, 127);
          if (ar.ok() && a.user.empty()) ar.Fail(ar.Path("user"), "is required");
          ar.Finish();
          s.security.accounts.push_back(std::move(a));
        }
      }
    }
    sr.Finish();
  }

  // The processor's firmware sits under "processor" in a scenario.
  ReadDeviceKeys(r, s.devices, false, error);

  if (const json* fl = r.Get("flash"); fl != nullptr && r.ok()) ReadFlash(*fl, s.flash, error);
  // A null "rest" leaves the default config.
  if (const json* rest = r.Get("rest"); rest != nullptr && r.ok() && !rest->is_null()) {
    ReadRestConfig(*rest, s.rest, error);
  }

  if (const json* faults = r.Get("faults"); faults != nullptr && r.ok()) {
    if (!faults->is_array()) {
      r.Fail("faults", "must be a list");
    } else {
      // Rules are kept in file order; reading stops at the first bad rule.
      for (size_t i = 0; i < faults->size() && r.ok(); ++i) {
        FaultRule f;
        ReadFault((*faults)[i], "faults[" + std::to_string(i) + "]", f, error);
        s.faults.push_back(f);
      }
    }
  }
  r.Finish();
  if (!error.empty()) {
    // Every message is prefixed with the scenario's file path.
    error = path + ": " + error;
    return false;
  }
  out = std::move(s);
  return true;
}

}  // namespace vmp
