// The channel driver's device on Linux: the virtual device transport over a
// Unix SOCK_SEQPACKET socket, and an inotify watcher for arrival and removal.
#include "platform/device.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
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

class Deadline {
 public:
  explicit Deadline(uint32_t scaledMs)
      : forever_(scaledMs == kDeviceWaitForever),
        end_(std::chrono::steady_clock::now() + std::chrono::milliseconds(RealMs(scaledMs))) {}
  // Milliseconds left for poll(): -1 without limit.
  int Remaining() const {
    if (forever_) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return 0;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
  }

 private:
  bool forever_;
  std::chrono::steady_clock::time_point end_;
};

class SocketDeviceFile final : public DeviceFile {
 public:
  explicit SocketDeviceFile(int fd) : fd_(fd), buffer_(kMaxMessage) {}
  ~SocketDeviceFile() override { close(fd_); }

  uint32_t IssueControl(uint32_t code, const uint8_t* input, size_t length) override {
    return Send(kDeviceMsgControl, code, input, length);
  }
  uint32_t IssueWrite(const uint8_t* data, size_t length) override {
    return Send(kDeviceMsgWrite, 0, data, length);
  }

  uint32_t AwaitCompletion(uint32_t waitMs, uint32_t* status) override {
    std::lock_guard<std::mutex> hold(waitLock_);
    Deadline deadline(waitMs);
    for (;;) {
      uint32_t r = Pump();
      if (!completions_.empty()) {
        *status = completions_.front();
        completions_.pop_front();
        return win32::ERROR_SUCCESS;
      }
      if (r != win32::ERROR_SUCCESS) return r;
      r = WaitReadable(deadline);
      if (r != win32::ERROR_SUCCESS) return r;
    }
  }

  uint32_t AwaitReply(uint8_t* buffer, size_t capacity, size_t* transferred, uint32_t waitMs) override {
    std::lock_guard<std::mutex> hold(waitLock_);
    *transferred = 0;
    Deadline deadline(waitMs);
    for (;;) {
      uint32_t r = Pump();
      if (!replies_.empty()) {
        std::vector<uint8_t>& reply = replies_.front();
        size_t n = reply.size() < capacity ? reply.size() : capacity;
        if (n != 0) std::memcpy(buffer, reply.data(), n);
        *transferred = n;
        replies_.pop_front();
        return win32::ERROR_SUCCESS;
      }
      if (r != win32::ERROR_SUCCESS) return r;
      r = WaitReadable(deadline);
      if (r != win32::ERROR_SUCCESS) return r;
    }
  }

  void CancelCompletion() override {
    std::lock_guard<std::mutex> hold(waitLock_);
    if (!completions_.empty()) {
      completions_.pop_front();
    } else {
      ++abandoned_;
    }
  }

  void Shutdown() override {
    shutdown_.store(true);
    shutdown(fd_, SHUT_RDWR);
  }

 private:
  uint32_t Send(uint32_t kind, uint32_t value, const uint8_t* payload, size_t length) {
    std::lock_guard<std::mutex> hold(sendLock_);
    if (shutdown_.load()) return win32::ERROR_BROKEN_PIPE;
    std::vector<uint8_t> message(kDeviceMsgHeader + length);
    StoreU32(message.data(), kind);
    StoreU32(message.data() + 4, value);
    if (length != 0) std::memcpy(message.data() + kDeviceMsgHeader, payload, length);
    for (;;) {
      ssize_t n = send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
      if (n >= 0) return win32::ERROR_IO_PENDING;
      if (errno == EINTR) continue;
      if (errno == EMSGSIZE) return win32::ERROR_INVALID_PARAMETER;
      return win32::ERROR_BROKEN_PIPE;
    }
  }

  // Takes every message already waiting on the socket. Returns 109 once the
  // connection is gone (what was read before still counts).
  uint32_t Pump() {
    if (broken_) return win32::ERROR_BROKEN_PIPE;
    for (;;) {
      ssize_t n = recv(fd_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return win32::ERROR_SUCCESS;
        broken_ = true;
        return win32::ERROR_BROKEN_PIPE;
      }
      if (n == 0) {
        broken_ = true;
        return win32::ERROR_BROKEN_PIPE;
      }
      Take(static_cast<size_t>(n));
    }
  }

  void Take(size_t n) {
    if (n < kDeviceMsgHeader) return;  // not a message of the transport
    uint32_t kind = LoadU32(buffer_.data());
    uint32_t value = LoadU32(buffer_.data() + 4);
    if (kind == kDeviceMsgControlDone || kind == kDeviceMsgWriteDone) {
      if (abandoned_ != 0) {
        --abandoned_;
      } else {
        completions_.push_back(value);
      }
    } else if (kind == kDeviceMsgReply) {
      replies_.emplace_back(buffer_.begin() + kDeviceMsgHeader, buffer_.begin() + static_cast<ptrdiff_t>(n));
    }
  }

  uint32_t WaitReadable(const Deadline& deadline) {
    for (;;) {
      int left = deadline.Remaining();
      if (left == 0) return win32::WAIT_TIMEOUT;
      struct pollfd p {};
      p.fd = fd_;
      p.events = POLLIN;
      int r = poll(&p, 1, left);
      if (r < 0) {
        if (errno == EINTR) continue;
        return win32::ERROR_BROKEN_PIPE;
      }
      if (r == 0) return win32::WAIT_TIMEOUT;
      return win32::ERROR_SUCCESS;
    }
  }

  const int fd_;
  std::mutex sendLock_;
  std::mutex waitLock_;
  std::atomic<bool> shutdown_{false};
  // Guarded by waitLock_.
  std::vector<uint8_t> buffer_;
  std::deque<uint32_t> completions_;
  std::deque<std::vector<uint8_t>> replies_;
  size_t abandoned_ = 0;
  bool broken_ = false;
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

std::shared_ptr<DeviceFile> OpenDeviceFile(const std::string& path, uint32_t* error) {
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
  return std::make_shared<SocketDeviceFile>(fd);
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
