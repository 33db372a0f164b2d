// Queries and the firmware inventory against the simulator: the processor's
// own list, and the per-device path with an SMBIOS fixture file.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "component/vmp_process.h"
#include "support/debug_log.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "mp/fw_inventory.h"
#include "mp/inventory.h"
#include "mp/platform_id.h"
#include "mp/queries.h"
#include "mp/smbios.h"
#include "support/smbios_builder.h"

namespace {

// Each constant is a firmware id in the text form that FormatFwId produces, so the tests can
// compare the formatted output directly against these strings.
constexpr const char* kIdMp = "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}";
constexpr const char* kIdMpGen4 = "{aeec3229-69cc-43d8-bd0e-61dc3406f71b}";
constexpr const char* kIdSysRom = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
constexpr const char* kIdCustRom = "{99236b91-c211-4283-9ca9-7423f25687f3}";
constexpr const char* kIdCustBase = "{e727220b-3ed1-4553-9455-2ee5f0142ac0}";
constexpr const char* kIdPlatDef = "{b8f46d06-85db-465c-94fb-d106e61378ed}";
constexpr const char* kIdCpld = "{b1ad439a-9dd1-41c1-a496-2da9313f1f07}";
constexpr const char* kIdPic = "{9e48a28a-586c-4519-8405-a04f84e27f0f}";
constexpr const char* kIdBrenwick = "{0a18ad3b-cb84-470c-9050-cafb33371a14}";
constexpr const char* kIdNvdimm = "{ac963eeb-ed78-4f36-8cc1-29d85f34a0ac}";

// Keeps the entries in their original order, so comparing against an expected vector checks both
// the ids and their order.
std::vector<std::string> Ids(const std::vector<FwInventoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(FormatFwId(e.id));
  return out;
}

// Runs each version through FormatVersion, the same formatter the tests call on single entries; an
// empty version comes out as "Unknown".
std::vector<std::string> Versions(const std::vector<FwInventoryEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(FormatVersion(e.version));
  return out;
}

// The server's SMBIOS: system ROM, customization ROM, two logic devices and
// one NVDIMM module; no platform record, so the registers name the platform.
SmbiosBuilder ServerSmbios() {
  SmbiosBuilder b;
  b.Add(SmbiosRecord(0, 26, 0x0000).String(4, "Maker").String(5, "U30 v2.10").String(8, "05/21/2019").Byte(20, 2).Byte(21, 10));
  b.Add(SmbiosRecord(1, 27, 0x0001).String(5, "Model 10"));
  // The string at offset 8 of this record is what both inventory tests expect as the customization
  // ROM's version, "06/01/2020".
  b.Add(SmbiosRecord(193, 28, 0x0002).String(8, "06/01/2020"));
  b.Add(SmbiosRecord(216, 12, 0x0003).Word(4, 1).String(6, "SysRom").String(7, "v2.10 05/21/2019"));
  // This record and the next both have word 4 equal to 8. The per-device tests expect two CPLD-id
  // devices with versions "1B" and "03", the hex forms of byte 10 and byte 11 set on these two
  // records.
  b.Add(SmbiosRecord(216, 12, 0x0004).Word(4, 8).String(6, "Drive Backplane PIC").Byte(11, 0x03));
  b.Add(SmbiosRecord(216, 12, 0x0005).Word(4, 8).String(6, "System Board PAL").Byte(10, 0x1B));
  // In the processor-list test, the third target's id ends in these eight bytes:
  // 0102-030405060708.
  b.Add(SmbiosRecord(202, 25, 0x0100).Bytes(17, {1, 2, 3, 4, 5, 6, 7, 8}));
  // The string "1.2.3" is what the processor-list test reads back as the version of targets[2].
  b.Add(SmbiosRecord(240, 11, 0x0200).Word(4, 0x0100).String(10, "1.2.3"));
  b.End(0xFEFF);
  return b;
}

// SetUp writes the SMBIOS file before each test, and StartWith must then be called to start the
// simulator. TearDown undoes both: it closes the handle, terminates the library, stops the
// simulator, and clears the environment and caches.
class MpVmpTest : public ::testing::Test {
 protected:
  // Starts the simulator with `scenario` and initialises the channel library on it.
  void StartWith(const std::string& scenario) {
    // The simulator works in the same temporary directory as dmi.bin.
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), scenario);
    ASSERT_TRUE(vmp_->Start()) << vmp_->Log();
    // The socket path is exported before ChifInitialize, so the library is initialised against
    // this test's simulator.
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    // The security generation is learnt once per process; each test has its own server.
    ChifSec_ResetStatus();
    ChifInitialize();
    // A failed ASSERT above returns from StartWith before this point, which leaves the flag false
    // so that TearDown does not call ChifTerminate.
    initialized_ = true;
  }

  // Lines of the simulator's transcript that mention `text`.
  std::vector<std::string> TranscriptWith(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& line : vmp_->TranscriptLines()) {
      // A plain substring match, kept in transcript order; an empty result means no line mentions
      // the text.
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  void SetUp() override {
    // Clears any generation cached by an earlier test, since each test starts a simulator that may
    // report a different generation.
    VUZA::ResetGenerationCacheForTesting();
    std::string file = dir_.File("dmi.bin");
    std::ofstream out(file, std::ios::binary);
    auto bytes = ServerSmbios().DumpBin3();
    // ofstream::write takes a char pointer and a streamsize, so the byte buffer is cast to those
    // types.
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the file before its path is exported below.
    out.close();
    setenv("QUILLON_SMBIOS", file.c_str(), 1);
    // Empties the SMBIOS snapshot so the table is read again, this time from the file just
    // written.
    SetSmbiosSnapshotForTesting({});
  }

  void TearDown() override {
    // The handle is closed before ChifTerminate, and the library is terminated before the
    // simulator it talks to is stopped.
    if (holder_.handle != nullptr) ChifClose(holder_.handle);
    holder_.handle = nullptr;
    if (initialized_) ChifTerminate();
    initialized_ = false;
    if (vmp_) vmp_->Stop();
    unsetenv("QUILLON_CHIF_DEVICE");
    DebugReset();
    unsetenv("QUILLON_SMBIOS");
    // Mirrors SetUp, so that no SMBIOS path, snapshot or cached generation carries over into the
    // next test.
    SetSmbiosSnapshotForTesting({});
    VUZA::ResetGenerationCacheForTesting();
  }

  // A failing ASSERT here ends only this helper; the calling test keeps running afterwards.
  void OpenChannel() { ASSERT_EQ(ChifCreate(&holder_.handle, CHIF_TYPE_COMMAND), 0u); }

  TempDir dir_;
  std::unique_ptr<VmpProcess> vmp_;
  bool initialized_ = false;
  // The queries receive this holder by address, and TearDown closes the handle it holds.
  ChannelHolder holder_;
};

// The scenario has "inventory": null, so the processor offers no list and the inventory has to be
// gathered device by device. The failure list is spliced in unchanged; the default "[]" injects
// nothing. The two backplane targets expected later end in 4e564250 and 4e564251, the bytes of the
// first four characters of their ids.
std::string PerDeviceScenario(const std::string& faults = "[]") {
  return R"({
  "name": "mp-per-device",
  "processor": {"generation": 4, "security_level": 3, "firmware": {"major": 2, "minor": 55, "date": "2017-03-14"}},
  "inventory": null,
  "cpld_registers": {"1": 42, "2": 1},
  "platdef": {"major": 1, "minor": 2, "revision": 3, "build": 7},
  "power_controller": {"flash_id": 33, "major": 2, "minor": 3, "revision": 5, "boot_loader": false},
  "brenwick": {"family": 7, "major": 1, "minor": 4, "revision": 5},
  "nvme_backplanes": [
    {"major": 1, "minor": 20, "type": 2, "boot_loader": false, "id": "NVBP"},
    {"major": 255, "minor": 255, "type": 2, "boot_loader": true, "id": "NVBQ0123456789AB"}
  ],
  "faults": )" + faults + "}";
}

}  // namespace

TEST_F(MpVmpTest, InventoryFromTheProcessorsOwnList) {
  StartWith(R"({
  "name": "mp-list",
  "processor": {"generation": 4, "security_level": 3, "firmware": {"major": 2, "minor": 55, "date": "2017-03-14"}},
  "inventory": {
    "devices": [{"id": "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", "version": "2.55 Mar 14 2017"},
                {"id": "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}", "version": ""}],
    "targets": [{"id": "{aeec3229-69cc-43d8-bd0e-61dc3406f71b}", "version": ""},
                {"id": "{00000000-0000-0000-0000-00000000012a}", "version": "1.20 build 0123456789012345678"}]
  }
})");
  OpenChannel();
  FwInventory inventory;
  // This succeeds only because the scenario supplies an inventory list.
  ASSERT_TRUE(inventory.CollectQuillonInventory(&holder_));
  // Two devices come from the processor's list; the customization ROM, its base and the NVDIMM
  // entry are added after them.
  EXPECT_EQ(Ids(inventory.devices), (std::vector<std::string>{kIdMp, kIdSysRom, kIdCustRom, kIdCustBase, kIdNvdimm}));
  EXPECT_EQ(Ids(inventory.targets),
            (std::vector<std::string>{kIdMpGen4, "{00000000-0000-0000-0000-00000000012a}",
                                      "{805dd01c-eb5a-1e76-0102-030405060708}"}));
  // The system ROM's empty version text in the list comes out as "Unknown".
  EXPECT_EQ(Versions(inventory.devices),
            (std::vector<std::string>{"2.55 (03/14/2017)", "Unknown", "06/01/2020", "01/01/2012", "Unknown"}));
  EXPECT_EQ(FormatVersion(inventory.targets[2].version), "1.2.3");

  // The raw list: a 32-character text comes out cut to 31 characters.
  auto list = Vex::GetQuillonInventory(&holder_);
  // Two devices plus two targets: the entries added from SMBIOS appear in the collected inventory
  // but not in this raw list.
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].VersionText(), std::string("1.20 build 0123456789012345678").substr(0, 31));
  EXPECT_EQ(list[2].kind, 1u);
  // The per-device queries never ran.
  EXPECT_FALSE(TranscriptWith("\"command_name\":\"Inventory\"").empty());
  EXPECT_TRUE(TranscriptWith("\"command_name\":\"IoAccess\"").empty());
  EXPECT_TRUE(TranscriptWith("\"command_name\":\"APML\"").empty());
}

TEST_F(MpVmpTest, InventoryDeviceByDevice) {
  StartWith(PerDeviceScenario());
  OpenChannel();
  FwInventory inventory;
  // Returns false because the scenario's inventory is null; Collect then builds the same structure
  // from per-device queries.
  EXPECT_FALSE(inventory.CollectQuillonInventory(&holder_)) << "the scenario has no list";
  ASSERT_TRUE(inventory.Collect(&holder_));
  EXPECT_EQ(Ids(inventory.devices),
            (std::vector<std::string>{kIdMp, kIdSysRom, kIdCustRom, kIdCustBase, kIdPlatDef, kIdCpld, kIdCpld, kIdPic, kIdBrenwick}));
  EXPECT_EQ(Ids(inventory.targets),
            (std::vector<std::string>{"{00000000-0000-0000-0000-00000000012a}", kIdMpGen4,
                                      "{00000000-0000-0000-0000-000001553330}",
                                      "{00000000-0000-0000-0000-000000504d21}",
                                      "{00000000-0000-0000-0000-00000000cd07}",
                                      "{00000000-0000-0000-0000-00004e564250}",
                                      "{00000000-0000-0000-0000-00004e564251}"}));
  // "1.2.3 build 7" comes from platdef major 1, minor 2, revision 3, build 7. In the secure test,
  // build 0 formats as plain "1.2.3". The values "2.3.5" and "1.4.5" are the power controller's
  // and brenwick's major.minor.revision.
  EXPECT_EQ(Versions(inventory.devices),
            (std::vector<std::string>{"2.55 (03/14/2017)", "2.10 (05/21/2019)", "06/01/2020", "01/01/2012",
                                      "1.2.3 build 7", "1B", "03", "2.3.5", "1.4.5"}));
  // The series equals the scenario's processor generation, 4.
  EXPECT_EQ(inventory.devices[0].version.series, 4u);
}

// No channel is opened here; each query is passed nullptr instead of a holder.
TEST_F(MpVmpTest, QueriesOnAPrivateChannel) {
  StartWith(PerDeviceScenario());
  uint32_t major = 0, minor = 0, generation = 0, date = 0;
  ASSERT_TRUE(Vex::GetFirmwareVersion(nullptr, &major, &minor, &generation, &date));
  EXPECT_EQ(major, 2u);
  EXPECT_EQ(minor, 55u);
  EXPECT_EQ(generation, 4u);
  // Worked example for 2017-03-14: (2017-1990)=27 is shifted left by 26, month 3 by 22, and day 14
  // by 17.
  EXPECT_EQ(date, ((2017u - 1990u) << 26) | (3u << 22) | (14u << 17));
  EXPECT_EQ(Vex::GetGeneration(nullptr), 4u);
  uint8_t value = 0;
  ASSERT_TRUE(Vex::ReadCPLD(nullptr, 1, &value));
  EXPECT_EQ(value, 42);
  // A register the scenario does not list is refused (status at offset 20).
  EXPECT_FALSE(Vex::ReadCPLD(nullptr, 9, &value));
  // A refused read leaves the output value untouched, so it still holds 42 from the previous read.
  EXPECT_EQ(value, 42);
}

TEST_F(MpVmpTest, RefusalsAndInvalidAnswers) {
  // Each injected failure has count 1, so it affects only the first matching command and later
  // ones are answered normally.
  StartWith(PerDeviceScenario(R"([
    {"type": "invalid", "command": "APML", "count": 1},
    {"type": "invalid", "command": "NVMeBackplane", "count": 1},
    {"type": "status", "command": "PowerPIC", "value": 5, "count": 1},
    {"type": "chif_error", "command": "Brenwick", "count": 1},
    {"type": "write_error", "command": "IoAccess", "value": 109, "count": 1}
  ])"));
  OpenChannel();
  uint32_t major = 0;
  EXPECT_FALSE(Vex::GetPlatDefVersion(&holder_, &major, nullptr, nullptr, nullptr));
  int32_t count = 0;
  std::vector<Vex::DeviceInfo::NVMeBackplane::Backplane> backplanes;
  ASSERT_TRUE(Vex::DeviceInfo::NVMeBackplane::GetInformation(&holder_, &count, &backplanes));
  // The count is taken from the invalid reply as given, while the vector is not filled beyond the
  // two backplanes present.
  EXPECT_EQ(count, 1000);
  EXPECT_EQ(backplanes.size(), 2u) << "clamped to the entries the reply holds";
  uint8_t flashId = 0;
  EXPECT_FALSE(Vex::DeviceInfo::PowerPIC::GetInformation(&holder_, &flashId, nullptr, nullptr, nullptr, nullptr));
  uint8_t family = 0;
  EXPECT_FALSE(Vex::DeviceInfo::Brenwick::GetInformation(&holder_, &family, nullptr, nullptr, nullptr));
  // A broken channel, then a reset of the channel and one more try that is answered.
  uint8_t value = 0;
  // The first IoAccess write fails with value 109; the channel is reset and the retried read
  // returns register 2's value of 1.
  EXPECT_TRUE(Vex::ReadCPLD(&holder_, 2, &value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(TranscriptWith("RESET_CHANNEL").size(), 1u);
}

TEST_F(MpVmpTest, InventoryOverASecureChannel) {
  StartWith(R"({
  "name": "mp-secure",
  "processor": {"generation": 5, "security_level": 4, "firmware": {"major": 1, "minor": 40, "date": "2023-05-05"}},
  "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}]},
  "inventory": null,
  "cpld_registers": {"1": 42, "2": 1},
  "platdef": {"major": 1, "minor": 2, "revision": 3, "build": 0},
  "power_controller": {"flash_id": 33, "major": 2, "minor": 3, "revision": 5, "boot_loader": true},
  "brenwick": null,
  "nvme_backplanes": null
})");
  CHIF_CREDENTIALS credentials;
  credentials.credentialType = CHIF_CRED_PLAIN;
  // Credentials are loaded into the library before the channel is created, and the local copy is
  // freed once ChifUseCredentials has accepted them.
  ASSERT_TRUE(ChifCredentialsSetString(&credentials.pszUserName, "admin"));
  ASSERT_TRUE(ChifCredentialsSetString(&credentials.pszPassword, "Quillon-Test-1"));
  ASSERT_EQ(ChifUseCredentials(&credentials), 0u);
  ChifFreeLoadedCredentials(&credentials);
  OpenChannel();

  // The captured log is printed only when Collect fails.
  LogCapture log;
  FwInventory inventory;
  EXPECT_FALSE(inventory.CollectQuillonInventory(&holder_));
  ASSERT_TRUE(inventory.Collect(&holder_)) << log.Text();
  EXPECT_EQ(Ids(inventory.devices),
            (std::vector<std::string>{kIdMp, kIdSysRom, kIdCustRom, kIdCustBase, kIdPlatDef, kIdCpld, kIdCpld, kIdPic}));
  // With generation 5, the second target carries a different id from kIdMpGen4. No backplane
  // targets appear because nvme_backplanes is null.
  EXPECT_EQ(Ids(inventory.targets),
            (std::vector<std::string>{"{00000000-0000-0000-0000-00000000012a}", "{4764a662-b342-4fc7-9ce9-258c5d99e815}",
                                      "{00000000-0000-0000-0000-000001553330}",
                                      "{00000000-0000-0000-0000-000000504d21}"}));
  EXPECT_EQ(FormatVersion(inventory.devices[0].version), "1.40 (05/05/2023)");
  EXPECT_EQ(FormatVersion(inventory.devices[4].version), "1.2.3");
  // The power controller reports boot_loader true, and its version formats as "Unknown".
  EXPECT_EQ(FormatVersion(inventory.devices[7].version), "Unknown") << "boot loader";
  // The largest command went encrypted and was answered.
  EXPECT_FALSE(TranscriptWith("\"command_name\":\"APML\",\"encrypted\":true").empty());
}
