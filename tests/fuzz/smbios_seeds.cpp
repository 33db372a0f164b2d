// Writes the seed files of the SMBIOS fuzzer into the folder named on the
// command line: a representative table raw and behind each entry point,
// and a few broken ones.
#include <cstdio>
#include <string>
#include <vector>

#include "support/smbios_builder.h"

namespace {

// Returns false when the file can't be opened, when fewer bytes are written than asked, or when
// closing fails; fclose is evaluated before ok, so the file is closed even after a short write.
bool Write(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  SmbiosBuilder b;
  b.Add(SmbiosRecord(0, 26, 0x0000).String(4, "Maker").String(5, "P89 v2.10").String(8, "05/21/2019").Byte(20, 2).Byte(21, 10));
  b.Add(SmbiosRecord(1, 27, 0x0001).String(5, "Model 10"));
  b.Add(SmbiosRecord(193, 28, 0x0002).String(8, "06/01/2020").String(22, "Other Logic").Word(10, 0x0003));
  b.Add(SmbiosRecord(195, 7, 0x0003).Word(5, 0x012A));
  b.Add(SmbiosRecord(216, 12, 0x0004).Word(4, 1).String(6, "SysRom").String(7, "v2.10 05/21/2019"));
  b.Add(SmbiosRecord(216, 12, 0x0005).Word(4, 8).String(6, "System Board PAL").Byte(10, 0x12));
  b.Add(SmbiosRecord(202, 25, 0x0100).Bytes(17, {1, 2, 3, 4, 5, 6, 7, 8}));
  b.Add(SmbiosRecord(240, 11, 0x0200).Word(4, 0x0100).String(10, "1.2.3"));
  b.End(0xFEFF);

  // Halving the size cuts the table mid-way, so the structures in the second half are missing or
  // cut off.
  std::vector<uint8_t> truncated = b.Table();
  truncated.resize(truncated.size() / 2);
  std::vector<uint8_t> shortLength = b.Table();
  // Byte 1 of an SMBIOS structure is its formatted length; 2 is below the 4-byte header every
  // structure has, so the reader must refuse or skip it.
  shortLength[1] = 2;

  // The && chain stops at the first failed write, so later seed files are not written and the exit
  // code is 1.
  bool ok = Write(dir + "/table.raw", b.Table()) && Write(dir + "/table.sm2", b.DumpBin()) &&
            Write(dir + "/table.sm3", b.DumpBin3()) && Write(dir + "/table.dmi", b.DumpLegacy()) &&
            Write(dir + "/counted.sm2", b.DumpBin(2, 8, 3)) && Write(dir + "/truncated.raw", truncated) &&
            Write(dir + "/short-length.raw", shortLength);
  return ok ? 0 : 1;
}
