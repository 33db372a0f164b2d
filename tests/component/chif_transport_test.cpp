// The driver-channel layer against a scripted driver on a socket of the
// test's own: a write's completion and its reply reach QarCiWrite and
// QarCiRead the same whether the driver sends them in one message (0x84) or
// apart (0x82, then 0x83).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chif/qar_ci.h"
#include "component/chif_fixture.h"
#include "support/bytes.h"
#include "support/win32_status.h"

namespace {

// Transport message kinds, as the driver sends them.
constexpr uint32_t kControlDone = 0x81;
constexpr uint32_t kWriteDone = 0x82;
constexpr uint32_t kReply = 0x83;
constexpr uint32_t kWriteDoneReply = 0x84;

struct Message {
  uint32_t kind;
  uint32_t value;
  std::vector<uint8_t> payload;
};

// A reply packet of `size` bytes carrying sequence `sequence`.
std::vector<uint8_t> Packet(uint16_t sequence, size_t size = 16) {
  std::vector<uint8_t> p(size, 0);
  StoreU16(p.data(), static_cast<uint16_t>(size));
  StoreU16(p.data() + 2, sequence);
  StoreU16(p.data() + 4, 0x8FFF);
  p[6] = 1;
  return p;
}
Message Combined(uint32_t status, std::vector<uint8_t> reply) { return {kWriteDoneReply, status, std::move(reply)}; }
Message Done(uint32_t status) { return {kWriteDone, status, {}}; }
Message Reply(std::vector<uint8_t> reply) { return {kReply, 0, std::move(reply)}; }

// Answers every control at once with success and the n-th write with the
// messages scripted for it (none once the script is used up), on its own
// thread, for one connection.
class ScriptedDriver {
 public:
  ScriptedDriver(const std::string& path, std::vector<std::vector<Message>> script) : script_(std::move(script)) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedDriver() {
    shutdown(listener_, SHUT_RDWR);
    if (connection_ >= 0) shutdown(connection_, SHUT_RDWR);
    thread_.join();
    if (connection_ >= 0) close(connection_);
    close(listener_);
  }
  ScriptedDriver(const ScriptedDriver&) = delete;
  ScriptedDriver& operator=(const ScriptedDriver&) = delete;

 private:
  void Serve() {
    connection_ = accept(listener_, nullptr, nullptr);
    if (connection_ < 0) return;
    std::vector<uint8_t> in(70000);
    size_t writes = 0;
    for (;;) {
      ssize_t n = recv(connection_, in.data(), in.size(), 0);
      if (n < 8) return;
      if (LoadU32(in.data()) == 1) {
        Send({kControlDone, 0, {}});
      } else if (writes < script_.size()) {
        // The whole answer at once, as a driver with everything ready sends it.
        for (const Message& m : script_[writes]) Send(m);
        ++writes;
      } else {
        ++writes;
      }
    }
  }
  void Send(const Message& m) {
    std::vector<uint8_t> out(8 + m.payload.size());
    StoreU32(out.data(), m.kind);
    StoreU32(out.data() + 4, m.value);
    if (!m.payload.empty()) std::memcpy(out.data() + 8, m.payload.data(), m.payload.size());
    send(connection_, out.data(), out.size(), MSG_NOSIGNAL);
  }

  std::vector<std::vector<Message>> script_;
  int listener_ = -1;
  int connection_ = -1;
  std::thread thread_;
};

// A driver channel on a driver playing `script`, on a socket of its own.
class Session {
 public:
  Session(const TempDir& dir, const std::string& name, std::vector<std::vector<Message>> script)
      : path_(dir.File(name)) {
    setenv("QUILLON_CHIF_DEVICE", path_.c_str(), 1);
    QarCiInitialize();
    driver_ = std::make_unique<ScriptedDriver>(path_, std::move(script));
    EXPECT_EQ(QarCiCreate(nullptr, &channel_, 2, 4096, 2, 4096, 0), CI_STATUS_SUCCESS);
  }
  ~Session() {
    if (channel_ != nullptr) QarCiClose(channel_);
    QarCiTerminate();
    driver_.reset();
    unlink(path_.c_str());
    unsetenv("QUILLON_CHIF_DEVICE");
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  uint32_t Write(uint16_t sequence) {
    std::vector<uint8_t> request = ChifRequest(0x0FFF, sequence, 16);
    return QarCiWrite(channel_, request.data(), static_cast<uint32_t>(request.size()));
  }

  // The next reply's sequence number, or -1 with the driver status in *ci.
  int Read(uint32_t waitMs, uint32_t* ci) {
    uint8_t buffer[256] = {};
    uint32_t n = QarCiRead(channel_, buffer, sizeof buffer, ci, &waitMs);
    return *ci == CI_STATUS_SUCCESS && n >= 4 ? LoadU16(buffer + 2) : -1;
  }

 private:
  std::string path_;
  std::unique_ptr<ScriptedDriver> driver_;
  HQARCI channel_ = nullptr;
};

class ChifTransportTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ChifTransportTest, CompletionAndReplyInOneMessageOrApart) {
  struct Case {
    const char* name;
    std::vector<Message> answer;  // what the driver sends for the write of sequence 7
    uint32_t writeStatus;         // what QarCiWrite gives
    std::vector<int> reads;       // the sequences the reads then give, in order
  };
  const Case cases[] = {
      {"in one message", {Combined(0, Packet(7))}, 0, {7}},
      {"apart, completion first", {Done(0), Reply(Packet(7))}, 0, {7}},
      {"a second reply after the combined one", {Combined(0, Packet(0x5A5D)), Reply(Packet(7))}, 0, {0x5A5D, 7}},
      {"a refused write has no reply", {Done(170)}, 170, {}},
      {"the write's status as the driver gives it", {Combined(170, Packet(7))}, 170, {7}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(dir_, "driver" + std::to_string(++n) + ".sock", {c.answer});
    EXPECT_EQ(session.Write(7), c.writeStatus);
    uint32_t ci = 0;
    for (int expected : c.reads) {
      EXPECT_EQ(session.Read(1000, &ci), expected);
      EXPECT_EQ(ci, CI_STATUS_SUCCESS);
    }
    // Nothing more, and nothing made up.
    EXPECT_EQ(session.Read(0, &ci), -1);
    EXPECT_EQ(ci, CI_STATUS_NO_DATA);
  }
}

TEST_F(ChifTransportTest, LateCombinedAnswerToAGivenUpWriteKeepsItsReplyAndDropsItsCompletion) {
  // The first write gets nothing in its time; its answer comes in one
  // message just before the second write's.
  Session session(dir_, "driver.sock", {{}, {Combined(0, Packet(1)), Combined(0, Packet(2))}});
  EXPECT_EQ(session.Write(1), win32::ERROR_OPERATION_ABORTED);
  EXPECT_EQ(session.Write(2), 0u);
  uint32_t ci = 0;
  EXPECT_EQ(session.Read(1000, &ci), 1);
  EXPECT_EQ(session.Read(1000, &ci), 2);
  EXPECT_EQ(session.Read(0, &ci), -1);
  EXPECT_EQ(ci, CI_STATUS_NO_DATA);
}

}  // namespace
