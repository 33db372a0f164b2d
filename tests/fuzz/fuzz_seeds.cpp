// Writes the seed files of the harnesses whose inputs are built here rather
// than kept in the tree:
//
//   fuzz-seed-writer FUZZER FOLDER
//
// FUZZER is chif_reply, vuza_replies, credentials, component_xml or
// discovery_report. The layouts are those the harnesses describe.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "chif/chif_internal.h"
#include "support/bytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns false when the file cannot be opened, fewer bytes than asked are written, or closing
// fails; an empty vector skips fwrite and still yields an empty file.
bool Write(const std::string& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A packet: header (size field = whole length), then `body`.
Bytes Packet(uint16_t command, const Bytes& body, uint8_t clear = 0, uint8_t flags = 0) {
  // Bytes 0-1 hold the total length, 4-5 the command, 6 and 7 the `clear` and `flags` arguments;
  // the rest stay zero, and the body follows the 8-byte header. For example, a 16-byte body gives
  // a size field of 24.
  Bytes p(8, 0);
  StoreU16(p.data(), static_cast<uint16_t>(8 + body.size()));
  StoreU16(p.data() + 4, command);
  p[6] = clear;
  p[7] = flags;
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// One record of the reply harnesses: u8 tag, u16 length, bytes.
void Add(Bytes& input, uint8_t tag, const Bytes& bytes) {
  // The length goes low byte first, matching the LoadU16 the reply harnesses use to read it back.
  input.push_back(tag);
  input.push_back(static_cast<uint8_t>(bytes.size()));
  input.push_back(static_cast<uint8_t>(bytes.size() >> 8));
  input.insert(input.end(), bytes.begin(), bytes.end());
}

// A zeroed body of `size` bytes whose first four bytes carry `status`; bodies under four bytes get
// no status at all, as the short error below relies on.
Bytes Status(uint32_t status, size_t size) {
  Bytes body(size, 0);
  if (size >= 4) StoreU32(body.data(), status);
  return body;
}

bool ChifReply(const std::string& dir) {
  struct Seed {
    const char* name;
    uint8_t mode;
    std::vector<std::pair<uint8_t, Bytes>> replies;
  };
  // In each seed, mode and how follow the chif_reply layout. For example, mode 0x06 is a clear
  // channel with a 4096-byte buffer and a VUZA request, 0x07 is the same with keys set, and 0x0F
  // adds GetStatus. How 0x0A stamps the sequence and the size, 0x0B also seals, 0x0F also flips a
  // tag bit, and 0x08 or 0x09 leave the sequence unset, giving a wrong reply before the right one.
  Bytes error = Packet(0xFFFF, Status(0xFFFF0004, 4));
  Bytes shortError = Packet(0xFFFF, {});
  Bytes answer = Packet(0x8113, Status(0, 16));
  Bytes secure = Packet(0x8113, Status(0, 16), 0, 1);
  Bytes forged = Packet(0x8113, Status(0, 16), 1, 0);
  Bytes status = Packet(0x8002, Status(0, 92));
  // A 24-byte packet that claims 0x2000 bytes. Its seed uses how 0x02, so the harness leaves this
  // size field as it is, and mode 0x02 gives a 64-byte buffer.
  Bytes oversized = answer;
  StoreU16(oversized.data(), 0x2000);
  // The 24-byte answer against mode 0x00 (16-byte buffer), or sealed against mode 0x01, covers a
  // reply larger than the buffer. A 4-byte reply with how 0x00 is shorter than the header and is
  // delivered unchanged.
  const Seed seeds[] = {
      {"clear-answer", 0x06, {{0x0A, answer}}},
      {"clear-error", 0x06, {{0x0A, error}}},
      {"clear-short-error", 0x06, {{0x0A, shortError}}},
      {"clear-wrong-then-right", 0x06, {{0x08, answer}, {0x0A, answer}}},
      {"clear-runt", 0x06, {{0x00, Bytes{1, 2, 3, 4}}}},
      {"clear-small-buffer", 0x00, {{0x0A, answer}}},
      {"clear-oversized", 0x02, {{0x02, oversized}}},
      {"sealed-answer", 0x07, {{0x0B, secure}}},
      {"sealed-error", 0x07, {{0x0B, Packet(0xFFFF, Status(0xFFFF0003, 4), 0, 1)}}},
      {"sealed-bad-tag", 0x07, {{0x0F, secure}}},
      {"sealed-overflow", 0x01, {{0x0B, secure}}},
      {"sealed-wrong-then-right", 0x07, {{0x09, secure}, {0x0B, secure}}},
      {"encrypted-channel-clear-reply", 0x07, {{0x0A, forged}}},
      {"encrypted-channel-clear-error", 0x07, {{0x0A, Packet(0xFFFF, Status(0xFFFF0004, 4), 1, 0)}}},
      {"encrypted-channel-get-status", 0x0F, {{0x0A, status}}},
      {"unsealed-on-encrypted-channel", 0x07, {{0x0A, secure}}},
  };
  for (const auto& s : seeds) {
    // Each seed file is the mode byte followed by one record per reply; the first failed write
    // stops the run.
    Bytes input{s.mode};
    for (const auto& [how, bytes] : s.replies) Add(input, how, bytes);
    if (!Write(dir + "/" + s.name, input)) return false;
  }
  return true;
}

bool VuzaReplies(const std::string& dir) {
  // Operation numbers as the harness counts them.
  enum : uint8_t {
    kVersion = 0, kVersionValue, kGeneration, kCpld, kPlatDef, kPowerPic, kBrenwick, kBrenwickVersion,
    kNvme, kInventory, kFlash, kFlashOther, kCollectList, kCollect
  };
  // The byte values poked into these packets are the fields the VUZA harness reads; they are
  // written as given and not derived here.
  Bytes getStatus = Packet(0x8002, Status(0, 92));
  getStatus[16] = 40;
  getStatus[17] = 2;
  StoreU32(getStatus.data() + 18, (27u << 26) | (3u << 22) | (14u << 17));
  getStatus[68] = 7;
  getStatus[71] = 5;
  Bytes io = Packet(0x8088, Bytes(20, 0));
  io[27] = 0x2A;
  Bytes apml = Packet(0x8200, Status(0, 4024));
  apml[32] = 1;
  apml[36] = 1;
  apml[98] = 1;
  apml[99] = 2;
  apml[132] = 3;
  apml[133] = 4;
  Bytes pic = Packet(0x8126, Status(0, 264));
  StoreU16(pic.data() + 12, 0x1203);
  Bytes brenwick = Packet(0x8113, Status(0, 16));
  brenwick[13] = 0x14;
  brenwick[16] = 5;
  brenwick[17] = 7;
  Bytes nvme = Packet(0x812A, Status(0, 8 + 2 * 88));
  StoreU32(nvme.data() + 12, 2);
  std::memcpy(nvme.data() + 16 + 8, "BACKPLANE-1", 11);
  Bytes inventory = Packet(0x8135, Status(0, 12 + 2 * 48));
  StoreU32(inventory.data() + 12, 1);
  StoreU32(inventory.data() + 16, 1);
  std::memcpy(inventory.data() + 20 + 16, "1.40", 4);
  std::memcpy(inventory.data() + 68 + 16, "2.10 (05/21/2019)", 17);
  Bytes flash = Packet(0x8089, Bytes(40, 0));
  StoreU32(flash.data() + 32, 2);
  struct Seed {
    const char* name;
    uint8_t op, flags;
    std::vector<std::pair<uint8_t, Bytes>> exchanges;
  };
  // Each record's first byte is the result the harness assigns to that exchange, so a seed lists
  // one record per exchange its operation makes; "collect" chains six.
  const Seed seeds[] = {
      {"version", kVersion, 0, {{0, getStatus}}},
      {"version-value", kVersionValue, 0, {{0, getStatus}}},
      {"generation-private-channel", kGeneration, 2, {{0, getStatus}}},
      {"cpld", kCpld, 0, {{0, io}}},
      {"cpld-retried", kCpld, 1, {{6, {}}, {0, io}}},
      {"platdef", kPlatDef, 0, {{0, apml}}},
      {"power-pic", kPowerPic, 0, {{0, pic}}},
      {"brenwick", kBrenwick, 0, {{0, brenwick}}},
      {"brenwick-version", kBrenwickVersion, 0, {{0, brenwick}}},
      {"brenwick-refused", kBrenwick, 0, {{0, Packet(0x8113, Status(1, 4))}}},
      {"nvme", kNvme, 0, {{0, nvme}}},
      {"inventory", kInventory, 0, {{0, inventory}}},
      {"inventory-chif-error", kInventory, 0, {{9, Packet(0xFFFF, Status(0xFFFF0001, 4))}}},
      {"flash-gen4", kFlash, 1 << 2, {{0, flash}}},
      {"flash-gen5", kFlashOther, 2 << 2, {{0, flash}}},
      {"collect-list", kCollectList, 0, {{0, inventory}}},
      {"collect", kCollect, 0, {{0, getStatus}, {0, apml}, {0, io}, {0, pic}, {0, brenwick}, {0, nvme}}},
  };
  for (const auto& s : seeds) {
    // The VUZA layout starts with two bytes, the operation number and its flags, before the
    // records.
    Bytes input{s.op, s.flags};
    for (const auto& [result, bytes] : s.exchanges) Add(input, result, bytes);
    if (!Write(dir + "/" + s.name, input)) return false;
  }
  return true;
}

bool Credentials(const std::string& dir) {
  // The library's own encoder makes the encoded seeds, so they match whatever ChifEncodeString
  // currently produces; a null result makes the whole step fail.
  char* user = ChifEncodeString("admin");
  char* password = ChifEncodeString("Quillon-Test-1");
  if (user == nullptr || password == nullptr) return false;
  std::string encoded = std::string("credfmt=encoded\nuser=") + user + "\npassword=" + password + "\n";
  // The strings are copied into std::string before they are freed, since the secret strings are
  // released right after.
  std::string encodedValue = password;
  ChifFreeSecretString(user);
  ChifFreeSecretString(password);
  // The plain seeds cover a comment line, spaces around '=', CRLF line ends, mixed-case keys and a
  // value holding '=' and ';'. The last covers an unknown credfmt, a ';' line, a line without '='
  // and an empty password.
  return Write(dir + "/plain", Text("# operator account\nuser = admin\npassword = Quillon-Test-1\n")) &&
         Write(dir + "/plain-crlf", Text("credfmt=plain\r\nUSER=admin\r\nPassword=p=w;rd\r\n")) &&
         Write(dir + "/encoded", Text(encoded)) && Write(dir + "/encoded-value", Text(encodedValue)) &&
         Write(dir + "/bad-format", Text("credfmt=other\nuser=a\n; comment\nnoise\npassword=\n"));
}

// Shared by the component_xml and discovery_report seeds: two languages for the name, a CDATA
// description holding '&' and '<', a version attribute and a software key path.
const char kDescription[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<qar_package version=\"1.0\">\n"
    "  <name>\n"
    "    <name_xlate lang=\"en\">Quillon Demo System ROM</name_xlate>\n"
    "    <name_xlate lang=\"de\">Quillon Demo System-ROM</name_xlate>\n"
    "  </name>\n"
    "  <description>\n"
    "    <description_xlate lang=\"en\"><![CDATA[Demo firmware & its <processor>]]></description_xlate>\n"
    "  </description>\n"
    "  <version value=\"2.12 (05/01/2026)\"/>\n"
    "  <sw_keys><sw_keys_and><sw_key name=\"ROM\">\n"
    "    <sw_key_expectedpath>firmware:sd:system</sw_key_expectedpath>\n"
    "  </sw_key></sw_keys_and></sw_keys>\n"
    "</qar_package>\n";

bool ComponentXml(const std::string& dir) {
  std::string hostile = kDescription;
  // Replaces the four characters "Demo", which find locates inside the CDATA section.
  hostile.replace(hostile.find("Demo firmware"), 4, "&#7;&amp;&lt;\"'");
  // latin1.xml carries byte 0xE9, which is not valid UTF-8 on its own.
  return Write(dir + "/demo.xml", Text(kDescription)) && Write(dir + "/hostile.xml", Text(hostile)) &&
         Write(dir + "/other-root.xml", Text("<other><name/></other>")) &&
         Write(dir + "/latin1.xml", Text("<qar_package><version value=\"2.1\xe9\"/></qar_package>"));
}

bool DiscoveryReport(const std::string& dir) {
  const std::string sep = "\x1f";
  std::string entities = kDescription;
  const std::string cdata = "<![CDATA[Demo firmware & its <processor>]]>";
  // &#0;, &#7; and &#xFFFE; are references to characters XML 1.0 does not allow, mixed with the
  // five predefined entities.
  entities.replace(entities.find(cdata), cdata.size(), "Bell &#7; nul &#0; tab &#9; &#xFFFE; &amp;&quot;&apos;&lt;&gt;");
  // A leading separator leaves field 0 empty, so no description file is read. Field 3's first byte
  // sets the install state modulo 10: '2' (50) gives 0, "\x02" gives 2 and '-' (45) gives 5. The
  // hex escapes end their literal so the next character is not read as part of the escape.
  return Write(dir + "/plain", Text(sep + "System ROM" + sep + "2.12" + sep + "2.10" + sep + "system" + sep +
                                    "deferred" + sep + "{0000}" + sep + "Model 10" + sep + "rom" + sep + "{1111}")) &&
         Write(dir + "/from-file", Text(std::string(kDescription) + sep + sep + sep + "\x02" "2.10")) &&
         Write(dir + "/entities", Text(entities)) &&
         Write(dir + "/controls", Text(sep + "a\x01\x07\x1b" "b" + sep + "<\"&'>" + sep + "--" + sep + "\t\r\n"));
}

}  // namespace

// The folder must already exist, because Write only creates files.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FUZZER FOLDER\n", argv[0]);
    return 2;
  }
  const std::string which = argv[1];
  const std::string dir = argv[2];
  bool ok = false;
  if (which == "chif_reply") {
    ok = ChifReply(dir);
  } else if (which == "vuza_replies") {
    ok = VuzaReplies(dir);
  } else if (which == "credentials") {
    ok = Credentials(dir);
  } else if (which == "component_xml") {
    ok = ComponentXml(dir);
  } else if (which == "discovery_report") {
    ok = DiscoveryReport(dir);
  } else {
    std::fprintf(stderr, "%s: unknown fuzzer %s\n", argv[0], which.c_str());
    return 2;
  }
  // Exit status 2 means bad usage or an unknown harness, 1 means a seed could not be written, and
  // 0 means success.
  return ok ? 0 : 1;
}
