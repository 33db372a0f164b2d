// The virtual device transport over loopback TCP as the Windows platform
// layer speaks it, against a peer written here byte by byte: every message
// behind its u32 LE length, then kind, value and payload.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"

namespace {

using Bytes = std::vector<uint8_t>;

void PutU32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One message as the peer puts it on the wire.
Bytes Frame(uint32_t kind, uint32_t value, const Bytes& payload = {}) {
  Bytes out;
  PutU32(out, static_cast<uint32_t>(8 + payload.size()));
  PutU32(out, kind);
  PutU32(out, value);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The driver's end: listens on 127.0.0.1, takes one connection.
class Peer {
 public:
  Peer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~Peer() {
    Close();
    closesocket(listener_);
    WSACleanup();
  }

  std::string Path() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  void Accept() { connection_ = accept(listener_, nullptr, nullptr); }
  void Close() {
    if (connection_ != INVALID_SOCKET) closesocket(connection_);
    connection_ = INVALID_SOCKET;
  }
  void Send(const Bytes& bytes) {
    send(connection_, reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()), 0);
  }
  // Exactly n bytes, or fewer when the connection ends first.
  Bytes Receive(size_t n) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
      int r = recv(connection_, reinterpret_cast<char*>(out.data() + got), static_cast<int>(n - got), 0);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET connection_ = INVALID_SOCKET;
  unsigned short port_ = 0;
};

class TcpDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    uint32_t error = 0;
    file_ = platform::OpenDeviceFile(peer_.Path(), 2000, &error);
    ASSERT_NE(file_, nullptr) << error;
    peer_.Accept();
  }

  Peer peer_;
  std::shared_ptr<platform::DeviceFile> file_;
};

TEST_F(TcpDeviceTest, RequestsGoOutFramedAndCompletionsAndRepliesComeBack) {
  const uint8_t request[] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(file_->IssueWrite(request, sizeof request), 997u);
  const uint8_t input[] = {0x05, 0x00, 0x00, 0x00};
  EXPECT_EQ(file_->IssueControl(0x00223208, input, sizeof input), 997u);
  EXPECT_EQ(peer_.Receive(15), (Bytes{11, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC}));
  EXPECT_EQ(peer_.Receive(16), (Bytes{12, 0, 0, 0, 1, 0, 0, 0, 0x08, 0x32, 0x22, 0x00, 0x05, 0, 0, 0}));

  // The write's completion, a reply, then the control's completion with a
  // status of its own; the reply is kept while the completions are awaited.
  Bytes wire = Frame(0x82, 0);
  Bytes reply = Frame(0x83, 0, {'a', 'b', 'c', 'd'});
  Bytes control = Frame(0x81, 31);
  wire.insert(wire.end(), reply.begin(), reply.end());
  wire.insert(wire.end(), control.begin(), control.end());
  peer_.Send(wire);
  uint32_t status = 99;
  EXPECT_EQ(file_->AwaitCompletion(2000, &status), 0u);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(file_->AwaitCompletion(2000, &status), 0u);
  EXPECT_EQ(status, 31u);
  uint8_t buffer[8] = {};
  size_t transferred = 0;
  EXPECT_EQ(file_->AwaitReply(buffer, 3, &transferred, 2000), 0u);  // cut to the buffer
  EXPECT_EQ(transferred, 3u);
  EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, 0), 258u);
}

TEST_F(TcpDeviceTest, AWriteDoneWithReplyIsBothAndMessagesMayComeInPieces) {
  const uint8_t request[] = {1};
  EXPECT_EQ(file_->IssueWrite(request, 1), 997u);
  Bytes both = Frame(0x84, 0, {'o', 'k'});
  // One byte at a time: the length prefix too is cut.
  for (uint8_t b : both) peer_.Send(Bytes{b});
  uint32_t status = 99;
  EXPECT_EQ(file_->AwaitCompletion(2000, &status), 0u);
  EXPECT_EQ(status, 0u);
  uint8_t buffer[8] = {};
  size_t transferred = 0;
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, 2000), 0u);
  EXPECT_EQ(Bytes(buffer, buffer + transferred), (Bytes{'o', 'k'}));
}

TEST_F(TcpDeviceTest, ImpossibleLengthsAndAClosedConnectionBreakTheFile) {
  struct Case {
    const char* name;
    Bytes wire;  // sent by the peer, which then closes unless told not to
    bool close;
  };
  Bytes tooLong;
  PutU32(tooLong, 8 + 65536 + 1);
  PutU32(tooLong, 0x83);
  PutU32(tooLong, 0);
  Bytes tooShort;
  PutU32(tooShort, 7);
  PutU32(tooShort, 0x82);
  const Case cases[] = {
      {"length below the header", tooShort, false},
      {"length beyond the largest message", tooLong, false},
      {"closed connection", {}, true},
      {"closed within a message", Bytes{20, 0, 0, 0, 0x82, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer;
    uint32_t error = 0;
    auto file = platform::OpenDeviceFile(peer.Path(), 2000, &error);
    ASSERT_NE(file, nullptr) << error;
    peer.Accept();
    const uint8_t request[] = {1};
    EXPECT_EQ(file->IssueWrite(request, 1), 997u);
    if (!c.wire.empty()) peer.Send(c.wire);
    if (c.close) peer.Close();
    uint32_t status = 99;
    EXPECT_EQ(file->AwaitCompletion(2000, &status), 109u);
    EXPECT_EQ(status, 99u);
    EXPECT_EQ(file->IssueWrite(request, 1), 109u);
  }
}

TEST_F(TcpDeviceTest, ShutdownEndsWaitsWithItsStatusOnceWhatArrivedIsTaken) {
  peer_.Send(Frame(0x83, 0, {'x'}));
  uint8_t buffer[4] = {};
  size_t transferred = 0;
  // Taken as far as the wait needs it.
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, 2000), 0u);
  EXPECT_EQ(transferred, 1u);
  file_->Shutdown(2);
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, 2000), 2u);
  const uint8_t request[] = {1};
  EXPECT_EQ(file_->IssueWrite(request, 1), 2u);
}

TEST(TcpDevicePath, OnlyLoopbackAddressesWithAPortAreOpened) {
  struct Case {
    std::string path;
    uint32_t error;
  };
  // A port nothing listens on: one that was just let go.
  std::string freed;
  {
    Peer gone;
    freed = gone.Path();
  }
  const Case cases[] = {
      {"tcp:10.0.0.1:8080", 87},     {"tcp:192.168.1.1:80", 87},  {"tcp:example.invalid:80", 87},
      {"tcp:127.0.0.2:80", 87},      {"tcp:127.0.0.1", 87},       {"tcp:127.0.0.1:", 87},
      {"tcp:127.0.0.1:0", 87},       {"tcp:127.0.0.1:65536", 87}, {"tcp:127.0.0.1:80x", 87},
      {"tcp:127.0.0.1:-1", 87},      {"tcp::80", 87},             {freed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t error = 0;
    // Long enough for a refused loopback connection, which the system tries
    // again for a while.
    EXPECT_EQ(platform::OpenDeviceFile(c.path, 10000, &error), nullptr);
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(platform::DevicePathExists(c.path));
  }
}

TEST(TcpDevicePath, LoopbackNamesAreAccepted) {
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Peer peer;
    std::string path = peer.Path();
    path.replace(path.find("127.0.0.1"), 9, host);
    uint32_t error = 0;
    EXPECT_NE(platform::OpenDeviceFile(path, 2000, &error), nullptr) << error;
  }
}

TEST(TcpDevicePath, NoArrivalOrRemovalIsWatchedForATcpDevice) {
  auto watcher = platform::WatchDevice("tcp:127.0.0.1:9", [](bool, const std::string&) { ADD_FAILURE(); });
  EXPECT_NE(watcher, nullptr);
}

}  // namespace

#endif  // _WIN32
