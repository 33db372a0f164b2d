/*
 * Tests the component XML reader. Each case writes a document into a fresh temporary folder, loads
 * it with Load or InitializeIn, and reads the fields back through the accessors. The cases cover
 * the full document, choosing a translation by language, files that are refused and leave the
 * reader empty, and invalid UTF-8. They also cover finding the file in a folder and the size
 * limit. One reader takes one file, so every case builds its own.
 */
#include "component/component_xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fstream>

#include "support/temp_dir.h"

namespace {

using qxsrv::ComponentXML;

// A document with every field. The German name comes first, so the English one must be picked over
// it when no language is set. The CDATA description and the version's spaces and slashes must come
// out verbatim.
const char kFull[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<qar_package>
  <name>
    <name_xlate lang="de">Systemfirmware</name_xlate>
    <name_xlate lang="en">System firmware</name_xlate>
  </name>
  <description>
    <description_xlate lang="en"><![CDATA[Firmware for <all> & everything]]></description_xlate>
  </description>
  <version value="2.10 (05/01/2026)"/>
  <sw_keys><sw_keys_and><sw_key name="ROM"><sw_key_expectedpath>fw/rom</sw_key_expectedpath></sw_key></sw_keys_and></sw_keys>
</qar_package>
)xml";

TEST(ComponentXml, ReadsEveryField) {
  TempDir dir;
  ComponentXML xml;
  // dir.Write returns the full path of the file it wrote, and that path is passed straight to
  // Load.
  ASSERT_TRUE(xml.Load(dir.Write("cp1.xml", kFull)));
  EXPECT_EQ(xml.Name(), "System firmware");
  EXPECT_EQ(xml.Description(), "Firmware for <all> & everything");
  EXPECT_EQ(xml.Version(), "2.10 (05/01/2026)");
  EXPECT_EQ(xml.SoftwareKeyName(), "ROM");
  EXPECT_EQ(xml.SoftwareKeyExpectedPath(), "fw/rom");
  // A reader loads one file only.
  EXPECT_FALSE(xml.Load(dir.Write("cp2.xml", kFull)));
}

TEST(ComponentXml, Translations) {
  struct Case {
    const char* language;
    const char* nameElement;
    const char* expected;
  } cases[] = {
      // Only other languages: empty.
      {"en", R"(<name><name_xlate lang="de">D</name_xlate><name_xlate lang="fr">F</name_xlate></name>)", ""},
      {"fr", R"(<name><name_xlate lang="en">E</name_xlate><name_xlate lang="fr">F</name_xlate></name>)", "F"},
      // Falls back to English when the language is missing.
      {"ja", R"(<name><name_xlate lang="en">E</name_xlate></name>)", "E"},
      // The walk goes on over following siblings of any name.
      {"en", R"(<name><name_xlate lang="de">D</name_xlate><other lang="en">O</other></name>)", "O"},
      // ... but starts only at the first correctly named child.
      {"en", R"(<name><other lang="en">O</other><name_xlate lang="de">D</name_xlate></name>)", ""},
      // Attribute comparison is exact.
      {"en", R"(<name><name_xlate lang="EN">E</name_xlate></name>)", ""},
      {"en", "", ""},
  };
  // Each case gets its own folder and reader, because a reader refuses a second Load.
  for (const auto& c : cases) {
    TempDir dir;
    ComponentXML xml;
    xml.SetLanguage(c.language);
    // The name element is wrapped in the required qar_package root. The last case has no name
    // element at all, yet the load must still succeed.
    std::string doc = std::string("<qar_package>") + c.nameElement + "</qar_package>";
    ASSERT_TRUE(xml.Load(dir.Write("cp.xml", doc))) << doc;
    EXPECT_EQ(xml.Name(), c.expected) << doc;
    // None of these documents has a description element, so the description is always empty.
    EXPECT_EQ(xml.Description(), "");
  }
}

// After any refused load, the reader must report nothing loaded and give empty fields, not partial
// ones.
TEST(ComponentXml, RefusedFiles) {
  struct Case {
    const char* content;
  } cases[] = {
      {""},                                        // empty
      {"<QAR_PACKAGE></QAR_PACKAGE>"},             // root name is case-sensitive
      {"<package><qar_package/></package>"},       // wrong root
      {"<qar_package><name></qar_package>"},       // not well-formed
      {"<qar_package"},                            // truncated
      {"\xEF\xBB\xBFgarbage"},                     // not XML
  };
  for (const auto& c : cases) {
    TempDir dir;
    ComponentXML xml;
    EXPECT_FALSE(xml.Load(dir.Write("cp.xml", c.content))) << c.content;
    EXPECT_FALSE(xml.Loaded());
    EXPECT_EQ(xml.Name(), "");
    EXPECT_EQ(xml.SoftwareKeyName(), "");
  }
  // A path that does not exist is refused like a bad file.
  ComponentXML missing;
  EXPECT_FALSE(missing.Load("/nonexistent/cp.xml"));
}

TEST(ComponentXml, InvalidUtf8ComesOutEmpty) {
  TempDir dir;
  ComponentXML xml;
  // 0xC3 begins a two-byte UTF-8 sequence, but the next byte is not a continuation byte. The load
  // still succeeds, and only this value is emptied.
  ASSERT_TRUE(xml.Load(dir.Write("cp.xml", "<qar_package><version value=\"\xC3\x28\"/></qar_package>")));
  EXPECT_EQ(xml.Version(), "");
}

TEST(ComponentXml, FindsTheFileBesideTheHost) {
  {
    TempDir dir;
    dir.Write("other.xml", "<qar_package><version value=\"other\"/></qar_package>");
    // With two XML files present, the one named CP0001.XML must be the one read.
    dir.Write("CP0001.XML", "<qar_package><version value=\"cp\"/></qar_package>");
    ComponentXML xml;
    ASSERT_TRUE(xml.InitializeIn(dir.path()));
    EXPECT_EQ(xml.Version(), "cp");
  }
  {
    TempDir dir;
    dir.Write("other.xml", "<not_a_package/>");
    ComponentXML xml;
    EXPECT_FALSE(xml.InitializeIn(dir.path()));  // found, then refused by the root check
  }
  {
    TempDir dir;
    // A valid package under a .txt name is not picked up, so nothing is found.
    dir.Write("cp.txt", "<qar_package/>");
    ComponentXML xml;
    EXPECT_FALSE(xml.InitializeIn(dir.path()));
  }
}

TEST(ComponentXml, SizeLimit) {
  TempDir dir;
  const std::string head = "<qar_package><version value=\"big\"/></qar_package>";
  std::string path = dir.File("cp.xml");
  // Exactly kMaxComponentXmlSize bytes is accepted, and one byte more is refused.
  for (size_t size : {qxsrv::kMaxComponentXmlSize, qxsrv::kMaxComponentXmlSize + 1}) {
    {
      // Truncating on each round lets resize_file below set the size from the same short document.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << head;
    }
    std::filesystem::resize_file(path, size);  // zero fill after the document
    ComponentXML xml;
    // The zero bytes after the document do not stop a load at the limit.
    EXPECT_EQ(xml.Load(path), size == qxsrv::kMaxComponentXmlSize) << size;
  }
}

}  // namespace
