// The channel driver's device on Windows: the driver's device interface
// opened for overlapped I/O, or the virtual device transport over a loopback
// TCP connection ("tcp:HOST:PORT"); the interface list for the default path
// and the configuration manager's notifications for arrival and removal.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win_text.h"

#include <cfgmgr32.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwchar>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "platform/device.h"
#include "platform/platform.h"

namespace platform {
namespace {

// The channel driver's device interface class.
constexpr GUID kChannelInterfaceClass = {0x2A13A525, 0xF6E7, 0x41EE, {0x8D, 0x82, 0x79, 0x56, 0x35, 0x75, 0xB7, 0x0E}};
// Device paths are kept to what a path buffer of 260 characters holds.
constexpr size_t kMaxDevicePathChars = 259;
// The interface list is asked for again when it changed between its size and
// its contents; a list that never settles gives no device rather than a hang.
constexpr int kListAttempts = 8;

// Replies are at most a driver buffer long, and so is a request.
constexpr size_t kMaxPayload = 65536;
// On the TCP transport every message is preceded by its length (u32 LE, of
// kind, value and payload).
constexpr size_t kFramePrefix = 4;
constexpr size_t kMaxMessage = kDeviceMsgHeader + kMaxPayload;
constexpr size_t kMaxFrame = kFramePrefix + kMaxMessage;
// Received bytes wait here until their message is needed: room for a whole
// message behind one that is cut short.
constexpr size_t kInboundSize = 2 * kMaxFrame;
constexpr size_t kNotifyBufferSize = 16384;

using Clock = std::chrono::steady_clock;

// Milliseconds for the wait functions: INFINITE (all ones) is no limit, so
// a finite wait stays below it.
DWORD ClampWait(uint64_t ms) {
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

DWORD MsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left <= 0 ? 0 : ClampWait(static_cast<uint64_t>(left));
}

// A wait's end, fixed when the wait first asks how long it may take: a wait
// that finds what it waits for at once never reads the clock.
class Deadline {
 public:
  explicit Deadline(uint32_t scaledMs) : forever_(scaledMs == kDeviceWaitForever), ms_(forever_ ? 0 : RealMs(scaledMs)) {}
  // Milliseconds left for a wait function: INFINITE without limit.
  DWORD Remaining() const {
    if (forever_) return INFINITE;
    if (ms_ == 0) return 0;
    if (!started_) {
      end_ = Clock::now() + std::chrono::milliseconds(ms_);
      started_ = true;
      return ClampWait(ms_);
    }
    return MsUntil(end_);
  }

 private:
  bool forever_;
  uint64_t ms_;
  mutable bool started_ = false;
  mutable Clock::time_point end_;
};

// Closes a handle of the kernel when it goes out of scope.
struct HandleCloser {
  void operator()(HANDLE h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// ---- The driver's device ----------------------------------------------------

// Controls and writes go to the driver as overlapped I/O, each with an event
// of its own; reads go straight into the caller's buffer, so a read never
// outlives its wait: one that runs out is cancelled and its end awaited.
class HandleDeviceFile final : public DeviceFile {
 public:
  HandleDeviceFile(HANDLE file, HANDLE closedEvent) : file_(file), closedEvent_(closedEvent) {}
  ~HandleDeviceFile() override {
    // Nothing may still write into an OVERLAPPED or a buffer of this object.
    CancelIoEx(file_, nullptr);
    for (auto& op : operations_) op->Finish(file_);
    CloseHandle(file_);
    CloseHandle(closedEvent_);
  }

  uint32_t IssueControl(uint32_t code, const uint8_t* input, size_t length) override {
    return Issue(true, code, input, length);
  }
  uint32_t IssueWrite(const uint8_t* data, size_t length) override {
    return Issue(false, 0, data, length);
  }

  uint32_t AwaitCompletion(uint32_t waitMs, uint32_t* status) override {
    Deadline deadline(waitMs);
    for (;;) {
      std::shared_ptr<Operation> op;
      {
        std::lock_guard<std::mutex> hold(lock_);
        Reap();
        op = OldestLive();
        if (op) {
          DWORD transferred = 0;
          BOOL ok = GetOverlappedResult(file_, &op->overlapped, &transferred, FALSE);
          DWORD error = ok ? ERROR_SUCCESS : GetLastError();
          if (error != ERROR_IO_INCOMPLETE) {
            Erase(op);
            // Cut short by Shutdown: the file's status, not the cancellation.
            if (closed_ && error == ERROR_OPERATION_ABORTED) return closedStatus_;
            *status = error;
            return ERROR_SUCCESS;
          }
        }
        if (closed_) return closedStatus_;
      }
      HANDLE handles[2] = {closedEvent_, op ? op->overlapped.hEvent : nullptr};
      DWORD r = WaitForMultipleObjects(op ? 2 : 1, handles, FALSE, deadline.Remaining());
      if (r == WAIT_TIMEOUT) return WAIT_TIMEOUT;
      if (r == WAIT_FAILED) return GetLastError();
    }
  }

  uint32_t AwaitReply(uint8_t* buffer, size_t capacity, size_t* transferred, uint32_t waitMs) override {
    *transferred = 0;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (closed_) return closedStatus_;
    }
    UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!event) return GetLastError();
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD want = capacity > MAXDWORD ? MAXDWORD : static_cast<DWORD>(capacity);
    if (!ReadFile(file_, buffer, want, nullptr, &overlapped)) {
      DWORD error = GetLastError();
      if (error == ERROR_MORE_DATA) return Read(overlapped, transferred);
      if (error != ERROR_IO_PENDING) return error;
    }
    HANDLE handles[2] = {event.get(), closedEvent_};
    DWORD r = WaitForMultipleObjects(2, handles, FALSE, Deadline(waitMs).Remaining());
    // Given up (time-out or Shutdown): the read is cancelled and its end
    // awaited before the buffer goes back to the caller. A reply that came
    // meanwhile is the caller's all the same.
    if (r != WAIT_OBJECT_0) CancelIoEx(file_, &overlapped);
    uint32_t result = Read(overlapped, transferred);
    // Shutdown cancels the read before it sets its event, so the read's own
    // end may be what woke this wait: aborted then means shut down.
    if (result != ERROR_OPERATION_ABORTED) return result;
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return closedStatus_;
    return r == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
  }

  void CancelCompletion() override {
    std::lock_guard<std::mutex> hold(lock_);
    std::shared_ptr<Operation> op = OldestLive();
    if (!op) return;
    op->abandoned = true;
    // Dropped once the driver gives it back (at once when it already has).
    CancelIoEx(file_, &op->overlapped);
    Reap();
  }

  void Shutdown(uint32_t status) override {
    std::lock_guard<std::mutex> hold(lock_);
    if (!closed_) {
      closed_ = true;
      closedStatus_ = status;
    }
    CancelIoEx(file_, nullptr);
    SetEvent(closedEvent_);
  }

 private:
  // A control or a write from its issue to the take of its completion.
  struct Operation {
    OVERLAPPED overlapped{};
    std::vector<uint8_t> data;  // the driver may read it until completion
    bool abandoned = false;
    ~Operation() {
      if (overlapped.hEvent != nullptr) CloseHandle(overlapped.hEvent);
    }
    bool Completed(HANDLE file) {
      DWORD n = 0;
      return GetOverlappedResult(file, &overlapped, &n, FALSE) || GetLastError() != ERROR_IO_INCOMPLETE;
    }
    void Finish(HANDLE file) {
      DWORD n = 0;
      GetOverlappedResult(file, &overlapped, &n, TRUE);
    }
  };

  uint32_t Issue(bool control, uint32_t code, const uint8_t* payload, size_t length) {
    if (length > MAXDWORD) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return closedStatus_;
    Reap();
    std::shared_ptr<Operation> op;
    try {
      op = std::make_shared<Operation>();
      if (length != 0) op->data.assign(payload, payload + length);
    } catch (const std::bad_alloc&) {
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    op->overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (op->overlapped.hEvent == nullptr) return GetLastError();
    void* bytes = length != 0 ? op->data.data() : nullptr;
    BOOL ok = control ? DeviceIoControl(file_, code, bytes, static_cast<DWORD>(length), nullptr, 0, nullptr,
                                        &op->overlapped)
                      : WriteFile(file_, bytes, static_cast<DWORD>(length), nullptr, &op->overlapped);
    if (!ok) {
      DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) return error;
    }
    // Also when it completed at once: its completion is taken by the wait.
    try {
      operations_.push_back(op);
    } catch (const std::bad_alloc&) {
      CancelIoEx(file_, &op->overlapped);
      op->Finish(file_);
      return ERROR_NOT_ENOUGH_MEMORY;
    }
    return ERROR_IO_PENDING;
  }

  // The result of a read that has ended (or is ending: waits for it).
  uint32_t Read(OVERLAPPED& overlapped, size_t* transferred) {
    DWORD n = 0;
    BOOL ok = GetOverlappedResult(file_, &overlapped, &n, TRUE);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // A reply longer than the buffer: as much as fits, like the transport.
    if (error == ERROR_MORE_DATA) error = ERROR_SUCCESS;
    if (error == ERROR_SUCCESS) *transferred = n;
    return error;
  }

  std::shared_ptr<Operation> OldestLive() {
    for (auto& op : operations_) {
      if (!op->abandoned) return op;
    }
    return nullptr;
  }

  void Erase(const std::shared_ptr<Operation>& op) {
    auto it = std::find(operations_.begin(), operations_.end(), op);
    if (it != operations_.end()) operations_.erase(it);
  }

  // Drops the cancelled operations the driver has given back.
  void Reap() {
    for (auto it = operations_.begin(); it != operations_.end();) {
      if ((*it)->abandoned && (*it)->Completed(file_)) {
        it = operations_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const HANDLE file_;
  const HANDLE closedEvent_;  // manual reset: set by Shutdown
  std::mutex lock_;
  // Guarded by lock_.
  bool closed_ = false;
  uint32_t closedStatus_ = ERROR_BROKEN_PIPE;
  std::deque<std::shared_ptr<Operation>> operations_;
};

// ---- The virtual device transport over loopback TCP --------------------------

// Winsock is started once for the process and left running.
int StartWinsock() {
  static std::once_flag once;
  static int result = 0;
  std::call_once(once, [] {
    WSADATA data;
    result = WSAStartup(MAKEWORD(2, 2), &data);
  });
  return result;
}

uint32_t SocketError(int e) {
  switch (e) {
    case WSAECONNREFUSED:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case WSAEADDRNOTAVAIL:
      return ERROR_FILE_NOT_FOUND;
    case WSAEACCES:
      return ERROR_ACCESS_DENIED;
    case WSAENOBUFS:
    case WSAEMFILE:
      return ERROR_NOT_ENOUGH_MEMORY;
    case WSAETIMEDOUT:
      return ERROR_SEM_TIMEOUT;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// The socket address of a loopback "tcp:" path (ParseLoopbackTcpPath);
// anything else is refused, so the engine never talks to the network.
bool ParseTcpPath(const std::string& path, sockaddr_storage& address, int& length) {
  bool ipv6 = false;
  uint16_t port = 0;
  if (!ParseLoopbackTcpPath(path, &ipv6, &port)) return false;
  std::memset(&address, 0, sizeof address);
  if (!ipv6) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port);
  v6->sin6_addr = in6addr_loopback;
  length = sizeof(sockaddr_in6);
  return true;
}

// The messages of the virtual device transport, each behind its length, on
// one TCP connection. The semantics are those of the Linux transport: one
// waiter at a time takes bytes from the socket (the others wait to be told
// that something changed), messages are looked at one at a time and only as
// far as a wait needs them, replies are kept until read.
class TcpDeviceFile final : public DeviceFile {
 public:
  TcpDeviceFile(SOCKET socket, HANDLE socketEvent, HANDLE wakeEvent, uint32_t sendWaitMs)
      : socket_(socket),
        socketEvent_(socketEvent),
        wakeEvent_(wakeEvent),
        sendWaitMs_(sendWaitMs),
        inbound_(std::make_unique_for_overwrite<uint8_t[]>(kInboundSize)) {}
  ~TcpDeviceFile() override {
    closesocket(socket_);
    CloseHandle(socketEvent_);
    CloseHandle(wakeEvent_);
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
        return ERROR_SUCCESS;
      }
      // Not taken in time, and nothing of it sent: the caller cancels it.
      // (One sent in part breaks the connection instead, see NextToSend.)
      if (!op->sent && op->offset == 0 && Clock::now() >= op->sendBy) return WAIT_TIMEOUT;
      return std::nullopt;
    });
  }

  uint32_t AwaitReply(uint8_t* buffer, size_t capacity, size_t* transferred, uint32_t waitMs) override {
    *transferred = 0;
    return Wait(Deadline(waitMs), [this, buffer, capacity, transferred]() -> std::optional<uint32_t> {
      if (kept_.empty()) return std::nullopt;
      std::vector<uint8_t>& reply = kept_.front();
      size_t n = std::min(reply.size(), capacity);
      if (n != 0) std::memcpy(buffer, reply.data(), n);
      *transferred = n;
      spare_.push_back(std::move(reply));
      kept_.pop_front();
      return ERROR_SUCCESS;
    });
  }

  void CancelCompletion() override {
    std::lock_guard<std::mutex> hold(lock_);
    auto op = OldestLive();
    if (op == operations_.end()) return;
    if (!op->sent && op->offset != 0) {
      // Part of it is on the wire: the stream cannot take it back.
      broken_ = true;
      operations_.erase(op);
    } else if (op->done || !op->sent) {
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
    shutdown(socket_, SD_BOTH);
    Wake();
    changed_.notify_all();
  }

 private:
  struct Operation {
    std::vector<uint8_t> message;  // the frame, kept while not all of it is sent
    size_t offset = 0;             // bytes of it the socket has taken
    Clock::time_point sendBy;
    bool sent = false;       // all of it taken by the socket
    bool done = false;       // its completion status is known
    bool abandoned = false;  // cancelled: dropped when its completion comes
    uint32_t status = 0;
  };
  using Operations = std::vector<Operation>;

  uint32_t Issue(uint32_t kind, uint32_t value, const uint8_t* payload, size_t length) {
    std::lock_guard<std::mutex> hold(lock_);
    if (closed_) return closedStatus_;
    if (broken_) return ERROR_BROKEN_PIPE;
    if (length > kMaxPayload) return ERROR_INVALID_PARAMETER;
    uint8_t head[kFramePrefix + kDeviceMsgHeader];
    StoreU32(head, static_cast<uint32_t>(kDeviceMsgHeader + length));
    StoreU32(head + kFramePrefix, kind);
    StoreU32(head + kFramePrefix + 4, value);
    size_t total = sizeof head + length;
    size_t taken = 0;
    if (!HasUnsent()) {
      // Nothing waits before it: straight to the socket, without a copy.
      WSABUF parts[2];
      parts[0].len = sizeof head;
      parts[0].buf = reinterpret_cast<char*>(head);
      parts[1].len = static_cast<ULONG>(length);
      parts[1].buf = reinterpret_cast<char*>(const_cast<uint8_t*>(payload));
      DWORD sent = 0;
      if (WSASend(socket_, parts, length != 0 ? 2 : 1, &sent, 0, nullptr, nullptr) == 0) {
        taken = sent;
      } else if (WSAGetLastError() != WSAEWOULDBLOCK) {
        broken_ = true;
        return ERROR_BROKEN_PIPE;
      }
    }
    Operation op;
    if (taken == total) {
      op.sent = true;
      operations_.push_back(std::move(op));
      return ERROR_IO_PENDING;
    }
    // The rest is kept and sent by the waits.
    op.message.resize(total);
    std::memcpy(op.message.data(), head, sizeof head);
    if (length != 0) std::memcpy(op.message.data() + sizeof head, payload, length);
    op.offset = taken;
    op.sendBy = Clock::now() + std::chrono::milliseconds(RealMs(sendWaitMs_));
    operations_.push_back(std::move(op));
    Flush();
    if (broken_) {
      operations_.pop_back();
      return ERROR_BROKEN_PIPE;
    }
    // A waiter sleeping on the socket must now also watch the send time.
    if (!operations_.back().sent) Wake();
    return ERROR_IO_PENDING;
  }

  // Runs `ready` under the lock until it gives a result, looking at one
  // received message at a time in between and waiting for more without the
  // lock.
  template <typename Ready>
  uint32_t Wait(const Deadline& deadline, Ready ready) {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (!broken_ && !closed_ && HasUnsent()) Flush();
      if (std::optional<uint32_t> result = ready()) return *result;
      // What has arrived is taken, also after Shutdown.
      if (TakeMessage()) continue;
      if (!receiving_ && !broken_ && !closed_ && ReceiveSome()) continue;
      if (closed_) return closedStatus_;
      if (broken_) return ERROR_BROKEN_PIPE;
      DWORD left = deadline.Remaining();
      if (left == 0) return WAIT_TIMEOUT;
      left = std::min(left, SendTimeLeft());
      if (receiving_) {
        ++sleepers_;
        if (left == INFINITE) {
          changed_.wait(hold);
        } else {
          changed_.wait_for(hold, std::chrono::milliseconds(left));
        }
        --sleepers_;
        continue;
      }
      receiving_ = true;
      hold.unlock();
      HANDLE handles[2] = {socketEvent_, wakeEvent_};
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, left);
      if (r == WAIT_OBJECT_0) {
        // Clears the event; the receive and send calls above re-arm it.
        WSANETWORKEVENTS events;
        WSAEnumNetworkEvents(socket_, socketEvent_, &events);
      }
      hold.lock();
      if (r == WAIT_FAILED) broken_ = true;
      receiving_ = false;
      if (sleepers_ != 0) changed_.notify_all();
    }
  }

  void Wake() {
    SetEvent(wakeEvent_);
  }

  // Takes what the socket holds now, without waiting. True when bytes came.
  bool ReceiveSome() {
    if (inStart_ != 0 && kInboundSize - inEnd_ < kMaxFrame) {
      std::memmove(inbound_.get(), inbound_.get() + inStart_, inEnd_ - inStart_);
      inEnd_ -= inStart_;
      inStart_ = 0;
    }
    int room = static_cast<int>(kInboundSize - inEnd_);
    int n = recv(socket_, reinterpret_cast<char*>(inbound_.get() + inEnd_), room, 0);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      return true;
    }
    // 0: the driver closed the connection.
    if (n == 0 || WSAGetLastError() != WSAEWOULDBLOCK) broken_ = true;
    return false;
  }

  // Looks at the next whole message received, if there is one. A length the
  // transport cannot have breaks the connection: nothing behind it can be
  // trusted to start a message.
  bool TakeMessage() {
    size_t available = inEnd_ - inStart_;
    if (available < kFramePrefix) return false;
    uint32_t length = LoadU32(inbound_.get() + inStart_);
    if (length < kDeviceMsgHeader || length > kMaxMessage) {
      broken_ = true;
      inStart_ = inEnd_ = 0;
      return false;
    }
    if (available - kFramePrefix < length) return false;
    Take(inbound_.get() + inStart_ + kFramePrefix, length);
    inStart_ += kFramePrefix + length;
    if (inStart_ == inEnd_) inStart_ = inEnd_ = 0;
    return true;
  }

  // One message of `n` bytes (n >= the header).
  void Take(const uint8_t* message, size_t n) {
    uint32_t kind = LoadU32(message);
    uint32_t value = LoadU32(message + 4);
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
      // Kept for the next read, in a buffer of an earlier reply when one is free.
      std::vector<uint8_t> reply;
      if (!spare_.empty()) {
        reply = std::move(spare_.back());
        spare_.pop_back();
      }
      reply.assign(message + kDeviceMsgHeader, message + n);
      kept_.push_back(std::move(reply));
    }
  }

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

  // The oldest message not yet all sent, unless its time to be sent is over:
  // one that has not started waits for its cancellation then, and so do the
  // ones behind it; one sent in part breaks the connection (the rest of the
  // stream would be read as part of it).
  Operations::iterator NextToSend() {
    for (auto it = operations_.begin(); it != operations_.end(); ++it) {
      if (it->sent) continue;
      if (Clock::now() < it->sendBy) return it;
      if (it->offset != 0) broken_ = true;
      return operations_.end();
    }
    return operations_.end();
  }

  // Milliseconds until the next message to send is given up; INFINITE when
  // there is none.
  DWORD SendTimeLeft() {
    auto op = NextToSend();
    return op == operations_.end() ? INFINITE : MsUntil(op->sendBy);
  }

  // Hands the socket what it takes now, in order, without waiting.
  void Flush() {
    for (auto op = NextToSend(); op != operations_.end() && !broken_; op = NextToSend()) {
      size_t left = op->message.size() - op->offset;
      int n = send(socket_, reinterpret_cast<const char*>(op->message.data() + op->offset), static_cast<int>(left), 0);
      if (n == SOCKET_ERROR) {
        if (WSAGetLastError() != WSAEWOULDBLOCK) broken_ = true;
        return;
      }
      op->offset += static_cast<size_t>(n);
      if (op->offset == op->message.size()) {
        op->sent = true;
        std::vector<uint8_t>().swap(op->message);
      }
    }
  }

  const SOCKET socket_;
  const HANDLE socketEvent_;  // the socket's network events (manual reset)
  const HANDLE wakeEvent_;    // wakes the waiter on the socket (auto reset)
  const uint32_t sendWaitMs_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Guarded by lock_.
  int sleepers_ = 0;
  bool receiving_ = false;
  bool closed_ = false;
  uint32_t closedStatus_ = ERROR_BROKEN_PIPE;
  bool broken_ = false;
  Operations operations_;
  // Bytes received and not yet looked at: inStart_ to inEnd_.
  std::unique_ptr<uint8_t[]> inbound_;
  size_t inStart_ = 0;
  size_t inEnd_ = 0;
  // Replies received and not yet read, and buffers of replies read.
  std::deque<std::vector<uint8_t>> kept_;
  std::vector<std::vector<uint8_t>> spare_;
};

std::shared_ptr<DeviceFile> OpenTcp(const std::string& path, uint32_t sendWaitMs, uint32_t* error) {
  sockaddr_storage address;
  int addressLength = 0;
  if (!ParseTcpPath(path, address, addressLength)) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  if (int started = StartWinsock(); started != 0) {
    *error = SocketError(started);
    return nullptr;
  }
  SOCKET s = WSASocketW(address.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    *error = SocketError(WSAGetLastError());
    return nullptr;
  }
  HANDLE socketEvent = WSACreateEvent();
  HANDLE wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  auto fail = [&](uint32_t code) -> std::shared_ptr<DeviceFile> {
    closesocket(s);
    if (socketEvent != WSA_INVALID_EVENT) CloseHandle(socketEvent);
    if (wakeEvent != nullptr) CloseHandle(wakeEvent);
    *error = code;
    return nullptr;
  };
  if (socketEvent == WSA_INVALID_EVENT || wakeEvent == nullptr) return fail(ERROR_NOT_ENOUGH_MEMORY);
  // Requests are small and answered at once: no waiting to fill a segment.
  BOOL noDelay = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  // Makes the socket non-blocking; the events drive every wait.
  if (WSAEventSelect(s, socketEvent, FD_CONNECT | FD_READ | FD_WRITE | FD_CLOSE) != 0) {
    return fail(SocketError(WSAGetLastError()));
  }
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), addressLength) != 0) {
    int e = WSAGetLastError();
    if (e != WSAEWOULDBLOCK) return fail(SocketError(e));
    // The driver must accept within the send limit.
    DWORD limit = sendWaitMs == kDeviceWaitForever ? INFINITE : ClampWait(RealMs(sendWaitMs));
    Clock::time_point end = Clock::now() + std::chrono::milliseconds(limit == INFINITE ? 0 : limit);
    for (;;) {
      DWORD r = WaitForSingleObject(socketEvent, limit == INFINITE ? INFINITE : MsUntil(end));
      if (r == WAIT_TIMEOUT) return fail(ERROR_SEM_TIMEOUT);
      if (r != WAIT_OBJECT_0) return fail(ERROR_GEN_FAILURE);
      WSANETWORKEVENTS events;
      if (WSAEnumNetworkEvents(s, socketEvent, &events) != 0) return fail(SocketError(WSAGetLastError()));
      if ((events.lNetworkEvents & FD_CONNECT) == 0) continue;
      if (events.iErrorCode[FD_CONNECT_BIT] != 0) return fail(SocketError(events.iErrorCode[FD_CONNECT_BIT]));
      // Whatever else came with it is found by the first receive.
      if ((events.lNetworkEvents & (FD_READ | FD_CLOSE)) != 0) SetEvent(wakeEvent);
      break;
    }
  }
  try {
    return std::make_shared<TcpDeviceFile>(s, socketEvent, wakeEvent, sendWaitMs);
  } catch (const std::bad_alloc&) {
    return fail(ERROR_NOT_ENOUGH_MEMORY);
  }
}

// ---- Watchers -----------------------------------------------------------------

// For a device that has no arrival or removal events: nothing to stop.
class SilentWatcher final : public DirectoryWatcher {};

class ChangeWatcher final : public DirectoryWatcher {
 public:
  ChangeWatcher(HANDLE directory, HANDLE stop, HANDLE io, Callback callback)
      : directory_(directory), stop_(stop), io_(io), callback_(std::move(callback)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ChangeWatcher() override {
    SetEvent(stop_);
    thread_.join();
    CloseHandle(directory_);
    CloseHandle(stop_);
    CloseHandle(io_);
  }

 private:
  // Offsets in a FILE_NOTIFY_INFORMATION record.
  static constexpr size_t kNextOffset = 0;
  static constexpr size_t kAction = 4;
  static constexpr size_t kNameLength = 8;
  static constexpr size_t kName = 12;

  void Run() {
    alignas(DWORD) uint8_t buffer[kNotifyBufferSize];
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = io_;
      ResetEvent(io_);
      if (!ReadDirectoryChangesW(directory_, buffer, sizeof buffer, FALSE,
                                 FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME, nullptr, &overlapped,
                                 nullptr)) {
        return;
      }
      HANDLE handles[2] = {stop_, io_};
      DWORD r = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
      DWORD n = 0;
      if (r != WAIT_OBJECT_0 + 1) {
        CancelIoEx(directory_, &overlapped);
        GetOverlappedResult(directory_, &overlapped, &n, TRUE);
        return;
      }
      if (!GetOverlappedResult(directory_, &overlapped, &n, FALSE)) return;
      // n == 0: more changes than the buffer held; they are lost.
      Deliver(buffer, n);
    }
  }

  void Deliver(const uint8_t* buffer, size_t size) {
    size_t offset = 0;
    while (offset <= size && size - offset >= kName) {
      const uint8_t* record = buffer + offset;
      uint32_t next = LoadU32(record + kNextOffset);
      uint32_t action = LoadU32(record + kAction);
      uint32_t nameBytes = LoadU32(record + kNameLength);
      if (nameBytes > size - offset - kName) return;
      std::wstring name(nameBytes / sizeof(wchar_t), L'\0');
      if (!name.empty()) std::memcpy(name.data(), record + kName, name.size() * sizeof(wchar_t));
      std::string text = WideToUtf8(name);
      if (!text.empty()) {
        if (action == FILE_ACTION_ADDED || action == FILE_ACTION_RENAMED_NEW_NAME) callback_(text, true);
        if (action == FILE_ACTION_REMOVED || action == FILE_ACTION_RENAMED_OLD_NAME) callback_(text, false);
      }
      if (next == 0) return;
      offset += next;
    }
  }

  HANDLE directory_;
  HANDLE stop_;
  HANDLE io_;
  Callback callback_;
  std::thread thread_;
};

// CM_Register_Notification and CM_Unregister_Notification, which older
// systems lack: looked up at run time.
using RegisterNotificationFn = CONFIGRET(WINAPI*)(PCM_NOTIFY_FILTER, PVOID, PCM_NOTIFY_CALLBACK, PHCMNOTIFICATION);
using UnregisterNotificationFn = CONFIGRET(WINAPI*)(HCMNOTIFICATION);

struct NotificationApi {
  RegisterNotificationFn registerFn = nullptr;
  UnregisterNotificationFn unregisterFn = nullptr;
};

const NotificationApi& Notifications() {
  static const NotificationApi api = [] {
    NotificationApi found;
    // From the system directory only; kept loaded for the process.
    HMODULE module = LoadLibraryExW(L"CfgMgr32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return found;
    auto reg = reinterpret_cast<RegisterNotificationFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "CM_Register_Notification")));
    auto unreg = reinterpret_cast<UnregisterNotificationFn>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "CM_Unregister_Notification")));
    if (reg != nullptr && unreg != nullptr) {
      found.registerFn = reg;
      found.unregisterFn = unreg;
    }
    return found;
  }();
  return api;
}

}  // namespace

std::string DeviceNotificationFacility() { return Notifications().registerFn != nullptr ? "CfgMgr32" : ""; }

namespace {

// A device path as the engine uses it: the third character '?' of a
// symbolic link becomes '.', at most 259 characters.
std::string DevicePathFromLink(std::wstring link) {
  if (link.size() > kMaxDevicePathChars) link.resize(kMaxDevicePathChars);
  if (link.size() > 2 && link[2] == L'?') link[2] = L'.';
  return WideToUtf8(link);
}

// Arrivals and removals of the channel driver's interfaces, from the
// configuration manager on a thread of the system.
class InterfaceWatcher final : public DirectoryWatcher {
 public:
  InterfaceWatcher(const NotificationApi& api, DeviceWatchCallback callback)
      : api_(api), callback_(std::move(callback)) {}
  ~InterfaceWatcher() override {
    // Waits for a callback under way; never called from one.
    if (registration_ != nullptr) api_.unregisterFn(registration_);
  }

  bool Register() {
    CM_NOTIFY_FILTER filter{};
    filter.cbSize = sizeof filter;
    filter.FilterType = CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE;
    filter.u.DeviceInterface.ClassGuid = kChannelInterfaceClass;
    return api_.registerFn(&filter, this, &InterfaceWatcher::OnEvent, &registration_) == CR_SUCCESS;
  }

 private:
  static DWORD CALLBACK OnEvent(HCMNOTIFICATION, PVOID context, CM_NOTIFY_ACTION action, PCM_NOTIFY_EVENT_DATA data,
                                DWORD size) {
    if (action != CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL && action != CM_NOTIFY_ACTION_DEVICEINTERFACEREMOVAL) {
      return ERROR_SUCCESS;
    }
    if (context == nullptr || data == nullptr) return ERROR_SUCCESS;
    auto* start = reinterpret_cast<const uint8_t*>(data);
    auto* link = reinterpret_cast<const uint8_t*>(data->u.DeviceInterface.SymbolicLink);
    size_t linkOffset = static_cast<size_t>(link - start);
    if (size < linkOffset || data->FilterType != CM_NOTIFY_FILTER_TYPE_DEVICEINTERFACE ||
        !IsEqualGUID(data->u.DeviceInterface.ClassGuid, kChannelInterfaceClass)) {
      return ERROR_SUCCESS;
    }
    // The link ends at its terminator or at the end of the event's data.
    size_t chars = wcsnlen(data->u.DeviceInterface.SymbolicLink, (size - linkOffset) / sizeof(wchar_t));
    try {
      std::string path = DevicePathFromLink(std::wstring(data->u.DeviceInterface.SymbolicLink, chars));
      static_cast<InterfaceWatcher*>(context)->callback_(action == CM_NOTIFY_ACTION_DEVICEINTERFACEARRIVAL, path);
    } catch (const std::exception&) {
      // Out of memory: this event is lost, the system's thread goes on.
    }
    // Never vetoes anything.
    return ERROR_SUCCESS;
  }

  const NotificationApi& api_;
  DeviceWatchCallback callback_;
  HCMNOTIFICATION registration_ = nullptr;
};

}  // namespace

bool DevicePathExists(const std::string& path) {
  if (path.empty()) return false;
  // Presence of the TCP transport is found by connecting.
  if (IsTcpDevicePath(path)) return true;
  std::wstring wide = Utf8ToWide(path);
  if (::GetFileAttributesW(wide.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  // A device path has no attributes: opened without access instead.
  HANDLE h = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    return true;
  }
  DWORD e = GetLastError();
  return e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION;
}

std::shared_ptr<DeviceFile> OpenDeviceFile(const std::string& path, uint32_t sendWaitMs, uint32_t* error) {
  *error = ERROR_SUCCESS;
  if (path.empty()) {
    *error = ERROR_FILE_NOT_FOUND;
    return nullptr;
  }
  if (IsTcpDevicePath(path)) return OpenTcp(path, sendWaitMs, error);
  HANDLE file = CreateFileW(Utf8ToWide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    *error = GetLastError();
    return nullptr;
  }
  HANDLE closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (closed == nullptr) {
    *error = GetLastError();
    CloseHandle(file);
    return nullptr;
  }
  try {
    return std::make_shared<HandleDeviceFile>(file, closed);
  } catch (const std::bad_alloc&) {
    CloseHandle(closed);
    CloseHandle(file);
    *error = ERROR_NOT_ENOUGH_MEMORY;
    return nullptr;
  }
}

std::unique_ptr<DirectoryWatcher> WatchDirectory(const std::string& directory,
                                                 DirectoryWatcher::Callback callback) {
  std::wstring wide = Utf8ToWide(directory.empty() ? std::string(".") : directory);
  HANDLE handle = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  UniqueHandle dir(handle);
  UniqueHandle stop(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  UniqueHandle io(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop || !io) return nullptr;
  try {
    auto watcher = std::make_unique<ChangeWatcher>(dir.get(), stop.get(), io.get(), std::move(callback));
    dir.release();
    stop.release();
    io.release();
    return watcher;
  } catch (const std::exception&) {
    // No watcher thread: the device is still opened on demand, only arrival
    // and removal go unnoticed.
    return nullptr;
  }
}

std::string DefaultDevicePath() {
  GUID interfaceClass = kChannelInterfaceClass;
  for (int attempt = 0; attempt < kListAttempts; ++attempt) {
    ULONG length = 0;
    if (CM_Get_Device_Interface_List_SizeW(&length, &interfaceClass, nullptr, CM_GET_DEVICE_INTERFACE_LIST_PRESENT) !=
            CR_SUCCESS ||
        length <= 1) {
      return {};
    }
    // Two terminators more than asked for: the first entry always ends.
    std::vector<wchar_t> list(static_cast<size_t>(length) + 2, L'\0');
    CONFIGRET r = CM_Get_Device_Interface_ListW(&interfaceClass, nullptr, list.data(), length,
                                                CM_GET_DEVICE_INTERFACE_LIST_PRESENT);
    if (r == CR_BUFFER_SMALL) continue;  // an interface came meanwhile
    if (r != CR_SUCCESS) return {};
    return DevicePathFromLink(std::wstring(list.data()));
  }
  return {};
}

std::unique_ptr<DirectoryWatcher> WatchDevice(const std::string& path, DeviceWatchCallback callback) {
  if (IsTcpDevicePath(path)) return std::make_unique<SilentWatcher>();
  const NotificationApi& api = Notifications();
  // Without the registration entry points the device is used without
  // arrival and removal events.
  if (api.registerFn == nullptr) return std::make_unique<SilentWatcher>();
  auto watcher = std::make_unique<InterfaceWatcher>(api, std::move(callback));
  if (!watcher->Register()) return nullptr;
  return watcher;
}

}  // namespace platform
