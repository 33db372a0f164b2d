// The host's progress callback inside the engine: registration, the event
// records and the guard that tells the exports a callback is running.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "flash/host_progress.h"
#include "flash/progress_flasher.h"
#include "images/fw_image_list.h"
#include "support/host_text.h"
#include "support/log_capture.h"

namespace {

// One event as the callback saw it. Text fields are converted to UTF-8 strings during the call, so
// each record holds its own copies. inCallback records the guard's value at that moment.
struct Seen {
  uint32_t size, kind, imageIndex, imageCount, decision, updateFlags;
  int32_t percent;
  uint64_t imageBytes;
  std::string text, file, device, installed, packaged;
  bool inCallback;
};

// context is the fixture's vector, registered in SetUp; each event appends one record.
void QUILLON_CALL Record(void* context, const QuillonProgressEvent* e) {
  static_cast<std::vector<Seen>*>(context)->push_back(
      {e->size, e->kind, e->imageIndex, e->imageCount, e->decision, e->updateFlags, e->percent, e->imageBytes,
       HostTextToUtf8(e->text), HostTextToUtf8(e->file), HostTextToUtf8(e->device),
       HostTextToUtf8(e->installedVersion), HostTextToUtf8(e->packagedVersion), hostprogress::InCallback()});
}

// TearDown clears the registration so no later test sends events to this fixture's vector after it
// is destroyed.
class HostProgressTest : public ::testing::Test {
 protected:
  void SetUp() override { hostprogress::Register(&Record, &seen); }
  void TearDown() override { hostprogress::Register(nullptr, nullptr); }
  std::vector<Seen> seen;
};

// Emits one event of each kind in order: decision 1, image 2, status 3, percent 4. The decision
// carries a full path, but the event holds only the file name. Non-percent events carry percent
// -1. 140 arrives as 100. A null status text arrives as an empty string.
TEST_F(HostProgressTest, EventsCarryTheirFields) {
  FwPackageDecision d;
  d.path = "/opt/component/rom-2.12.bin";
  d.deviceId = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
  d.installedVersion = "2.10";
  d.packagedVersion = "2.12";
  d.decision = 2;
  d.updateFlags = 0xA;
  d.reason = "why \xE2\x80\x94 newer";
  hostprogress::EmitDecision(d);
  hostprogress::ImageInfo image{2, 3, "rom-2.12.bin", 4096};
  hostprogress::EmitImage(image);
  hostprogress::EmitStatus(image, "Uploading image");
  hostprogress::EmitPercent(image, 42);
  hostprogress::EmitPercent(image, 140);  // kept in range
  hostprogress::EmitStatus(image, nullptr);

  // Six emits give six events. Each event's size matches the struct, and the guard is true only
  // while the callback runs, as the check after the loop shows.
  ASSERT_EQ(seen.size(), 6u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.size, sizeof(QuillonProgressEvent));
    EXPECT_TRUE(s.inCallback);
  }
  EXPECT_EQ(seen[0].kind, 1u);
  EXPECT_EQ(seen[0].file, "rom-2.12.bin");
  EXPECT_EQ(seen[0].device, "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}");
  EXPECT_EQ(seen[0].installed, "2.10");
  EXPECT_EQ(seen[0].packaged, "2.12");
  EXPECT_EQ(seen[0].decision, 2u);
  EXPECT_EQ(seen[0].updateFlags, 0xAu);
  EXPECT_EQ(seen[0].text, "why \xE2\x80\x94 newer");
  EXPECT_EQ(seen[0].percent, -1);
  EXPECT_EQ(seen[0].imageIndex, 0u);

  EXPECT_EQ(seen[1].kind, 2u);
  EXPECT_EQ(seen[1].imageIndex, 2u);
  EXPECT_EQ(seen[1].imageCount, 3u);
  EXPECT_EQ(seen[1].imageBytes, 4096u);
  EXPECT_EQ(seen[1].file, "rom-2.12.bin");
  // Image events carry no device.
  EXPECT_EQ(seen[1].device, "");
  EXPECT_EQ(seen[2].kind, 3u);
  EXPECT_EQ(seen[2].text, "Uploading image");
  EXPECT_EQ(seen[3].kind, 4u);
  EXPECT_EQ(seen[3].percent, 42);
  EXPECT_EQ(seen[4].percent, 100);
  EXPECT_EQ(seen[5].text, "");
  EXPECT_FALSE(hostprogress::InCallback());
}

// A null callback with a non-null context counts as not registered, and emits are dropped until a
// real callback is registered.
TEST_F(HostProgressTest, NothingWithoutARegistration) {
  hostprogress::Register(nullptr, &seen);
  EXPECT_FALSE(hostprogress::Registered());
  hostprogress::EmitStatus({1, 1, "a.bin", 1}, "Uploading image");
  EXPECT_TRUE(seen.empty());
  hostprogress::Register(&Record, &seen);
  EXPECT_TRUE(hostprogress::Registered());
  hostprogress::EmitStatus({1, 1, "a.bin", 1}, "Uploading image");
  EXPECT_EQ(seen.size(), 1u);
}

// Both separator styles are stripped, whatever the platform.
TEST(HostProgressFileName, DirectoryDropped) {
  EXPECT_EQ(hostprogress::FileNameOf("/a/b/rom.bin"), "rom.bin");
  EXPECT_EQ(hostprogress::FileNameOf("rom.bin"), "rom.bin");
  EXPECT_EQ(hostprogress::FileNameOf("C:\\comp\\rom.bin"), "rom.bin");
}

// ---- The flash session that reports to the host ---------------------------------

namespace progress_flasher {

// Reuses the parent fixture, so Record is registered for each test.
class ProgressFlasherTest : public HostProgressTest {};

// The flasher is constructed as image 2 of 3 with 2049 bytes. Its first report sends the image
// event ahead of the status. Later percent events carry the same index and file name, and the
// debug log still gets its usual lines.
TEST_F(ProgressFlasherTest, AnnouncesItsImageOnceAndStillLogs) {
  LogCapture log;
  ProgressFlasher flasher(2, 3, "/opt/component/cpld.bin", 2049);
  flasher.ReportStatus("Starting firmware update session");
  flasher.ReportProgress(0);
  flasher.ReportProgress(57);
  flasher.ReportStatus("Ending firmware update session");

  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].kind, 2u);  // the image first, once
  EXPECT_EQ(seen[0].imageIndex, 2u);
  EXPECT_EQ(seen[0].imageCount, 3u);
  EXPECT_EQ(seen[0].imageBytes, 2049u);
  EXPECT_EQ(seen[0].file, "cpld.bin");
  EXPECT_EQ(seen[1].kind, 3u);
  EXPECT_EQ(seen[1].text, "Starting firmware update session");
  EXPECT_EQ(seen[2].kind, 4u);
  EXPECT_EQ(seen[2].percent, 0);
  EXPECT_EQ(seen[3].percent, 57);
  EXPECT_EQ(seen[3].imageIndex, 2u);
  EXPECT_EQ(seen[3].file, "cpld.bin");
  EXPECT_EQ(seen[4].text, "Ending firmware update session");
  // The base class's lines, as without a host.
  EXPECT_TRUE(log.Has("Quillon: Status = Starting firmware update session\n"));
  EXPECT_TRUE(log.Has("Quillon: Progress = 57%\n"));
  EXPECT_TRUE(log.Has("Quillon: Status = Ending firmware update session\n"));
}

// Drops the registration made in SetUp before the flasher exists, so only the log receives the
// reports.
TEST_F(ProgressFlasherTest, WithoutAHostOnlyTheLog) {
  hostprogress::Register(nullptr, nullptr);
  LogCapture log;
  ProgressFlasher flasher(1, 1, "rom.bin", 10);
  flasher.ReportStatus("Uploading image");
  flasher.ReportProgress(3);
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(log.Has("Quillon: Status = Uploading image\n"));
  EXPECT_TRUE(log.Has("Quillon: Progress = 3%\n"));
}

}  // namespace progress_flasher

}  // namespace
