// A channel library test against a quillon-vmp process on a temporary socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chif/chif.h"
#include "chif/chif_internal.h"
#include "component/vmp_process.h"
#include "support/bytes.h"
#include "support/debug_log.h"
#include "support/temp_dir.h"
#include "support/test_credentials.h"

// Generation 4 without security, with a Brenwick device whose command (0x0113)
// carries the faults of the channel tests.
inline std::string Gen4Scenario(const std::string& faults = "[]") {
  return std::string(R"({
  "name": "chif-gen4",
  "processor": {"generation": 4, "security_level": 3, "firmware": {"major": 2, "minor": 55, "date": "2017-03-14"}},
  "inventory": null,
  "brenwick": {"family": 7, "major": 1, "minor": 4, "revision": 5},
  "faults": )") + faults + "}";
}
inline constexpr uint16_t kBrenwick = 0x0113;


// Generation 5 with a login required (level 4) or optional (level 3).
inline std::string Gen5Scenario(int level = 4, const std::string& faults = "[]", const std::string& extra = "") {
  return R"({
  "name": "chif-gen5",
  "processor": {"generation": 5, "security_level": )" + std::to_string(level) + R"(, "firmware": {"major": 1, "minor": 40, "date": "2023-05-05"}},
  "security": {"accounts": [{"user": "admin", "password": "Quillon-Test-1"}])" + extra + R"(},
  "inventory": {"devices": [{"id": "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}", "version": "1.40"}], "targets": []},
  "faults": )" + faults + "}";
}
inline const std::string kGen5Scenario = Gen5Scenario();
inline constexpr uint16_t kInventory = 0x0135;

// The component tests run the protocol's waits 20 times faster (the
// simulator inherits the setting) unless the environment says otherwise.
inline const bool kTimeScaleSet = [] {
  setenv("QUILLON_TIME_SCALE", "20", 0);
  return true;
}();

// A request packet: header plus zeroed payload.
inline std::vector<uint8_t> ChifRequest(uint16_t command, uint16_t sequence, size_t size = 8) {
  std::vector<uint8_t> p(size, 0);
  StoreU16(p.data() + CHIF_HDR_OFF_SIZE, static_cast<uint16_t>(size));
  StoreU16(p.data() + CHIF_HDR_OFF_SEQUENCE, sequence);
  StoreU16(p.data() + CHIF_HDR_OFF_COMMAND, command);
  return p;
}

class ChifVmpTest : public ::testing::Test {
 protected:
  // Starts the simulator with `scenario` and initialises the library on it.
  void StartWith(const std::string& scenario) {
    vmp_ = std::make_unique<VmpProcess>(dir_.path(), scenario);
    ASSERT_TRUE(vmp_->Start()) << vmp_->Log();
    // VRNDEBUGLOG=file (and VRNDEBUGLEVEL) keeps the library's log of a run.
    if (std::getenv("VRNDEBUGLOG") != nullptr) DebugSetEnabled(true);
    setenv("QUILLON_CHIF_DEVICE", vmp_->SocketPath().c_str(), 1);
    // The generation is learnt once per process; each test has its own server.
    ChifSec_ResetStatus();
    ChifInitialize();
    initialized_ = true;
  }

  void TearDown() override {
    if (initialized_) {
      ChifTerminate();
      initialized_ = false;
    }
    if (vmp_) vmp_->Stop();
    unsetenv("QUILLON_CHIF_DEVICE");
    DebugReset();
  }

  // Stores a user name and password (plain) for the logins.
  static uint32_t UsePassword(const char* user, const char* password) {
    return UsePlainCredentials(user, password);
  }

  // One exchange of `command` (a bare 8-byte request) on `h` into a buffer of
  // `capacity` bytes.
  static uint32_t Exchange(HCHANNEL h, uint16_t command, uint16_t sequence, int32_t timeout = 0,
                           size_t capacity = 256, std::vector<uint8_t>* reply = nullptr) {
    auto request = ChifRequest(command, sequence);
    std::vector<uint8_t> response(capacity, 0);
    uint32_t r = ChifPacketExchange(h, request.data(), response.data(), static_cast<int32_t>(capacity), timeout);
    if (reply != nullptr) *reply = response;
    return r;
  }

  // GetStatus on `h`: the status of the exchange.
  static uint32_t GetStatus(HCHANNEL h, std::vector<uint8_t>* reply = nullptr, uint16_t sequence = 0x1234) {
    auto request = ChifRequest(CHIF_CMD_GET_STATUS, sequence);
    std::vector<uint8_t> response(100, 0);
    uint32_t r = ChifPacketExchange(h, request.data(), response.data(), static_cast<int32_t>(response.size()), 0);
    if (reply != nullptr) *reply = response;
    return r;
  }

  // Transcript lines of writes (requests as they crossed the socket).
  std::vector<std::string> Writes() const { return TranscriptWith("\"kind_name\":\"write\""); }
  static bool Has(const std::string& line, const std::string& text) { return line.find(text) != std::string::npos; }

  // Lines of the transcript that mention `text`.
  std::vector<std::string> TranscriptWith(const std::string& text) const {
    std::vector<std::string> out;
    for (auto& line : vmp_->TranscriptLines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  TempDir dir_;
  std::unique_ptr<VmpProcess> vmp_;
  bool initialized_ = false;
};
