// The processor's REST interface, as far as the REST tool uses it: a stream
// socket beside the device socket (PATH.rest) and/or a loopback TCP port that
// takes one request line and gives one answer line per connection. "taskqueue create NAME" puts a
// package that a flash with the queue option has received into the
// installation task queue. Served from the same poll loop as the device.
#pragma once

#include <poll.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vmp {

class Processor;
class Transcript;

// Scenario key "rest".
struct RestConfig {
  enum class Fault { kNone, kRefuse, kNoReply, kClose } fault = Fault::kNone;
};

// Reads the "rest" object of a scenario; false with `error` naming the key.
bool ReadRestConfig(const nlohmann::json& j, RestConfig& out, std::string& error);

class RestService {
 public:
  RestService(std::string path, const RestConfig& config, Processor& processor, Transcript& transcript);
  ~RestService();
  RestService(const RestService&) = delete;
  RestService& operator=(const RestService&) = delete;

  // Creates the socket node and listens. False with a message when it cannot.
  bool Open(std::string& error);
  // Listens on 127.0.0.1:port too (0: a free port). False with a message.
  bool OpenTcp(int port, std::string& error);
  const std::string& path() const { return path_; }
  int tcp_port() const { return tcp_port_; }

  // The poll loop's part: the descriptors to watch, appended to `fds`, and
  // the events on them (`fds` from `first` on, as appended).
  void AddPollFds(std::vector<pollfd>& fds) const;
  void OnPoll(const std::vector<pollfd>& fds, size_t first);

 private:
  struct Client {
    std::string request;
    bool answered = false;  // kept open without an answer (fault no_reply)
  };
  void Accept(int listen_fd);
  void Receive(int fd);
  std::string Answer(const std::string& request);
  void Finish(int fd, const std::string& request, const char* answer);

  std::string path_;
  RestConfig config_;
  Processor& processor_;
  Transcript& transcript_;
  int listen_fd_ = -1;
  int tcp_listen_fd_ = -1;
  int tcp_port_ = -1;
  std::map<int, Client> clients_;
};

}  // namespace vmp
