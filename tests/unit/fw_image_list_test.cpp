/*
 * Checks how FwImageList scans a folder and loads single files against an FwInventory: which files
 * it skips, which it parses, which it keeps in images, and what it logs and records. Each TEST_F
 * gets a fresh fixture whose TempFolder holds packages built from ImageBuildSpec values, and whose
 * inventory has kDevice at 2.10, kCpld at 0x10 and the target kTarget1. Loading raises loadedCount
 * for every parsed package, adds to images only those whose device and a target are present, and
 * appends a decision for each parsed package in the order examined. CombinedInstallState and
 * CurrentVersionText then summarise the list, and LogCapture holds the log lines whose text and
 * order the checks compare.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "images/fw_image_list.h"
#include "support/find_files.h"
#include "unit/fw_test_support.h"

namespace {

using namespace fwtest;

// The value the engine makes of a text: empty when it does not parse.
FwVersion Version(const char* text) {
  // A failed parse may leave v partly filled, so it is reset: any unparsable text then gives
  // exactly FwVersion{}, the value the inventory entries and expected log lines are built from.
  FwVersion v;
  if (!ParseVersionText(v, text)) v = FwVersion{};
  return v;
}

// Fixture shared by the list tests: each test gets its own empty folder, a fixed inventory and an
// empty list, so no test sees another's files or counts.
class FwImageListTest : public ::testing::Test {
 protected:
  FwImageListTest() {
    // kDevice at 2.10 is the current version BasicSpec packages are compared with, unless a test
    // builds its own inventory.
    inventory_.AddDevice({kDevice, Version("2.10")});
    // kCpld is the programmable-logic device; ProgrammableLogicTimeouts packages 0x11 against this
    // 0x10.
    inventory_.AddDevice({kCpld, Version("0x10")});
    // A target with no version: it only has to be present for a BasicSpec package to be kept.
    inventory_.AddTargetId(kTarget1);
  }

  // Returns the full path, the form in which imageFilePath, decisions and log lines name the file.
  std::string Package(const std::string& name, const ImageBuildSpec& spec) {
    std::string path = folder_.File(name);
    WriteFile(path, Build(spec));
    return path;
  }
  // The signature half is always written, the zip half only when zipName is given, so an empty
  // zipName leaves a signature file with no partner; the returned signature path is what
  // signatureFilePath and the not-ZIP log line report.
  std::string SideCar(const std::string& signatureName, const std::string& zipName, const ImageBuildSpec& spec) {
    SideCarFiles files;
    EXPECT_TRUE(BuildSideCarPair(spec, files));
    WriteFile(folder_.File(signatureName), files.signatureFile);
    if (!zipName.empty()) WriteFile(folder_.File(zipName), files.zipFile);
    return folder_.File(signatureName);
  }

  TempFolder folder_;
  FwInventory inventory_;
  FwImageList list_;
};

TEST_F(FwImageListTest, SkipListAndExtensions) {
  // Every skipped file holds a valid package: opening one would load it.
  for (const char* name : {"notes.txt", "fw.json", "pkg.zip", "cp012345.xml", "SETUP.EXE", "Quillon64.so",
                           "x.dll", "x.pdb", "x.doc", "x.tar", "x.rpm", "x.deb", "UPPER.Txt"}) {
    Package(name, BasicSpec());
  }
  // Kept: a name with no extension, a .bin, and a base name with dots in it, where fw.v2.img shows
  // only the last extension counts.
  std::string noExtension = Package("firmware", BasicSpec());
  std::string bin = Package("image.bin", BasicSpec());
  std::string dottedBase = Package("fw.v2.img", BasicSpec());
  // .dat is not skipped, so this file is opened, fails to parse and is logged, but adds nothing to
  // loadedCount.
  WriteFile(folder_.File("junk.dat"), Bytes("not a package"));
  // A folder whose name ends in .bin must be passed over silently.
  std::filesystem::create_directory(folder_.File("folder.bin"));

  LogCapture log;
  ASSERT_TRUE(LoadDirectory(list_, inventory_, folder_.path()));
  // Only the three kept names are parsed; UPPER.Txt being skipped shows the extension check
  // ignores case.
  EXPECT_EQ(list_.loadedCount, 3u);
  ASSERT_EQ(list_.images.size(), 3u);
  std::vector<std::string> kept;
  for (const auto& image : list_.images) kept.push_back(image->imageFilePath);
  // Sorting makes this check independent of folder order, which KeepsDirectoryOrder covers on its
  // own.
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::string>{noExtension, dottedBase, bin}));  // sorted
  std::string text = log.Text();
  EXPECT_NE(text.find("FwImageList::Load: Not an image: " + folder_.File("junk.dat") + "\n"), std::string::npos);
  // A skipped file is never named in the log, not even as refused.
  EXPECT_EQ(text.find("notes.txt"), std::string::npos);
  EXPECT_EQ(text.find("pkg.zip"), std::string::npos);
  EXPECT_EQ(text.find("folder.bin"), std::string::npos);
}

TEST_F(FwImageListTest, KeepsDirectoryOrder) {
  std::vector<std::string> written;
  // Written out of alphabetical order, so a list that sorted its images would not match the
  // listing below.
  for (const char* name : {"c.bin", "a.bin", "b.bin", "d.bin"}) written.push_back(Package(name, BasicSpec()));
  ASSERT_TRUE(LoadDirectory(list_, inventory_, folder_.path()));
  std::vector<std::string> listed;
  // The expected order is whatever FindFiles reports for the folder, filtered to the written
  // packages, so images must follow the listing rather than a sort.
  for (const std::string& path : FindFiles(folder_.File("*"))) {
    if (std::find(written.begin(), written.end(), path) != written.end()) listed.push_back(path);
  }
  ASSERT_EQ(list_.images.size(), listed.size());
  for (size_t i = 0; i < listed.size(); ++i) EXPECT_EQ(list_.images[i]->imageFilePath, listed[i]);
}

TEST_F(FwImageListTest, UnreadableAndOversizedFiles) {
  std::string big = folder_.File("big.bin");
  // resize_file extends the empty file with zeros, making a file one byte over 64 MiB without
  // writing its bytes.
  WriteFile(big, {});
  std::filesystem::resize_file(big, 64u * 1024u * 1024u + 1);
  LogCapture log;
  EXPECT_EQ(list_.Load(big, inventory_), nullptr);
  // If the Can't load line is missing, Find gives npos, the largest size_t, and the EXPECT_LT
  // below fails, so that check covers both presence and order.
  size_t cant = log.Find("Quillon: Can't load: " + big + "\n");
  size_t notImage = log.Find("FwImageList::Load: Not an image: " + big + "\n");
  ASSERT_NE(notImage, std::string::npos);
  EXPECT_LT(cant, notImage);
  // A file that could not be read was never parsed, so it does not count.
  EXPECT_EQ(list_.loadedCount, 0u);
}

#ifndef _WIN32
// Named pipes (and anything else that is not a regular file) are never
// opened: a pipe with no writer would block the scan for ever. (Windows has
// no named pipes in the file system.)
TEST_F(FwImageListTest, NamedPipesAreSkipped) {
  std::string bin = Package("image.bin", BasicSpec());
  const std::string pipe = folder_.File("pipe.bin");
  const std::string zipPipe = folder_.File("pair.zip");
  // Neither pipe has a writer, so opening either for reading would block, which is what the scan
  // must avoid.
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(zipPipe.c_str(), 0600), 0);
  // The signature's partner pair.zip is a pipe, so the pair must be reported as lacking its ZIP
  // instead of being opened.
  std::string signature = SideCar("pair.compsig", "", BasicSpec());

  LogCapture log;
  // The scan runs on another thread so that a hang shows as a timeout instead of stopping the test
  // binary.
  auto scan = std::async(std::launch::async, [&] { return LoadDirectory(list_, inventory_, folder_.path()); });
  bool finished = scan.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // A scan stuck in a pipe is freed by a writer that comes and goes, so the
  // test ends either way.
  while (scan.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const std::string& p : {pipe, zipPipe}) {
      // With O_NONBLOCK a write-only open of a FIFO fails unless some reader has it open, so this
      // succeeds, and then releases it, only when the scan is stuck opening it.
      int fd = open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    }
  }
  // finished was taken before any writer appeared, so a scan that needed the loop to end still
  // fails here.
  ASSERT_TRUE(finished) << "the scan blocked on a named pipe";
  EXPECT_TRUE(scan.get());
  ASSERT_EQ(list_.images.size(), 1u);
  EXPECT_EQ(list_.images[0]->imageFilePath, bin);
  EXPECT_EQ(list_.loadedCount, 1u);
  // The pipe is skipped without a log line, unlike a file that fails to parse.
  EXPECT_EQ(log.Text().find("pipe.bin"), std::string::npos) << log.Text();
  EXPECT_TRUE(log.Has("FwImageList::Load: Found Side Car file, but not ZIP: " + signature + "\n")) << log.Text();

  // Asked for directly, a pipe is refused at once as a file that cannot be loaded.
  auto direct = std::async(std::launch::async, [&] { return list_.Load(pipe, inventory_); });
  // Same ten-second window and writer loop as above, now for a direct Load of the pipe.
  finished = direct.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  while (direct.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) close(fd);
  }
  ASSERT_TRUE(finished) << "loading a named pipe blocked";
  EXPECT_EQ(direct.get(), nullptr);
  EXPECT_TRUE(log.Has("Quillon: Can't load: " + pipe + "\n"));
}
#endif

TEST_F(FwImageListTest, SideCarFiles) {
  // The mixed-case extension checks that .compsig is matched without regard to case; its partner
  // is A.zip.
  std::string mixedCase = SideCar("A.CompSig", "A.zip", BasicSpec());
  std::string lonely = SideCar("lonely.compsig", "", BasicSpec());
  // "B.zip" is looked for; on a case-sensitive file system "B.ZIP" stands in for it.
  std::string upperZip = SideCar("B.compsig", "B.ZIP", BasicSpec());
  ImageBuildSpec broken = BasicSpec();
  // Header major version 2 makes this pair fail to parse, and the failure is logged against the
  // signature path.
  broken.headerMajor = 2;
  std::string notImage = SideCar("bad.compsig", "bad.zip", broken);
  std::string zipFolder = SideCar("dir.compsig", "", BasicSpec());
  // A folder named dir.zip does not count as the partner ZIP.
  std::filesystem::create_directory(folder_.File("dir.zip"));

  LogCapture log;
  ASSERT_TRUE(LoadDirectory(list_, inventory_, folder_.path()));
  ASSERT_EQ(list_.images.size(), 2u);
  // Only the A and B pairs parse; the bad pair and the two without a zip add nothing to the count.
  EXPECT_EQ(list_.loadedCount, 2u);
  const FwImage* a = nullptr;
  const FwImage* b = nullptr;
  // Each kept image goes to a or b by its signature path; with exactly two images b is the one
  // that is not A.
  for (const auto& image : list_.images) (image->signatureFilePath == mixedCase ? a : b) = image.get();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->imageFilePath, folder_.File("A.zip"));
  // The payload is the zip file's bytes, which here have the size of BasicSpec's payload.
  EXPECT_EQ(a->payloadSize, BasicSpec().payload.size());
  EXPECT_EQ(b->signatureFilePath, upperZip);
#ifdef _WIN32
  // A case-blind file system opens "B.ZIP" by the name looked for.
  const std::string upperZipFound = folder_.File("B.zip");
#else
  const std::string upperZipFound = folder_.File("B.ZIP");
#endif
  EXPECT_EQ(b->imageFilePath, upperZipFound);
  EXPECT_TRUE(log.Has("FwImageList::Load: Loaded image: " + folder_.File("A.zip") + "\n"));
  EXPECT_TRUE(log.Has("Quillon: Component file = " + upperZipFound + "\n"));
  // A missing zip and a folder in its place give the same log line.
  for (const std::string& path : {lonely, zipFolder}) {
    EXPECT_TRUE(log.Has("FwImageList::Load: Found Side Car file, but not ZIP: " + path + "\n")) << path;
  }
  // The header refusal is logged first by the parser, then the list logs the pair as not an image.
  EXPECT_TRUE(log.Has("Quillon: Invalid header version (2.0)\n"));
  EXPECT_TRUE(log.Has("FwImageList::Load: Not an image: " + notImage + "\n"));
}

TEST_F(FwImageListTest, OnlySideCarWithoutZipLoadsNothing) {
  SideCar("a.compsig", "", BasicSpec());
  ASSERT_TRUE(LoadDirectory(list_, inventory_, folder_.path()));
  EXPECT_EQ(list_.loadedCount, 0u);
  EXPECT_TRUE(list_.images.empty());
  // With no images the combined state is the empty-list value.
  EXPECT_EQ(CombinedInstallState(list_), kFwImageListEmptyState);
}

TEST_F(FwImageListTest, DeviceOrTargetNotPresent) {
  ImageBuildSpec otherDevice = BasicSpec();
  otherDevice.deviceId = kOtherDevice;
  ImageBuildSpec otherTarget = BasicSpec();
  otherTarget.targets = {kTarget2};
  std::string device = Package("device.bin", otherDevice);
  std::string target = Package("target.bin", otherTarget);

  LogCapture log;
  EXPECT_EQ(list_.Load(device, inventory_), nullptr);
  EXPECT_EQ(list_.Load(target, inventory_), nullptr);
  // The device check names its own failure; a known device with none of the package's targets gets
  // the target message.
  EXPECT_TRUE(log.Has("FwImageList::Load: Unsupported device: " + device + "\n"));
  EXPECT_TRUE(log.Has("FwImageList::Load: No matching target: " + target + "\n"));
  // Both parsed, so both count, though neither is kept.
  EXPECT_EQ(list_.loadedCount, 2u);
  EXPECT_TRUE(list_.images.empty());
  EXPECT_EQ(CombinedInstallState(list_), kFwImageListEmptyState);
}

TEST_F(FwImageListTest, TargetsMatchInPackageOrder) {
  FwInventory inventory;
  inventory.AddDevice({kDevice, FwVersion{}});  // the device itself reports no version
  // kTarget2 is listed before kTarget1 so the second case can tell the package's order from the
  // inventory's.
  inventory.AddTarget({kTarget2, Version("3.00")});
  inventory.AddTarget({kTarget1, Version("2.10")});

  // The second of the package's targets is the only one present.
  ImageBuildSpec second = BasicSpec("2.10");
  // kOtherDevice serves as a target id the inventory lacks, so only kTarget2 can match.
  second.targets = {kOtherDevice, kTarget2};
  FwImage* image = list_.Load(Package("second.bin", second), inventory);
  ASSERT_NE(image, nullptr);
  // The device reports no version, so the current version comes from the matched target: 3.00
  // against the image's 2.10 is a downgrade.
  EXPECT_EQ(FormatVersion(image->currentVersion), "3.00");
  EXPECT_EQ(image->installState, kFwImageDowngrade);

  // Both present: the package's first target wins, not the inventory's first.
  ImageBuildSpec both = BasicSpec("2.10");
  both.targets = {kTarget1, kTarget2};
  image = list_.Load(Package("both.bin", both), inventory);
  ASSERT_NE(image, nullptr);
  // kTarget1 comes first in the package, so its 2.10 is used, equal to the image's 2.10.
  EXPECT_EQ(FormatVersion(image->currentVersion), "2.10");
  EXPECT_EQ(image->installState, kFwImageSameVersion);
}

TEST_F(FwImageListTest, CurrentVersionSource) {
  // A version in build format, which FormatVersion prints as 1.2.3 build 4.
  FwVersion build = Version("1.2.3.4");
  build.format = kFwFormatBuild;
  struct Case {
    const char* name;
    FwVersion device;
    FwVersion target;
    const char* current;
  };
  const Case cases[] = {
      {"device version", Version("2.10"), Version("3.00"), "2.10"},
      {"device empty, target has one", FwVersion{}, Version("2.10"), "2.10"},
      {"both empty", FwVersion{}, FwVersion{}, "Unknown"},
      {"format copied along", build, FwVersion{}, "1.2.3 build 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FwInventory inventory;
    inventory.AddDevice({kDevice, c.device});
    inventory.AddTarget({kTarget1, c.target});
    FwImageList list;
    // Each case rewrites p.bin and loads it into a fresh list and inventory, so cases share no
    // state.
    FwImage* image = list.Load(Package("p.bin", BasicSpec()), inventory);
    ASSERT_NE(image, nullptr);
    // A device version wins over the target's; an empty device version falls back to the target;
    // with neither, the text is Unknown.
    EXPECT_EQ(FormatVersion(image->currentVersion), c.current);
  }
}

TEST_F(FwImageListTest, InstallStateTable) {
  struct Case {
    const char* image;
    const char* current;
    uint32_t state;
    std::vector<const char*> lines;
  };
  // States are 1 same, 2 upgrade and 3 downgrade, as the expected log lines name them. An
  // unreadable current version assumes an upgrade, an unreadable image version a downgrade, both
  // unreadable the same version; 1.2.3 against 1.2 also counts as the same.
  const Case cases[] = {
      {"2.10", "", 2, {"Can't get current version.", "Assume image represents an upgrade"}},
      {"5", "2.10", 3, {"Can't parse image version.", "Assume image represents an downgrade"}},
      {"2.11", "2.10", 2, {"Image represents an upgrade"}},
      {"2.09", "2.10", 3, {"Image represents an downgrade"}},
      {"2.10", "2.10", 1, {"Image is same version"}},
      {"1.2.3", "1.2", 1, {"Image is same version"}},
      {"2.10 (05/21/2020)", "2.10 (05/21/2019)", 2, {"Image represents an upgrade"}},
      {"5", "", 1, {"Image is same version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " against " + c.current);
    FwInventory inventory;
    inventory.AddDevice({kDevice, Version(c.current)});
    inventory.AddTargetId(kTarget1);
    FwImageList list;
    // BasicSpec writes the given text as the image version in the header.
    std::string path = Package("p.bin", BasicSpec(c.image));
    LogCapture log;
    FwImage* image = list.Load(path, inventory);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->installState, c.state);
    std::string text = log.Text();
    size_t loaded = text.find("FwImageList::Load: Loaded image: " + path + "\n");
    // The image line has two spaces after the prefix; FormatVersion of the parsed text gives the
    // form the log prints, Unknown for an unreadable one.
    size_t imageLine = text.find("FwImageList::Load:   Image version = " + FormatVersion(Version(c.image)) + "\n");
    size_t currentLine = text.find("FwImageList::Load: Current version = " + FormatVersion(Version(c.current)) + "\n");
    // Only the current line is asserted; a missing loaded or image line gives npos and fails the
    // EXPECT_LT ordering checks.
    ASSERT_NE(currentLine, std::string::npos) << text;
    EXPECT_LT(loaded, imageLine);
    EXPECT_LT(imageLine, currentLine);
    // at moves forward to each match, so the listed lines must appear in order after the
    // current-version line.
    size_t at = currentLine;
    for (const char* line : c.lines) {
      size_t next = text.find(std::string("FwImageList::Load: ") + line + "\n", at);
      EXPECT_NE(next, std::string::npos) << line;
      at = next;
    }
  }
}

// What the host is told about each package: every parsed file in examination
// order, kept or not, with its device, both versions, the decision and why.
TEST_F(FwImageListTest, DecisionsForTheHost) {
  struct Case {
    const char* name;
    FwId device;
    FwId target;
    const char* image;
    const char* current;  // the device's version in the inventory
    uint32_t decision;
    const char* installed;
    const char* packaged;
    const char* reason;
  };
  const char* kNewer = "The packaged version is newer than the installed version.";
  const char* kOlder = "The packaged version is older than the installed version.";
  const char* kSame = "The packaged version is the installed version.";
  // Decision 4 marks a package parsed but not kept; with an unknown device the installed text is
  // empty, as there is no device entry to take it from.
  const Case cases[] = {
      {"upgrade", kDevice, kTarget1, "2.12", "2.10", 2, "2.10", "2.12", kNewer},
      {"downgrade", kDevice, kTarget1, "2.08", "2.10", 3, "2.10", "2.08", kOlder},
      {"same", kDevice, kTarget1, "2.10", "2.10", 1, "2.10", "2.10", kSame},
      {"installed unknown", kDevice, kTarget1, "2.10", "", 2, "", "2.10",
       "The installed version is unknown; the package counts as an upgrade."},
      {"package version unreadable", kDevice, kTarget1, "5", "2.10", 3, "2.10", "5",
       "The package's version cannot be read; it counts as a downgrade."},
      {"neither readable", kDevice, kTarget1, "5", "", 1, "", "5",
       "Neither version can be read; the package counts as the same version."},
      {"no such device", kOtherDevice, kTarget1, "2.12", "2.10", 4, "", "2.12",
       "The server has no device with this package's device id."},
      {"no such target", kDevice, kTarget2, "2.12", "2.10", 4, "2.10", "2.12",
       "The server has none of the package's targets."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FwInventory inventory;
    // Every case uses the same inventory, kDevice at the case's current version plus kTarget1; the
    // package swaps in other ids to miss it.
    inventory.AddDevice({kDevice, Version(c.current)});
    inventory.AddTargetId(kTarget1);
    ImageBuildSpec spec = BasicSpec(c.image);
    spec.deviceId = c.device;
    spec.targets = {c.target};
    // An arbitrary flag word that must be copied unchanged into the decision.
    spec.updateFlags = 0x9;
    FwImageList list;
    std::string path = Package("p.bin", spec);
    // The return value is ignored: a decision is recorded whether or not the image is kept.
    list.Load(path, inventory);
    ASSERT_EQ(list.decisions.size(), 1u);
    const FwPackageDecision& d = list.decisions.front();
    EXPECT_EQ(d.path, path);
    // The id is recorded as braced lower-case text of the package's own device id, known to the
    // inventory or not.
    EXPECT_EQ(d.deviceId, c.device == kDevice ? "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}"
                                              : "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}");
    EXPECT_EQ(d.decision, c.decision);
    EXPECT_EQ(d.installedVersion, c.installed);
    EXPECT_EQ(d.packagedVersion, c.packaged);
    EXPECT_EQ(d.updateFlags, 0x9u);
    EXPECT_EQ(d.reason, c.reason);
  }
}

TEST_F(FwImageListTest, DecisionsInExaminationOrderWithoutNonPackages) {
  ImageBuildSpec foreign = BasicSpec("2.12");
  foreign.deviceId = kOtherDevice;
  std::string kept = Package("kept.bin", BasicSpec("2.12"));
  std::string dropped = Package("dropped.bin", foreign);
  // junk.bin fails to parse and leaves no decision, though it is examined between the two
  // packages.
  WriteFile(folder_.File("junk.bin"), Bytes("not a package"));
  list_.Load(kept, inventory_);
  list_.Load(folder_.File("junk.bin"), inventory_);
  list_.Load(dropped, inventory_);
  ASSERT_EQ(list_.decisions.size(), 2u);
  EXPECT_EQ(list_.decisions[0].path, kept);
  EXPECT_EQ(list_.decisions[0].decision, 2u);
  EXPECT_EQ(list_.decisions[1].path, dropped);
  EXPECT_EQ(list_.decisions[1].decision, 4u);
  EXPECT_EQ(list_.images.size(), 1u);
}

TEST_F(FwImageListTest, ProgrammableLogicTimeouts) {
  ImageBuildSpec cpld = BasicSpec("0x11");
  cpld.deviceId = kCpld;
  FwImage* logic = list_.Load(Package("cpld.bin", cpld), inventory_);
  ASSERT_NE(logic, nullptr);
  // A kCpld package gets a stall timeout of 0 and a flash timeout of 3600; 0x11 against the
  // inventory's 0x10 is an upgrade.
  EXPECT_EQ(logic->stallTimeout, 0u);
  EXPECT_EQ(logic->flashTimeout, 3600u);
  EXPECT_EQ(logic->installState, kFwImageUpgrade);

  FwImage* other = list_.Load(Package("other.bin", BasicSpec()), inventory_);
  ASSERT_NE(other, nullptr);
  // Any other device leaves both timeouts at kFwTimeoutNotSet.
  EXPECT_EQ(other->stallTimeout, kFwTimeoutNotSet);
  EXPECT_EQ(other->flashTimeout, kFwTimeoutNotSet);
}

TEST_F(FwImageListTest, OnePackageShowsItsCurrentVersion) {
  Package("only.bin", BasicSpec("2.11"));
  ASSERT_TRUE(LoadDirectory(list_, inventory_, folder_.path()));
  EXPECT_EQ(list_.loadedCount, 1u);
  // With one package parsed the list shows its current version, the inventory's 2.10.
  EXPECT_EQ(CurrentVersionText(list_), "2.10");
  EXPECT_EQ(CombinedInstallState(list_), kFwImageUpgrade);
}

TEST_F(FwImageListTest, TwoPackagesShowNoCurrentVersion) {
  Package("one.bin", BasicSpec("2.11"));
  Package("two.bin", BasicSpec("2.09"));
  ASSERT_TRUE(LoadDirectory(list_, inventory_, folder_.path()));
  EXPECT_EQ(list_.loadedCount, 2u);
  EXPECT_EQ(list_.images.size(), 2u);
  // With more than one parsed package there is no single current version to show.
  EXPECT_EQ(CurrentVersionText(list_), "n/a");
  EXPECT_EQ(CombinedInstallState(list_), kFwImageDowngrade);  // any downgrade wins
}

TEST_F(FwImageListTest, UnsupportedSecondPackageStillCounts) {
  Package("one.bin", BasicSpec("2.10"));
  ImageBuildSpec other = BasicSpec();
  other.deviceId = kOtherDevice;
  Package("two.bin", other);
  ASSERT_TRUE(LoadDirectory(list_, inventory_, folder_.path()));
  EXPECT_EQ(list_.images.size(), 1u);
  EXPECT_EQ(list_.loadedCount, 2u);
  // One image is kept, yet the text is n/a: the second parsed package still counts.
  EXPECT_EQ(CurrentVersionText(list_), "n/a");
  // Only the kept image's same-version state is combined.
  EXPECT_EQ(CombinedInstallState(list_), kFwImageSameVersion);
}

TEST(FwImageListState, CombinedInstallState) {
  struct Case {
    std::vector<uint32_t> states;
    uint32_t combined;
  };
  // Images are added directly without loading, so only installState matters: an empty list gives
  // 6, otherwise 3 beats 2 and 2 beats 1, in any order.
  const Case cases[] = {{{}, 6}, {{1}, 1}, {{1, 2}, 2}, {{2, 1, 2}, 2}, {{1, 3, 2}, 3}, {{3, 2}, 3}};
  for (const Case& c : cases) {
    FwImageList list;
    for (uint32_t s : c.states) {
      list.images.push_back(std::make_unique<FwImage>());
      list.images.back()->installState = s;
    }
    EXPECT_EQ(CombinedInstallState(list), c.combined);
  }
}

}  // namespace
