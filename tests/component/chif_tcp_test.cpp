// The virtual device transport over loopback TCP: the device file against a
// scripted driver of the test's own (framing, bad input from the peer, the
// addresses it accepts), and the channel library against quillon-vmp --tcp
// with QUILLON_CHIF_DEVICE=tcp:127.0.0.1:PORT.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "component/chif_fixture.h"
#include "images/fw_id.h"
#include "images/image_builder.h"
#include "mp/flasher.h"
#include "mp/queries.h"
#include "mp/vuza.h"
#include "platform/device.h"
#include "support/win32_status.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes U32(uint32_t v) { return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A driver on 127.0.0.1 (a free port) that accepts one connection and runs
// `script` on it, on its own thread.
class TcpDriver {
 public:
  explicit TcpDriver(std::function<void(int fd)> script) : script_(std::move(script)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    EXPECT_EQ(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      connection_ = accept(listener_, nullptr, nullptr);
      if (connection_ >= 0) script_(connection_);
    });
  }
  ~TcpDriver() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  TcpDriver(const TcpDriver&) = delete;
  TcpDriver& operator=(const TcpDriver&) = delete;

  std::string Path() const { return "tcp:127.0.0.1:" + std::to_string(port_); }

  // Exactly `n` bytes from the engine (fewer when it closes).
  static Bytes Read(int fd, size_t n) {
    Bytes out(n);
    size_t have = 0;
    while (have < n) {
      ssize_t r = recv(fd, out.data() + have, n - have, 0);
      if (r <= 0) break;
      have += static_cast<size_t>(r);
    }
    out.resize(have);
    return out;
  }
  static void Send(int fd, const Bytes& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  std::function<void(int)> script_;
  int listener_ = -1;
  int connection_ = -1;
  int port_ = 0;
  std::thread thread_;
};

std::shared_ptr<platform::DeviceFile> Open(const std::string& path, uint32_t* error) {
  return platform::OpenDeviceFile(path, 2000, error);
}

}  // namespace

// What the engine sends, byte for byte, and the driver's answers cut into
// pieces and glued together: completions in order, replies kept, a reply
// read into a smaller buffer cut to it.
TEST(DeviceTcpTest, FramesBothWaysAndKeepsRepliesInOrder) {
  const Bytes reply1 = {0x10, 0, 0x34, 0x12, 0x02, 0x80, 1, 0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};
  const Bytes reply2 = {0x0C, 0, 0x35, 0x12, 0x02, 0x80, 1, 0, 0xB1, 0xB2, 0xB3, 0xB4};
  Bytes seenControl, seenWrite;
  TcpDriver driver([&](int fd) {
    seenControl = TcpDriver::Read(fd, 4 + 12);
    // A control completion delivered one byte at a time.
    for (uint8_t b : Cat({U32(8), U32(0x81), U32(0)})) {
      TcpDriver::Send(fd, {b});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    seenWrite = TcpDriver::Read(fd, 4 + 8 + 8);
    // The write's completion with its reply, and a second reply, in one piece.
    TcpDriver::Send(fd, Cat({U32(8 + 16), U32(0x84), U32(0), reply1, U32(8 + 12), U32(0x83), U32(0), reply2}));
    TcpDriver::Read(fd, 1);  // until the engine closes
  });
  uint32_t error = 0;
  auto file = Open(driver.Path(), &error);
  ASSERT_TRUE(file) << error;

  const uint8_t input[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_EQ(file->IssueControl(0x00223208, input, sizeof input), win32::ERROR_IO_PENDING);
  uint32_t status = 99;
  EXPECT_EQ(file->AwaitCompletion(5000, &status), win32::ERROR_SUCCESS);
  EXPECT_EQ(status, 0u);
  const uint8_t request[8] = {0x08, 0, 0x34, 0x12, 0x02, 0, 0, 0};
  EXPECT_EQ(file->IssueWrite(request, sizeof request), win32::ERROR_IO_PENDING);
  EXPECT_EQ(file->AwaitCompletion(5000, &status), win32::ERROR_SUCCESS);
  EXPECT_EQ(status, 0u);

  uint8_t buffer[64] = {};
  size_t got = 0;
  EXPECT_EQ(file->AwaitReply(buffer, sizeof buffer, &got, 5000), win32::ERROR_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + got), reply1);
  EXPECT_EQ(file->AwaitReply(buffer, 10, &got, 5000), win32::ERROR_SUCCESS);
  EXPECT_EQ(Bytes(buffer, buffer + got), Bytes(reply2.begin(), reply2.begin() + 10));
  EXPECT_EQ(file->AwaitReply(buffer, sizeof buffer, &got, 50), win32::WAIT_TIMEOUT);
  file->Shutdown(win32::ERROR_BROKEN_PIPE);
  file.reset();

  EXPECT_EQ(seenControl, Cat({U32(12), U32(1), U32(0x00223208), {0x11, 0x22, 0x33, 0x44}}));
  EXPECT_EQ(seenWrite, Cat({U32(16), U32(2), U32(0), {0x08, 0, 0x34, 0x12, 0x02, 0, 0, 0}}));
}

// Whatever the driver sends that cannot be followed, or its going away, is a
// broken connection (109), with nothing read outside a buffer.
TEST(DeviceTcpTest, BadInputFromTheDriverIsABrokenConnection) {
  struct Case {
    const char* name;
    Bytes answer;  // sent after the control arrived; then the driver closes
    bool closes;
  };
  const Case cases[] = {
      {"length below the header", Cat({U32(7), {0x81, 0, 0, 0, 0, 0, 0}}), false},
      {"length zero", U32(0), false},
      {"length above the largest message", Cat({U32(8 + 65536 + 1), U32(0x83), U32(0)}), false},
      {"length of four gigabytes", U32(0xFFFFFFFF), false},
      {"closed inside a message", Cat({U32(16), U32(0x81)}), true},
      {"closed without an answer", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpDriver driver([&](int fd) {
      TcpDriver::Read(fd, 4 + 8);
      TcpDriver::Send(fd, c.answer);
      if (c.closes) {
        shutdown(fd, SHUT_RDWR);
      } else {
        TcpDriver::Read(fd, 1);  // open until the engine closes
      }
    });
    uint32_t error = 0;
    auto file = Open(driver.Path(), &error);
    ASSERT_TRUE(file) << error;
    EXPECT_EQ(file->IssueControl(0x00223210, nullptr, 0), win32::ERROR_IO_PENDING);
    uint32_t status = 99;
    EXPECT_EQ(file->AwaitCompletion(5000, &status), win32::ERROR_BROKEN_PIPE);
    EXPECT_EQ(file->IssueControl(0x00223210, nullptr, 0), win32::ERROR_BROKEN_PIPE);
    file->Shutdown(win32::ERROR_BROKEN_PIPE);
  }
}

// Only loopback addresses are spoken to; nothing listening is "no device".
TEST(DeviceTcpTest, AddressesAndRefusals) {
  int free_port = 0;
  {
    // A port that was free a moment ago and has no listener now.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &size), 0);
    free_port = ntohs(address.sin_port);
    close(s);
  }
  const std::string closed = std::to_string(free_port);
  struct Case {
    std::string path;
    uint32_t error;
  };
  const Case cases[] = {
      {"tcp:10.1.2.3:" + closed, 87},
      {"tcp:192.168.1.1:" + closed, 87},
      {"tcp:127.0.0.2:" + closed, 87},
      {"tcp:0.0.0.0:" + closed, 87},
      {"tcp:example.com:" + closed, 87},
      {"tcp:127.0.0.1", 87},
      {"tcp:127.0.0.1:", 87},
      {"tcp:127.0.0.1:0", 87},
      {"tcp:127.0.0.1:65536", 87},
      {"tcp:127.0.0.1:+80", 87},
      {"tcp:127.0.0.1:80x", 87},
      {"tcp::" + closed, 87},
      {"tcp:127.0.0.1:" + closed, 2},
      {"tcp:localhost:" + closed, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_TRUE(platform::DevicePathExists(c.path));
    uint32_t error = 0;
    auto file = Open(c.path, &error);
    EXPECT_FALSE(file);
    EXPECT_EQ(error, c.error);
  }
  // localhost is 127.0.0.1 itself.
  TcpDriver driver([](int fd) { TcpDriver::Read(fd, 1); });
  uint32_t error = 0;
  auto file = Open("tcp:localhost:" + driver.Path().substr(std::strlen("tcp:127.0.0.1:")), &error);
  EXPECT_TRUE(file) << error;
  if (file) file->Shutdown(win32::ERROR_BROKEN_PIPE);
}

// ---- The channel library against quillon-vmp --tcp ----------------------------------------

class ChifTcpTest : public ChifVmpTest {
 protected:
  // The simulator on TCP only (no Unix socket), the library pointed at it.
  void StartTcp(const std::string& scenario) {
    VUZA::ResetGenerationCacheForTesting();
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), scenario);
    vmp_->UseTcp(false);
    ASSERT_TRUE(vmp_->Start()) << vmp_->Log();
    ASSERT_NE(vmp_->Port(), 0) << vmp_->Log();
    setenv("QUILLON_CHIF_DEVICE", vmp_->TcpDevice().c_str(), 1);
    ChifSec_ResetStatus();
    ChifInitialize();
    initialized_ = true;
  }
  void TearDown() override {
    if (holder_.handle != nullptr) ChifClose(holder_.handle);
    holder_.handle = nullptr;
    ChifVmpTest::TearDown();
    VUZA::ResetGenerationCacheForTesting();
  }
  ChannelHolder holder_;
};

TEST_F(ChifTcpTest, StatusAndInventoryOverTcp) {
  StartTcp(R"({
  "processor": {"generation": 4, "security_level": 3, "firmware": {"major": 2, "minor": 55, "date": "2017-03-14"}},
  "inventory": {"devices": [{"id": "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", "version": "2.55 Mar 14 2017"}],
                "targets": [{"id": "{00000000-0000-0000-0000-00000000012a}", "version": "1.20"}]}
})");
  ASSERT_EQ(ChifCreate(&holder_.handle, CHIF_TYPE_COMMAND), 0u);
  std::vector<uint8_t> reply;
  ASSERT_EQ(GetStatus(holder_.handle, &reply), 0u);
  EXPECT_EQ(LoadU16(reply.data() + 2), 0x1234);
  EXPECT_EQ(reply[17], 2);
  EXPECT_EQ(reply[16], 55);

  auto list = Vex::GetQuillonInventory(&holder_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].VersionText(), "2.55 Mar 14 2017");
  EXPECT_EQ(list[1].VersionText(), "1.20");

  // Every channel was a TCP connection of the simulator.
  auto connects = TranscriptWith("\"event\":\"connect\"");
  ASSERT_FALSE(connects.empty());
  for (const auto& line : connects) EXPECT_TRUE(Has(line, "\"transport\":\"tcp\"")) << line;
  EXPECT_FALSE(TranscriptWith("\"command_name\":\"Inventory\"").empty());
}

TEST_F(ChifTcpTest, FlashesASmallImageOverAnEncryptedChannel) {
  constexpr const char* kDevice = "{6a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d}";
  StartTcp(std::string(R"({"processor": {"generation": 5, "security_level": 4},
  "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}]},
  "inventory": {"devices": [{"id": ")") + kDevice + R"(", "version": "1.00"}], "targets": []},
  "flash": {"duration_ms": 1000}})");
  UsePassword("admin", "Quillon-Test-1");
  ASSERT_EQ(ChifCreate(&holder_.handle, CHIF_TYPE_COMMAND), 0u);
  ImageBuildSpec spec;
  ASSERT_TRUE(ParseFwId(kDevice, spec.deviceId));
  spec.targets.push_back(spec.deviceId);
  spec.versionText = "2.00";
  spec.payload.assign(3000, 0x5A);  // two chunks
  std::vector<uint8_t> image;
  ASSERT_TRUE(BuildImagePackage(spec, image));
  Vex::Quillon::Flasher flasher;
  flasher.channel = &holder_;
  EXPECT_TRUE(flasher.FlashImage(image.data(), static_cast<uint32_t>(image.size())))
      << (flasher.lastError != nullptr ? flasher.lastError : "");
  EXPECT_FALSE(TranscriptWith("\"login\":\"accepted\"").empty());
  // The processor now reports the flashed version.
  std::ifstream state(vmp_->StatePath());
  nlohmann::json j = nlohmann::json::parse(state, nullptr, false);
  ASSERT_TRUE(j.is_object());
  EXPECT_EQ(j["devices"]["inventory"]["devices"][0]["version"], "2.00") << j.dump();
}

// Nothing listening on the port is "no device", as a missing Unix socket
// node is; an address that is not loopback is refused without a connection.
TEST_F(ChifTcpTest, NoSimulatorListeningIsNoDeviceAndOtherAddressesAreRefused) {
  StartTcp(Gen4Scenario());
  const std::string port = std::to_string(vmp_->Port());
  vmp_->Stop();
  ChifTerminate();
  initialized_ = false;
  struct Case {
    std::string device;
    uint32_t status;  // of the first exchange; the channel itself opens lazily
  };
  const Case cases[] = {
      {"tcp:127.0.0.1:" + port, 2},
      {dir_.path() + "/nothing.sock", 2},
      {"tcp:10.1.2.3:" + port, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    setenv("QUILLON_CHIF_DEVICE", c.device.c_str(), 1);
    ChifSec_ResetStatus();
    ChifInitialize();
    HCHANNEL h = nullptr;
    EXPECT_EQ(ChifCreate(&h, CHIF_TYPE_COMMAND), 0u);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(GetStatus(h), c.status);
    ChifClose(h);
    ChifTerminate();
  }
}
