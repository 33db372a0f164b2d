/*
 * Serves the REST tool's one-line protocol beside the device socket. ReadRestConfig turns the
 * scenario's "rest" object into a fault choice. RestService listens on a Unix socket and, if
 * asked, a loopback TCP port, all non-blocking and driven by the caller's poll loop: AddPollFds
 * supplies the descriptors, then OnPoll hands ready ones to Accept or Receive. Receive collects
 * bytes per connection in clients_ until a newline, then the configured fault or Answer decides
 * the outcome. Answer accepts only "taskqueue create NAME" and passes it to the processor, and
 * Finish logs the exchange, sends one line and closes, so each connection carries at most one
 * request.
 */
#include "rest.h"

#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "listen.h"
#include "processor.h"
#include "transcript.h"

namespace vmp {

using nlohmann::json;

namespace {

// A request line longer than this is refused.
constexpr size_t kMaxRequest = 4096;
// Prefix of the only request Answer accepts; the package name is everything after it, spaces
// included.
constexpr const char* kCreate = "taskqueue create ";

}  // namespace

// Only the key "fault" is allowed, and any other key fails with its name; `out` is reset first, so
// an absent or null fault leaves kNone.
bool ReadRestConfig(const json& j, RestConfig& out, std::string& error) {
  if (!j.is_object()) {
    error = "rest: must be an object";
    return false;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() != "fault") {
      error = "rest." + it.key() + ": unknown key";
      return false;
    }
  }
  out = RestConfig{};
  if (!j.contains("fault") || j["fault"].is_null()) return true;
  const json& f = j["fault"];
  // A fault that is not a text becomes an empty name and falls through to the error below.
  const std::string name = f.is_string() ? f.get<std::string>() : std::string();
  if (name == "refuse") {
    out.fault = RestConfig::Fault::kRefuse;
  } else if (name == "no_reply") {
    out.fault = RestConfig::Fault::kNoReply;
  } else if (name == "close") {
    out.fault = RestConfig::Fault::kClose;
  } else {
    error = "rest.fault: must be null, \"refuse\", \"no_reply\" or \"close\"";
    return false;
  }
  return true;
}

RestService::RestService(std::string path, const RestConfig& config, Processor& processor, Transcript& transcript)
    : path_(std::move(path)), config_(config), processor_(processor), transcript_(transcript) {}

// Clients are closed first, then the Unix listener, whose socket node is removed so the next Open
// finds no leftover file; the TCP listener has no node to remove.
RestService::~RestService() {
  for (const auto& [fd, client] : clients_) close(fd);
  clients_.clear();
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    unlink(path_.c_str());
  }
  if (tcp_listen_fd_ >= 0) close(tcp_listen_fd_);
}

bool RestService::OpenTcp(int port, std::string& error) {
  // Loopback only, like the device's TCP port.
  tcp_listen_fd_ = ListenOnLoopback(port, 16, &tcp_port_, error);
  return tcp_listen_fd_ >= 0;
}

bool RestService::Open(std::string& error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, so the longest accepted path is one byte
  // shorter than the array.
  if (path_.empty() || path_.size() >= sizeof addr.sun_path) {
    error = "REST socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
            " bytes: " + path_;
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  struct stat st;
  // lstat does not follow a symlink, so a link at the path counts as "not a socket" and is left
  // alone instead of being unlinked.
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path_ + " exists and is not a socket";
      return false;
    }
    unlink(path_.c_str());  // left behind by an earlier run
  }
  // Non-blocking, so the accept loop and recv return at once and never stall the shared poll loop.
  listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0) {
    error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    // Resetting listen_fd_ keeps the destructor from closing the socket again or unlinking a path
    // this run never bound.
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  return true;
}

void RestService::AddPollFds(std::vector<pollfd>& fds) const {
  if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
  if (tcp_listen_fd_ >= 0) fds.push_back({tcp_listen_fd_, POLLIN, 0});
  for (const auto& [fd, client] : clients_) fds.push_back({fd, POLLIN, 0});
}

// Entries are told apart by descriptor, not position. A client closed earlier in this pass fails
// the count check and is skipped, and clients accepted in this pass wait for the next poll.
void RestService::OnPoll(const std::vector<pollfd>& fds, size_t first) {
  for (size_t i = first; i < fds.size(); ++i) {
    if (fds[i].revents == 0) continue;
    if (fds[i].fd == listen_fd_ || fds[i].fd == tcp_listen_fd_) {
      Accept(fds[i].fd);
    } else if (clients_.count(fds[i].fd) != 0) {
      Receive(fds[i].fd);
    }
  }
}

void RestService::Accept(int listen_fd) {
  // Accepts until accept4 fails, which on a non-blocking socket happens once the backlog is empty,
  // so one wakeup takes every pending connection.
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    clients_[fd] = Client{};
  }
}

void RestService::Receive(int fd) {
  Client& client = clients_[fd];
  char buffer[512];
  ssize_t n = recv(fd, buffer, sizeof buffer, 0);
  // Spurious or interrupted wakeups keep the connection. Any other error, or 0 when the peer has
  // closed, closes it and drops its buffer.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    close(fd);
    clients_.erase(fd);
    return;
  }
  // Only the no_reply fault sets answered. The connection stays open and polled until the peer
  // closes, and its further input is read and thrown away.
  if (client.answered) return;  // a held connection: its input is ignored
  client.request.append(buffer, static_cast<size_t>(n));
  size_t end = client.request.find('\n');
  if (end == std::string::npos) {
    // The check runs after each read of up to 512 bytes, so the buffer can grow past kMaxRequest
    // by less than one read before it is refused; only the first 64 bytes reach the transcript.
    if (client.request.size() > kMaxRequest) Finish(fd, client.request.substr(0, 64), "ERROR request too long");
    return;
  }
  // Anything after the first newline is ignored, since the connection is answered once and closed;
  // a CRLF ending is accepted.
  std::string request = client.request.substr(0, end);
  if (!request.empty() && request.back() == '\r') request.pop_back();

  // Faults act only once a whole line has arrived. Example: with kClose the peer sees the
  // connection drop after sending its line, with no answer written.
  switch (config_.fault) {
    case RestConfig::Fault::kNoReply:
      client.answered = true;
      transcript_.Event(0, "rest", {{"request", request}, {"fault", "no_reply"}});
      return;
    case RestConfig::Fault::kClose:
      transcript_.Event(0, "rest", {{"request", request}, {"fault", "close"}});
      close(fd);
      clients_.erase(fd);
      return;
    case RestConfig::Fault::kRefuse:
      Finish(fd, request, "ERROR the installation task queue is not available");
      return;
    case RestConfig::Fault::kNone:
      break;
  }
  // Finish erases the client, so `client` is not touched again after any Finish call here.
  std::string answer = Answer(request);
  Finish(fd, request, answer.c_str());
}

std::string RestService::Answer(const std::string& request) {
  // rfind at position 0 is a prefix test.
  if (request.rfind(kCreate, 0) != 0) return "ERROR unknown request";
  std::string name = request.substr(std::strlen(kCreate));
  if (name.empty()) return "ERROR no package named";
  // The processor must already hold the package for queueing before AddTask is tried; its error
  // text is passed back after "ERROR ".
  if (!processor_.IsQueued(name)) return "ERROR " + name + " was not received for queueing";
  std::string error;
  if (!processor_.AddTask(name, error)) return "ERROR " + error;
  return "OK";
}

void RestService::Finish(int fd, const std::string& request, const char* answer) {
  // The transcript is written before sending, so the exchange is recorded even if the peer has
  // already gone.
  transcript_.Event(0, "rest", {{"request", request}, {"answer", answer}});
  std::string line = std::string(answer) + "\n";
  // One short line: the socket takes it at once.
  [[maybe_unused]] ssize_t sent = send(fd, line.data(), line.size(), MSG_NOSIGNAL);
  close(fd);
  clients_.erase(fd);
}

}  // namespace vmp
