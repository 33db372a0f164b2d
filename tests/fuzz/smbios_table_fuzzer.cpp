// Feeds arbitrary bytes to the SMBIOS reader, both as a table file (raw or
// behind an "_SM_" / "_SM3_" / "_DMI_" entry point) and as a bare structure table, and
// runs every lookup the inventory makes. AddressSanitizer catches any read
// outside the table; the checks below catch a walk that leaves it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mp/smbios.h"
#include "platform/smbios.h"

namespace {

void Exercise(std::vector<uint8_t> bytes, size_t structureLimit) {
  const size_t size = bytes.size();
  SmbiosTable table(std::move(bytes), structureLimit);
  size_t walked = 0;
  size_t end = 0;
  for (SmbiosStructure s = table.First(); s; s = table.Next(s)) {
    // Structures follow each other and stay inside the table.
    if (s.Offset() != end || s.Offset() + s.Size() > size || s.Length() < 4) std::abort();
    end = s.Offset() + s.Size();
    for (unsigned k = 0; k <= s.StringCount() + 1 && k < 256; ++k) s.String(static_cast<uint8_t>(k));
    s.String(255);
    s.Byte(s.Length());
    s.Word(s.Length() - 1);
    if (++walked > size) std::abort();
  }
  if (walked != table.StructureCount()) std::abort();
  if (structureLimit != 0 && walked > structureLimit) std::abort();
  for (unsigned type : {0u, 1u, 193u, 195u, 202u, 216u, 240u, 127u}) {
    for (size_t n = 0; n < 3; ++n) table.Find(static_cast<uint8_t>(type), n);
    table.Collect(static_cast<uint8_t>(type));
  }
  for (uint16_t kind : {uint16_t{1}, uint16_t{8}}) {
    for (size_t n = 0; n < 6; ++n) table.FindOem(kind, n);
  }
  for (const SmbiosStructure& nvdimm : table.Collect(240)) {
    SmbiosStructure module = table.FindByHandle(nvdimm.Word(4));
    if (module && module.Type() == 202 && module.Length() >= 25) module.Byte(24);
  }
  SystemRomVersionText(table);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::SmbiosTableData table;
  std::string problem;
  if (platform::SmbiosTableFromFile(data, size, table, &problem)) {
    if (table.bytes.size() > size) std::abort();
    Exercise(std::move(table.bytes), table.structureCount);
  } else if (problem.empty()) {
    std::abort();  // a refusal always says why
  }
  Exercise(std::vector<uint8_t>(data, data + size), 0);
  return 0;
}
