// The channel driver side: a SOCK_SEQPACKET Unix socket whose connections are
// driver channels. One poll loop serves every connection; delayed replies wait
// in a timer list on the scaled clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "processor.h"
#include "rest.h"
#include "transcript.h"
#include "wire.h"

namespace vmp {

class Server {
 public:
  Server(std::string socket_path, Processor& processor, Transcript& transcript, bool verbose);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Creates the socket node and listens (the device arrives). False with a
  // message when the path is taken or cannot be made.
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
    bool created = false;
    uint32_t priority = 0;
    uint32_t send_count = 2, send_size = 4096, recv_count = 2, recv_size = 4096;
    uint64_t epoch = 0;  // advanced by a reset: replies of an older epoch are dropped
    struct Pending {
      Bytes message;
      bool is_reply;
    };
    std::deque<Pending> out;  // messages the socket could not take yet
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

  void Accept();
  void Receive(Connection& c);
  void HandleControl(Connection& c, uint32_t code, std::span<const uint8_t> input);
  void HandleWrite(Connection& c, std::span<const uint8_t> packet);
  void Send(Connection& c, uint32_t kind, uint32_t value, std::span<const uint8_t> payload,
            nlohmann::json info = nlohmann::json::object());
  void Flush(Connection& c);
  void Close(uint64_t id, const char* why);
  void FireTimers();
  void FireDeviceTimer();
  int PollTimeoutMs() const;

  std::string path_;
  Processor& processor_;
  Transcript& transcript_;
  bool verbose_;
  int listen_fd_ = -1;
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
};

}  // namespace vmp
