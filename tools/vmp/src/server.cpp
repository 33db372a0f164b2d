#include "server.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "listen.h"
#include "scenario.h"

namespace vmp {

using nlohmann::json;

namespace {

const char* KindName(uint32_t kind) {
  switch (kind) {
    case msg::kControl: return "control";
    case msg::kWrite: return "write";
    case msg::kControlDone: return "control_done";
    case msg::kWriteDone: return "write_done";
    case msg::kReply: return "reply";
    case msg::kWriteDoneReply: return "write_done_reply";
    default: return "unknown";
  }
}

bool FillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Hex of a request as it was written, with a login's password field blanked
// when it came in clear: the transcript shows what crossed the wire, but a
// clear-text password does not belong in a file.
std::string WriteHex(std::span<const uint8_t> p, json& entry) {
  constexpr size_t kPasswordOffset = 140, kPasswordSize = 128;
  const bool clear_login = p.size() >= hdr::kSize &&
                           (LoadU16(p.data() + hdr::kOffCommand) & 0x7FFF) == cmd::kLogin &&
                           !(p[hdr::kOffClear] == 0 && (p[hdr::kOffFlags] & hdr::kFlagSecure));
  if (!clear_login || p.size() <= kPasswordOffset) return Hex(p);
  Bytes copy(p.begin(), p.end());
  const size_t end = std::min(copy.size(), kPasswordOffset + kPasswordSize);
  std::fill(copy.begin() + kPasswordOffset, copy.begin() + static_cast<long>(end), 0);
  entry["redacted"] = "password field";
  return Hex(copy);
}

}  // namespace

Server::Server(std::string socket_path, Processor& processor, Transcript& transcript,
               bool verbose)
    : path_(std::move(socket_path)), processor_(processor), transcript_(transcript),
      verbose_(verbose), rx_(std::make_unique_for_overwrite<uint8_t[]>(msg::kMaxMessage)) {}

Server::~Server() { Depart(); }

bool Server::Arrive(std::string& error) {
  if (!path_.empty() && !ArriveUnix(error)) return false;
  if (tcp_port_ >= 0 && !ArriveTcp(error)) {
    // All or nothing: the device is either there on every transport or on none.
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
      struct stat st;
      if (stat(path_.c_str(), &st) == 0 && st.st_dev == node_dev_ && st.st_ino == node_ino_)
        unlink(path_.c_str());
    }
    return false;
  }
  fds_dirty_ = true;
  json where = json::object();
  if (!path_.empty()) where["socket"] = path_;
  if (tcp_port_ >= 0) where["tcp"] = "127.0.0.1:" + std::to_string(tcp_port_);
  transcript_.Event(0, "arrival", where);
  return true;
}

bool Server::ArriveTcp(std::string& error) {
  // Port 0 picks a free port: later arrivals use the same one.
  tcp_listen_fd_ = ListenOnLoopback(tcp_port_, 64, &tcp_port_, error);
  return tcp_listen_fd_ >= 0;
}

bool Server::ArriveUnix(std::string& error) {
  sockaddr_un addr;
  if (!FillAddress(path_, addr)) {
    error = "socket path is empty or longer than " + std::to_string(sizeof addr.sun_path - 1) +
            " bytes: " + path_;
    return false;
  }
  struct stat st;
  if (lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      error = path_ + " exists and is not a socket";
      return false;
    }
    // A socket node left behind by a run that did not stop cleanly is
    // removed; one that still answers belongs to someone else.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool live =
        probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) close(probe);
    if (live) {
      error = path_ + " is in use by another process";
      return false;
    }
    unlink(path_.c_str());
  }
  listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // The node must not appear before it accepts connections: an engine that
  // watches the folder connects as soon as it sees it. So listen under a
  // private name in the same folder and rename it into place (IN_MOVED_TO);
  // only when that name does not fit, bind the final name directly.
  const size_t slash = path_.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : path_.substr(0, slash + 1);
  const std::string staging = folder + ".quillon-vmp-" + std::to_string(getpid());
  sockaddr_un staging_addr;
  const bool staged = FillAddress(staging, staging_addr);
  if (staged) unlink(staging.c_str());
  const sockaddr_un& bind_addr = staged ? staging_addr : addr;
  if (bind(listen_fd_, reinterpret_cast<const sockaddr*>(&bind_addr), sizeof bind_addr) != 0 ||
      listen(listen_fd_, 64) != 0 || (staged && rename(staging.c_str(), path_.c_str()) != 0)) {
    error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    close(listen_fd_);
    listen_fd_ = -1;
    if (staged) unlink(staging.c_str());
    return false;
  }
  if (stat(path_.c_str(), &st) == 0) {
    node_dev_ = st.st_dev;
    node_ino_ = st.st_ino;
  }
  return true;
}

void Server::Depart() {
  // The node goes first, as a device leaves the system before its open
  // handles fail: an engine that sees its connection drop finds the device
  // already gone.
  bool listening = listen_fd_ >= 0 || tcp_listen_fd_ >= 0;
  if (listen_fd_ >= 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    fds_dirty_ = true;
    // Remove the node only if it is still ours.
    struct stat st;
    if (stat(path_.c_str(), &st) == 0 && st.st_dev == node_dev_ && st.st_ino == node_ino_)
      unlink(path_.c_str());
  }
  if (tcp_listen_fd_ >= 0) {
    // Not listening while away: a connect is refused, as an open of a
    // missing device fails.
    close(tcp_listen_fd_);
    tcp_listen_fd_ = -1;
    fds_dirty_ = true;
  }
  // The connections are closed here and erased after the current event, so a
  // departure may start from inside a connection's own handler.
  for (const auto& [id, c] : conns_) Close(id, "device removed");
  timers_.clear();
  if (listening) {
    json where = json::object();
    if (!path_.empty()) where["socket"] = path_;
    if (tcp_port_ >= 0) where["tcp"] = "127.0.0.1:" + std::to_string(tcp_port_);
    transcript_.Event(0, "removal", where);
  }
}

int Server::PollTimeoutMs() const {
  if (timers_.empty() && !device_timer_) return -1;
  auto due = device_timer_ ? device_timer_->due : timers_.front().due;
  for (const auto& t : timers_) due = std::min(due, t.due);
  const auto now = std::chrono::steady_clock::now();
  if (due <= now) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
  return static_cast<int>(std::min<int64_t>(ms, 60000));
}

void Server::BuildPollSet(int stop_fd) {
  fds_.clear();
  ids_.clear();
  fds_.push_back({stop_fd, POLLIN, 0});
  fds_.push_back({listen_fd_, POLLIN, 0});
  fds_.push_back({tcp_listen_fd_, POLLIN, 0});
  for (const auto& [id, c] : conns_) {
    if (c->fd < 0) continue;
    short events = POLLIN;
    if (!c->out.empty()) events |= POLLOUT;
    fds_.push_back({c->fd, events, 0});
    ids_.push_back(id);
  }
  fds_dirty_ = false;
}

int Server::Run(int stop_fd) {
  fds_dirty_ = true;
  for (;;) {
    // The poll set changes only with the connections (and a connection's
    // backlog); between such changes the same set serves every message. The
    // REST service's sockets follow it, listed afresh each time.
    if (fds_dirty_) BuildPollSet(stop_fd);
    constexpr size_t kFirstConn = 3;  // after the stop pipe and the two listeners
    const size_t rest_first = kFirstConn + ids_.size();
    fds_.resize(rest_first);
    if (rest_ != nullptr) rest_->AddPollFds(fds_);
    const int n = poll(fds_.data(), fds_.size(), PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "quillon-vmp: poll: %s\n", std::strerror(errno));
      return 1;
    }
    if (fds_[0].revents != 0) return 0;
    if (n > 0) {
      if (fds_[1].revents & POLLIN) Accept(listen_fd_, false);
      if (fds_[2].revents & POLLIN) Accept(tcp_listen_fd_, true);
      // Handlers may mark the set dirty; the entries read here stay valid
      // until the next rebuild.
      for (size_t i = kFirstConn; i < rest_first; ++i) {
        const short revents = fds_[i].revents;
        if (revents == 0) continue;
        auto it = conns_.find(ids_[i - kFirstConn]);
        if (it == conns_.end() || it->second->fd < 0) continue;
        Connection& c = *it->second;
        if (revents & POLLOUT) Flush(c);
        if (c.fd >= 0 && (revents & (POLLIN | POLLHUP | POLLERR))) Receive(c);
      }
      if (rest_ != nullptr) rest_->OnPoll(fds_, rest_first);
    }
    if (!timers_.empty()) FireTimers();
    if (device_timer_) FireDeviceTimer();
    if (!doomed_.empty()) {
      for (uint64_t id : doomed_) conns_.erase(id);
      doomed_.clear();
      fds_dirty_ = true;
    }
  }
}

void Server::Accept(int listen_fd, bool stream) {
  if (listen_fd < 0) return;
  for (;;) {
    int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    auto c = std::make_unique<Connection>();
    c->id = next_id_++;
    c->fd = fd;
    c->stream = stream;
    if (stream) {
      // Completions and replies are small and must not wait for more.
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      c->rx = std::make_unique_for_overwrite<uint8_t[]>(msg::kFrameLengthSize + msg::kMaxMessage);
    }
    transcript_.Event(c->id, "connect", stream ? json{{"transport", "tcp"}} : json::object());
    if (verbose_) std::fprintf(stderr, "quillon-vmp: channel %llu opened\n", static_cast<unsigned long long>(c->id));
    conns_[c->id] = std::move(c);
    fds_dirty_ = true;
  }
}

void Server::Close(uint64_t id, const char* why) {
  auto it = conns_.find(id);
  if (it == conns_.end() || it->second->fd < 0) return;
  close(it->second->fd);
  it->second->fd = -1;
  fds_dirty_ = true;
  it->second->sec.Clear();
  transcript_.Event(id, "disconnect", {{"reason", why}});
  if (verbose_)
    std::fprintf(stderr, "quillon-vmp: channel %llu closed (%s)\n",
                 static_cast<unsigned long long>(id), why);
  doomed_.push_back(id);
}

void Server::Receive(Connection& c) {
  if (c.stream) {
    ReceiveStream(c);
    return;
  }
  // One message per call; poll comes back for the next one. The buffer is
  // reused from message to message.
  iovec iov{rx_.get(), msg::kMaxMessage};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  const ssize_t n = recvmsg(c.fd, &mh, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Close(c.id, "receive failed");
    return;
  }
  if (n == 0) {
    Close(c.id, "closed by the engine");
    return;
  }
  Dispatch(c, std::span<const uint8_t>(rx_.get(), static_cast<size_t>(n)), (mh.msg_flags & MSG_TRUNC) != 0);
}

void Server::ReceiveStream(Connection& c) {
  // What the socket holds now, then every whole message in it; a partial one
  // stays for the next call. The buffer holds one message of the largest
  // size accepted, so a length is checked before its message is awaited.
  const size_t capacity = msg::kFrameLengthSize + msg::kMaxMessage;
  const ssize_t n = recv(c.fd, c.rx.get() + c.rx_size, capacity - c.rx_size, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    Close(c.id, "receive failed");
    return;
  }
  if (n == 0) {
    Close(c.id, "closed by the engine");
    return;
  }
  c.rx_size += static_cast<size_t>(n);
  const uint64_t id = c.id;
  size_t at = 0;
  while (c.fd >= 0 && c.rx_size - at >= msg::kFrameLengthSize) {
    const uint32_t length = LoadU32(c.rx.get() + at);
    if (length < msg::kHeaderSize || length > msg::kMaxMessage) {
      // The stream cannot be followed past a bad length.
      transcript_.Write(id, "in", {{"malformed", "frame length " + std::to_string(length) +
                                                     " outside 8.." + std::to_string(msg::kMaxMessage)}});
      Close(id, "bad frame length");
      return;
    }
    if (c.rx_size - at < msg::kFrameLengthSize + length) break;
    Dispatch(c, std::span<const uint8_t>(c.rx.get() + at + msg::kFrameLengthSize, length), false);
    at += msg::kFrameLengthSize + length;
  }
  // A handler may have closed the connection (a fault, a removal).
  if (c.fd < 0) return;
  if (at != 0) {
    std::memmove(c.rx.get(), c.rx.get() + at, c.rx_size - at);
    c.rx_size -= at;
  }
}

void Server::Dispatch(Connection& c, std::span<const uint8_t> m, bool truncated) {
  if (m.size() < msg::kHeaderSize) {
    transcript_.Write(c.id, "in", {{"malformed", "message shorter than its 8-byte header"},
                                   {"hex", Hex(m)}});
    return;
  }
  const uint32_t kind = LoadU32(m.data());
  const uint32_t value = LoadU32(m.data() + 4);
  const auto payload = m.subspan(msg::kHeaderSize);
  if (truncated) {
    transcript_.Write(c.id, "in", {{"kind", kind}, {"kind_name", KindName(kind)},
                                   {"malformed", "message longer than 64 KiB, refused"}});
    if (kind == msg::kControl) Send(c, msg::kControlDone, win32::kInvalidParameter, {});
    if (kind == msg::kWrite) Send(c, msg::kWriteDone, win32::kInvalidParameter, {});
    return;
  }
  switch (kind) {
    case msg::kControl: HandleControl(c, value, payload); break;
    case msg::kWrite: HandleWrite(c, payload); break;
    default:
      transcript_.Write(c.id, "in", {{"kind", kind}, {"value", value},
                                     {"malformed", "unknown message kind"}, {"hex", Hex(payload)}});
      break;
  }
}

void Server::HandleControl(Connection& c, uint32_t code, std::span<const uint8_t> input) {
  const char* name = ControlName(code);
  json entry;
  if (transcript_.enabled()) {
    entry = {{"kind", msg::kControl}, {"kind_name", "control"}, {"value", code}, {"hex", Hex(input)}};
    entry["control"] = name != nullptr ? name : "unknown";
  }

  uint32_t status = win32::kSuccess;
  const auto fault = processor_.ControlFault(code);
  if (fault && fault->type == FaultType::kWithhold) {
    // No completion and no effect: the engine's wait for it must time out.
    entry["fault"] = "withhold";
    transcript_.Write(c.id, "in", entry);
    return;
  }
  if (fault) {
    status = fault->value;
    entry["fault"] = "control_error";
  } else if (code == ctl::kSetPriority) {
    if (input.size() < 4) status = win32::kInvalidParameter;
    else c.priority = LoadU32(input.data());
  } else if (code == ctl::kSetBuffers) {
    if (input.size() < 16) {
      status = win32::kInvalidParameter;
    } else {
      const uint32_t sc = LoadU32(input.data()), ss = LoadU32(input.data() + 4);
      const uint32_t rc = LoadU32(input.data() + 8), rs = LoadU32(input.data() + 12);
      if (sc == 0 || rc == 0 || ss < hdr::kSize || rs < hdr::kSize || ss > 65536 || rs > 65536) {
        status = win32::kInvalidParameter;
      } else {
        c.send_count = sc;
        c.send_size = ss;
        c.recv_count = rc;
        c.recv_size = rs;
      }
    }
  } else if (code == ctl::kCreateChannel) {
    c.created = true;
    ++c.epoch;
    c.sec.Clear();
  } else if (code == ctl::kResetChannel) {
    if (!c.created) {
      status = win32::kNotReady;
    } else {
      // A reset forgets the replies not yet delivered and the session.
      ++c.epoch;
      // A message partly on a stream already is the socket's: it stays whole.
      std::erase_if(c.out, [](const Connection::Pending& p) { return p.kind == msg::kReply && p.sent == 0; });
      // A combined message still owes the engine its write completion.
      for (auto& p : c.out) {
        if (p.kind != msg::kWriteDoneReply || p.sent != 0) continue;
        p.kind = msg::kWriteDone;
        StoreU32(p.message.data(), msg::kWriteDone);
        p.message.resize(msg::kHeaderSize);
      }
      const uint64_t id = c.id;
      const size_t dropped = std::erase_if(timers_, [id](const Timer& t) { return t.conn == id; });
      for (size_t i = 0; i < dropped; ++i)
        transcript_.Event(c.id, "dropped", {{"reason", "channel reset before the delayed reply"}});
      c.sec.Clear();
    }
  } else {
    status = win32::kInvalidFunction;
  }
  entry["result"] = status;
  transcript_.Write(c.id, "in", entry);
  if (verbose_)
    std::fprintf(stderr, "quillon-vmp: channel %llu: control %s -> %u\n",
                 static_cast<unsigned long long>(c.id), name != nullptr ? name : "unknown", status);
  Send(c, msg::kControlDone, status, {});
}

void Server::HandleWrite(Connection& c, std::span<const uint8_t> packet) {
  // The transcript line is built only when there is a transcript: without
  // one a message costs the simulator its real work and nothing else.
  const bool rec = transcript_.enabled();
  json entry;
  if (rec) {
    entry = {{"kind", msg::kWrite}, {"kind_name", "write"}};
    entry["packet"] = Transcript::PacketFields(packet);
    entry["hex"] = WriteHex(packet, entry);
  }

  uint32_t status = win32::kSuccess;
  if (!c.created) {
    status = win32::kNotReady;
    entry["problem"] = "write before the channel was created";
  } else if (packet.size() < hdr::kSize) {
    status = win32::kInvalidParameter;
    entry["problem"] = "request shorter than a packet header";
  } else if (packet.size() > c.send_size) {
    status = win32::kInvalidParameter;
    entry["problem"] = "request larger than the channel's send buffer";
  }
  if (status != win32::kSuccess) {
    transcript_.Write(c.id, "in", entry);
    Send(c, msg::kWriteDone, status, {});
    return;
  }

  WriteOutcome out = processor_.HandleWrite(c.sec, packet);
  if (rec) {
    if (out.info.is_object()) entry.update(out.info);
    transcript_.Write(c.id, "in", entry);
  }
  if (verbose_) {
    const uint16_t command = LoadU16(packet.data() + hdr::kOffCommand);
    const char* name = CommandName(command);
    std::fprintf(stderr, "quillon-vmp: channel %llu: %s seq %04X%s%s%s\n",
                 static_cast<unsigned long long>(c.id), name != nullptr ? name : Hex16(command).c_str(),
                 LoadU16(packet.data() + hdr::kOffSequence),
                 out.info.contains("decrypted") ? " (encrypted)" : "",
                 out.info.contains("fault") ? " fault " : "",
                 out.info.contains("fault") ? out.info["fault"].get<std::string>().c_str() : "");
  }
  if (out.restart && !device_timer_) {
    device_timer_ = DeviceTimer{ScaledClock::DeadlineAfter(out.restart->delay_ms), false,
                                out.restart->away_ms};
    transcript_.Event(0, "restart scheduled",
                      {{"delay_ms", out.restart->delay_ms}, {"away_ms", out.restart->away_ms}});
  }
  if (out.close) {
    Close(c.id, "broken_pipe fault");
    return;
  }
  if (out.withhold) return;  // no completion, no reply
  if (out.removal) {
    Remove(out.removal->away_ms);  // closes c too: nothing may touch it after this
    return;
  }
  // A reply that is ready at once travels with the write's completion, in
  // one message; a delayed reply (or none) leaves the completion alone.
  size_t first = 0;
  if (!out.replies.empty() && out.replies.front().delay_ms <= 0) {
    Send(c, msg::kWriteDoneReply, out.write_status, out.replies.front().wire,
         std::move(out.replies.front().info));
    first = 1;
  } else {
    Send(c, msg::kWriteDone, out.write_status, {});
  }
  for (size_t i = first; i < out.replies.size(); ++i) {
    OutPacket& r = out.replies[i];
    if (r.delay_ms > 0) {
      timers_.push_back({ScaledClock::DeadlineAfter(r.delay_ms), c.id, c.epoch, std::move(r.wire),
                         std::move(r.info), r.delay_ms});
    } else {
      Send(c, msg::kReply, 0, r.wire, std::move(r.info));
    }
  }
}

void Server::FireTimers() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<Timer> due;
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->due <= now) {
      due.push_back(std::move(*it));
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  std::stable_sort(due.begin(), due.end(),
                   [](const Timer& a, const Timer& b) { return a.due < b.due; });
  for (auto& t : due) {
    auto it = conns_.find(t.conn);
    if (it == conns_.end() || it->second->fd < 0) continue;
    Connection& c = *it->second;
    if (c.epoch != t.epoch) {
      transcript_.Event(c.id, "dropped", {{"reason", "channel reset before the delayed reply"}});
      continue;
    }
    t.info["delayed_ms"] = t.delay_ms;
    Send(c, msg::kReply, 0, t.packet, std::move(t.info));
  }
}

void Server::Remove(int64_t away_ms) {
  // A removal replaces a restart that is still pending.
  device_timer_.reset();
  Depart();
  if (verbose_) std::fprintf(stderr, "quillon-vmp: device removed (away for %lld ms)\n", static_cast<long long>(away_ms));
  if (away_ms >= 0) device_timer_ = DeviceTimer{ScaledClock::DeadlineAfter(away_ms), true, away_ms};
}

void Server::FireDeviceTimer() {
  if (!device_timer_ || device_timer_->due > std::chrono::steady_clock::now()) return;
  if (!device_timer_->arrive) {
    // The processor restarts: the device goes away with every channel on it.
    const int64_t away = device_timer_->away_ms;
    Depart();
    processor_.OnRestart();
    if (verbose_) std::fprintf(stderr, "quillon-vmp: restarting, away for %lld ms\n", static_cast<long long>(away));
    if (away >= 0) device_timer_ = DeviceTimer{ScaledClock::DeadlineAfter(away), true, away};
    else device_timer_.reset();  // it does not come back during this run
    return;
  }
  std::string error;
  if (Arrive(error)) {
    device_timer_.reset();
    if (verbose_) std::fprintf(stderr, "quillon-vmp: back after the restart\n");
  } else {
    std::fprintf(stderr, "quillon-vmp: %s; trying again in a second\n", error.c_str());
    device_timer_->due = ScaledClock::DeadlineAfter(1000);
  }
}

void Server::Send(Connection& c, uint32_t kind, uint32_t value, std::span<const uint8_t> payload,
                  json info) {
  if (c.fd < 0) return;
  uint8_t head[msg::kHeaderSize];
  StoreU32(head, kind);
  StoreU32(head + 4, value);

  if (transcript_.enabled()) {
    json entry = {{"kind", kind}, {"kind_name", KindName(kind)}, {"value", value}};
    if (kind == msg::kReply || kind == msg::kWriteDoneReply) {
      entry["packet"] = Transcript::PacketFields(payload);
      entry["hex"] = Hex(payload);
    }
    if (info.is_object()) entry.update(info);
    transcript_.Write(c.id, "out", entry);
  }

  // Straight onto the socket when nothing is waiting before it: (length,)
  // header and payload in one call, no copy.
  size_t sent = 0;
  if (c.out.empty()) {
    uint8_t length[msg::kFrameLengthSize];
    StoreU32(length, static_cast<uint32_t>(sizeof head + payload.size()));
    iovec iov[3] = {{length, sizeof length},
                    {head, sizeof head},
                    {const_cast<uint8_t*>(payload.data()), payload.size()}};
    const size_t skip = c.stream ? 0 : 1;
    msghdr mh{};
    mh.msg_iov = iov + skip;
    mh.msg_iovlen = (payload.empty() ? 2 : 3) - skip;
    const size_t total = (c.stream ? sizeof length : 0) + sizeof head + payload.size();
    for (;;) {
      const ssize_t n = sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0 && static_cast<size_t>(n) == total) return;
      if (n > 0) {
        // A stream took part of it: the rest goes first when there is room.
        sent = static_cast<size_t>(n);
        break;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;  // kept below, poll tells us when
      Close(c.id, "send failed");
      return;
    }
  }

  // An engine that stops reading must not make us hoard memory.
  constexpr size_t kMaxPending = 4096;
  if (c.out.size() >= kMaxPending) {
    Close(c.id, "engine does not read its replies");
    return;
  }
  Bytes m(msg::kHeaderSize + payload.size());
  std::copy_n(head, sizeof head, m.begin());
  std::copy(payload.begin(), payload.end(), m.begin() + msg::kHeaderSize);
  if (c.out.empty()) fds_dirty_ = true;  // poll for room to write
  c.out.push_back({std::move(m), kind, sent});
  if (sent == 0) Flush(c);
}

bool Server::SendPending(Connection& c, Connection::Pending& p) {
  for (;;) {
    ssize_t n;
    size_t total;
    if (c.stream) {
      uint8_t length[msg::kFrameLengthSize];
      StoreU32(length, static_cast<uint32_t>(p.message.size()));
      total = sizeof length + p.message.size();
      iovec iov[2] = {{length, sizeof length}, {p.message.data(), p.message.size()}};
      // Skip what went out before.
      size_t skip = p.sent;
      int first = 0;
      if (skip >= sizeof length) {
        skip -= sizeof length;
        first = 1;
      }
      iov[first].iov_base = static_cast<uint8_t*>(iov[first].iov_base) + skip;
      iov[first].iov_len -= skip;
      msghdr mh{};
      mh.msg_iov = iov + first;
      mh.msg_iovlen = static_cast<size_t>(2 - first);
      n = sendmsg(c.fd, &mh, MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      total = p.message.size();
      n = send(c.fd, p.message.data(), p.message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;  // poll tells us when
      if (errno == EINTR) continue;
      Close(c.id, "send failed");
      return false;
    }
    p.sent += static_cast<size_t>(n);
    if (!c.stream || p.sent >= total) return true;
  }
}

void Server::Flush(Connection& c) {
  while (c.fd >= 0 && !c.out.empty()) {
    if (!SendPending(c, c.out.front())) return;
    c.out.pop_front();
    if (c.out.empty()) fds_dirty_ = true;  // nothing left to write
  }
}

}  // namespace vmp
