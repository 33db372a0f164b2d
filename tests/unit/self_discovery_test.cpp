#include "component/self_discovery.h"

#include <gtest/gtest.h>

#include <string>

#include "component/component_xml.h"
#include "component/tarnel_component.h"
#include "support/discovery_report.h"
#include "support/temp_dir.h"

namespace {

using qxsrv::SelfDiscovery;

// A component with a description file, a state and a current version.
class ReportComponent : public qxsrv::TarnelComponent {
 public:
  ReportComponent(const TempDir& dir, const std::string& expectedPath, const std::string& descriptionText) {
    componentXml = std::make_unique<qxsrv::ComponentXML>();
    std::string doc = "<qar_package><description><description_xlate lang=\"en\"><![CDATA[" + descriptionText +
                      "]]></description_xlate></description><version value=\"2.0\"/>"
                      "<sw_keys><sw_keys_and><sw_key name=\"KEY\"><sw_key_expectedpath>" +
                      expectedPath + "</sw_key_expectedpath></sw_key></sw_keys_and></sw_keys></qar_package>";
    EXPECT_TRUE(componentXml->Load(dir.Write("cp.xml", doc)));
    description = componentXml->Description();
    versionNew = componentXml->Version();
    versionCurrent = "1.0";
  }
  void SetState(uint32_t s) { installState = s; }
};

std::string Expected(const std::string& type, const std::string& description, const std::string& deviceId,
                     const std::string& productId, const std::string& itemType, const std::string& itemId,
                     int state, const std::string& action, int duration) {
  return RenderExpectedDiscovery(
      {type, description, "2.0", deviceId, productId, itemType, itemId, state, "1.0", action, duration});
}

TEST(SelfDiscovery, ComponentTypeAndActions) {
  struct Case {
    const char* path;
    uint32_t state;
    const char* type;
    const char* action;
  } cases[] = {
      {"firmware:sd:system", 1, "system", "rewrite"},
      {"Firmware:SD:vex5", 2, "vex5", "upgrade"},
      {"firmware:cpld", 3, "cpld", "downgrade"},
      {"", 5, "QLOGIC", "skip"},
      {"other:thing", 7, "QLOGIC", "skip"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ReportComponent component(dir, c.path, "Desc");
    component.SetState(c.state);
    SelfDiscovery writer;
    writer.deviceId = "KEY";
    writer.productId = "Unknown";
    writer.duration = 300;
    EXPECT_EQ(writer.RenderDiscoveryXml(&component),
              Expected(c.type, "Desc", "KEY", "Unknown", "KEY", "KEY", static_cast<int>(c.state), c.action, 300))
        << c.path;
  }
}

TEST(SelfDiscovery, ValuesAreEscaped) {
  TempDir dir;
  ReportComponent component(dir, "firmware:sd:system", "ROM & <friends> \"quoted\" 'single'");
  component.SetState(1);
  SelfDiscovery writer;
  writer.deviceId = "A&B";
  writer.productId = "System ROM";
  writer.firmwareItemType = "SysROM";
  writer.duration = 300;
  std::string text = writer.RenderDiscoveryXml(&component);
  EXPECT_EQ(text, Expected("system", "ROM &amp; &lt;friends&gt; &quot;quoted&quot; &apos;single&apos;", "A&amp;B",
                           "System ROM", "SysROM", "SysROM", 1, "rewrite", 300));
}

// Characters XML 1.0 does not allow (most control characters, U+FFFE and
// U+FFFF) would make a report no parser reads: they are left out.
TEST(SelfDiscovery, CharactersXmlDoesNotAllowAreLeftOut) {
  struct Case {
    const char* value;
    const char* written;
  } cases[] = {
      {"a\x01" "b\x07" "c", "abc"},
      {"\x1b\x0b\x0c\x7f", "\x7f"},
      {"tab\there\r\n", "tab\there\r\n"},
      {"x\xEF\xBF\xBEy\xEF\xBF\xBFz", "xyz"},
      {"euro \xE2\x82\xAC, \xEF\xBF\xBD kept", "euro \xE2\x82\xAC, \xEF\xBF\xBD kept"},
      {"<\x02&", "&lt;&amp;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qxsrv::EscapeXml(c.value), c.written) << c.value;
  }
}

TEST(SelfDiscovery, WritesTheFileOrFails) {
  TempDir dir;
  ReportComponent component(dir, "firmware:sd:system", "Desc");
  component.SetState(2);
  SelfDiscovery writer;
  writer.fileName = dir.File("report.xml");
  ASSERT_TRUE(writer.WriteDiscoveryXml(&component));
  EXPECT_EQ(ReadFileText(writer.fileName), writer.RenderDiscoveryXml(&component));

  SelfDiscovery nowhere;
  nowhere.fileName = dir.File("missing/dir/report.xml");
  EXPECT_FALSE(nowhere.WriteDiscoveryXml(&component));
}

}  // namespace
