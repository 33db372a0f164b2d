// Where an SMBIOS table ends: at its End-of-Table structure, at the structure
// count and length its entry point gives; and what is refused, with the
// reason in the log.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mp/smbios.h"
#include "support/log_capture.h"
#include "support/smbios_builder.h"
#include "support/temp_dir.h"

namespace {

const char kRefusedLine[] = "LoadSmbiosTable: Can't read the SMBIOS table: ";

// The log at level 2 only (failures), so what it holds was logged as one.
class FailureLog {
 public:
  FailureLog() {
    setenv("QCAPDEBUGLEVEL", "2", 1);
    DebugConfigure();
  }
  std::string Text() const { return log_.Text(); }

 private:
  LogCapture log_;
};

// The structures the system really has: a BIOS record (release 2.05, no
// type-216 version) and a system record.
void AddRealPart(SmbiosBuilder& b) {
  b.Add(SmbiosRecord(0, 24, 0x0000).String(5, "P89 v2.05").Byte(20, 2).Byte(21, 5));
  b.Add(SmbiosRecord(1, 8, 0x0001).String(5, "Server Model 10"));
}

// Records that would name another platform, system ROM version, CPLD and
// NVDIMM if they were read.
void AddStrayPart(SmbiosBuilder& b) {
  b.Add(SmbiosRecord(195, 7, 0x0100).Word(5, 0x0777));
  b.Add(SmbiosRecord(216, 12, 0x0101).Word(4, 1).String(6, "SysRom").String(7, "v9.99 01/01/2030"));
  b.Add(SmbiosRecord(216, 12, 0x0102).Word(4, 8).String(6, "Stray PAL").Byte(10, 0x99));
  b.Add(SmbiosRecord(202, 25, 0x0103).Byte(17, 0x42));
  b.Add(SmbiosRecord(240, 11, 0x0104).Word(4, 0x0103).String(10, "9.9.9"));
}

size_t RealPartSize() {
  SmbiosBuilder b;
  AddRealPart(b);
  return b.Table().size();
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Points QUILLON_SMBIOS at `path` and empties the snapshot, before and after.
class ScopedSmbiosFile {
 public:
  explicit ScopedSmbiosFile(const std::string& path) {
    setenv("QUILLON_SMBIOS", path.c_str(), 1);
    SetSmbiosSnapshotForTesting({});
  }
  ~ScopedSmbiosFile() {
    unsetenv("QUILLON_SMBIOS");
    SetSmbiosSnapshotForTesting({});
  }
};

TEST(SmbiosBounds, NothingPastTheEndOfTheTableIsRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
  };
  SmbiosBuilder ended;  // End-of-Table, then stray records
  AddRealPart(ended);
  ended.End(0xFEFF);
  AddStrayPart(ended);
  SmbiosBuilder unended;  // no End-of-Table: only the entry point says where it ends
  AddRealPart(unended);
  AddStrayPart(unended);
  const int realLength = static_cast<int>(RealPartSize());
  SmbiosBuilder legacy;
  AddRealPart(legacy);
  legacy.End(0xFEFF);
  const Case cases[] = {
      {"raw table, records after End-of-Table", ended.Table()},
      {"_SM_ dump, records after End-of-Table", ended.DumpBin()},
      {"_SM3_ dump, records after End-of-Table", ended.DumpBin3()},
      {"_SM_ dump, records beyond its structure count", unended.DumpBin(2, 8, 2)},
      {"_SM_ dump, records beyond its table length", unended.DumpBin(2, 8, -1, realLength)},
      {"legacy _DMI_ dump", legacy.DumpLegacy()},
      {"legacy _DMI_ dump, records beyond its structure count", unended.DumpLegacy(2, 0, 2)},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("dmi.bin");
    WriteFile(path, c.file);
    ScopedSmbiosFile scoped(path);
    ASSERT_TRUE(LoadSmbiosTable());
    SmbiosStructure system = FindSmbiosStructure(1, 0);
    ASSERT_TRUE(system);
    EXPECT_EQ(GetSmbiosString(system, system.Byte(5)), "Server Model 10");
    EXPECT_FALSE(FindSmbiosStructure(195, 0)) << "platform id";
    EXPECT_EQ(GetSystemRomVersionText(), "2.05");
    EXPECT_FALSE(FindOemStructure(8, 0)) << "CPLD";
    EXPECT_TRUE(CollectSmbiosStructures(240).empty()) << "NVDIMM";
    EXPECT_FALSE(FindSmbiosStructureByHandle(0x0103)) << "NVDIMM module";
  }
}

TEST(SmbiosBounds, TheEndOfTableStructureEndsTheWalk) {
  SmbiosBuilder b;
  AddRealPart(b);
  b.End(0xFEFF);
  AddStrayPart(b);
  SmbiosTable table(b.Table());
  EXPECT_EQ(table.StructureCount(), 3u);
  SmbiosStructure end = table.Next(table.Next(table.First()));
  ASSERT_TRUE(end);
  EXPECT_EQ(end.Type(), 127);
  EXPECT_FALSE(table.Next(end));
  EXPECT_FALSE(table.Find(216, 0));
  // A structure count from the entry point ends it sooner.
  EXPECT_EQ(SmbiosTable(b.Table(), 1).StructureCount(), 1u);
  EXPECT_FALSE(SmbiosTable(b.Table(), 1).Find(1, 0));
}

TEST(SmbiosBounds, WhatCannotBeReadIsRefusedAndLogged) {
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* reason;  // part of the log line
  };
  SmbiosBuilder b;
  AddRealPart(b);
  b.End(0xFEFF);
  auto badSm = b.DumpBin();
  badSm[0x04] ^= 1;
  auto badLegacyPart = b.DumpBin();
  badLegacyPart[0x15] = static_cast<uint8_t>(badLegacyPart[0x15] + 1);
  badLegacyPart[0x04] = static_cast<uint8_t>(badLegacyPart[0x04] - 1);  // the outer sum still matches
  auto badDmi = b.DumpLegacy();
  badDmi[0x05] ^= 1;
  auto shortDmi = b.DumpLegacy();
  shortDmi.resize(10);
  auto badSm3 = b.DumpBin3();
  badSm3[0x05] ^= 1;
  const Case cases[] = {
      {"_SM_ checksum", badSm, "_SM_ entry point is damaged"},
      {"_DMI_ part of _SM_", badLegacyPart, "_SM_ entry point is damaged"},
      {"_DMI_ checksum", badDmi, "_DMI_ entry point is damaged"},
      {"_DMI_ cut short", shortDmi, "_DMI_ entry point is cut short"},
      {"_SM3_ checksum", badSm3, "_SM3_ entry point is damaged"},
      {"no whole structure", {0x01, 0x02, 0x03}, "no whole structure"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.File("dmi.bin");
    WriteFile(path, c.file);
    FailureLog log;
    ScopedSmbiosFile scoped(path);
    EXPECT_FALSE(LoadSmbiosTable());
    EXPECT_FALSE(FindSmbiosStructure(1, 0));
    std::string text = log.Text();
    size_t at = text.find(kRefusedLine);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.find(c.reason, at), std::string::npos) << text;
    // Logged once, though every lookup tries again.
    EXPECT_EQ(text.find(kRefusedLine, at + 1), std::string::npos) << text;
  }
}

// Drops the calling thread's power to read files it has no permission for
// (a root test run has it): capabilities are per thread on Linux.
void DropFileReadOverride() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return;
  data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
  syscall(SYS_capset, &header, data);
}

TEST(SmbiosBounds, ATableOnlyRootMayReadSaysSoInTheLog) {
  SmbiosBuilder b;
  AddRealPart(b);
  TempDir dir;
  std::string path = dir.File("DMI");
  WriteFile(path, b.Table());
  ASSERT_EQ(chmod(path.c_str(), 0000), 0);
  FailureLog log;
  ScopedSmbiosFile scoped(path);
  bool loaded = true;
  std::thread reader([&] {
    DropFileReadOverride();
    loaded = LoadSmbiosTable();
  });
  reader.join();
  EXPECT_FALSE(loaded);
  std::string text = log.Text();
  EXPECT_NE(text.find(std::string(kRefusedLine) + path + ": permission denied (reading the SMBIOS table needs root)"),
            std::string::npos)
      << text;
  chmod(path.c_str(), 0600);
}

}  // namespace
