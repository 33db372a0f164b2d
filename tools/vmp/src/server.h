// The channel driver side: a SOCK_SEQPACKET Unix socket and/or a loopback TCP
// port (each message behind a u32 length) whose connections are driver
// channels. One poll loop serves every connection; delayed replies wait in a
// timer list on the scaled clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "processor.h"
#include "rest.h"
#include "transcript.h"
#include "wire.h"

namespace vmp {

class Server {
 public:
  // An empty socket_path: no Unix socket (then a TCP port must be set).
  Server(std::string socket_path, Processor& processor, Transcript& transcript, bool verbose);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Also serve the device on 127.0.0.1:port (0: a free port, kept for later
  // arrivals). Before the first Arrive.
  void SetTcpPort(int port) { tcp_port_ = port; }
  // The TCP port listened on (after the first Arrive); -1 without TCP.
  int tcp_port() const { return tcp_port_; }

  // Creates the socket node and/or the TCP listener (the device arrives).
  // False with a message when the path or port is taken or cannot be made.
  bool Arrive(std::string& error);
  // Closes every connection and removes the node (the device goes away).
  void Depart();
  // The device goes away at once and comes back away_ms (scaled) later; -1:
  // not during this run.
  void Remove(int64_t away_ms);

  // Serves the REST interface from the same loop (not owned).
  void AttachRest(RestService* rest) { rest_ = rest; }

  // Serves until stop_fd becomes readable. Returns 0, or 1 on a failure of
  // the loop itself.
  int Run(int stop_fd);

 private:
  struct Connection {
    uint64_t id = 0;
    int fd = -1;
    bool stream = false;  // TCP: messages are framed by a length
    bool created = false;
    uint32_t priority = 0;
    uint32_t send_count = 2, send_size = 4096, recv_count = 2, recv_size = 4096;
    uint64_t epoch = 0;  // advanced by a reset: replies of an older epoch are dropped
    struct Pending {
      Bytes message;  // kind, value, payload (without a stream's length)
      uint32_t kind;
      size_t sent = 0;  // stream: bytes of the frame (length included) already sent
    };
    std::deque<Pending> out;  // messages the socket could not take yet
    // Stream: bytes received and not yet a whole message (made on connect).
    std::unique_ptr<uint8_t[]> rx;
    size_t rx_size = 0;
    ChannelSecurity sec;
  };
  struct Timer {
    std::chrono::steady_clock::time_point due;
    uint64_t conn;
    uint64_t epoch;
    Bytes packet;
    nlohmann::json info;
    int64_t delay_ms;
  };

  bool ArriveUnix(std::string& error);
  bool ArriveTcp(std::string& error);
  void Accept(int listen_fd, bool stream);
  void Receive(Connection& c);
  void ReceiveStream(Connection& c);
  void Dispatch(Connection& c, std::span<const uint8_t> m, bool truncated);
  // Sends what remains of a queued message; false when the socket takes no
  // more now (or the connection was closed).
  bool SendPending(Connection& c, Connection::Pending& p);
  void HandleControl(Connection& c, uint32_t code, std::span<const uint8_t> input);
  void HandleWrite(Connection& c, std::span<const uint8_t> packet);
  void Send(Connection& c, uint32_t kind, uint32_t value, std::span<const uint8_t> payload,
            nlohmann::json info = nlohmann::json());
  void Flush(Connection& c);
  void Close(uint64_t id, const char* why);
  void FireTimers();
  void FireDeviceTimer();
  void BuildPollSet(int stop_fd);
  int PollTimeoutMs() const;

  std::string path_;
  Processor& processor_;
  Transcript& transcript_;
  bool verbose_;
  int listen_fd_ = -1;
  int tcp_port_ = -1;
  int tcp_listen_fd_ = -1;
  dev_t node_dev_ = 0;
  ino_t node_ino_ = 0;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::unique_ptr<Connection>> conns_;
  std::vector<uint64_t> doomed_;  // closed during an event, erased after it
  std::vector<Timer> timers_;
  // A pending restart: the node goes away at depart_at, comes back away_ms later.
  struct DeviceTimer {
    std::chrono::steady_clock::time_point due;
    bool arrive = false;
    int64_t away_ms = 0;
  };
  std::optional<DeviceTimer> device_timer_;
  RestService* rest_ = nullptr;
  // Reused from message to message: the receive buffer and the poll set
  // (rebuilt only when marked dirty).
  std::unique_ptr<uint8_t[]> rx_;
  std::vector<pollfd> fds_;
  std::vector<uint64_t> ids_;
  bool fds_dirty_ = true;
};

}  // namespace vmp
