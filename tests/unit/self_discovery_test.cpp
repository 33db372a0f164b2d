/*
 * Checks the discovery XML that SelfDiscovery renders for a component, and the file it writes.
 * ReportComponent loads a small package document through ComponentXML and copies its description
 * and version "2.0", with "1.0" as the current version. Expected builds the reference text through
 * RenderExpectedDiscovery using those same two versions. The tests vary the sw_key expected path
 * and install state (which choose type and action), the writer's IDs, and text that needs escaping
 * or replacing.
 */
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
  // The expected path is placed inside the document's sw_key named KEY, and the description inside
  // a CDATA section. The load must succeed before Description and Version are read from it.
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

// A path starting "firmware:sd:", in any letter case, gives its last segment as the type, and
// "firmware:cpld" gives "cpld". States 1, 2 and 3 map to rewrite, upgrade and downgrade. The last
// two cases pair an empty or unrelated path with states 5 and 7, and both give type QLOGIC with
// action skip. No firmwareItemType is set here, and item type and ID come out as KEY, which is
// both the device ID and the sw_key name.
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

// All five XML special characters become entities, in the description and in the IDs alike. The
// set firmwareItemType supplies both item type and item ID.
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
// U+FFFF) and bytes that are not UTF-8 become U+FFFD, so the report always
// parses; tab, line feed and carriage return are kept as character
// references (a parser would turn them into blanks in an attribute).
TEST(SelfDiscovery, CharactersXmlDoesNotAllowAreReplaced) {
  // Bell and escape become the replacement character. Tab, line feed and carriage return become
  // character references. DEL and valid multi-byte text are kept, while U+FFFE is replaced.
  TempDir dir;
  ReportComponent component(dir, "firmware:sd:system",
                            "Bell\x07 esc\x1b tab\t nl\n cr\r del\x7f nbsp\xc2\xa0 fffe\xef\xbf\xbe end");
  component.SetState(2);
  SelfDiscovery writer;
  // Each invalid byte is replaced on its own, and so is a sequence cut off at the end of the
  // string. That gives K, two replacements, EY, then one more.
  writer.deviceId = "K\xff\xfe" "EY\xc3";
  writer.productId = "P\x01\xef\xbf\xbf";
  writer.firmwareItemType = "T\xe2\x82\xac";  // the euro sign is text
  writer.duration = 300;
  const std::string replacement = "\xef\xbf\xbd";
  std::string text = writer.RenderDiscoveryXml(&component);
  EXPECT_EQ(text, Expected("system",
                           "Bell" + replacement + " esc" + replacement +
                               " tab&#9; nl&#10; cr&#13; del\x7f nbsp\xc2\xa0 fffe" + replacement + " end",
                           "K" + replacement + replacement + "EY" + replacement, "P" + replacement + replacement,
                           "T\xe2\x82\xac", "T\xe2\x82\xac", 2, "upgrade", 300));
}

TEST(SelfDiscovery, WritesTheFileOrFails) {
  TempDir dir;
  ReportComponent component(dir, "firmware:sd:system", "Desc");
  component.SetState(2);
  SelfDiscovery writer;
  writer.fileName = dir.File("report.xml");
  // The file must hold exactly the rendered text, read back in text mode.
  ASSERT_TRUE(writer.WriteDiscoveryXml(&component));
  // Written in text mode: CR LF line ends on Windows.
  EXPECT_EQ(ReadTextModeFile(writer.fileName), writer.RenderDiscoveryXml(&component));

  SelfDiscovery nowhere;
  nowhere.fileName = dir.File("missing/dir/report.xml");
  // A missing parent directory makes the write fail: it is not created.
  EXPECT_FALSE(nowhere.WriteDiscoveryXml(&component));
}

}  // namespace
