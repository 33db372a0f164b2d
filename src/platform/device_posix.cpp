// The channel driver's device on Linux: the virtual device transport over a
// Unix SOCK_SEQPACKET socket or a loopback TCP connection (each message
// preceded by its u32 length), and an inotify watcher for arrival and removal.
#include "platform/device.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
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
constexpr size_t kMaxPayload = 65536;
constexpr int kConnectAttempts = 20;
constexpr int kConnectRetryMs = 5;

// The TCP form: "tcp:HOST:PORT"; every message is preceded by a u32 LE
// length of what follows (kind, value, payload).
constexpr size_t kFrameLengthSize = 4;
// The longest message sent over TCP: the driver refuses longer ones (87) and
// would close the connection on them, so they are refused here instead.
constexpr size_t kMaxTcpSendMessage = 65536;

using Clock = std::chrono::steady_clock;

// Milliseconds from now until `when`, for poll(): at least 0, at most INT_MAX.
int MsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

// A wait's end, fixed when the wait first asks how long it may take: a wait
// that finds what it waits for at once never reads the clock.
class Deadline {
 public:
  explicit Deadline(uint32_t scaledMs) : forever_(scaledMs == kDeviceWaitForever), ms_(forever_ ? 0 : RealMs(scaledMs)) {}
  // Milliseconds left for poll(): -1 without limit.
  int Remaining() const {
    if (forever_) return -1;
    if (ms_ == 0) return 0;
    if (!started_) {
      end_ = Clock::now() + std::chrono::milliseconds(ms_);
      started_ = true;
      return ms_ > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms_);
    }
    return MsUntil(end_);
  }

 private:
  bool forever_;
  uint64_t ms_;
  mutable bool started_ = false;
  mutable Clock::time_point end_;
};

// The sooner of two poll() time-outs (-1: none).
int Sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// How whole messages cross one connection. It owns the socket. Sending is
// done under the file's lock; receiving by one thread at a time (the file's
// receiver), which touches nothing of the sending side.
class MessageLink {
 public:
  enum class Sent { kDone, kWouldBlock, kTooLong, kBroken };
  enum class Received { kMessage, kNothing, kEnd, kBroken };

  explicit MessageLink(int fd) : fd_(fd) {}
  virtual ~MessageLink() { close(fd_); }
  MessageLink(const MessageLink&) = delete;
  MessageLink& operator=(const MessageLink&) = delete;
  int fd() const { return fd_; }

  // Hands one message (8-byte header, then `length` payload bytes) to the
  // socket without waiting. kDone: it is the driver's (and goes out whole,
  // before any later message); kWouldBlock: nothing of it was taken.
  virtual Sent Send(const uint8_t* head, const uint8_t* payload, size_t length) = 0;
  // Bytes of a message already begun that must go out before any other.
  virtual bool HasTail() const { return false; }
  virtual Sent SendTail() { return Sent::kDone; }
  // A whole message is already here, without reading the socket.
  virtual bool HasMessage() const { return false; }
  // Takes the next message into `into` (room for `capacity` bytes, at least
  // the header and the largest payload); its size goes to *n. With `block`
  // the first read of the socket waits (up to its receive time-out).
  virtual Received Receive(uint8_t* into, size_t capacity, bool block, size_t* n) = 0;

 protected:
  const int fd_;
};

// SOCK_SEQPACKET: the socket keeps the boundaries, one message per call.
class SeqpacketLink final : public MessageLink {
 public:
  using MessageLink::MessageLink;

  Sent Send(const uint8_t* head, const uint8_t* payload, size_t length) override {
    struct iovec parts[2] = {{const_cast<uint8_t*>(head), kDeviceMsgHeader}, {const_cast<uint8_t*>(payload), length}};
    struct msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = length != 0 ? 2 : 1;
    for (;;) {
      ssize_t n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return Sent::kDone;
      if (errno == EINTR) continue;
      if (errno == EMSGSIZE) return Sent::kTooLong;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Sent::kWouldBlock;
      return Sent::kBroken;
    }
  }

  Received Receive(uint8_t* into, size_t capacity, bool block, size_t* n) override {
    ssize_t r = 0;
    do {
      r = recv(fd_, into, capacity, block ? 0 : MSG_DONTWAIT);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNothing : Received::kBroken;
    if (r == 0) return Received::kEnd;
    *n = static_cast<size_t>(r);
    return Received::kMessage;
  }
};

// TCP: a byte stream, so every message goes behind its length. A message
// the socket takes only in part is finished before any other; received bytes
// are gathered until a whole message is there. A length the driver could
// not have meant (below the header, above the largest message) leaves the
// stream impossible to follow: the connection counts as broken.
class StreamLink final : public MessageLink {
 public:
  StreamLink(int fd, size_t maxMessage)
      : MessageLink(fd), capacity_(kFrameLengthSize + maxMessage),
        rx_(std::make_unique_for_overwrite<uint8_t[]>(capacity_)) {}

  Sent Send(const uint8_t* head, const uint8_t* payload, size_t length) override {
    if (kDeviceMsgHeader + length > kMaxTcpSendMessage) return Sent::kTooLong;
    if (!tail_.empty()) {
      Sent t = SendTail();
      if (t != Sent::kDone) return t;
      if (!tail_.empty()) return Sent::kWouldBlock;
    }
    uint8_t size[kFrameLengthSize];
    StoreU32(size, static_cast<uint32_t>(kDeviceMsgHeader + length));
    struct iovec parts[3] = {{size, sizeof size},
                             {const_cast<uint8_t*>(head), kDeviceMsgHeader},
                             {const_cast<uint8_t*>(payload), length}};
    const size_t total = sizeof size + kDeviceMsgHeader + length;
    struct msghdr message {};
    message.msg_iov = parts;
    message.msg_iovlen = length != 0 ? 3 : 2;
    ssize_t n = 0;
    do {
      n = sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Sent::kWouldBlock : Sent::kBroken;
    if (n == 0) return Sent::kWouldBlock;
    size_t done = static_cast<size_t>(n);
    if (done < total) {
      // Begun, so it is the driver's: the rest goes out first, from a copy.
      tail_.reserve(total - done);
      size_t at = 0;
      for (const struct iovec& part : parts) {
        size_t from = done > at ? std::min(done - at, part.iov_len) : 0;
        const uint8_t* bytes = static_cast<const uint8_t*>(part.iov_base);
        if (part.iov_len > from) tail_.insert(tail_.end(), bytes + from, bytes + part.iov_len);
        at += part.iov_len;
      }
      tailSent_ = 0;
    }
    return Sent::kDone;
  }

  bool HasTail() const override { return !tail_.empty(); }

  Sent SendTail() override {
    while (tailSent_ < tail_.size()) {
      ssize_t n = send(fd_, tail_.data() + tailSent_, tail_.size() - tailSent_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kWouldBlock;
      if (n <= 0) return Sent::kBroken;
      tailSent_ += static_cast<size_t>(n);
    }
    std::vector<uint8_t>().swap(tail_);
    tailSent_ = 0;
    return Sent::kDone;
  }

  bool HasMessage() const override { return Whole() != 0 || BadLength(); }

  Received Receive(uint8_t* into, size_t capacity, bool block, size_t* n) override {
    for (;;) {
      if (BadLength()) return Received::kBroken;
      if (size_t whole = Whole()) {
        const size_t length = whole - kFrameLengthSize;
        if (length > capacity) return Received::kBroken;
        std::memcpy(into, rx_.get() + kFrameLengthSize, length);
        std::memmove(rx_.get(), rx_.get() + whole, have_ - whole);
        have_ -= whole;
        *n = length;
        return Received::kMessage;
      }
      ssize_t r = 0;
      do {
        r = recv(fd_, rx_.get() + have_, capacity_ - have_, block ? 0 : MSG_DONTWAIT);
      } while (r < 0 && errno == EINTR);
      if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Received::kNothing : Received::kBroken;
      if (r == 0) return Received::kEnd;
      have_ += static_cast<size_t>(r);
      // One wait per call: what the first read left incomplete is looked
      // for again by the caller, whose deadline decides.
      block = false;
    }
  }

 private:
  // The length of the message at the front, once its four bytes are here.
  bool LengthKnown() const { return have_ >= kFrameLengthSize; }
  bool BadLength() const {
    if (!LengthKnown()) return false;
    uint32_t length = LoadU32(rx_.get());
    return length < kDeviceMsgHeader || length > capacity_ - kFrameLengthSize;
  }
  // Bytes of the whole frame at the front (length included); 0 when it is
  // not all here yet.
  size_t Whole() const {
    if (!LengthKnown() || BadLength()) return 0;
    size_t whole = kFrameLengthSize + LoadU32(rx_.get());
    return have_ >= whole ? whole : 0;
  }

  const size_t capacity_;
  std::unique_ptr<uint8_t[]> rx_;
  size_t have_ = 0;
  std::vector<uint8_t> tail_;
  size_t tailSent_ = 0;
};

class SocketDeviceFile final : public DeviceFile {
 public:
  SocketDeviceFile(std::unique_ptr<MessageLink> link, int wakeFd, uint32_t sendWaitMs)
      : link_(std::move(link)), fd_(link_->fd()), wakeFd_(wakeFd), sendWaitMs_(sendWaitMs) {}
  ~SocketDeviceFile() override { close(wakeFd_); }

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
      if (kept_ == 0) return std::nullopt;
      Slot& reply = slots_[first_];
      size_t n = reply.size < capacity ? reply.size : capacity;
      if (n != 0) std::memcpy(buffer, reply.data.get() + kDeviceMsgHeader, n);
      *transferred = n;
      first_ = (first_ + 1) % slots_.size();
      --kept_;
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
    // Also ends a receive that is waiting.
    shutdown(fd_, SHUT_RDWR);
    Wake();
    changed_.notify_all();
  }

 private:
  // A control or write from its issue to the take of its completion.
  struct Operation {
    std::vector<uint8_t> message;  // kept only when the driver did not take it at once
    Clock::time_point sendBy;
    bool sent = false;       // taken by the driver (or refused before that)
    bool done = false;       // its completion status is known
    bool abandoned = false;  // cancelled: dropped when its completion comes
    uint32_t status = 0;
  };
  // A handful at most; a vector keeps its room, so steady traffic allocates nothing.
  using Operations = std::vector<Operation>;

  // A message received into a reused buffer (header, then payload); a reply
  // stays there until it is read.
  struct Slot {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;  // of the reply (the payload)
  };

  uint32_t Issue(uint32_t kind, uint32_t value, const uint8_t* payload, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return closedStatus_;
    if (broken_) return win32::ERROR_BROKEN_PIPE;
    Operation op;
    if (!HasUnsent()) {
      // Nothing waits before it: straight to the driver, header and payload
      // in one call and without a copy.
      uint8_t head[kDeviceMsgHeader];
      StoreU32(head, kind);
      StoreU32(head + 4, value);
      switch (link_->Send(head, payload, length)) {
        case MessageLink::Sent::kDone:
          op.sent = true;
          operations_.push_back(std::move(op));
          return win32::ERROR_IO_PENDING;
        case MessageLink::Sent::kTooLong:
          return win32::ERROR_INVALID_PARAMETER;
        case MessageLink::Sent::kBroken:
          broken_ = true;
          return win32::ERROR_BROKEN_PIPE;
        case MessageLink::Sent::kWouldBlock:
          // The driver takes nothing now: the message is kept and sent by the waits.
          break;
      }
    }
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

  // Runs `ready` under the lock until it gives a result, taking one message
  // at a time from the socket in between (never more than the wait needs)
  // and waiting for more without the lock. One waiter receives; the others
  // wait to be told that something changed. With nothing to send, the one
  // waiter sleeps in recv() itself, so a message costs one call.
  template <typename Ready>
  uint32_t Wait(const Deadline& deadline, Ready ready) {
    std::unique_lock<std::mutex> hold(lock_);
    bool readable = false;  // poll() saw a message (or the end) on the socket
    for (;;) {
      if (!broken_ && (HasUnsent() || link_->HasTail())) Flush();
      if (std::optional<uint32_t> result = ready()) return *result;
      int left = deadline.Remaining();
      // A message known to be there (on the socket or already gathered),
      // what a closed file still holds, or what a wait of no time finds.
      if (!receiving_ && !broken_ && (readable || closed_ || left == 0 || link_->HasMessage())) {
        readable = false;
        if (Receive(hold, false)) continue;
      }
      if (closed_) return closedStatus_;
      if (broken_) return win32::ERROR_BROKEN_PIPE;
      if (left == 0) return win32::WAIT_TIMEOUT;
      left = Sooner(left, SendTimeLeft());
      if (receiving_) {
        if (inRecv_ && SomethingToSend()) {
          // The receiver sleeps in recv() and does not see room to send:
          // watch for it here, without taking anything from the socket.
          struct pollfd p {};
          p.fd = fd_;
          p.events = POLLOUT;
          hold.unlock();
          poll(&p, 1, left);
          hold.lock();
        } else {
          ++sleepers_;
          if (left < 0) {
            changed_.wait(hold);
          } else {
            changed_.wait_for(hold, std::chrono::milliseconds(left));
          }
          --sleepers_;
        }
        continue;
      }
      receiving_ = true;
      if (!SomethingToSend() && LimitReceive(left)) {
        inRecv_ = true;
        Receive(hold, true);
        inRecv_ = false;
      } else {
        struct pollfd p[2] {};
        p[0].fd = fd_;
        p[0].events = static_cast<short>(POLLIN | (SomethingToSend() ? POLLOUT : 0));
        p[1].fd = wakeFd_;
        p[1].events = POLLIN;
        hold.unlock();
        int r = poll(p, 2, left);
        if (r > 0 && p[1].revents != 0) {
          uint64_t count = 0;
          ssize_t ignored = read(wakeFd_, &count, sizeof count);
          (void)ignored;
        }
        hold.lock();
        if (r < 0 && errno != EINTR) broken_ = true;
        readable = r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      }
      receiving_ = false;
      if (sleepers_ != 0) changed_.notify_all();
    }
  }

  void Wake() {
    uint64_t one = 1;
    ssize_t ignored = write(wakeFd_, &one, sizeof one);
    (void)ignored;
  }

  // Makes a waiting recv() end within `ms` (poll-style, -1: no limit). The
  // socket's receive time-out is changed only when the one in force could
  // let the wait run longer; a shorter one only ends a wait early, and the
  // wait goes on. False when it cannot be set (poll() waits then).
  bool LimitReceive(int ms) {
    if (ms < 0 || (receiveLimitMs_ != 0 && receiveLimitMs_ <= ms)) return true;
    struct timeval limit {};
    limit.tv_sec = static_cast<time_t>(ms / 1000);
    limit.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) != 0) return false;
    receiveLimitMs_ = ms;
    return true;
  }

  // Takes one message from the socket into the next free reply slot; with
  // `block` the lock is let go for a recv() that waits (up to the receive
  // time-out). Only the receiving waiter, or a waiter under the lock while
  // none receives, calls it. True when a message was taken.
  bool Receive(std::unique_lock<std::mutex>& hold, bool block) {
    Slot& slot = FreeSlot();
    // The slot stays where it is while the lock is let go: only the
    // receiver adds slots, and reading a reply does not move them.
    uint8_t* into = slot.data.get();
    if (block) hold.unlock();
    size_t n = 0;
    MessageLink::Received got = link_->Receive(into, kDeviceMsgHeader + kMaxPayload, block, &n);
    if (block) hold.lock();
    if (got == MessageLink::Received::kNothing) return false;
    if (got != MessageLink::Received::kMessage) {
      broken_ = true;
      return false;
    }
    Take(slot, n);
    return true;
  }

  // The slot the next message is received into (the reply buffers are made
  // once and reused).
  Slot& FreeSlot() {
    if (kept_ == slots_.size()) {
      std::rotate(slots_.begin(), slots_.begin() + static_cast<ptrdiff_t>(first_), slots_.end());
      first_ = 0;
      slots_.push_back(Slot{std::make_unique_for_overwrite<uint8_t[]>(kDeviceMsgHeader + kMaxPayload), 0});
    }
    return slots_[(first_ + kept_) % slots_.size()];
  }

  // A message to hand over, or the rest of one begun.
  bool SomethingToSend() { return link_->HasTail() || NextToSend() != operations_.end(); }

  bool HasUnsent() const {
    for (const Operation& op : operations_) {
      if (!op.sent) return true;
    }
    return false;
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
    if (link_->HasTail()) {
      MessageLink::Sent t = link_->SendTail();
      if (t == MessageLink::Sent::kBroken) broken_ = true;
      if (t != MessageLink::Sent::kDone) return;
    }
    for (auto op = NextToSend(); op != operations_.end() && !broken_; op = NextToSend()) {
      MessageLink::Sent sent = link_->Send(op->message.data(), op->message.data() + kDeviceMsgHeader,
                                           op->message.size() - kDeviceMsgHeader);
      if (sent == MessageLink::Sent::kWouldBlock) return;
      if (sent == MessageLink::Sent::kDone) {
        op->sent = true;
      } else if (sent == MessageLink::Sent::kTooLong) {
        op->sent = op->done = true;
        op->status = win32::ERROR_INVALID_PARAMETER;
      } else {
        broken_ = true;
        return;
      }
      std::vector<uint8_t>().swap(op->message);
    }
  }

  // One message of `n` bytes taken from the socket into `slot`.
  void Take(Slot& slot, size_t n) {
    if (n < kDeviceMsgHeader) return;  // not a message of the transport
    uint32_t kind = LoadU32(slot.data.get());
    uint32_t value = LoadU32(slot.data.get() + 4);
    if (kind == kDeviceMsgControlDone || kind == kDeviceMsgWriteDone || kind == kDeviceMsgWriteDoneReply) {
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
    }
    if (kind == kDeviceMsgReply || kind == kDeviceMsgWriteDoneReply) {
      // Kept for the next read, in the slot it was received into.
      slot.size = n - kDeviceMsgHeader;
      ++kept_;
    }
  }

  const std::unique_ptr<MessageLink> link_;
  const int fd_;      // the link's socket
  const int wakeFd_;  // eventfd: wakes the polling waiter
  const uint32_t sendWaitMs_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_.
  int sleepers_ = 0;        // waiters told when something changed
  bool receiving_ = false;  // one waiter takes messages from the socket
  bool inRecv_ = false;     // ... sleeping in recv() itself
  int receiveLimitMs_ = 0;  // the socket's receive time-out (0: none)
  bool closed_ = false;
  uint32_t closedStatus_ = win32::ERROR_BROKEN_PIPE;
  bool broken_ = false;
  Operations operations_;
  // Replies received and not yet read: kept_ of them from first_ on, in a
  // ring of reused buffers.
  std::vector<Slot> slots_;
  size_t first_ = 0;
  size_t kept_ = 0;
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


// The socket address of a loopback "tcp:" path (ParseLoopbackTcpPath).
bool LoopbackAddress(const std::string& path, struct sockaddr_storage* address, socklen_t* size) {
  bool ipv6 = false;
  uint16_t port = 0;
  if (!ParseLoopbackTcpPath(path, &ipv6, &port)) return false;
  *address = {};
  if (!ipv6) {
    struct sockaddr_in in {};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(port);
    std::memcpy(address, &in, sizeof in);
    *size = sizeof in;
    return true;
  }
  struct sockaddr_in6 in6 {};
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  in6.sin6_port = htons(port);
  std::memcpy(address, &in6, sizeof in6);
  *size = sizeof in6;
  return true;
}

// The file on a connected socket, with the eventfd that wakes its waiter.
std::shared_ptr<DeviceFile> MakeFile(int fd, bool stream, uint32_t sendWaitMs, uint32_t* error) {
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    *error = ConnectError(errno);
    close(fd);
    return nullptr;
  }
  std::unique_ptr<MessageLink> link;
  try {
    if (stream) {
      link = std::make_unique<StreamLink>(fd, kDeviceMsgHeader + kMaxPayload);
    } else {
      link = std::make_unique<SeqpacketLink>(fd);
    }
  } catch (const std::bad_alloc&) {
    close(wake);
    close(fd);
    *error = win32::ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
  try {
    return std::make_shared<SocketDeviceFile>(std::move(link), wake, sendWaitMs);
  } catch (const std::bad_alloc&) {
    close(wake);  // the link closes the socket
    *error = win32::ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

// One loopback TCP connection: one open of the driver.
std::shared_ptr<DeviceFile> OpenTcpDeviceFile(const std::string& path, uint32_t sendWaitMs, uint32_t* error) {
  struct sockaddr_storage address {};
  socklen_t size = 0;
  if (!LoopbackAddress(path, &address, &size)) {
    *error = win32::ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = ConnectError(errno);
    return nullptr;
  }
  // Connecting waits at most the send limit for the driver to accept.
  int r = 0;
  do {
    r = connect(fd, reinterpret_cast<struct sockaddr*>(&address), size);
  } while (r != 0 && errno == EINTR);
  if (r != 0 && errno == EINPROGRESS) {
    const Deadline deadline(sendWaitMs);
    for (;;) {
      struct pollfd p {};
      p.fd = fd;
      p.events = POLLOUT;
      int ready = poll(&p, 1, deadline.Remaining());
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) errno = ETIMEDOUT;
      if (ready > 0) {
        int failure = 0;
        socklen_t length = sizeof failure;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) failure = errno;
        errno = failure;
        r = failure == 0 ? 0 : -1;
      }
      break;
    }
  }
  if (r != 0) {
    // Nothing listens there (the simulator away or not started): no device.
    int e = errno;
    *error = (e == EADDRNOTAVAIL || e == ENETUNREACH || e == EAFNOSUPPORT) ? win32::ERROR_FILE_NOT_FOUND
                                                                          : ConnectError(e);
    close(fd);
    return nullptr;
  }
  // The waits read with blocking calls limited by a time-out; small
  // messages go out at once.
  const int one = 1;
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    *error = ConnectError(errno);
    close(fd);
    return nullptr;
  }
  return MakeFile(fd, true, sendWaitMs, error);
}

}  // namespace

bool DevicePathExists(const std::string& path) {
  // A TCP device has no node to look at: whether something listens is
  // learnt by connecting.
  if (IsTcpDevicePath(path)) return true;
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::shared_ptr<DeviceFile> OpenDeviceFile(const std::string& path, uint32_t sendWaitMs, uint32_t* error) {
  *error = win32::ERROR_SUCCESS;
  if (IsTcpDevicePath(path)) return OpenTcpDeviceFile(path, sendWaitMs, error);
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
  return MakeFile(fd, false, sendWaitMs, error);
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
