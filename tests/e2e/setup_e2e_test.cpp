// quillon-setup run as a user runs it, in a component directory of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e/component_dir.h"

namespace {

namespace fs = std::filesystem;

using e2e::ComponentDir;

// The ampersand is written &amp; in the XML and must come out as a plain & in the Name line
// checked below.
const char kDescription[] = R"xml(<?xml version="1.0" encoding="UTF-8"?>
<qar_package>
  <name><name_xlate lang="en">Test ROM &amp; friends</name_xlate></name>
  <description><description_xlate lang="en">A test component</description_xlate></description>
  <version value="3.04 (01/02/2026)"/>
</qar_package>
)xml";

TEST(SetupEndToEnd, PropertiesComeFromTheDescriptionFile) {
  ComponentDir component;
  component.dir.Write("cp123456.xml", kDescription);
  ProgramResult r = component.Run({"--query"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("Interface version: 300\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Name: Test ROM & friends\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Description: A test component\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("New version: 3.04 (01/02/2026)\n"), std::string::npos) << r.output;

  // Besides the printed properties, the run's flash.debug.log must hold the attach and detach
  // lines and the argument the run was given.
  std::string log = ReadFileText(component.dir.File("flash.debug.log"));
  EXPECT_NE(log.find("Quillon!DllMain: DLL_PROCESS_ATTACH"), std::string::npos);
  EXPECT_NE(log.find("Command line: [1] = --query"), std::string::npos);
  EXPECT_NE(log.find("Quillon!DllMain: DLL_PROCESS_DETACH"), std::string::npos);
}

// A description longer than the host's 4096-byte buffer: cut to fit, between
// two characters, and still reported.
TEST(SetupEndToEnd, LongDescriptionIsCutToTheBuffer) {
  ComponentDir component;
  const std::string e = "\xc3\xa9";  // two bytes: the 4095th and 4096th
  // The expected line stops right after the 4094 d's. The cut drops é whole rather than keeping
  // one of its bytes, and none of the 2000 x's appear.
  const std::string longText = std::string(4094, 'd') + e + std::string(2000, 'x');
  component.dir.Write("cp123456.xml", std::string(R"(<?xml version="1.0" encoding="UTF-8"?>
<qar_package><name><name_xlate lang="en">Long</name_xlate></name>
<description><description_xlate lang="en">)") + longText + R"(</description_xlate></description>
<version value="1.00"/></qar_package>
)");
  ProgramResult r = component.Run({"--query"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("\nDescription: " + std::string(4094, 'd') + "\n"), std::string::npos);
}

TEST(SetupEndToEnd, MissingDescriptionFileIsState7) {
  ComponentDir component;
  // With no arguments and no description file, the run exits with 3, prints a placeholder name and
  // reports state 7 with the damaged-component message.
  ProgramResult r = component.Run();
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("Name: (Name)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Install state: 7 (QARSTATE_INSTALLNOTALLOWED)\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Message: The component is incomplete or damaged.\n"), std::string::npos) << r.output;
  std::string log = ReadFileText(component.dir.File("flash.debug.log"));
  EXPECT_NE(log.find("ComponentXML::Initialize: Can't find component XML file"), std::string::npos);
}

TEST(SetupEndToEnd, DamagedDescriptionFileIsState7) {
  ComponentDir component;
  // A name shorter than cp123456.xml is still picked up. The log shows Load, not Initialize,
  // failing, so the file was found and only its parse failed.
  component.dir.Write("cp1.xml", "<qar_package><name>");
  ProgramResult r = component.Run();
  EXPECT_EQ(r.exitCode, 3) << r.output;
  EXPECT_NE(r.output.find("Install state: 7 (QARSTATE_INSTALLNOTALLOWED)\n"), std::string::npos) << r.output;
  std::string log = ReadFileText(component.dir.File("flash.debug.log"));
  EXPECT_NE(log.find("ComponentXML::Load: Invalid XML: "), std::string::npos) << log;
}

TEST(SetupEndToEnd, HelpAndMissingEngine) {
  ComponentDir component;
  ProgramResult help = component.Run({"--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("Exit codes:"), std::string::npos);

  // Without the engine library in the directory, the same run exits with 5 and says it cannot load
  // it.
  fs::remove(component.dir.File("Quillon64.so"));
  ProgramResult r = component.Run();
  EXPECT_EQ(r.exitCode, 5) << r.output;
  EXPECT_NE(r.output.find("cannot load"), std::string::npos) << r.output;
}

}  // namespace
