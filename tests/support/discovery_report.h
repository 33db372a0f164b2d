// The discovery report as a deployment tool reads it, filled in by the tests
// independently of the engine's writer.
#pragma once

#include <string>

// Each field fills one placeholder of the report. newVersion fills both the top-level version and
// the fw_item version.
struct ExpectedDiscovery {
  std::string componentType;
  std::string description;
  std::string newVersion;
  std::string deviceId;
  std::string productId;
  std::string itemType;
  std::string itemId;
  // state appears only inside an XML comment, as "InstallState = N".
  int state = 0;
  std::string currentVersion;
  std::string action;
  // Unless a test sets it, the report shows a duration of 300.
  int duration = 300;
};

// Values are put in as they are, by plain concatenation. The bus, device and function numbers and
// the message are always empty, takes_effect is always deferred and shared is always no.
inline std::string RenderExpectedDiscovery(const ExpectedDiscovery& d) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\" ?>\n"
         "<qx_rom_discovery version=\"2.0.1.0\">\n"
         "  <type value=\"" + d.componentType + "\"/>\n"
         "  <alt_name value=\"" + d.description + "\"/>\n"
         "  <version value=\"" + d.newVersion + "\"/>\n"
         "  <takes_effect value=\"deferred\"/>\n"
         "  <devices>\n"
         "    <device>\n"
         "      <device_id value=\"" + d.deviceId + "\"/>\n"
         "      <product_id value=\"" + d.productId + "\"/>\n"
         "      <busnumber value=\"\"/>\n"
         "      <devicenumber value=\"\"/>\n"
         "      <funcnumber value=\"\"/>\n"
         "      <fw_item>\n"
         "        <!-- InstallState = " + std::to_string(d.state) + " -->\n"
         "        <type value=\"" + d.itemType + "\"/>\n"
         "        <firmware_id value=\"" + d.itemId + "\"/>\n"
         "        <version value=\"" + d.newVersion + "\"/>\n"
         "        <active_version value=\"" + d.currentVersion + "\"/>\n"
         "        <action value=\"" + d.action + "\"/>\n"
         "        <duration value=\"" + std::to_string(d.duration) + "\"/>\n"
         "        <message value=\"\"/>\n"
         "        <shared value=\"no\"/>\n"
         "      </fw_item>\n"
         "    </device>\n"
         "  </devices>\n"
         "</qx_rom_discovery>\n";
}
