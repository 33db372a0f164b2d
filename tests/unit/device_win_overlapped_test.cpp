// The Windows platform layer's driver device (overlapped I/O on a handle)
// against an overlapped message-mode named pipe standing in for the driver:
// the test holds the pipe's server end and plays the driver byte by byte.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/device.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Win32 codes, written out here so that a wrong constant in the code under
// test cannot hide behind the same constant.
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kBrokenPipe = 109;
constexpr uint32_t kPipeClosing = 232;
constexpr uint32_t kTimeout = 258;
constexpr uint32_t kPending = 997;

// Short waits: the pipe answers at once, so these only bound a failure.
constexpr uint32_t kWaitMs = 500;
constexpr uint32_t kShortMs = 200;
// A wait that something else must end: long enough that ending well before
// it proves the wake-up, finite so that a wake-up that never comes fails
// the test instead of hanging it.
constexpr uint32_t kLongMs = 3000;
constexpr auto kWokenWithin = std::chrono::milliseconds(1500);

std::string Narrow(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w) out.push_back(static_cast<char>(c));  // the names here are ASCII
  return out;
}

// A name no other test (or run) uses at the same time.
std::wstring UniquePipeName() {
  static std::atomic<unsigned> counter{0};
  return L"\\\\.\\pipe\\quillon-device-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(counter++);
}

// The driver's end: one instance of an overlapped message pipe.
class PipeServer {
 public:
  PipeServer() : name_(UniquePipeName()) {
    pipe_ = CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
  ~PipeServer() {
    Close();
    if (event_ != nullptr) CloseHandle(event_);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  bool Valid() const { return pipe_ != INVALID_HANDLE_VALUE && event_ != nullptr; }
  std::string Path() const { return Narrow(name_); }

  // After the client has opened its end: true when connected.
  bool Connect() {
    OVERLAPPED o = Overlapped();
    if (ConnectNamedPipe(pipe_, &o)) return true;
    DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) return true;
    if (e != ERROR_IO_PENDING) return false;
    return Finish(o, nullptr) == ERROR_SUCCESS;
  }

  // One message; the Win32 result.
  DWORD Send(const Bytes& message) {
    OVERLAPPED o = Overlapped();
    if (!WriteFile(pipe_, message.data(), static_cast<DWORD>(message.size()), nullptr, &o)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) return e;
    }
    return Finish(o, nullptr);
  }

  // The next message (up to 4096 bytes); empty on failure or time-out.
  Bytes Receive() {
    Bytes out(4096);
    OVERLAPPED o = Overlapped();
    if (!ReadFile(pipe_, out.data(), static_cast<DWORD>(out.size()), nullptr, &o)) {
      DWORD e = GetLastError();
      if (e != ERROR_IO_PENDING) return {};
    }
    DWORD n = 0;
    if (Finish(o, &n) != ERROR_SUCCESS) return {};
    out.resize(n);
    return out;
  }

  void Close() {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

 private:
  OVERLAPPED Overlapped() {
    ResetEvent(event_);
    OVERLAPPED o{};
    o.hEvent = event_;
    return o;
  }
  // Waits (bounded) for the server's own operation; cancels it when it does
  // not end, so nothing outlives the OVERLAPPED on the stack.
  DWORD Finish(OVERLAPPED& o, DWORD* n) {
    DWORD got = 0;
    if (WaitForSingleObject(event_, 2000) != WAIT_OBJECT_0) CancelIoEx(pipe_, &o);
    DWORD r = GetOverlappedResult(pipe_, &o, &got, TRUE) ? ERROR_SUCCESS : GetLastError();
    if (n != nullptr) *n = got;
    return r;
  }

  std::wstring name_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

class DeviceWinOverlappedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Valid()) << GetLastError();
    uint32_t error = 99;
    file_ = platform::OpenDeviceFile(server_.Path(), kWaitMs, &error);
    ASSERT_NE(file_, nullptr) << error;
    EXPECT_EQ(error, kSuccess);
    ASSERT_TRUE(server_.Connect());
  }

  PipeServer server_;
  std::shared_ptr<platform::DeviceFile> file_;
};

TEST_F(DeviceWinOverlappedTest, AWriteCompletesAndTheDriverReadsExactlyItsBytes) {
  const uint8_t request[] = {0x01, 0x02, 0xFE, 0x00, 0x7F};
  EXPECT_EQ(file_->IssueWrite(request, sizeof request), kPending);
  uint32_t status = 99;
  EXPECT_EQ(file_->AwaitCompletion(kWaitMs, &status), kSuccess);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(server_.Receive(), (Bytes{0x01, 0x02, 0xFE, 0x00, 0x7F}));
  // Nothing else pending: the next wait runs out.
  EXPECT_EQ(file_->AwaitCompletion(kShortMs, &status), kTimeout);

  // Two writes in a row: completions in order, each message whole.
  const uint8_t first[] = {'a'};
  const uint8_t second[] = {'b', 'c'};
  EXPECT_EQ(file_->IssueWrite(first, sizeof first), kPending);
  EXPECT_EQ(file_->IssueWrite(second, sizeof second), kPending);
  EXPECT_EQ(file_->AwaitCompletion(kWaitMs, &status), kSuccess);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(file_->AwaitCompletion(kWaitMs, &status), kSuccess);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(server_.Receive(), (Bytes{'a'}));
  EXPECT_EQ(server_.Receive(), (Bytes{'b', 'c'}));
}

TEST_F(DeviceWinOverlappedTest, RepliesAreDeliveredWithTheirLengthAndCutToTheBuffer) {
  // A reply that fits; the bytes past it stay as they were.
  ASSERT_EQ(server_.Send(Bytes{'r', 'e', 'p', 'l', 'y'}), 0u);
  uint8_t buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  size_t transferred = 99;
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, kWaitMs), kSuccess);
  EXPECT_EQ(transferred, 5u);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{'r', 'e', 'p', 'l', 'y', 0xEE, 0xEE, 0xEE}));

  // One longer than the buffer: success with as much as fits, nothing
  // written past the capacity (a driver's "more data" is no failure).
  // What becomes of the rest is not checked here: the device is opened as a
  // driver is, so the pipe's client end reads in byte mode, where the rest
  // runs into the next message (a driver's read takes one reply).
  ASSERT_EQ(server_.Send(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0u);
  std::fill(std::begin(buffer), std::end(buffer), 0xEE);
  EXPECT_EQ(file_->AwaitReply(buffer, 4, &transferred, kWaitMs), kSuccess);
  EXPECT_EQ(transferred, 4u);
  EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(DeviceWinOverlappedTest, AReplyAfterATimedOutWaitGoesToTheNextWaitNotTheOldBuffer) {
  uint8_t old[16];
  size_t transferred = 99;
  EXPECT_EQ(file_->AwaitReply(old, sizeof old, &transferred, kShortMs), kTimeout);
  EXPECT_EQ(transferred, 0u);

  // The caller has its buffer back and uses it for something else.
  std::fill(std::begin(old), std::end(old), 0x5A);
  ASSERT_EQ(server_.Send(Bytes{'l', 'a', 't', 'e'}), 0u);
  Sleep(kShortMs);
  EXPECT_EQ(Bytes(old, old + 16), Bytes(16, 0x5A));

  uint8_t fresh[16] = {};
  EXPECT_EQ(file_->AwaitReply(fresh, sizeof fresh, &transferred, kWaitMs), kSuccess);
  EXPECT_EQ(transferred, 4u);
  EXPECT_EQ(Bytes(fresh, fresh + transferred), (Bytes{'l', 'a', 't', 'e'}));
  EXPECT_EQ(Bytes(old, old + 16), Bytes(16, 0x5A));
}

TEST_F(DeviceWinOverlappedTest, ShutdownWakesABlockedReplyWaitWithItsStatus) {
  constexpr uint32_t kGone = 1167;  // device not connected
  auto waiter = std::async(std::launch::async, [this] {
    uint8_t buffer[16];
    size_t transferred = 99;
    uint32_t r = file_->AwaitReply(buffer, sizeof buffer, &transferred, kLongMs);
    return std::make_pair(r, transferred);
  });
  // Let the waiter block in its read first.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(kShortMs)), std::future_status::timeout);
  file_->Shutdown(kGone);
  ASSERT_EQ(waiter.wait_for(kWokenWithin), std::future_status::ready) << "the wait was not woken";
  auto [r, transferred] = waiter.get();
  EXPECT_EQ(r, kGone);
  EXPECT_EQ(transferred, 0u);

  // Every later use of the file gets the same status.
  uint8_t buffer[4];
  size_t n = 0;
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &n, kShortMs), kGone);
  uint32_t status = 99;
  EXPECT_EQ(file_->AwaitCompletion(kShortMs, &status), kGone);
  const uint8_t request[] = {1};
  EXPECT_EQ(file_->IssueWrite(request, sizeof request), kGone);
}

TEST_F(DeviceWinOverlappedTest, ShutdownEndsAPendingWriteWithItsStatus) {
  constexpr uint32_t kGone = 1167;
  // Twice the pipe's buffer and nobody reading: the write stays pending.
  const Bytes big(8192, 0x33);
  ASSERT_EQ(file_->IssueWrite(big.data(), big.size()), kPending);
  uint32_t status = 99;
  uint32_t first = file_->AwaitCompletion(kShortMs, &status);
  if (first == kSuccess) GTEST_SKIP() << "this system's pipe took a write larger than its buffer at once";
  ASSERT_EQ(first, kTimeout);
  auto waiter = std::async(std::launch::async, [this] {
    uint32_t status = 99;
    uint32_t r = file_->AwaitCompletion(kLongMs, &status);
    return std::make_pair(r, status);
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(kShortMs)), std::future_status::timeout);
  file_->Shutdown(kGone);
  ASSERT_EQ(waiter.wait_for(kWokenWithin), std::future_status::ready) << "the wait was not woken";
  auto [r, waited] = waiter.get();
  EXPECT_EQ(r, kGone);
  EXPECT_EQ(waited, 99u);
}

// A connection broken by the driver is 109 ("connection broken"), for a
// reply wait under way and for the next one.
TEST_F(DeviceWinOverlappedTest, TheDriverClosingItsEndBreaksTheConnection) {
  auto waiter = std::async(std::launch::async, [this] {
    uint8_t buffer[16];
    size_t transferred = 99;
    return file_->AwaitReply(buffer, sizeof buffer, &transferred, kLongMs);
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(kShortMs)), std::future_status::timeout);
  server_.Close();
  ASSERT_EQ(waiter.wait_for(kWokenWithin), std::future_status::ready) << "the wait was not woken";
  EXPECT_EQ(waiter.get(), kBrokenPipe);

  uint8_t buffer[16];
  size_t transferred = 99;
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, kShortMs), kBrokenPipe);
  EXPECT_EQ(transferred, 0u);

  // A write fails at its issue with the system's code, passed on as it is:
  // for a pipe whose other end is gone that is "the pipe is being closed"
  // (232), the write side's word for the same break.
  const uint8_t request[] = {1};
  uint32_t r = file_->IssueWrite(request, sizeof request);
  EXPECT_TRUE(r == kBrokenPipe || r == kPipeClosing) << r;
}

TEST_F(DeviceWinOverlappedTest, AWritePendingWhenTheDriverClosesCompletesWithTheBreak) {
  // Twice the pipe's buffer and nobody reading: the write stays pending.
  const Bytes big(8192, 0x44);
  ASSERT_EQ(file_->IssueWrite(big.data(), big.size()), kPending);
  uint32_t status = 99;
  uint32_t first = file_->AwaitCompletion(kShortMs, &status);
  if (first == kSuccess) GTEST_SKIP() << "this system's pipe took a write larger than its buffer at once";
  ASSERT_EQ(first, kTimeout);
  server_.Close();
  EXPECT_EQ(file_->AwaitCompletion(kWaitMs, &status), kSuccess);
  EXPECT_EQ(status, kBrokenPipe);
}

TEST_F(DeviceWinOverlappedTest, AReplySentBeforeTheDriverClosesIsStillDelivered) {
  ASSERT_EQ(server_.Send(Bytes{'l', 'a', 's', 't'}), 0u);
  server_.Close();
  uint8_t buffer[16];
  size_t transferred = 0;
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, kWaitMs), kSuccess);
  EXPECT_EQ(Bytes(buffer, buffer + transferred), (Bytes{'l', 'a', 's', 't'}));
  EXPECT_EQ(file_->AwaitReply(buffer, sizeof buffer, &transferred, kShortMs), kBrokenPipe);
}

// A pipe takes no driver I/O control: the control fails, at its issue or as
// its completion's status, and nothing waits for it.
TEST_F(DeviceWinOverlappedTest, AControlThePipeDoesNotKnowFailsPromptly) {
  // The driver's kind of code: device type 0x22, function 0x800, buffered.
  constexpr uint32_t kDriverControl = 0x00222000;
  const uint8_t input[] = {5, 0, 0, 0};
  auto start = std::chrono::steady_clock::now();
  uint32_t r = file_->IssueControl(kDriverControl, input, sizeof input);
  EXPECT_NE(r, kSuccess);
  if (r == kPending) {
    uint32_t status = 0;
    EXPECT_EQ(file_->AwaitCompletion(kWaitMs, &status), kSuccess);
    EXPECT_NE(status, kSuccess);
    EXPECT_NE(status, kPending);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The file is still usable for writes.
  const uint8_t request[] = {9};
  EXPECT_EQ(file_->IssueWrite(request, sizeof request), kPending);
  uint32_t status = 99;
  EXPECT_EQ(file_->AwaitCompletion(kWaitMs, &status), kSuccess);
  EXPECT_EQ(status, kSuccess);
  EXPECT_EQ(server_.Receive(), (Bytes{9}));
}

TEST(DeviceWinOverlapped, PathsThatExistAndPathsThatDoNot) {
  PipeServer server;
  ASSERT_TRUE(server.Valid());
  EXPECT_TRUE(platform::DevicePathExists(server.Path()));
  const std::string missing = "\\\\.\\pipe\\quillon-device-test-no-such-pipe";
  EXPECT_FALSE(platform::DevicePathExists(missing));
  EXPECT_FALSE(platform::DevicePathExists(""));

  uint32_t error = 99;
  EXPECT_EQ(platform::OpenDeviceFile(missing, kShortMs, &error), nullptr);
  EXPECT_EQ(error, kFileNotFound);
  error = 99;
  EXPECT_EQ(platform::OpenDeviceFile("", kShortMs, &error), nullptr);
  EXPECT_EQ(error, kFileNotFound);
}

}  // namespace

#endif  // _WIN32
