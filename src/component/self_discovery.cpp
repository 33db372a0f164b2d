#include "component/self_discovery.h"

#include <cstdio>
#include <memory>
#include <string_view>
#include <utility>

#include "component/component_xml.h"
#include "component/tarnel_component.h"
#include "platform/platform.h"
#include "support/debug_log.h"
#include "support/text.h"

namespace qxsrv {

namespace {

// The whole report; lines end in a line feed (the native text-file line end).
const char kTemplate[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
    "<qx_rom_discovery version=\"2.0.1.0\">\n"
    "  <type value=\"%ComponentType%\"/>\n"
    "  <alt_name value=\"%Description%\"/>\n"
    "  <version value=\"%NewVersion%\"/>\n"
    "  <takes_effect value=\"%TakesEffect%\"/>\n"
    "  <devices>\n"
    "    <device>\n"
    "      <device_id value=\"%DeviceId%\"/>\n"
    "      <product_id value=\"%ProductId%\"/>\n"
    "      <busnumber value=\"\"/>\n"
    "      <devicenumber value=\"\"/>\n"
    "      <funcnumber value=\"\"/>\n"
    "      <fw_item>\n"
    "        <!-- InstallState = %InstallState% -->\n"
    "        <type value=\"%FirmwareItemType%\"/>\n"
    "        <firmware_id value=\"%FirmwareItemID%\"/>\n"
    "        <version value=\"%NewVersion%\"/>\n"
    "        <active_version value=\"%CurrentVersion%\"/>\n"
    "        <action value=\"%Action%\"/>\n"
    "        <duration value=\"%Duration%\"/>\n"
    "        <message value=\"\"/>\n"
    "        <shared value=\"no\"/>\n"
    "      </fw_item>\n"
    "    </device>\n"
    "  </devices>\n"
    "</qx_rom_discovery>\n";

const char* ActionFor(uint32_t installState) {
  switch (installState) {
    case 1:
      return "rewrite";
    case 2:
      return "upgrade";
    case 3:
      return "downgrade";
    default:
      return "skip";
  }
}

bool StartsWithNoCase(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsNoCase(std::string_view(text).substr(0, prefix.size()), prefix);
}

void ReplaceAll(std::string& text, const std::string& placeholder, const std::string& value) {
  size_t pos = 0;
  while ((pos = text.find(placeholder, pos)) != std::string::npos) {
    text.replace(pos, placeholder.size(), value);
    pos += value.size();
  }
}

}  // namespace

namespace {

constexpr const char kReplacement[] = "\xef\xbf\xbd";  // U+FFFD

// Length of the well-formed UTF-8 character at the start of `s` (0 when the
// bytes there are not one) and its code point.
size_t DecodeUtf8(std::string_view s, uint32_t* cp) {
  if (s.empty()) return 0;
  size_t n = 1;
  while (n < s.size() && n < 4 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  for (size_t k = n; k > 0; --k) {
    std::string_view piece = s.substr(0, k);
    if (IsValidUtf8(piece)) {
      uint32_t value = static_cast<unsigned char>(piece[0]);
      if (k > 1) {
        static const uint8_t kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
        value &= kLeadMask[k];
        for (size_t i = 1; i < k; ++i) value = (value << 6) | (static_cast<unsigned char>(piece[i]) & 0x3F);
      }
      *cp = value;
      return k;
    }
  }
  return 0;
}

// XML 1.0 Char: tab, line feed, carriage return, U+0020 to U+D7FF,
// U+E000 to U+FFFD and U+10000 to U+10FFFF.
bool IsXmlChar(uint32_t cp) {
  return cp == 0x09 || cp == 0x0A || cp == 0x0D || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

}  // namespace

// Values go into attribute values and a comment; escaping keeps the report
// well-formed whatever the description file or the versions hold. Characters
// XML does not allow, and bytes that are not UTF-8 (the report says it is),
// become U+FFFD: a report that no parser reads would be worse than a
// replaced character. Tab, line feed and carriage return are written as
// character references, which a parser keeps in an attribute value.
std::string EscapeXml(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  std::string_view rest = value;
  while (!rest.empty()) {
    uint32_t cp = 0;
    size_t n = DecodeUtf8(rest, &cp);
    if (n == 0) {
      out += kReplacement;
      rest.remove_prefix(1);
      continue;
    }
    std::string_view piece = rest.substr(0, n);
    rest.remove_prefix(n);
    switch (cp) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        if (IsXmlChar(cp)) {
          out += piece;
        } else {
          out += kReplacement;
        }
        break;
    }
  }
  return out;
}

bool SelfDiscovery::Prepare(TarnelComponent* /*component*/) { return true; }

std::string SelfDiscovery::RenderDiscoveryXml(TarnelComponent* component) {
  if (componentType.empty() && component != nullptr && component->Xml() != nullptr) {
    std::string path = component->Xml()->SoftwareKeyExpectedPath();
    if (StartsWithNoCase(path, "firmware:sd:")) {
      componentType = path.substr(12);
    } else if (StartsWithNoCase(path, "firmware:")) {
      componentType = path.substr(9);
    } else {
      componentType = "QLOGIC";
    }
  }
  if (firmwareItemType.empty()) firmwareItemType = deviceId;
  if (firmwareItemId.empty()) firmwareItemId = firmwareItemType;
  if (takesEffect.empty()) takesEffect = "deferred";

  uint32_t state = component ? component->CurrentInstallState() : 0;
  const std::pair<const char*, std::string> values[] = {
      {"%ComponentType%", componentType},
      {"%Description%", component ? component->Description() : std::string()},
      {"%NewVersion%", component ? component->VersionNew() : std::string()},
      {"%CurrentVersion%", component ? component->VersionCurrent() : std::string()},
      {"%TakesEffect%", takesEffect},
      {"%DeviceId%", deviceId},
      {"%ProductId%", productId},
      {"%FirmwareItemType%", firmwareItemType},
      {"%FirmwareItemID%", firmwareItemId},
      {"%InstallState%", std::to_string(static_cast<int>(state))},
      {"%Action%", ActionFor(state)},
      {"%Duration%", std::to_string(static_cast<int>(duration))},
  };
  std::string text = kTemplate;
  for (const auto& [placeholder, value] : values) ReplaceAll(text, placeholder, EscapeXml(value));
  return text;
}

bool SelfDiscovery::WriteDiscoveryXml(TarnelComponent* component) {
  DEBUG_LOG(6, "SelfDiscovery::WriteDiscoveryXml(\"%s\")\n", fileName.c_str());
  std::string text = RenderDiscoveryXml(component);
  std::unique_ptr<FILE, int (*)(FILE*)> file(platform::OpenFileStream(fileName.c_str(), "w"), &std::fclose);
  if (!file) {
    DEBUG_LOG(2, "SelfDiscovery::WriteDiscoveryXml: Can't create file\n");
    return false;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
  ok = (std::fclose(file.release()) == 0) && ok;
  if (!ok) {
    DEBUG_LOG(2, "SelfDiscovery::WriteDiscoveryXml: Can't write file\n");
    return false;
  }
  return true;
}

}  // namespace qxsrv
