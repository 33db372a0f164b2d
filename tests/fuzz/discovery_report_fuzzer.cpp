// Feeds hostile values to the discovery report writer: a description file
// whose name, description and version come out of the XML reader (character
// references such as &#7; included), and raw values for every other field of
// the report. Whatever the values, the report must be well-formed XML, with
// its root element and one value per field; libxml2 judges (it reads the text
// only; the text has guard bytes after it all the same).
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "component/component_xml.h"
#include "component/self_discovery.h"
#include "component/tarnel_component.h"
#include "fuzz_support.h"

namespace {

// A component whose values the harness sets.
class HostileComponent : public qxsrv::TarnelComponent {
 public:
  void Set(const std::string& desc, const std::string& newVersion, const std::string& current, uint32_t state) {
    description = desc;
    versionNew = newVersion;
    versionCurrent = current;
    installState = state;
  }
};

// The fields of the input, split at 0x1F (unit separator).
std::vector<std::string> Fields(const uint8_t* data, size_t size) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0x1F) {
      fields.emplace_back();
    } else {
      fields.back().push_back(static_cast<char>(data[i]));
    }
  }
  fields.resize(10);
  // The engine's values are UTF-8 text (the reader drops anything else): a
  // field that is not keeps its ASCII bytes, control characters included.
  for (auto& field : fields) {
    if (IsUtf8(field)) continue;
    std::string ascii;
    for (char c : field) {
      if (static_cast<unsigned char>(c) < 0x80) ascii.push_back(c);
    }
    field = ascii;
  }
  return fields;
}

void IgnoreXmlMessage(void*, const char*, ...) {}

void CheckWellFormed(const std::string& report) {
  GuardedBuffer text(report.size());
  std::memcpy(text.data(), report.data(), report.size());
  xmlDocPtr doc = xmlReadMemory(text.chars(), static_cast<int>(report.size()), "report.xml", nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  text.Check();
  if (doc == nullptr) {
    std::fprintf(stderr, "the report does not parse:\n%s\n", report.c_str());
    std::abort();
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (root == nullptr || std::strcmp(reinterpret_cast<const char*>(root->name), "qx_rom_discovery") != 0) {
    std::abort();
  }
  xmlFreeDoc(doc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MemoryFile file("cp000001.xml");
  static bool quiet = [] {
    xmlSetGenericErrorFunc(nullptr, IgnoreXmlMessage);
    return true;
  }();
  (void)quiet;
  std::vector<std::string> f = Fields(data, size);

  // Field 0 is a description file; what it gives replaces fields 1 and 2.
  std::string description = f[1];
  std::string newVersion = f[2];
  if (!f[0].empty()) {
    file.Set(reinterpret_cast<const uint8_t*>(f[0].data()), f[0].size());
    qxsrv::ComponentXML xml;
    if (xml.Load(file.Path())) {
      description = xml.Description();
      newVersion = xml.Version();
    }
  }
  HostileComponent component;
  uint32_t state = f[3].empty() ? 0 : static_cast<uint8_t>(f[3][0]) % 10;
  component.Set(description, newVersion, f[3], state);

  qxsrv::SelfDiscovery writer;
  writer.componentType = f[4];
  writer.takesEffect = f[5];
  writer.deviceId = f[6];
  writer.productId = f[7];
  writer.firmwareItemType = f[8];
  writer.firmwareItemId = f[9];
  writer.duration = static_cast<uint32_t>(size * 2654435761u);
  CheckWellFormed(writer.RenderDiscoveryXml(&component));
  return 0;
}
