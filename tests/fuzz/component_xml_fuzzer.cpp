// Feeds arbitrary text as the component description file (cp*.xml) and reads
// every value the component takes from it, in the default language and in
// another. Every text handed out must be valid UTF-8 (or empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "component/component_xml.h"
#include "fuzz_support.h"

namespace {

void CheckText(const std::string& text) {
  if (!IsUtf8(text)) std::abort();
}

void ReadAll(qxsrv::ComponentXML& xml) {
  CheckText(xml.Name());
  CheckText(xml.Description());
  CheckText(xml.Version());
  CheckText(xml.SoftwareKeyName());
  CheckText(xml.SoftwareKeyExpectedPath());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("cp000001.xml");
  file.Set(data, size);
  qxsrv::ComponentXML xml;
  if (!xml.Load(file.Path())) {
    if (xml.Loaded()) std::abort();
    return 0;
  }
  ReadAll(xml);
  xml.SetLanguage("de");
  ReadAll(xml);
  xml.SetLanguage("");
  ReadAll(xml);
  return 0;
}
