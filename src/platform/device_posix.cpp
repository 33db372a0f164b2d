// The channel driver's device on Linux: the virtual device transport over a
// Unix SOCK_SEQPACKET socket, and an inotify watcher for arrival and removal.
#include "platform/device.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "base/bytes.h"
#include "base/win32_status.h"

namespace platform {
namespace {

// Replies are at most a driver buffer long; anything longer is cut, and the
// packet's own size field then shows the overflow.
constexpr size_t kMaxMessage = 65536 + kDeviceMsgHeader;
constexpr int kConnectAttempts = 20;
constexpr int kConnectRetryMs = 5;

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `when`, for poll(): at least 0, at most INT_MAX.
int MsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

class Deadline {
 public:
  explicit Deadline(uint32_t scaledMs)
      : forever_(scaledMs == kDeviceWaitForever), end_(Clock::now() + std::chrono::milliseconds(RealMs(scaledMs))) {}
  // Milliseconds left for poll(): -1 without limit.
  int Remaining() const { return forever_ ? -1 : MsUntil(end_); }

 private:
  bool forever_;
  Clock::time_point end_;
};

// The sooner of two poll() time-outs (-1: none).
int Sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

class SocketDeviceFile final : public DeviceFile {
 public:
  SocketDeviceFile(int fd, int wakeFd, uint32_t sendWaitMs)
      : fd_(fd), wakeFd_(wakeFd), sendWaitMs_(sendWaitMs), buffer_(kMaxMessage) {}
  ~SocketDeviceFile() override {
    close(fd_);
    close(wakeFd_);
  }

  uint32_t IssueControl(uint32_t code, const uint8_t* input, size_t length) override {
    return Issue(kDeviceMsgControl, code, input, length);
  }
  uint32_t IssueWrite(const uint8_t* data, size_t length) override {
    return Issue(kDeviceMsgWrite, 0, data, length);
  }

  uint32_t AwaitCompletion(uint32_t waitMs, uint32_t* status) override {
    return Wait(Deadline(waitMs), [this, status]() -> std::optional<uint32_t> {
      auto op = OldestLive();
      if (op == operations_.end()) return std::nullopt;
      if (op->done) {
        *status = op->status;
        operations_.erase(op);
        return win32::ERROR_SUCCESS;
      }
      // The driver has not taken it in time: the caller cancels it.
      if (!op->sent && Clock::now() >= op->sendBy) return win32::WAIT_TIMEOUT;
      return std::nullopt;
    });
  }

  uint32_t AwaitReply(uint8_t* buffer, size_t capacity, size_t* transferred, uint32_t waitMs) override {
    *transferred = 0;
    return Wait(Deadline(waitMs), [this, buffer, capacity, transferred]() -> std::optional<uint32_t> {
      if (replies_.empty()) return std::nullopt;
      std::vector<uint8_t>& reply = replies_.front();
      size_t n = reply.size() < capacity ? reply.size() : capacity;
      if (n != 0) std::memcpy(buffer, reply.data(), n);
      *transferred = n;
      replies_.pop_front();
      return win32::ERROR_SUCCESS;
    });
  }

  void CancelCompletion() override {
    std::lock_guard<std::mutex> hold(lock_);
    auto op = OldestLive();
    if (op == operations_.end()) return;
    if (op->done || !op->sent) {
      operations_.erase(op);
    } else {
      op->abandoned = true;
    }
  }

  void Shutdown(uint32_t status) override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (!closed_) {
        closed_ = true;
        closedStatus_ = status;
      }
    }
    shutdown(fd_, SHUT_RDWR);
    Wake();
    changed_.notify_all();
  }

 private:
  // A control or write from its issue to the take of its completion.
  struct Operation {
    std::vector<uint8_t> message;  // kept until the driver takes it
    Clock::time_point sendBy;
    bool sent = false;       // taken by the driver (or refused before that)
    bool done = false;       // its completion status is known
    bool abandoned = false;  // cancelled: dropped when its completion comes
    uint32_t status = 0;
  };
  using Operations = std::deque<Operation>;

  uint32_t Issue(uint32_t kind, uint32_t value, const uint8_t* payload, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return closedStatus_;
    if (broken_) return win32::ERROR_BROKEN_PIPE;
    Operation op;
    op.message.resize(kDeviceMsgHeader + length);
    StoreU32(op.message.data(), kind);
    StoreU32(op.message.data() + 4, value);
    if (length != 0) std::memcpy(op.message.data() + kDeviceMsgHeader, payload, length);
    op.sendBy = Clock::now() + std::chrono::milliseconds(RealMs(sendWaitMs_));
    operations_.push_back(std::move(op));
    Flush();
    Operation& mine = operations_.back();
    if (broken_ || mine.done) {
      uint32_t status = broken_ ? win32::ERROR_BROKEN_PIPE : mine.status;
      operations_.pop_back();
      return status;
    }
    // A thread already polling must now wait for room on the socket too.
    if (!mine.sent) Wake();
    return win32::ERROR_IO_PENDING;
  }

  // Runs `ready` under the lock until it gives a result, taking what the
  // socket holds in between and waiting for more without the lock. One
  // waiter polls; the others wait to be told that something changed.
  template <typename Ready>
  uint32_t Wait(const Deadline& deadline, Ready ready) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      Pump();
      if (std::optional<uint32_t> result = ready()) return *result;
      if (closed_) return closedStatus_;
      if (broken_) return win32::ERROR_BROKEN_PIPE;
      int left = deadline.Remaining();
      if (left == 0) return win32::WAIT_TIMEOUT;
      left = Sooner(left, SendTimeLeft());
      if (polling_) {
        if (left < 0) {
          changed_.wait(hold);
        } else {
          changed_.wait_for(hold, std::chrono::milliseconds(left));
        }
        continue;
      }
      polling_ = true;
      struct pollfd p[2] {};
      p[0].fd = fd_;
      p[0].events = static_cast<short>(POLLIN | (NextToSend() != operations_.end() ? POLLOUT : 0));
      p[1].fd = wakeFd_;
      p[1].events = POLLIN;
      hold.unlock();
      int r = poll(p, 2, left);
      int pollError = r < 0 ? errno : 0;
      if (r > 0 && p[1].revents != 0) {
        uint64_t count = 0;
        ssize_t ignored = read(wakeFd_, &count, sizeof count);
        (void)ignored;
      }
      hold.lock();
      polling_ = false;
      changed_.notify_all();
      if (r < 0 && pollError != EINTR) broken_ = true;
    }
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }

  Operations::iterator OldestLive() {
    for (auto it = operations_.begin(); it != operations_.end(); ++it) {
      if (!it->abandoned) return it;
    }
    return operations_.end();
  }

  // The oldest message the driver has not taken, unless its time to be sent
  // is over: it waits for its cancellation then, and so do the ones behind it.
  Operations::iterator NextToSend() {
    for (auto it = operations_.begin(); it != operations_.end(); ++it) {
      if (!it->sent) return Clock::now() < it->sendBy ? it : operations_.end();
    }
    return operations_.end();
  }

  // Milliseconds until the next message to send is given up; -1 when there
  // is none.
  int SendTimeLeft() {
    auto op = NextToSend();
    return op == operations_.end() ? -1 : MsUntil(op->sendBy);
  }

  // Hands the driver what it takes now, in order, without waiting.
  void Flush() {
    for (auto op = NextToSend(); op != operations_.end() && !broken_; op = NextToSend()) {
      ssize_t n = send(fd_, op->message.data(), op->message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n >= 0) {
        op->sent = true;
      } else if (errno == EMSGSIZE) {
        op->sent = op->done = true;
        op->status = win32::ERROR_INVALID_PARAMETER;
      } else {
        broken_ = true;
        return;
      }
      std::vector<uint8_t>().swap(op->message);
    }
  }

  // Sends what can be sent and takes every message already waiting on the
  // socket. Marks the file broken once the connection is gone (what was read
  // before still counts).
  void Pump() {
    if (broken_) return;
    Flush();
    while (!broken_) {
      ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) broken_ = true;
        return;
      }
      if (n == 0) {
        broken_ = true;
        return;
      }
      Take(static_cast<size_t>(n));
    }
  }

  void Take(size_t n) {
    if (n < kDeviceMsgHeader) return;  // not a message of the transport
    uint32_t kind = LoadU32(buffer_.data());
    uint32_t value = LoadU32(buffer_.data() + 4);
    if (kind == kDeviceMsgControlDone || kind == kDeviceMsgWriteDone) {
      // Completions come in the order the messages were sent.
      for (auto op = operations_.begin(); op != operations_.end(); ++op) {
        if (!op->sent || op->done) continue;
        if (op->abandoned) {
          operations_.erase(op);
        } else {
          op->done = true;
          op->status = value;
        }
        break;
      }
    } else if (kind == kDeviceMsgReply) {
      replies_.emplace_back(buffer_.begin() + kDeviceMsgHeader, buffer_.begin() + static_cast<ptrdiff_t>(n));
    }
  }

  const int fd_;
  const int wakeFd_;  // eventfd: wakes the polling waiter
  const uint32_t sendWaitMs_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_.
  bool polling_ = false;
  bool closed_ = false;
  uint32_t closedStatus_ = win32::ERROR_BROKEN_PIPE;
  bool broken_ = false;
  std::vector<uint8_t> buffer_;
  Operations operations_;
  std::deque<std::vector<uint8_t>> replies_;
};

uint32_t ConnectError(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED:
      return win32::ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return win32::ERROR_ACCESS_DENIED;
    case ENOMEM:
    case ENOBUFS:
      return win32::ERROR_NOT_ENOUGH_MEMORY;
    case EAGAIN:  // the driver did not accept within the time-out
    case ETIMEDOUT:
      return win32::ERROR_SEM_TIMEOUT;
    default:
      return win32::ERROR_GEN_FAILURE;
  }
}

class InotifyWatcher final : public DirectoryWatcher {
 public:
  InotifyWatcher(int inotifyFd, int stopFd, Callback callback)
      : inotifyFd_(inotifyFd), stopFd_(stopFd), callback_(std::move(callback)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~InotifyWatcher() override {
    uint64_t one = 1;
    ssize_t ignored = write(stopFd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
    close(inotifyFd_);
    close(stopFd_);
  }

 private:
  void Run() {
    alignas(struct inotify_event) char events[4096];
    for (;;) {
      struct pollfd p[2] {};
      p[0].fd = inotifyFd_;
      p[0].events = POLLIN;
      p[1].fd = stopFd_;
      p[1].events = POLLIN;
      int r = poll(p, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[1].revents != 0) return;
      ssize_t n = read(inotifyFd_, events, sizeof events);
      if (n <= 0) continue;
      size_t offset = 0;
      while (offset + sizeof(struct inotify_event) <= static_cast<size_t>(n)) {
        struct inotify_event ev;
        std::memcpy(&ev, events + offset, sizeof ev);
        size_t next = offset + sizeof(struct inotify_event) + ev.len;
        if (next > static_cast<size_t>(n)) break;
        if (ev.len != 0) {
          const char* name = events + offset + sizeof(struct inotify_event);
          std::string text(name, strnlen(name, ev.len));
          if (ev.mask & (IN_CREATE | IN_MOVED_TO)) callback_(text, true);
          if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) callback_(text, false);
        }
        offset = next;
      }
    }
  }

  int inotifyFd_;
  int stopFd_;
  Callback callback_;
  std::thread thread_;
};

}  // namespace

bool DevicePathExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::shared_ptr<DeviceFile> OpenDeviceFile(const std::string& path, uint32_t sendWaitMs, uint32_t* error) {
  *error = win32::ERROR_SUCCESS;
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) {
    *error = win32::ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (!S_ISSOCK(st.st_mode)) {
    // A character device of a real driver would be driven with ioctl, read
    // and write here; this build has no such backend.
    *error = win32::ERROR_NOT_SUPPORTED;
    return nullptr;
  }
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = win32::ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ConnectError(errno);
    return nullptr;
  }
  // A driver that accepts no more connections makes connect() wait; the send
  // time-out of the socket bounds that wait (EAGAIN when it runs out).
  if (sendWaitMs != kDeviceWaitForever) {
    uint64_t ms = RealMs(sendWaitMs);
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
      *error = ConnectError(errno);
      close(fd);
      return nullptr;
    }
  }
  // A node that has just appeared may not listen yet (bind comes before
  // listen): a refused connection is tried again for a moment.
  for (int refused = 0;;) {
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0) break;
    if (errno == EINTR) continue;
    if (errno == ECONNREFUSED && ++refused < kConnectAttempts) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kConnectRetryMs));
      continue;
    }
    *error = ConnectError(errno);
    close(fd);
    return nullptr;
  }
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    *error = ConnectError(errno);
    close(fd);
    return nullptr;
  }
  try {
    return std::make_shared<SocketDeviceFile>(fd, wake, sendWaitMs);
  } catch (const std::bad_alloc&) {
    close(wake);
    close(fd);
    *error = win32::ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

std::unique_ptr<DirectoryWatcher> WatchDirectory(const std::string& directory,
                                                 DirectoryWatcher::Callback callback) {
  int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (in < 0) return nullptr;
  if (inotify_add_watch(in, directory.empty() ? "." : directory.c_str(),
                        IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    close(in);
    return nullptr;
  }
  int stop = eventfd(0, EFD_CLOEXEC);
  if (stop < 0) {
    close(in);
    return nullptr;
  }
  try {
    return std::make_unique<InotifyWatcher>(in, stop, std::move(callback));
  } catch (const std::exception&) {
    // No watcher thread: the device is still opened on demand, only arrival
    // and removal go unnoticed.
    close(stop);
    close(in);
    return nullptr;
  }
}

}  // namespace platform
