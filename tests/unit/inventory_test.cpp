/*
 * Tests the firmware inventory collection against a fake management channel and a built SMBIOS
 * snapshot. Each test queues replies on the fake for the request codes a collector sends. It
 * installs a table through the fixture, runs one collector or a whole collection, and compares the
 * recorded device and target ids, their versions and the captured log. The reply helpers write
 * bytes at fixed offsets, and those offsets are the layout the collectors read. The per-device
 * path first sets a platform id as the first target before its collectors run, while the
 * processor-list path replaces those collectors with one request plus collectors that read only
 * SMBIOS.
 */
#include "mp/inventory.h"

#include <gtest/gtest.h>

#include "mp/platform_id.h"
#include "mp/smbios.h"
#include "support/fake_channel.h"
#include "support/log_capture.h"
#include "support/smbios_builder.h"

using VUZA::CMD::CODE_APML;
using VUZA::CMD::CODE_BRENWICK;
using VUZA::CMD::CODE_GET_STATUS;
using VUZA::CMD::CODE_IO_ACCESS;
using VUZA::CMD::CODE_NVME_BACKPLANE;
using VUZA::CMD::CODE_POWER_PIC;
using VUZA::CMD::CODE_QUILLON_INVENTORY;

namespace {

// Parses braced id text. Text that fails to parse fails the calling test, and a zeroed id comes
// back.
FwId Id(const char* text) {
  FwId id{};
  EXPECT_TRUE(ParseFwId(text, id)) << text;
  return id;
}

// Ids as text in list order, so expectations check order as well as content.
std::vector<std::string> Ids(const std::vector<FwInventoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(FormatFwId(e.id));
  return out;
}

// Expected ids of the entries collectors add; generation 4 and 5 controllers each have their own
// target id below.
constexpr const char* kMp = "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}";
constexpr const char* kMpGen4 = "{aeec3229-69cc-43d8-bd0e-61dc3406f71b}";
constexpr const char* kMpGen5 = "{4764a662-b342-4fc7-9ce9-258c5d99e815}";
constexpr const char* kSysRom = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
constexpr const char* kCustRom = "{99236b91-c211-4283-9ca9-7423f25687f3}";
constexpr const char* kCustBase = "{e727220b-3ed1-4553-9455-2ee5f0142ac0}";
constexpr const char* kPlatDef = "{b8f46d06-85db-465c-94fb-d106e61378ed}";
constexpr const char* kCpld = "{b1ad439a-9dd1-41c1-a496-2da9313f1f07}";
constexpr const char* kPic = "{9e48a28a-586c-4519-8405-a04f84e27f0f}";
constexpr const char* kBrenwick = "{0a18ad3b-cb84-470c-9050-cafb33371a14}";
constexpr const char* kNvdimm = "{ac963eeb-ed78-4f36-8cc1-29d85f34a0ac}";

// A 100-byte status reply with minor at 16, major at 17, a date word at 18 and the generation at
// 71. With 2, 5 and the default date, the test expects "2.05 (05/05/2013)".
FakeReply StatusReply(uint8_t major, uint8_t minor, uint8_t generation, uint32_t date = 0x5D4A0000) {
  return FakeChannel::Reply(CODE_GET_STATUS, 100)
      .Byte(16, minor)
      .Byte(17, major)
      .U32(18, date)
      .Byte(68, 7)
      .Byte(71, generation);
}

// A register read answer: the value is the last byte of a 28-byte reply.
FakeReply Register(uint8_t value) { return FakeChannel::Reply(CODE_IO_ACCESS, 28).Byte(27, value); }

// Major, minor, revision and build at 98, 99, 132 and 133 of a 4032-byte reply.
FakeReply PlatDef(uint8_t major, uint8_t minor, uint8_t revision, uint8_t build) {
  return FakeChannel::Reply(CODE_APML, 4032).Byte(32, 1).Byte(98, major).Byte(99, minor).Byte(132, revision).Byte(133, build);
}

// Version word at 12, flash id at 14, flags at 16. PowerPicCases shows that flash id 0 adds
// nothing and flags 0x08 mean the boot loader.
FakeReply PowerPic(uint16_t word, uint8_t flashId, uint8_t flags) {
  return FakeChannel::Reply(CODE_POWER_PIC, 272).U16(12, word).Byte(14, flashId).Byte(16, flags);
}

// Version 0x14, revision 0x85 and family 0x07 are expected as "1.4.5" and "0x07". The version's
// two nibbles give 1 and 4, and the revision's low nibble gives 5.
FakeReply Brenwick(uint8_t version, uint8_t revision, uint8_t family) {
  return FakeChannel::Reply(CODE_BRENWICK, 24).Byte(13, version).Byte(16, revision).Byte(17, family);
}

// One backplane entry. The first four characters of id become the target's last four bytes: "ABCD"
// gives 41424344.
struct Backplane {
  uint8_t major, minor, flags, type;
  std::string id;
};

// A 16-byte header with the reported count at 12, then one 88-byte entry per listed backplane. The
// count is written apart from the list, so a reply can claim more backplanes than it carries.
FakeReply Backplanes(int32_t count, const std::vector<Backplane>& list) {
  FakeReply r = FakeChannel::Reply(CODE_NVME_BACKPLANE, 16 + 88 * list.size());
  r.U32(12, static_cast<uint32_t>(count));
  for (size_t i = 0; i < list.size(); ++i) {
    size_t at = 16 + 88 * i;
    r.Byte(at, list[i].major).Byte(at + 1, list[i].minor).Byte(at + 3, list[i].flags).Byte(at + 6, list[i].type);
    r.Text(at + 8, list[i].id);
  }
  return r;
}

struct ListEntry {
  std::string id;
  std::string version;
};

// A 20-byte header with the device count at 12 and the target count at 16, then 48-byte entries,
// devices first: 16 id bytes, then the version text. Two devices and two targets make 20 + 48 × 4
// = 212 bytes.
FakeReply InventoryList(const std::vector<ListEntry>& devices, const std::vector<ListEntry>& targets) {
  size_t n = devices.size() + targets.size();
  FakeReply r = FakeChannel::Reply(CODE_QUILLON_INVENTORY, 20 + 48 * n);
  r.U32(12, static_cast<uint32_t>(devices.size())).U32(16, static_cast<uint32_t>(targets.size()));
  size_t i = 0;
  for (const auto* list : {&devices, &targets}) {
    for (const auto& e : *list) {
      FwId id = Id(e.id.c_str());
      r.Bytes(20 + 48 * i, id.data(), id.size());
      r.Text(20 + 48 * i + 16, e.version);
      ++i;
    }
  }
  return r;
}

// The server of most tests: a system ROM, a customization ROM and three
// programmable logic devices in SMBIOS, no platform record.
SmbiosBuilder ServerTable() {
  // SmbiosRecord takes type, length and handle. The type 0 record holds "P89 v2.10", its date and
  // 2 and 10 at bytes 20 and 21. Type 193 holds a date with blanks and a tab around it that the
  // collector trims. Each type 216 record with word 8 at 4 is a logic device whose value sits in
  // byte 10 or 11.
  SmbiosBuilder b;
  b.Add(SmbiosRecord(0, 26, 0x0000).String(4, "Maker").String(5, "P89 v2.10").String(8, "05/21/2019").Byte(20, 2).Byte(21, 10));
  b.Add(SmbiosRecord(1, 27, 0x0001).String(5, "Model 10"));
  b.Add(SmbiosRecord(193, 28, 0x0002).String(8, " 06/01/2020 \t"));
  b.Add(SmbiosRecord(216, 12, 0x0003).Word(4, 1).String(6, "SysRom").String(7, "v2.10 05/21/2019"));
  b.Add(SmbiosRecord(216, 12, 0x0004).Word(4, 8).String(6, "Drive Backplane PIC").Byte(10, 0x00).Byte(11, 0x03));
  b.Add(SmbiosRecord(216, 12, 0x0005).Word(4, 8).String(6, "Power Supply CPLD").Byte(10, 0x12).Byte(11, 0x00));
  b.Add(SmbiosRecord(216, 12, 0x0006).Word(4, 8).String(6, "System Board PAL").Byte(10, 0x00).Byte(11, 0x2B));
  // Closes the table after the last record.
  b.End(0xFEFF);
  return b;
}

// Every test starts from ServerTable, and TearDown clears the snapshot so no table reaches later
// tests. fake keeps its queued answers and its request record across one test's loop iterations.
class InventoryTest : public ::testing::Test {
 protected:
  void SetUp() override { SetSmbiosSnapshotForTesting(ServerTable().Table()); }
  void TearDown() override { SetSmbiosSnapshotForTesting({}); }
  void UseTable(const SmbiosBuilder& b) { SetSmbiosSnapshotForTesting(b.Table()); }

  FakeChannel fake;
  // Collectors take this holder's address; it wraps the fake's handle.
  ChannelHolder holder{fake.Handle(), 0};
  FwInventory inventory;
};

}  // namespace

// ---- Platform identifier ---------------------------------------------------------------

TEST_F(InventoryTest, PlatformIdFromSmbiosRecord) {
  SmbiosBuilder b;
  b.Add(SmbiosRecord(195, 7, 0x10).Word(5, 0x1234));
  UseTable(b);
  ASSERT_TRUE(DeterminePlatformId(&holder));
  // A length-7 platform record with 0x1234 at offset 5 gives an id ending in those two bytes.
  EXPECT_EQ(FormatFwId(PlatformTargetId()), "{00000000-0000-0000-0000-000000001234}");
  // The record alone is enough, so no register is read.
  EXPECT_TRUE(fake.requests.empty());
}

TEST_F(InventoryTest, PlatformIdFromRegistersWhenTheFirstRecordGivesNone) {
  SmbiosBuilder b;
  b.Add(SmbiosRecord(195, 7, 0x10).Word(5, 0x0000));
  b.Add(SmbiosRecord(195, 7, 0x11).Word(5, 0x5678));  // only the first record counts
  UseTable(b);
  // Answers are consumed in request order: register 2 is read first, then register 1.
  fake.Answer(CODE_IO_ACCESS, Register(0x01));
  fake.Answer(CODE_IO_ACCESS, Register(0x2A));
  LogCapture log;
  ASSERT_TRUE(DeterminePlatformId(&holder));
  FwId id = PlatformTargetId();
  // Register 2's value goes to byte 14 and register 1's to byte 15; byte 13 stays zero.
  EXPECT_EQ(id[13], 0x00);
  EXPECT_EQ(id[14], 0x01);
  EXPECT_EQ(id[15], 0x2A);
  EXPECT_EQ(FormatFwId(id), "{00000000-0000-0000-0000-00000000012a}");
  ASSERT_EQ(fake.requests.size(), 2u);
  // Offset 12 of each request holds the register index.
  EXPECT_EQ(LoadU32(fake.requests[0].bytes.data() + 12), 2u);
  EXPECT_EQ(LoadU32(fake.requests[1].bytes.data() + 12), 1u);
  EXPECT_TRUE(log.Has("Vex::ReadCPLD: CPLD[2] = 0x01"));
  EXPECT_TRUE(log.Has("Vex::ReadCPLD: CPLD[1] = 0x2A"));
  EXPECT_TRUE(log.Has("FwInventory::Collect: PlatformID = 012A"));
}

TEST_F(InventoryTest, ShortPlatformRecordIsIgnored) {
  SmbiosBuilder b;
  // Length 6 cannot hold the word at offset 5, so the registers supply 02 and 03 instead.
  b.Add(SmbiosRecord(195, 6, 0x10).Byte(5, 0x34));
  UseTable(b);
  fake.Answer(CODE_IO_ACCESS, Register(0x02));
  fake.Answer(CODE_IO_ACCESS, Register(0x03));
  ASSERT_TRUE(DeterminePlatformId(&holder));
  EXPECT_EQ(FormatFwId(PlatformTargetId()), "{00000000-0000-0000-0000-000000000203}");
}

TEST_F(InventoryTest, RegisterFailureFailsTheCollection) {
  // Every register read fails with this code; Collect stops before any status request and records
  // nothing.
  fake.FailAlways(CODE_IO_ACCESS, 14109);
  LogCapture log;
  EXPECT_FALSE(inventory.Collect(&holder));
  EXPECT_TRUE(inventory.devices.empty());
  EXPECT_TRUE(inventory.targets.empty());
  EXPECT_TRUE(log.Has("Vex::ReadCPLD: Read failed: CPLD[2]"));
  EXPECT_TRUE(log.Has("FwInventory::Collect: Can't determine platform ID"));
  EXPECT_EQ(fake.CountOf(CODE_GET_STATUS), 0u);
}

// ---- The per-device collection ------------------------------------------------------------

TEST_F(InventoryTest, CollectsEveryDeviceInOrder) {
  // Registers give platform id 012A, the first target.
  fake.Answer(CODE_IO_ACCESS, Register(0x01));
  fake.Answer(CODE_IO_ACCESS, Register(0x2A));
  fake.Answer(CODE_GET_STATUS, StatusReply(2, 5, 5));
  fake.Answer(CODE_APML, PlatDef(1, 2, 3, 0));
  fake.Answer(CODE_POWER_PIC, PowerPic(0x2305, 0x42, 0));
  // Answered every time because the Brenwick collector sends more than one request.
  fake.AnswerAlways(CODE_BRENWICK, Brenwick(0x14, 0x85, 0x07));
  // The second backplane's 0xFF.0xFF version is logged as a boot loader, yet "NV02" still becomes
  // a target.
  fake.Answer(CODE_NVME_BACKPLANE, Backplanes(2, {{1, 20, 0, 0x10, "NV01rest"}, {0xFF, 0xFF, 0, 0x11, "NV02"}}));
  LogCapture log;
  ASSERT_TRUE(inventory.Collect(&holder));

  EXPECT_EQ(Ids(inventory.devices),
            (std::vector<std::string>{kMp, kSysRom, kCustRom, kCustBase, kPlatDef, kCpld, kCpld, kCpld, kPic, kBrenwick}));
  // After the platform id come the generation 5 controller, the system ROM family from "P89", the
  // power PIC, Brenwick, and the two backplanes from "NV01" and "NV02".
  EXPECT_EQ(Ids(inventory.targets),
            (std::vector<std::string>{"{00000000-0000-0000-0000-00000000012a}", kMpGen5,
                                      "{00000000-0000-0000-0000-000001503839}",
                                      "{00000000-0000-0000-0000-000000504d42}",
                                      "{00000000-0000-0000-0000-00000000cd07}",
                                      "{00000000-0000-0000-0000-00004e563031}",
                                      "{00000000-0000-0000-0000-00004e563032}"}));
  // This path gives targets no version.
  for (const auto& t : inventory.targets) EXPECT_TRUE(IsEmptyVersion(t.version)) << FormatFwId(t.id);

  const auto& d = inventory.devices;
  EXPECT_EQ(FormatVersion(d[0].version), "2.05 (05/05/2013)");
  // series holds the generation from the status reply.
  EXPECT_EQ(d[0].version.series, 5u);
  EXPECT_EQ(FormatVersion(d[1].version), "2.10 (05/21/2019)");
  EXPECT_EQ(FormatVersion(d[2].version), "06/01/2020");
  // The customization base version is fixed; CustomizationRomWithoutDateStillRecordsBothEntries
  // gets the same date from a table without it.
  EXPECT_EQ(FormatVersion(d[3].version), "01/01/2012");
  // Build 0 adds no build part.
  EXPECT_EQ(FormatVersion(d[4].version), "1.2.3");
  // "System Board PAL" (i = 2) first, then i = 0 and i = 1.
  EXPECT_EQ(d[5].version.hexByte, 0x2Bu);
  EXPECT_EQ(d[6].version.hexByte, 0x03u);
  EXPECT_EQ(d[7].version.hexByte, 0x12u);
  EXPECT_EQ(FormatVersion(d[8].version), "2.3.5");
  EXPECT_EQ(FormatVersion(d[9].version), "1.4.5");

  for (const char* line : {
           "Inventory_Vex: Version = 2.05 (05/05/2013)",
           "Inventory_SystemROM: Family  = P89",
           "Inventory_SystemROM: Version = 2.10 (05/21/2019)",
           "Inventory_CustomizationROM: Version = 06/01/2020",
           "Inventory_PlatDef: Version = 1.2.3",
           "Inventory_CPLD: Name    = System Board PAL",
           "Inventory_CPLD: Version = 2B",
           "Inventory_PowerPIC: Flash ID = 0x42",
           "Inventory_PowerPIC: Version = 2.3.5",
           "Inventory_Brenwick: Family  = 0x07",
           "Inventory_Brenwick: Version = 1.4.5",
           "Inventory_NVMeBackplane: Backplane count = 2",
           "Inventory_NVMeBackplane: Backplane #1: Version = 1.20",
           "Inventory_NVMeBackplane: Backplane #1 Type = 0x10",
           "Inventory_NVMeBackplane: Backplane #1 ID   = \"NV01rest\"",
           "Inventory_NVMeBackplane: Backplane #2: PIC in boot loader; can't get main version",
       }) {
    EXPECT_TRUE(log.Has(line)) << line;
  }
  // The logic device named by index 2 in SMBIOS is collected before indexes 0 and 1.
  EXPECT_LT(log.Find("Inventory_CPLD: Name    = System Board PAL"), log.Find("Inventory_CPLD: Name    = Drive Backplane PIC"));
}

TEST_F(InventoryTest, ProcessorGenerationDecidesItsTarget) {
  struct Case {
    uint8_t generation;
    const char* target;  // nullptr: the collection fails
  } cases[] = {{4, kMpGen4}, {5, kMpGen5}, {3, nullptr}, {6, nullptr}};
  for (const auto& c : cases) {
    FwInventory inv;
    LogCapture log;
    fake.Answer(CODE_GET_STATUS, StatusReply(1, 40, c.generation));
    // Generations 4 and 5 add kMp and their own target; 3 and 6 fail with no device.
    EXPECT_EQ(Inventory_Vex(inv, &holder), c.target != nullptr) << int(c.generation);
    if (c.target) {
      EXPECT_EQ(Ids(inv.targets), (std::vector<std::string>{c.target}));
      EXPECT_EQ(Ids(inv.devices), (std::vector<std::string>{kMp}));
    } else {
      EXPECT_TRUE(inv.devices.empty());
      EXPECT_TRUE(log.Has("Inventory_Vex: Unknown management controller"));
    }
  }
  FwInventory inv;
  LogCapture log;
  // A failed status request fails the collector too.
  fake.Fail(CODE_GET_STATUS, 2);
  EXPECT_FALSE(Inventory_Vex(inv, &holder));
  EXPECT_TRUE(log.Has("Inventory_Vex: Can't get management controller version"));
}

TEST_F(InventoryTest, GenerationThreeFailsTheWholeCollection) {
  // Every register read succeeds, so the platform id is set before generation 3 stops Collect
  // ahead of PlatDef.
  fake.AnswerAlways(CODE_IO_ACCESS, Register(0x01));
  fake.Answer(CODE_GET_STATUS, StatusReply(1, 40, 3));
  EXPECT_FALSE(inventory.Collect(&holder));
  EXPECT_TRUE(inventory.devices.empty());
  EXPECT_EQ(inventory.targets.size(), 1u) << "only the platform id";
  EXPECT_EQ(fake.CountOf(CODE_APML), 0u);
}

TEST_F(InventoryTest, SystemRomFamilyFromTheBiosVersionText) {
  struct Case {
    const char* text;
    const char* family;
  } cases[] = {{"P89 v2.10", "{00000000-0000-0000-0000-000001503839}"},
               {"U3", "{00000000-0000-0000-0000-000001553300}"},
               {"", "{00000000-0000-0000-0000-000001000000}"}};
  for (const auto& c : cases) {
    SmbiosBuilder b;
    SmbiosRecord bios(0, 24, 0);
    // For the empty row the record has no string 5 at all.
    if (*c.text) bios.String(5, c.text);
    b.Add(bios);
    UseTable(b);
    FwInventory inv;
    Inventory_SystemROM(inv);
    EXPECT_EQ(Ids(inv.targets), (std::vector<std::string>{c.family})) << c.text;
    EXPECT_EQ(Ids(inv.devices), (std::vector<std::string>{kSysRom}));
  }
  // Without any SMBIOS data the entries are still recorded, with no version.
  UseTable(SmbiosBuilder().End(1));
  FwInventory inv;
  Inventory_SystemROM(inv);
  ASSERT_EQ(inv.devices.size(), 1u);
  EXPECT_TRUE(IsEmptyVersion(inv.devices[0].version));
}

TEST_F(InventoryTest, CustomizationRomWithoutDateStillRecordsBothEntries) {
  SmbiosBuilder b;
  // Length 8 does not reach the date field at 8, so the string is there but unused.
  b.Add(SmbiosRecord(193, 8, 0x0002).ExtraString("06/01/2020"));  // too short for the date field
  UseTable(b);
  Inventory_CustomizationROM(inventory);
  EXPECT_EQ(Ids(inventory.devices), (std::vector<std::string>{kCustRom, kCustBase}));
  EXPECT_TRUE(IsEmptyVersion(inventory.devices[0].version));
  EXPECT_EQ(FormatVersion(inventory.devices[1].version), "01/01/2012");
}

TEST_F(InventoryTest, PlatDefWithAndWithoutBuild) {
  struct Case {
    bool answered;
    uint8_t build;
    const char* text;
  } cases[] = {{true, 0, "1.2.3"}, {true, 7, "1.2.3 build 7"}, {false, 0, "Unknown"}};
  for (const auto& c : cases) {
    FwInventory inv;
    LogCapture log;
    if (c.answered) {
      fake.Answer(CODE_APML, PlatDef(1, 2, 3, c.build));
    } else {
      fake.Fail(CODE_APML, 14109);
    }
    Inventory_PlatDef(inv, &holder);
    ASSERT_EQ(Ids(inv.devices), (std::vector<std::string>{kPlatDef}));
    EXPECT_EQ(FormatVersion(inv.devices[0].version), c.text);
    EXPECT_EQ(inv.devices[0].version.hasBuild, c.build != 0);
    EXPECT_TRUE(log.Has(c.answered ? "Inventory_PlatDef: Version = " : "Inventory_PlatDef: No information available"));
  }
}

TEST_F(InventoryTest, CpldFallsBackToTheRomExtensionRecord) {
  SmbiosBuilder b;
  SmbiosRecord ext(193, 28, 0x0002);
  // For index i the name string is at 22 + i and the value word at 10 + 2i. The recorded byte is
  // the word's nonzero byte (0x0003 → 0x03, 0x1200 → 0x12). A zero word adds nothing, and a value
  // without a name still adds a device.
  ext.String(22, "Other Logic").Word(10, 0x0003);                 // i = 0
  ext.Word(12, 0x0000);                                           // i = 1: nothing
  ext.String(24, "System Programmable Logic Device").Word(14, 0x1200);  // i = 2
  ext.Word(16, 0x0400);                                           // i = 3: a value without a name
  b.Add(ext);
  UseTable(b);
  LogCapture log;
  Inventory_CPLD(inventory);
  // Order is i = 2, then 0, then 3.
  ASSERT_EQ(Ids(inventory.devices), (std::vector<std::string>{kCpld, kCpld, kCpld}));
  EXPECT_EQ(inventory.devices[0].version.hexByte, 0x12u);
  EXPECT_EQ(inventory.devices[1].version.hexByte, 0x03u);
  EXPECT_EQ(inventory.devices[2].version.hexByte, 0x04u);
  EXPECT_LT(log.Find("Name    = System Programmable Logic Device"), log.Find("Name    = Other Logic"));

  // A record shorter than 28 bytes is not used.
  SmbiosBuilder shortExt;
  // Length 27, one short of the 28 the fallback needs.
  shortExt.Add(SmbiosRecord(193, 27, 0x0002).String(22, "Other Logic").Word(10, 0x0003));
  UseTable(shortExt);
  FwInventory none;
  Inventory_CPLD(none);
  EXPECT_TRUE(none.devices.empty());
}

TEST_F(InventoryTest, PowerPicCases) {
  struct Case {
    const char* name;
    bool answered;
    uint16_t word;
    uint8_t flashId, flags;
    const char* version;  // nullptr: nothing added
    // The log line expected for each row.
    const char* line;
  } cases[] = {
      {"normal", true, 0x2305, 0x42, 0x00, "2.3.5", "Inventory_PowerPIC: Version = 2.3.5"},
      {"flash id 0", true, 0x2305, 0x00, 0x00, nullptr, "Inventory_PowerPIC: No information available"},
      {"failed", false, 0, 0, 0, nullptr, "Inventory_PowerPIC: No information available"},
      {"boot loader", true, 0x0102, 0x42, 0x08, "Unknown", "Inventory_PowerPIC: Boot loader version = 0.1.2"},
      {"boot loader, no version", true, 0x0007, 0x42, 0x08, "Unknown",
       "Inventory_PowerPIC: PIC in boot loader; can't get main version"},
  };
  for (const auto& c : cases) {
    FwInventory inv;
    LogCapture log;
    if (c.answered) {
      fake.Answer(CODE_POWER_PIC, PowerPic(c.word, c.flashId, c.flags));
    } else {
      fake.Fail(CODE_POWER_PIC, 14109);
    }
    Inventory_PowerPIC(inv, &holder);
    EXPECT_TRUE(log.Has(c.line)) << c.name;
    if (!c.version) {
      EXPECT_TRUE(inv.devices.empty()) << c.name;
      EXPECT_TRUE(inv.targets.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(Ids(inv.devices), (std::vector<std::string>{kPic})) << c.name;
    // Boot loader rows still add the device and target, with version "Unknown".
    EXPECT_EQ(FormatVersion(inv.devices[0].version), c.version) << c.name;
    EXPECT_EQ(Ids(inv.targets), (std::vector<std::string>{"{00000000-0000-0000-0000-000000504d42}"}));
    // Every added version uses the three-part format with a revision, "Unknown" included.
    EXPECT_STREQ(inv.devices[0].version.format, "%d.%d.%d");
    EXPECT_TRUE(inv.devices[0].version.hasRevision);
  }
  // Only a boot loader with a version names it.
  FwInventory inv;
  LogCapture log;
  // Word 0x0007 in the boot loader logs only the can't-get-main-version line.
  fake.Answer(CODE_POWER_PIC, PowerPic(0x0007, 0x42, 0x08));
  Inventory_PowerPIC(inv, &holder);
  EXPECT_FALSE(log.Has("Boot loader version"));
}

TEST_F(InventoryTest, BrenwickNeedsBothAnswers) {
  // The first Brenwick request is answered and the next fails; with one answer missing, nothing is
  // recorded.
  fake.Answer(CODE_BRENWICK, Brenwick(0x14, 0x85, 0x07));
  fake.Fail(CODE_BRENWICK, 14109);
  LogCapture log;
  Inventory_Brenwick(inventory, &holder);
  EXPECT_TRUE(inventory.devices.empty());
  EXPECT_TRUE(log.Has("Inventory_Brenwick: No information available"));
}

TEST_F(InventoryTest, NvmeBackplaneCounts) {
  struct Case {
    int32_t count;
    std::vector<Backplane> list;
    std::vector<std::string> targets;
  } cases[] = {
      {0, {}, {}},
      {2, {{1, 2, 0, 0x10, "ABCD"}, {1, 3, 1, 0x11, "WXYZ0123456789AB"}},
       {"{00000000-0000-0000-0000-000041424344}", "{00000000-0000-0000-0000-000057585a59}"}},
      {7, {{1, 2, 0, 0x10, "ABCD"}}, {"{00000000-0000-0000-0000-000041424344}"}},
  };
  // The second id is deliberately out of alphabetical order.
  cases[1].list[1].id = "WXZY0123456789AB";
  for (const auto& c : cases) {
    FwInventory inv;
    LogCapture log;
    fake.Answer(CODE_NVME_BACKPLANE, Backplanes(c.count, c.list));
    Inventory_NVMeBackplane(inv, &holder);
    EXPECT_TRUE(inv.devices.empty());
    // Targets keep the id's character order: "WXZY" gives 57585a59.
    EXPECT_EQ(Ids(inv.targets), c.targets) << c.count;
    EXPECT_TRUE(log.Has("Inventory_NVMeBackplane: Backplane count = " + std::to_string(c.count)));
    if (c.count == 2) {
      // The second backplane, with flags 1, is logged as in its boot loader.
      EXPECT_TRUE(log.Has("Backplane #2: PIC in boot loader; can't get main version"));
      EXPECT_TRUE(log.Has("Backplane #2 ID   = \"WXZY0123456789AB\""));
    }
  }
  // Without a holder the query does not run.
  FwInventory inv;
  LogCapture log;
  // A null holder logs no information and adds nothing.
  Inventory_NVMeBackplane(inv, nullptr);
  EXPECT_TRUE(log.Has("Inventory_NVMeBackplane: No information available"));
}

// ---- The processor's own list ---------------------------------------------------------------

namespace {

// Two NVDIMM modules (type 240 naming type 202 records) and records that
// must be skipped.
SmbiosBuilder NvdimmTable() {
  // Handles 0x0100 and 0x0102 are length-25 type 202 records with eight bytes at 17; 0x0101 is
  // only 24 long. Type 240 records name a handle at 4 and hold a version string at 10. Only the
  // ones naming 0x0100 and 0x0102 should produce targets.
  SmbiosBuilder b;
  b.Add(SmbiosRecord(193, 9, 0x0002).String(8, "06/01/2020"));
  b.Add(SmbiosRecord(202, 25, 0x0100).Bytes(17, {1, 2, 3, 4, 5, 6, 7, 8}));
  b.Add(SmbiosRecord(202, 24, 0x0101));  // too short
  b.Add(SmbiosRecord(202, 25, 0x0102).Bytes(17, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));
  b.Add(SmbiosRecord(240, 11, 0x0200).Word(4, 0x0100).String(10, "1.2.3"));
  b.Add(SmbiosRecord(240, 11, 0x0201).Word(4, 0x0101).String(10, "9.9"));
  b.Add(SmbiosRecord(240, 11, 0x0202).Word(4, 0x0000).String(10, "9.9"));
  b.Add(SmbiosRecord(240, 11, 0x0203).Word(4, 0x0002).String(10, "9.9"));  // names a type-193 record
  b.Add(SmbiosRecord(240, 11, 0x0204).Word(4, 0xFFFE).String(10, "9.9"));
  b.Add(SmbiosRecord(240, 11, 0x0205).Word(4, 0x0102).String(10, "2.10"));
  b.End(0xFEFF);
  return b;
}

}  // namespace

TEST_F(InventoryTest, ProcessorListThenCustomizationRomAndNvdimm) {
  UseTable(NvdimmTable());
  // Answered every time so the second collection at 760 gets the same list.
  fake.AnswerAlways(CODE_QUILLON_INVENTORY,
                    InventoryList({{kMp, "2.55 Jun 01 2022"}, {kSysRom, ""}},
                                  {{kMpGen5, ""}, {"{00000000-0000-0000-0000-0000000001aa}", "1.20"}}));
  LogCapture log;
  ASSERT_TRUE(inventory.CollectQuillonInventory(&holder));
  EXPECT_EQ(fake.CountOf(CODE_GET_STATUS), 0u) << "the per-device collection does not run";

  // The processor's devices come first, then the customization ROM entries (length 9 reaches the
  // date at 8), then one NVDIMM device.
  EXPECT_EQ(Ids(inventory.devices), (std::vector<std::string>{kMp, kSysRom, kCustRom, kCustBase, kNvdimm}));
  // NVDIMM targets share a fixed first half and end in the eight bytes of the type 202 record that
  // was named. Records naming 0x0101, 0x0000, 0x0002 or 0xFFFE add nothing.
  EXPECT_EQ(Ids(inventory.targets),
            (std::vector<std::string>{kMpGen5, "{00000000-0000-0000-0000-0000000001aa}",
                                      "{805dd01c-eb5a-1e76-0102-030405060708}",
                                      "{805dd01c-eb5a-1e76-a1a2-a3a4a5a6a7a8}"}));
  // "Jun 01 2022" in the list's version text becomes "(06/01/2022)".
  EXPECT_EQ(FormatVersion(inventory.devices[0].version), "2.55 (06/01/2022)");
  EXPECT_TRUE(IsEmptyVersion(inventory.devices[1].version));
  EXPECT_EQ(FormatVersion(inventory.devices[2].version), "06/01/2020");
  EXPECT_TRUE(IsEmptyVersion(inventory.devices[4].version));
  EXPECT_EQ(FormatVersion(inventory.targets[1].version), "1.20");
  EXPECT_EQ(FormatVersion(inventory.targets[2].version), "1.2.3");
  EXPECT_EQ(FormatVersion(inventory.targets[3].version), "2.10");

  for (std::string line : {
           // A device with an empty version logs a line that ends right after its id.
           std::string("FwInventory: Device: ") + kMp + ", Version: \"2.55 Jun 01 2022\" -> \"2.55 (06/01/2022)\"",
           std::string("FwInventory: Device: ") + kSysRom + "\n",
           std::string("FwInventory: Target: ") + kMpGen5 + "\n",
           std::string("Inventory_NVDIMM: Device: ") + kNvdimm,
           std::string("Inventory_NVDIMM: Target: {805dd01c-eb5a-1e76-0102-030405060708}, Version: \"1.2.3\" -> \"1.2.3\""),
       }) {
    EXPECT_TRUE(log.Has(line)) << line;
  }

  // Each collection records the NVDIMM device again.
  FwInventory second;
  // A fresh FwInventory adds the NVDIMM device again, so nothing of the earlier collection carries
  // over.
  ASSERT_TRUE(second.CollectQuillonInventory(&holder));
  EXPECT_EQ(Ids(second.devices), Ids(inventory.devices));
  EXPECT_EQ(Ids(second.targets), Ids(inventory.targets));
}

TEST_F(InventoryTest, EmptyOrFailedProcessorListAddsNothing) {
  // An empty list counts as failure.
  fake.Answer(CODE_QUILLON_INVENTORY, InventoryList({}, {}));
  EXPECT_FALSE(inventory.CollectQuillonInventory(&holder));
  fake.Fail(CODE_QUILLON_INVENTORY, 121);
  fake.Fail(CODE_QUILLON_INVENTORY, 121);
  // A failed request also returns false, and nothing is recorded either way.
  EXPECT_FALSE(inventory.CollectQuillonInventory(&holder));
  EXPECT_TRUE(inventory.devices.empty());
  EXPECT_TRUE(inventory.targets.empty());
}

TEST_F(InventoryTest, NoNvdimmRecordsNoNvdimmDevice) {
  // ServerTable has no type 240 record, so not even the NVDIMM device is added.
  Inventory_NVDIMM(inventory);
  EXPECT_TRUE(inventory.devices.empty());
  EXPECT_TRUE(inventory.targets.empty());
}
