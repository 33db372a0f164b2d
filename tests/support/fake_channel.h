// A scripted channel for command tests: records every request, answers from
// per-command queues and injects channel errors.
//
//   FakeChannel fake;                       // routes VUZA commands to it
//   fake.Answer(0x0002, fake.Reply(0x0002, 100).Byte(17, 2));
//   fake.Fail(0x0088, 121);                 // next IoAccess: no reply
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mp/vuza.h"
#include "support/bytes.h"

class FakeReply {
 public:
  FakeReply(uint16_t code, size_t size) : bytes_(size, 0) {
    if (size >= 8) {
      StoreU16(bytes_.data(), static_cast<uint16_t>(size));
      StoreU16(bytes_.data() + 4, code);
    }
  }
  FakeReply& Byte(size_t offset, uint8_t v) {
    bytes_.at(offset) = v;
    return *this;
  }
  FakeReply& U16(size_t offset, uint16_t v) {
    StoreU16(&bytes_.at(offset + 1) - 1, v);
    return *this;
  }
  FakeReply& U32(size_t offset, uint32_t v) {
    StoreU32(&bytes_.at(offset + 3) - 3, v);
    return *this;
  }
  FakeReply& Bytes(size_t offset, const void* data, size_t n) {
    if (n) std::memcpy(&bytes_.at(offset + n - 1) - (n - 1), data, n);
    return *this;
  }
  FakeReply& Text(size_t offset, const std::string& text) { return Bytes(offset, text.data(), text.size()); }
  // Overrides the size field (for replies that claim less than they carry).
  FakeReply& SizeField(uint16_t size) { return U16(0, size); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

class FakeChannel final : public VUZA::ChannelApi {
 public:
  struct Request {
    uint16_t code;
    uint16_t sequence;
    int32_t responseLength;
    int32_t timeout;
    std::vector<uint8_t> bytes;
  };
  struct Outcome {
    uint32_t result = 0;
    std::vector<uint8_t> reply;
  };

  FakeChannel() {
    previous_ = VUZA::SetChannelApiForTesting(this);
    VUZA::ResetGenerationCacheForTesting();
  }
  ~FakeChannel() override {
    VUZA::SetChannelApiForTesting(previous_);
    VUZA::ResetGenerationCacheForTesting();
  }
  FakeChannel(const FakeChannel&) = delete;
  FakeChannel& operator=(const FakeChannel&) = delete;

  // A reply of `size` bytes with its header filled in and status 0.
  static FakeReply Reply(uint16_t code, size_t size) { return FakeReply(code, size); }

  // Queues one answer for the next request with `code`.
  void Answer(uint16_t code, const FakeReply& reply) { queues_[code].push_back({0, reply.bytes()}); }
  void Fail(uint16_t code, uint32_t result) { queues_[code].push_back({result, {}}); }
  // The answer given whenever the queue for `code` is empty.
  void AnswerAlways(uint16_t code, const FakeReply& reply) { defaults_[code] = Outcome{0, reply.bytes()}; }
  void FailAlways(uint16_t code, uint32_t result) { defaults_[code] = Outcome{result, {}}; }
  // Results of the next ResetAndVerify calls (0 once the queue is empty).
  void ResetResults(std::deque<uint32_t> results) { resets_ = std::move(results); }
  // Makes ChifCreate fail.
  void FailCreate(uint32_t status) { createStatus_ = status; }
  // Results of the next ChifReset and ChifPing calls (0 once a queue is empty).
  void ChifResetResults(std::deque<uint32_t> results) { chifResets_ = std::move(results); }
  void PingResults(std::deque<uint32_t> results) { pings_ = std::move(results); }

  // What happened, in order: "init", "create 0", "exchange 0x0002", "reset"
  // (ResetAndVerify), "chif reset", "ping", "close", "term".
  std::vector<std::string> calls;
  std::vector<Request> requests;
  HCHANNEL Handle() { return reinterpret_cast<HCHANNEL>(&token_); }

  size_t CountOf(uint16_t code) const {
    size_t n = 0;
    for (const auto& r : requests) n += r.code == code;
    return n;
  }

  uint32_t Initialize() override {
    calls.push_back("init");
    return 0;
  }
  uint32_t Terminate() override {
    calls.push_back("term");
    return 0;
  }
  uint32_t Create(HCHANNEL* channel, uint32_t type) override {
    calls.push_back("create " + std::to_string(type));
    *channel = createStatus_ == 0 ? Handle() : nullptr;
    return createStatus_;
  }
  uint32_t Close(HCHANNEL channel) override {
    calls.push_back(channel == Handle() ? "close" : "close ?");
    return 0;
  }
  uint32_t PacketExchange(HCHANNEL channel, const void* request, void* response, int32_t length,
                          int32_t timeout) override {
    const auto* req = static_cast<const uint8_t*>(request);
    Request r{LoadU16(req + 4), LoadU16(req + 2), length, timeout, {}};
    r.bytes.assign(req, req + (LoadU16(req) & 0x3FFF));
    requests.push_back(r);
    char text[32];
    std::snprintf(text, sizeof text, "exchange 0x%04X", r.code);
    calls.push_back(text);
    if (channel != Handle()) return 87;
    Outcome outcome{121, {}};
    if (auto q = queues_.find(r.code); q != queues_.end() && !q->second.empty()) {
      outcome = q->second.front();
      q->second.pop_front();
    } else if (auto d = defaults_.find(r.code); d != defaults_.end()) {
      outcome = d->second;
    }
    if (outcome.result != 0) return outcome.result;
    if (outcome.reply.size() > static_cast<size_t>(length)) return 122;
    auto* out = static_cast<uint8_t*>(response);
    std::memcpy(out, outcome.reply.data(), outcome.reply.size());
    if (outcome.reply.size() >= 4) StoreU16(out + 2, r.sequence);
    return 0;
  }
  uint32_t ResetAndVerify(HCHANNEL) override {
    calls.push_back("reset");
    if (resets_.empty()) return 0;
    uint32_t r = resets_.front();
    resets_.pop_front();
    return r;
  }
  uint32_t Reset(HCHANNEL channel) override {
    calls.push_back(channel == Handle() ? "chif reset" : "chif reset ?");
    return Next(chifResets_);
  }
  uint32_t Ping(HCHANNEL channel) override {
    calls.push_back(channel == Handle() ? "ping" : "ping ?");
    return Next(pings_);
  }

 private:
  static uint32_t Next(std::deque<uint32_t>& queue) {
    if (queue.empty()) return 0;
    uint32_t r = queue.front();
    queue.pop_front();
    return r;
  }

  VUZA::ChannelApi* previous_ = nullptr;
  std::map<uint16_t, std::deque<Outcome>> queues_;
  std::map<uint16_t, Outcome> defaults_;
  std::deque<uint32_t> resets_;
  std::deque<uint32_t> chifResets_;
  std::deque<uint32_t> pings_;
  uint32_t createStatus_ = 0;
  char token_ = 0;
};
