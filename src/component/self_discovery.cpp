#include "component/self_discovery.h"

#include <cstdio>
#include <memory>
#include <utility>

#include "component/component_xml.h"
#include "component/tarnel_component.h"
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

// Values go into attribute values and a comment; escaping keeps the report
// well-formed whatever the description file or the versions hold. Characters
// XML 1.0 does not allow even as references (control characters other than
// tab, line feed and carriage return; U+FFFE and U+FFFF) are left out.
std::string EscapeXml(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    if (byte == 0xEF && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(value[i + 2]) & 0xFE) == 0xBE) {
      i += 2;  // U+FFFE or U+FFFF
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c; break;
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
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(fileName.c_str(), "w"), &std::fclose);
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
