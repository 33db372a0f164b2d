/*
 * Tests the SMBIOS reader at three levels: SmbiosTable walking and searching table bytes built by
 * SmbiosBuilder, platform::SmbiosTableFromFile turning raw, _SM_ and _SM3_ files into those bytes,
 * and the global snapshot loaded from the file named by QUILLON_SMBIOS. Walk flattens any table
 * into Expected records so that ExpectSame can compare it with a hand-written list or with what
 * dmidecode reports. Snapshot tests must wrap their file in ScopedSmbiosFile, because the snapshot
 * is shared state that would otherwise keep another test's table.
 */
#include "mp/smbios.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/smbios.h"
#include "support/smbios_builder.h"

namespace {

// A small table with every shape the walker has to get right: strings,
// an empty string-set, an OEM record and the end-of-table record.
SmbiosBuilder SampleTable() {
  // Both version sources agree here: bytes 20 and 21 give major 2 and minor 10, and the kind-1 OEM
  // text reads "v2.10", so the version is "2.10" whichever source the reader uses.
  SmbiosBuilder b;
  b.Add(SmbiosRecord(0, 26, 0x0000)
            .String(4, "Vendor")
            .String(5, "P89 v2.10")
            .String(8, "05/21/2019")
            .Byte(20, 2)
            .Byte(21, 10));
  b.Add(SmbiosRecord(1, 27, 0x0001).String(4, "Maker").String(5, "Server Model 10"));
  // No string fields, so the formatted area is followed directly by the two NULs of an empty
  // string-set.
  b.Add(SmbiosRecord(195, 7, 0x0010).Word(5, 0x012A));  // empty string-set
  // The word at offset 4 is the kind that FindOem matches: this record is kind 1, and the next two
  // are kind 8.
  b.Add(SmbiosRecord(216, 12, 0x0011).Word(4, 1).String(6, "SysRom").String(7, "v2.10 05/21/2019"));
  b.Add(SmbiosRecord(216, 12, 0x0012).Word(4, 8).String(6, "System Board PAL").Byte(10, 0x12));
  b.Add(SmbiosRecord(216, 12, 0x0013).Word(4, 8).String(6, "Drive Backplane"));
  // Only 8 bytes long; FieldsBeyondTheFormattedAreaReadZero reads past its end.
  b.Add(SmbiosRecord(4, 8, 0x0020));  // empty string-set, short record
  // Adds the type-127 End-of-Table record with handle 0xFEFF, which the walker reports as a
  // structure of its own.
  b.End(0xFEFF);
  return b;
}

// One structure as it should be seen; strings[0] holds string number 1.
struct Expected {
  uint8_t type;
  uint16_t handle;
  std::vector<std::string> strings;
};

// Listed in table order, so there are 8 entries including the End-of-Table record.
std::vector<Expected> SampleExpected() {
  return {{0, 0x0000, {"Vendor", "P89 v2.10", "05/21/2019"}},
          {1, 0x0001, {"Maker", "Server Model 10"}},
          {195, 0x0010, {}},
          {216, 0x0011, {"SysRom", "v2.10 05/21/2019"}},
          {216, 0x0012, {"System Board PAL"}},
          {216, 0x0013, {"Drive Backplane"}},
          {4, 0x0020, {}},
          {127, 0xFEFF, {}}};
}

// Walks First/Next until a structure tests false, collecting strings 1 through StringCount, since
// string number 0 means "no string".
std::vector<Expected> Walk(const SmbiosTable& table) {
  std::vector<Expected> seen;
  for (SmbiosStructure s = table.First(); s; s = table.Next(s)) {
    Expected e{s.Type(), s.Handle(), {}};
    for (size_t k = 1; k <= s.StringCount(); ++k) e.strings.push_back(s.String(static_cast<uint8_t>(k)));
    seen.push_back(e);
  }
  return seen;
}

void ExpectSame(const std::vector<Expected>& want, const std::vector<Expected>& got) {
  // Asserting the sizes first keeps the loop below from indexing past the shorter list.
  ASSERT_EQ(want.size(), got.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(want[i].type, got[i].type) << "structure " << i;
    EXPECT_EQ(want[i].handle, got[i].handle) << "structure " << i;
    EXPECT_EQ(want[i].strings, got[i].strings) << "structure " << i;
  }
}

// A private folder for files of one test.
class TempDir {
 public:
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable NUL-terminated copy; if it fails,
  // path_ stays empty and tests check Path().empty() before use. An empty TMPDIR falls back to
  // /tmp.
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/smbios_test_XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data()) != nullptr) path_ = buf.data();
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing out of a destructor.
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& Path() const { return path_; }
  // Write failures are not reported; the path is returned either way, and a missing file shows up
  // later as a failed load.
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::string file = path_ + "/" + name;
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }

 private:
  std::string path_;
};

// Points QUILLON_SMBIOS somewhere for one test and empties the snapshot
// before and after, so no test sees another's table.
class ScopedSmbiosFile {
 public:
  explicit ScopedSmbiosFile(const std::string& path) {
    // The previous value is saved so the destructor can restore it rather than unset a variable
    // the caller had set.
    if (const char* old = std::getenv("QUILLON_SMBIOS")) saved_ = old, hadValue_ = true;
    setenv("QUILLON_SMBIOS", path.c_str(), 1);
    // Clearing the snapshot makes the next lookup load from the new path rather than reuse a table
    // already loaded.
    SetSmbiosSnapshotForTesting({});
  }
  ~ScopedSmbiosFile() {
    if (hadValue_) {
      setenv("QUILLON_SMBIOS", saved_.c_str(), 1);
    } else {
      unsetenv("QUILLON_SMBIOS");
    }
    SetSmbiosSnapshotForTesting({});
  }

 private:
  std::string saved_;
  bool hadValue_ = false;
};

}  // namespace

TEST(SmbiosTable, WalksTypesHandlesAndStrings) {
  SmbiosTable table(SampleTable().Table());
  EXPECT_EQ(table.StructureCount(), 8u);
  ExpectSame(SampleExpected(), Walk(table));
}

TEST(SmbiosTable, EmptyStringSetIsFollowedByTheNextStructure) {
  // Two NULs straight after the formatted area, then the next structure.
  SmbiosBuilder b;
  b.Add(SmbiosRecord(195, 7, 0x0001).Word(5, 0x1234));
  b.Add(SmbiosRecord(1, 8, 0x0002).String(5, "Model"));
  SmbiosTable table(b.Table());
  ASSERT_EQ(table.StructureCount(), 2u);
  SmbiosStructure second = table.Next(table.First());
  ASSERT_TRUE(second);
  EXPECT_EQ(second.Type(), 1);
  // The first record's formatted area is 7 bytes and its empty string-set adds two NULs, so the
  // second structure starts at 7 + 2 = 9.
  EXPECT_EQ(second.Offset(), 9u);
  EXPECT_EQ(second.String(second.Byte(5)), "Model");
}

TEST(SmbiosTable, StringNumbersOutOfRangeGiveEmptyText) {
  SmbiosTable table(SampleTable().Table());
  SmbiosStructure bios = table.Find(0, 0);
  ASSERT_TRUE(bios);
  // String 0 and any number beyond the record's string count give empty text; the BIOS record has
  // three strings, so 3 is the last valid number.
  EXPECT_EQ(bios.String(0), "");
  EXPECT_EQ(bios.String(3), "05/21/2019");
  EXPECT_EQ(bios.String(4), "");
  EXPECT_EQ(bios.String(255), "");
  SmbiosStructure empty = table.Find(195, 0);
  EXPECT_EQ(empty.String(1), "");
  EXPECT_EQ(empty.StringCount(), 0u);
}

TEST(SmbiosTable, FieldsBeyondTheFormattedAreaReadZero) {
  SmbiosTable table(SampleTable().Table());
  SmbiosStructure s = table.Find(4, 0);  // 8 bytes, followed by its two NULs
  ASSERT_TRUE(s);
  EXPECT_EQ(s.Byte(8), 0);
  // Word(7) would need bytes 7 and 8, and byte 8 lies past the 8-byte area, so it reads zero
  // instead of the NUL terminators that follow.
  EXPECT_EQ(s.Word(7), 0);
  EXPECT_EQ(s.Byte(300), 0);
  SmbiosStructure platform = table.Find(195, 0);
  EXPECT_EQ(platform.Word(5), 0x012A);
  // Word(6) needs bytes 6 and 7 of a 7-byte area (bytes 0 to 6), so it reads zero even though the
  // first byte is inside.
  EXPECT_EQ(platform.Word(6), 0);  // would straddle the end of the 7-byte area
}

// Every prefix of the sample, from 0 bytes to the whole table, must yield exactly the structures
// that fit completely; a cut exactly at the end of the first structure yields 1.
TEST(SmbiosTable, EveryTruncationStopsAtTheLastWholeStructure) {
  const std::vector<uint8_t> full = SampleTable().Table();
  std::vector<size_t> ends;  // end offset of each structure
  {
    SmbiosTable table(full);
    for (SmbiosStructure s = table.First(); s; s = table.Next(s)) ends.push_back(s.Offset() + s.Size());
  }
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    std::vector<uint8_t> bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    SmbiosTable table(bytes);
    size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    EXPECT_EQ(table.StructureCount(), whole) << "cut at " << cut;
    for (SmbiosStructure s = table.First(); s; s = table.Next(s)) {
      EXPECT_LE(s.Offset() + s.Size(), cut);
      // The results are not checked; these calls only exercise string lookup on structures whose
      // bytes end at the cut.
      for (uint8_t k = 0; k < 5; ++k) s.String(k);
    }
  }
}

// Each tail follows one good record, and the walker must stop after that record: a length of 3
// below the 4-byte header, a length of 0x40 past the table, a string-set "ab" with one NUL but no
// second, and a header of only 3 bytes.
TEST(SmbiosTable, MalformedStructuresEndTheWalk) {
  struct Case {
    const char* name;
    std::vector<uint8_t> tail;
  } cases[] = {
      {"length below the header", {0x01, 0x03, 0x05, 0x00, 0x00, 0x00}},
      {"length beyond the table", {0x01, 0x40, 0x05, 0x00, 0x00, 0x00}},
      {"strings without terminator", {0x01, 0x04, 0x05, 0x00, 'a', 'b', 0x00}},
      {"header cut", {0x01, 0x04, 0x05}},
  };
  for (const auto& c : cases) {
    SmbiosBuilder b;
    b.Add(SmbiosRecord(0, 24, 0x0000).String(5, "v1"));
    b.Raw(c.tail);
    SmbiosTable table(b.Table());
    EXPECT_EQ(table.StructureCount(), 1u) << c.name;
    EXPECT_FALSE(table.Next(table.First())) << c.name;
    EXPECT_FALSE(table.Find(1, 0)) << c.name;
  }
  // An empty table has no structures, so every lookup fails.
  EXPECT_EQ(SmbiosTable(std::vector<uint8_t>{}).StructureCount(), 0u);
  EXPECT_FALSE(SmbiosTable(std::vector<uint8_t>{}).Find(0, 0));
}

// Find and FindOem take a zero-based index among the matches in table order: Find counts by type,
// and FindOem counts type-216 records by their kind word. Collect returns every match of a type,
// also in table order.
TEST(SmbiosTable, FindsByTypeKindAndHandle) {
  SmbiosTable table(SampleTable().Table());
  EXPECT_EQ(table.Find(216, 0).Handle(), 0x0011);
  EXPECT_EQ(table.Find(216, 2).Handle(), 0x0013);
  EXPECT_FALSE(table.Find(216, 3));
  EXPECT_FALSE(table.Find(202, 0));
  EXPECT_EQ(table.FindOem(1, 0).Handle(), 0x0011);
  EXPECT_FALSE(table.FindOem(1, 1));
  EXPECT_EQ(table.FindOem(8, 0).Handle(), 0x0012);
  EXPECT_EQ(table.FindOem(8, 1).Handle(), 0x0013);
  EXPECT_FALSE(table.FindOem(8, 2));
  EXPECT_EQ(table.FindByHandle(0x0020).Type(), 4);
  EXPECT_FALSE(table.FindByHandle(0x7777));
  auto oem = table.Collect(216);
  ASSERT_EQ(oem.size(), 3u);
  EXPECT_EQ(oem[2].Handle(), 0x0013);
}

// As the cases show, the OEM kind-1 text wins only in the form "vX.YY" followed by more text.
// Otherwise bytes 20 and 21 of the BIOS record are used, with the minor printed as two digits (5
// gives "2.05"). Those bytes need a record of at least 22 bytes, and a major of 0 or 255 gives
// empty text.
TEST(SmbiosTable, SystemRomVersionText) {
  struct Case {
    const char* name;
    const char* oemText;  // nullptr: no type-216 kind-1 record
    uint8_t biosLength;
    uint8_t major, minor;
    const char* expected;
  } cases[] = {
      {"oem text", "v1.50 01/01/2020", 24, 2, 5, "1.50"},
      {"oem text too short a minor", "v1.5 01/01/2020", 24, 2, 5, "2.05"},
      {"oem text without v", "1.50 01/01/2020", 24, 2, 5, "2.05"},
      {"oem text five characters", "v1.50", 24, 2, 5, "2.05"},
      {"no oem record", nullptr, 24, 2, 10, "2.10"},
      {"bios record length 21", nullptr, 21, 2, 5, ""},
      {"bios record length 22", nullptr, 22, 2, 5, "2.05"},
      {"major 255", nullptr, 24, 255, 5, ""},
      {"major 0", nullptr, 24, 0, 5, ""},
  };
  for (const auto& c : cases) {
    SmbiosBuilder b;
    SmbiosRecord bios(0, c.biosLength, 0x0000);
    bios.String(5, "P89 v2.10");
    // Bytes 20 and 21 are written only when they fit inside the record's formatted area.
    if (c.biosLength >= 22) bios.Byte(20, c.major).Byte(21, c.minor);
    b.Add(bios);
    if (c.oemText) b.Add(SmbiosRecord(216, 12, 0x0011).Word(4, 1).String(6, "SysRom").String(7, c.oemText));
    SmbiosTable table(b.Table());
    EXPECT_EQ(SystemRomVersionText(table), c.expected) << c.name;
  }
  // A table with no structures gives empty text.
  EXPECT_EQ(SystemRomVersionText(SmbiosTable()), "");
}

// The raw table, an _SM_ dump and an _SM3_ dump must all yield the same table bytes.
TEST(SmbiosFile, RawAndDumpBinFilesGiveTheSameTable) {
  SmbiosBuilder b = SampleTable();
  platform::SmbiosTableData table;
  const auto raw = b.Table();
  ASSERT_TRUE(platform::SmbiosTableFromFile(raw.data(), raw.size(), table, nullptr));
  EXPECT_EQ(table.bytes, raw);
  const auto sm2 = b.DumpBin();
  ASSERT_TRUE(platform::SmbiosTableFromFile(sm2.data(), sm2.size(), table, nullptr));
  EXPECT_EQ(table.bytes, raw);
  const auto sm3 = b.DumpBin3();
  ASSERT_TRUE(platform::SmbiosTableFromFile(sm3.data(), sm3.size(), table, nullptr));
  EXPECT_EQ(table.bytes, raw);
}

TEST(SmbiosFile, BrokenEntryPointsAreRefusedOrClamped) {
  SmbiosBuilder b = SampleTable();
  platform::SmbiosTableData table;
  auto sm2 = b.DumpBin();
  // An entry point cut short.
  EXPECT_FALSE(platform::SmbiosTableFromFile(sm2.data(), 20, table, nullptr));
  auto sm3 = b.DumpBin3();
  EXPECT_FALSE(platform::SmbiosTableFromFile(sm3.data(), 20, table, nullptr));
  // A table address beyond the file (the checksum kept right).
  auto far = sm3;
  // Offset 0x10 starts the 64-bit table address of the _SM3_ entry point, so byte 0x15 moves the
  // address far past the file. Byte 0x05 is that entry point's checksum, adjusted here so that the
  // address check, not the checksum, is what refuses the file.
  far[0x10 + 5] = 0x01;
  far[0x05] = static_cast<uint8_t>(far[0x05] - 1);
  std::string problem;
  EXPECT_FALSE(platform::SmbiosTableFromFile(far.data(), far.size(), table, &problem));
  EXPECT_EQ(problem, "the entry point's table address lies beyond the file");
  // A table length beyond the file is cut at the end of the file.
  auto longer = b.DumpBin(2, 8, -1, 0x7F00 | static_cast<int>(b.Table().size() & 0xFF));
  ASSERT_TRUE(platform::SmbiosTableFromFile(longer.data(), longer.size(), table, nullptr));
  EXPECT_EQ(table.bytes, b.Table());
  // A null buffer of size zero is refused.
  EXPECT_FALSE(platform::SmbiosTableFromFile(nullptr, 0, table, nullptr));
}

// The global lookups work like the SmbiosTable methods on the loaded copy; here
// FindSmbiosStructure(216, 1) is the second type-216 record, handle 0x0012.
TEST(SmbiosSnapshot, LoadsTheFileNamedByTheEnvironment) {
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());
  std::string file = dir.Write("dmi.bin", SampleTable().DumpBin3());
  ScopedSmbiosFile scoped(file);
  ASSERT_TRUE(LoadSmbiosTable());
  EXPECT_EQ(FindSmbiosStructure(216, 1).Handle(), 0x0012);
  EXPECT_EQ(FindOemStructure(8, 1).Handle(), 0x0013);
  EXPECT_EQ(FindSmbiosStructureByHandle(0x0010).Type(), 195);
  EXPECT_EQ(CollectSmbiosStructures(216).size(), 3u);
  SmbiosStructure bios = FindSmbiosStructure(0, 0);
  EXPECT_EQ(GetSmbiosString(bios, bios.Byte(5)), "P89 v2.10");
  EXPECT_EQ(NextSmbiosStructure(bios).Type(), 1);
  EXPECT_EQ(GetSystemRomVersionText(), "2.10");
}

// A failed load is not remembered: once the file exists, the next call loads it.
TEST(SmbiosSnapshot, MissingFileLeavesItEmptyAndRetries) {
  TempDir dir;
  std::string file = dir.Path() + "/later.bin";
  ScopedSmbiosFile scoped(file);
  EXPECT_FALSE(LoadSmbiosTable());
  EXPECT_FALSE(FindSmbiosStructure(0, 0));
  EXPECT_EQ(GetSystemRomVersionText(), "");
  // The next use tries again and finds the table.
  dir.Write("later.bin", SampleTable().Table());
  EXPECT_TRUE(LoadSmbiosTable());
  EXPECT_TRUE(FindSmbiosStructure(0, 0));
}

// ---- Cross-check with dmidecode -----------------------------------------------

namespace {

// Parses `dmidecode -u` output: each "Handle 0x...., DMI type N" block with its
// strings, taken from the hex lines (the text lines filter unprintable bytes).
std::vector<Expected> ParseDmidecode(const std::string& text) {
  // inStrings is set by a "Strings:" line and cleared by a blank line. current gathers hex bytes,
  // possibly over several lines, until a 00 byte ends one string. expectText then skips the
  // printable line that dmidecode prints after it.
  std::vector<Expected> out;
  std::istringstream in(text);
  std::string line;
  bool inStrings = false;
  bool expectText = false;
  std::string current;
  while (std::getline(in, line)) {
    unsigned handle = 0, type = 0;
    if (std::sscanf(line.c_str(), "Handle 0x%x, DMI type %u", &handle, &type) == 2) {
      out.push_back({static_cast<uint8_t>(type), static_cast<uint16_t>(handle), {}});
      inStrings = expectText = false;
      continue;
    }
    if (line.find("<TRUNCATED>") != std::string::npos) {  // listed, but not a whole structure
      // The structure just opened by a Handle line is dropped, so only whole structures are
      // compared with Walk.
      if (!out.empty()) out.pop_back();
      inStrings = expectText = false;
      continue;
    }
    if (line.find("Strings:") != std::string::npos) {
      inStrings = true;
      continue;
    }
    if (!inStrings || out.empty()) continue;
    if (line.empty()) {
      inStrings = false;
      continue;
    }
    if (expectText) {  // the printable form of the string just read
      expectText = false;
      continue;
    }
    std::istringstream hex(line);
    std::string token;
    while (hex >> token) {
      // Each token is one byte in hex.
      unsigned byte = std::stoul(token, nullptr, 16);
      if (byte == 0) {
        out.back().strings.push_back(current);
        current.clear();
        expectText = true;
      } else {
        current.push_back(static_cast<char>(byte));
      }
    }
  }
  return out;
}

// Where dmidecode may be installed: Debian puts it in /usr/sbin, which is not
// on a normal user's PATH.
const char* const kDmidecodePlaces[] = {"/usr/sbin/dmidecode", "/sbin/dmidecode", "/usr/bin/dmidecode",
                                        "/usr/local/sbin/dmidecode", "/usr/local/bin/dmidecode"};

// Returns the first listed path that is executable, or an empty string if there is none.
std::string FindDmidecode() {
  for (const char* p : kDmidecodePlaces) {
    if (access(p, X_OK) == 0) return p;
  }
  return {};
}

std::string RunDmidecode(const TempDir& dir, const std::string& dump) {
  std::string out = dir.Path() + "/dmidecode.txt";
  // -u prints undecoded bytes, which ParseDmidecode needs, and --from-dump reads the file written
  // by the test. A non-zero exit returns empty text, which fails the ASSERT in the caller.
  std::string cmd = "'" + FindDmidecode() + "' -u --from-dump '" + dump + "' > '" + out + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(out);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

TEST(SmbiosDmidecode, ReaderAgreesWithDmidecode) {
#ifdef _WIN32
  GTEST_SKIP() << "dmidecode is a Linux program";
#endif
  if (FindDmidecode().empty()) {
    GTEST_SKIP() << "dmidecode is not installed (looked for /usr/sbin/dmidecode, /sbin, /usr/bin, /usr/local/sbin "
                    "and /usr/local/bin)";
  }
  TempDir dir;
  ASSERT_FALSE(dir.Path().empty());

  // The sample, a table with unprintable bytes and many strings, and one cut
  // in the middle of a string-set.
  SmbiosBuilder odd;
  // Holds the unprintable bytes 0x01 and 0x7f and a 200-character string, which dmidecode's text
  // lines would alter, so only its hex lines are trusted.
  odd.Add(SmbiosRecord(0, 24, 0).String(4, "A\x01\x7f" "B").String(5, std::string(200, 'x')));
  // A 5-byte type-11 record whose byte 4 gives the count of 40; ExtraString adds strings that no
  // field refers to.
  SmbiosRecord many(11, 5, 1);
  for (int i = 0; i < 40; ++i) many.ExtraString("oem string " + std::to_string(i));
  many.Byte(4, 40);
  odd.Add(many);
  odd.Add(SmbiosRecord(240, 11, 2).Word(4, 3).String(10, "1.2.3"));
  odd.End(0xFEFF);

  SmbiosBuilder cut = SampleTable();
  auto cutTable = cut.Table();
  // Dropping the last 40 bytes ends the table inside a string-set. Raw copies the cut bytes into a
  // new builder, so the dump holds them as they are, with no End-of-Table.
  cutTable.resize(cutTable.size() - 40);
  SmbiosBuilder truncated;
  truncated.Raw(cutTable);

  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    std::vector<uint8_t> table;
  } cases[] = {
      {"sample, 32-bit entry point", SampleTable().DumpBin(), SampleTable().Table()},
      {"sample, 64-bit entry point", SampleTable().DumpBin3(), SampleTable().Table()},
      {"odd strings", odd.DumpBin3(), odd.Table()},
      {"truncated", truncated.DumpBin3(), truncated.Table()},
  };
  for (const auto& c : cases) {
    std::string dump = dir.Write("dump.bin", c.file);
    std::string text = RunDmidecode(dir, dump);
    ASSERT_FALSE(text.empty()) << c.name;
    platform::SmbiosTableData table;
    ASSERT_TRUE(platform::SmbiosTableFromFile(c.file.data(), c.file.size(), table, nullptr)) << c.name;
    EXPECT_EQ(table.bytes, c.table) << c.name;
    // The structure count from the entry point bounds the walk, as it does in the reader.
    ExpectSame(ParseDmidecode(text), Walk(SmbiosTable(table.bytes, table.structureCount)));
  }
}
