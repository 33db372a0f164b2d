// The device layer against the simulator's socket: lazy opening, arrival
// and removal notifications, and what a handle closed by a removal answers.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "chif/dev_io.h"
#include "chif/qar_ci.h"
#include "component/chif_fixture.h"
#include "platform/platform.h"
#include "support/win32_status.h"

namespace {

// A driver that takes nothing: it listens on a socket but accepts no
// connection and reads nothing, so what the engine sends piles up until the
// socket takes no more. With `full`, its queue of connections is full too,
// so a further connect waits.
class SilentDriver {
 public:
  SilentDriver(const std::string& path, bool full) : path_(path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd_, 0);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd_, full ? 0 : 8), 0);
    for (int i = 0; full && i < 64; ++i) {
      int c = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (connect(c, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(c);
        return;
      }
      queued_.push_back(c);
    }
    if (full) ADD_FAILURE() << "the connection queue never filled";
  }
  ~SilentDriver() { Close(); }

  // Drops every connection: whatever still waits on the driver fails.
  void Close() {
    for (int c : queued_) close(c);
    queued_.clear();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<int> queued_;
};

// Runs `step` on a thread of its own; true when it ended within `seconds`.
bool EndsWithin(const std::function<void()>& step, int seconds, std::vector<std::future<void>>* pending) {
  auto done = std::async(std::launch::async, step);
  bool ended = done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
  pending->push_back(std::move(done));
  return ended;
}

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

  // Waits (up to 10 s) until a new handle opens the device: its arrival has
  // been noticed.
  static bool WaitForDevice() {
    HDEVIO h = nullptr;
    if (DevIoOpen(nullptr, nullptr, &h) != 0) return false;
    uint32_t r = 1;
    for (int i = 0; i < 1000 && r != 0; ++i) {
      r = Probe(h);
      if (r != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    DevIoClose(h);
    return r == 0;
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

// While a write or an open waits for a driver that takes nothing, the
// handle's lock and the global lock stay free: notifications, other handles
// and the handle's own bookkeeping go on. The waiting call ends with a
// time-out after the write time-out (scaled) instead of waiting for ever.
TEST_F(DevIoTest, AStalledDriverHoldsUpNoLockAndTheWaitIsBounded) {
  struct Case {
    const char* name;
    bool connectionsFull;  // the driver accepts no more connections
    uint32_t expected;     // what the stalled call ends with
  } cases[] = {
      {"write the driver does not take", false, win32::ERROR_OPERATION_ABORTED},
      {"open the driver does not accept", true, win32::ERROR_SEM_TIMEOUT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.File(c.connectionsFull ? "full.sock" : "silent.sock");
    SilentDriver driver(path, c.connectionsFull);
    setenv("QUILLON_CHIF_DEVICE", path.c_str(), 1);
    // A fresh start, so the interface record learns this case's device.
    DevIoTerminate();
    DevIoInitialize();
    HDEVIO h = nullptr;
    ASSERT_EQ(DevIoOpen(nullptr, nullptr, &h), 0u);
    if (!c.connectionsFull) {
      ASSERT_EQ(Probe(h), 0u);
    }
    std::vector<std::future<void>> pending;
    uint32_t stalled = 0;
    auto stalledCall = std::async(std::launch::async, [&] {
      if (c.connectionsFull) {
        stalled = Probe(h);
        return;
      }
      // Requests whose completions never come, each given up after a short
      // wait, until the socket takes no more; then a write with its time-out.
      std::vector<uint8_t> request(60000, 0x5A);
      for (int i = 0; i < 8; ++i) {
        std::shared_ptr<platform::DeviceFile> file;
        if (DevIoAcquire(h, &file) != 0) break;
        uint32_t status = file->IssueWrite(request.data(), request.size());
        DevIoRelease(h);
        size_t transferred = 0;
        DevIoWait(h, file, DevIoWaitFor::Completion, nullptr, 0, &transferred, 40, &status);
      }
      stalled = QarCiWrite(h, request.data(), static_cast<uint32_t>(request.size()));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the call is stalled by now
    EXPECT_TRUE(EndsWithin([&] { DevIoNotify(0, 0, path.c_str()); }, 5, &pending)) << "arrival";
    EXPECT_TRUE(EndsWithin([&] { DevIoHandleRegistration(h); }, 5, &pending)) << "handle's lock";
    EXPECT_TRUE(EndsWithin(
        [] {
          HDEVIO other = nullptr;
          DevIoOpen(nullptr, nullptr, &other);
          DevIoClose(other);
        },
        5, &pending))
        << "another handle";
    bool ended = stalledCall.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stalled call did not time out";
    driver.Close();  // frees whatever is still stuck
    stalledCall.wait();
    for (auto& f : pending) f.wait();
    if (ended) {
      EXPECT_EQ(stalled, c.expected);
    }
    DevIoClose(h);
  }
}

// I/O pending when the device goes away ends with the removal's status (2,
// driver status 1: the channel is dropped, not reset and retried), whether
// the driver drops the connection or the removal is noticed first.
TEST_F(DevIoTest, APendingReadEndsWithTheRemovalStatus) {
  struct Case {
    const char* name;
    std::function<void(HDEVIO)> remove;
  } cases[] = {
      {"driver goes away", [this](HDEVIO) { vmp_->Stop(); }},
      {"query remove", [](HDEVIO h) { DevIoNotify(2, DevIoHandleRegistration(h), nullptr); }},
      {"remove complete", [](HDEVIO h) { DevIoNotify(5, DevIoHandleRegistration(h), nullptr); }},
  };
  QarCiInitialize();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(vmp_->Start());
    ASSERT_TRUE(WaitForDevice());
    HQARCI ch = nullptr;
    ASSERT_EQ(QarCiCreate(nullptr, &ch, 2, 4096, 2, 4096, 0), CI_STATUS_SUCCESS);
    uint32_t status = 0;
    uint32_t read = 99;
    auto reader = std::async(std::launch::async, [&] {
      uint8_t buffer[64];
      uint32_t wait = 200000;  // far beyond the test
      read = QarCiRead(ch, buffer, sizeof buffer, &status, &wait);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the read is pending by now
    c.remove(ch);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the read went on";
    EXPECT_EQ(status, CI_STATUS_NOT_FOUND);
    EXPECT_EQ(read, 0u);
    QarCiClose(ch);
    vmp_->Stop();
  }
  QarCiTerminate();
}

// The device appears right after the new interface record looked for it and
// found nothing: the watch is already in place, so the arrival is seen.
TEST_F(DevIoTest, AnArrivalWhileTheInterfaceIsSetUpIsSeen) {
  bool started = false;
  DevIoSetProbeHookForTesting([&] { started = vmp_->Start(); });
  HDEVIO h = nullptr;
  uint32_t opened = DevIoOpen(nullptr, nullptr, &h);
  DevIoSetProbeHookForTesting({});
  ASSERT_EQ(opened, 0u);
  ASSERT_TRUE(started);
  uint32_t r = win32::ERROR_FILE_NOT_FOUND;
  for (int i = 0; i < 500 && r != 0; ++i) {
    r = Probe(h);
    if (r != 0) platform::SleepMs(10 * static_cast<uint64_t>(platform::TimeScale()));
  }
  EXPECT_EQ(r, 0u);
  DevIoClose(h);
}

// Without a watch the handles would never learn of an arrival or a removal:
// the interface record is not made and DevIoOpen fails with 14 until the
// device's directory can be watched.
TEST_F(DevIoTest, ADirectoryThatCannotBeWatchedMakesOpenFail) {
  std::string directory = dir_.File("later");
  setenv("QUILLON_CHIF_DEVICE", (directory + "/vexchif").c_str(), 1);
  HDEVIO h = reinterpret_cast<HDEVIO>(1);
  EXPECT_EQ(DevIoOpen(nullptr, nullptr, &h), win32::ERROR_OUTOFMEMORY);
  EXPECT_EQ(h, nullptr);
  std::filesystem::create_directory(directory);
  ASSERT_EQ(DevIoOpen(nullptr, nullptr, &h), 0u);
  EXPECT_EQ(Probe(h), win32::ERROR_FILE_NOT_FOUND);
  DevIoClose(h);
}

}  // namespace
