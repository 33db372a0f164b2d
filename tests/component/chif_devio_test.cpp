// The device layer against the simulator's socket: lazy opening, arrival
// and removal notifications, and what a handle closed by a removal answers.
#include <string>

#include "chif/dev_io.h"
#include "chif/qar_ci.h"
#include "component/chif_fixture.h"
#include "platform/platform.h"
#include "support/win32_status.h"

namespace {

class DevIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), Gen4Scenario());
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    if (std::getenv("VRNDEBUGLOG") != nullptr) DebugSetEnabled(true);
    DevIoInitialize();
  }
  void TearDown() override {
    DevIoTerminate();
    vmp_->Stop();
    unsetenv("QUILLON_CHIF_DEVICE");
    DebugReset();
  }

  // Acquires and releases at once; the acquisition's status.
  static uint32_t Probe(HDEVIO h) {
    std::shared_ptr<platform::DeviceFile> file;
    uint32_t r = DevIoAcquire(h, &file);
    if (r == 0) {
      EXPECT_TRUE(file != nullptr);
      DevIoRelease(h);
    }
    return r;
  }

  // Waits (up to 10 s) until the transcript holds `count` connect events.
  bool WaitForConnects(size_t count) {
    for (int i = 0; i < 1000; ++i) {
      size_t n = 0;
      for (auto& line : vmp_->TranscriptLines()) n += line.find("\"event\":\"connect\"") != std::string::npos;
      if (n >= count) return true;
      platform::SleepMs(10 * static_cast<uint64_t>(platform::TimeScale()));
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<VmpProcess> vmp_;
};

TEST_F(DevIoTest, OpensLazilyAndArrivalOpensWaitingHandles) {
  HDEVIO h = nullptr;
  ASSERT_EQ(DevIoOpen(nullptr, nullptr, &h), 0u);
  ASSERT_NE(h, nullptr);
  // No device yet: acquisitions answer 2 and the handle waits.
  EXPECT_EQ(Probe(h), win32::ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(vmp_->Start());
  // The arrival opens the handle on the watcher's thread, without an acquisition.
  EXPECT_TRUE(WaitForConnects(1));
  EXPECT_EQ(Probe(h), 0u);
  DevIoClose(h);
}

TEST_F(DevIoTest, RemovalClosesTheFileAndItAnswers1006AfterArrival) {
  ASSERT_TRUE(vmp_->Start());
  HDEVIO h = nullptr;
  ASSERT_EQ(DevIoOpen(nullptr, nullptr, &h), 0u);
  EXPECT_EQ(Probe(h), 0u);
  EXPECT_NE(DevIoHandleRegistration(h), 0u);
  vmp_->Stop();
  uint32_t r = 0;
  for (int i = 0; i < 500 && r == 0; ++i) {
    r = Probe(h);
    if (r == 0) platform::SleepMs(10 * static_cast<uint64_t>(platform::TimeScale()));
  }
  EXPECT_EQ(r, win32::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DevIoHandleRegistration(h), 0u);
  ASSERT_TRUE(vmp_->Start());
  r = win32::ERROR_FILE_NOT_FOUND;
  for (int i = 0; i < 500 && r == win32::ERROR_FILE_NOT_FOUND; ++i) {
    r = Probe(h);
    if (r == win32::ERROR_FILE_NOT_FOUND) platform::SleepMs(10 * static_cast<uint64_t>(platform::TimeScale()));
  }
  // Closed by the removal: only a new handle opens the device again.
  EXPECT_EQ(r, win32::ERROR_FILE_INVALID);
  HDEVIO fresh = nullptr;
  ASSERT_EQ(DevIoOpen(nullptr, nullptr, &fresh), 0u);
  EXPECT_EQ(Probe(fresh), 0u);
  DevIoClose(fresh);
  DevIoClose(h);
}

TEST_F(DevIoTest, QueryRemoveThenFailedRemovalLeavesTheFileClosed) {
  ASSERT_TRUE(vmp_->Start());
  HDEVIO h = nullptr;
  ASSERT_EQ(DevIoOpen(nullptr, nullptr, &h), 0u);
  ASSERT_EQ(Probe(h), 0u);
  uint64_t registration = DevIoHandleRegistration(h);
  ASSERT_NE(registration, 0u);
  EXPECT_EQ(DevIoNotify(2, registration, nullptr), 0u);
  EXPECT_EQ(Probe(h), win32::ERROR_FILE_NOT_FOUND);  // removed flag set
  EXPECT_EQ(DevIoNotify(3, registration, nullptr), 0u);
  EXPECT_EQ(Probe(h), win32::ERROR_FILE_INVALID);
  EXPECT_EQ(DevIoHandleRegistration(h), 0u);
  // Unknown actions and registrations are ignored.
  EXPECT_EQ(DevIoNotify(12, registration, nullptr), 0u);
  EXPECT_EQ(DevIoNotify(5, 999999, nullptr), 0u);
  DevIoClose(h);
}

TEST_F(DevIoTest, DriverChannelOverTheDevice) {
  ASSERT_TRUE(vmp_->Start());
  QarCiInitialize();
  HQARCI ch = nullptr;
  ASSERT_EQ(QarCiCreate(nullptr, &ch, 2, 4096, 2, 4096, 0), CI_STATUS_SUCCESS);
  // Nothing to read: at once, or after the wait.
  uint8_t buffer[64] = {};
  uint32_t status = 0;
  EXPECT_EQ(QarCiRead(ch, buffer, sizeof buffer, &status, nullptr), 0u);
  EXPECT_EQ(status, CI_STATUS_NO_DATA);
  uint32_t wait = 200;
  EXPECT_EQ(QarCiRead(ch, buffer, sizeof buffer, &status, &wait), 0u);
  EXPECT_EQ(status, CI_STATUS_NO_DATA);
  // One request per write, one reply per read.
  auto ping = ChifRequest(CHIF_CMD_PING, 0x55, 16);
  EXPECT_EQ(QarCiWrite(ch, ping.data(), 16), 0u);
  wait = 6000;
  EXPECT_EQ(QarCiRead(ch, buffer, sizeof buffer, &status, &wait), 16u);
  EXPECT_EQ(status, CI_STATUS_SUCCESS);
  EXPECT_EQ(LoadU16(buffer + CHIF_HDR_OFF_SEQUENCE), 0x55);
  // A short buffer takes the start of the reply.
  EXPECT_EQ(QarCiWrite(ch, ping.data(), 16), 0u);
  EXPECT_EQ(QarCiRead(ch, buffer, 8, &status, &wait), 8u);
  EXPECT_EQ(QarCiReset(ch), CI_STATUS_SUCCESS);
  EXPECT_EQ(QarCiReset(nullptr), CI_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(QarCiRead(nullptr, buffer, 8, &status, &wait), 0u);
  EXPECT_EQ(status, CI_STATUS_INVALID_PARAMETER);
  // A write the driver refuses (larger than its send buffer) gives its code.
  std::vector<uint8_t> big(5000, 0);
  EXPECT_EQ(QarCiWrite(ch, big.data(), static_cast<uint32_t>(big.size())), win32::ERROR_INVALID_PARAMETER);
  QarCiClose(ch);
  QarCiTerminate();
}

TEST_F(DevIoTest, TerminateClosesHandlesLeftOpen) {
  ASSERT_TRUE(vmp_->Start());
  DevIoInitialize();  // counted: the fixture's terminate is the last
  HDEVIO a = nullptr, b = nullptr;
  ASSERT_EQ(DevIoOpen(nullptr, nullptr, &a), 0u);
  ASSERT_EQ(DevIoOpen(nullptr, nullptr, &b), 0u);
  ASSERT_EQ(Probe(a), 0u);
  ASSERT_EQ(Probe(b), 0u);
  DevIoTerminate();
  DevIoTerminate();
  // Both connections were closed by the last terminate.
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    size_t n = 0;
    for (auto& line : vmp_->TranscriptLines()) n += line.find("\"event\":\"disconnect\"") != std::string::npos;
    closed = n >= 2;
    if (!closed) platform::SleepMs(10 * static_cast<uint64_t>(platform::TimeScale()));
  }
  EXPECT_TRUE(closed);
  // A surplus terminate is refused and the count stays at 0.
  DevIoTerminate();
  DevIoInitialize();
}

}  // namespace
