// What the install tests share: the test server's firmware and packages,
// the engine's texts written out by hand, the scenario and the simulator's
// state as the tests read it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/component_dir.h"

namespace install_e2e {

namespace fs = std::filesystem;
using e2e::ComponentDir;
using e2e::Count;
using e2e::Simulator;
using nlohmann::json;

// Device ids put into the scenario's inventory by Scenario, each paired with its kXxxBefore
// version; ServerState::Version finds a device by this same text.
inline constexpr const char* kRom = "{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}";
inline constexpr const char* kMp = "{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}";
inline constexpr const char* kCpld = "{b1ad439a-9dd1-41c1-a496-2da9313f1f07}";
inline constexpr const char* kNic = "{5e0b7d1c-3f2a-4c8e-9a61-2b7d4e8f0c13}";
// The one entry of the scenario's targets list, which Scenario gives an empty version.
inline constexpr const char* kTarget = "{4764a662-b342-4fc7-9ce9-258c5d99e815}";

// Scenario's admin account and Login both use this text, so changing it here keeps the two in
// step.
inline constexpr const char* kPassword = "Quillon-Test-1";

// The installed firmware of the test server.
inline constexpr const char* kRomBefore = "2.10 (03/01/2024)";
inline constexpr const char* kMpBefore = "1.40";
inline constexpr const char* kCpldBefore = "1.05";
inline constexpr const char* kNicBefore = "4.2.0";
// What the packages bring.
inline constexpr const char* kRomNew = "2.12 (05/01/2026)";
inline constexpr const char* kMpNew = "1.50";
inline constexpr const char* kCpldNew = "1.06";
inline constexpr const char* kNicNew = "4.3.0";

// Update flag bits.
inline constexpr uint32_t kRestarts = 1;
// Each flag is a bit of its own (1, 2, 4, 8), so a value such as kReboot | kPowerCycle = 10
// carries both.
inline constexpr uint32_t kReboot = 2;
inline constexpr uint32_t kRebootToo = 4;
inline constexpr uint32_t kPowerCycle = 8;

// The engine's texts, written out here.
inline constexpr const char* kAppliedAtReboot =
    "The update will be applied during the next reboot.  Review the Kestrelog to determine if the update was "
    "successful.";
// These texts are compared whole, so the double spaces after each full stop are part of the
// expected text.
inline constexpr const char* kPowerCycleText =
    "The update will not take effect until the next reboot.  The reboot will take approximately one minute longer "
    "than usual.  The management controller will also be reset.";
inline constexpr const char* kMissingTool = "Tarnel Component error: Missing REST Tool";
inline constexpr const char* kQueueFailed = "Unable to add package to installation queue!";
inline constexpr const char* kRebootTooLong = "The management controller took too long to reboot.";
inline constexpr const char* kFlashFailed = "Device flash has failed.";
inline constexpr const char* kAlreadyQueued =
    "This firmware is already queued for installation. You must reboot to complete the flash process before "
    "running this component again.";
inline constexpr const char* kNeedNewer =
    "A newer version of the management processor firmware is required to perform this operation.";
inline constexpr const char* kInProgress = "Another flash operation is already in progress.";
inline constexpr const char* kNotAvailable = "Device flash is not available.";
inline constexpr const char* kQueryFailed = "Unable to query device flash status.";
inline constexpr const char* kUploadFailed = "Failed to upload device firmware image.";
inline constexpr const char* kDispatchFailed = "Failed to begin firmware update. The most likely cause is an invalid image.";
inline constexpr const char* kProgressUnknown =
    "Failed to determine progress of device flash operation. Please examine server's Kestrelog to verify the flash "
    "result.";
inline constexpr const char* kNoCommunication = "Unable to communicate with management device.";
inline constexpr const char* kChannelInitFailed = "Unable to initialize the Channel Interface.";
inline constexpr const char* kRejected = "The management processor rejected the provided credentials.";
inline constexpr const char* kNoInventory = "Unable to collect firmware inventory.";
inline constexpr const char* kDeviceNotFound = "Management device not found.";
inline constexpr const char* kNoFirmware = "This component does not contain firmware for this system.";

// Ends in ": ", so a message can be appended directly, as in kWorker + kFlashFailed.
inline constexpr const char* kWorker = "FlashComponent::InstallWorker: ";

// Puts the admin name after /u and kPassword after /p; Join puts these switches before or after
// other arguments.
inline std::vector<std::string> Login() { return {"/u", "admin", "/p", kPassword}; }

// Takes a by value, so the result is a copy of it with b appended and neither argument changes;
// Join(Login(), {"--query"}) gives /u admin /p <password> --query.
inline std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A generation 5 processor that requires a login, with its own inventory list.
inline std::string Scenario(const std::string& flash = "{}", const std::string& faults = "[]",
                            const std::string& rest = "null") {
  // The id and version are pasted in without escaping, so they must hold no quote or backslash.
  auto entry = [](const char* id, const char* version) {
    return std::string(R"({"id": ")") + id + R"(", "version": ")" + version + R"("})";
  };
  // flash, faults and rest are spliced in as raw JSON, not as quoted strings. The defaults give an
  // empty object, an empty list and null. Any text a caller passes must itself be valid JSON, or
  // the whole scenario fails to parse.
  return std::string(R"({"processor": {"generation": 5, "security_level": 4},)") +
         R"( "security": {"accounts": [{"user": "admin", "password": ")" + kPassword + R"("}]},)" +
         R"( "inventory": {"devices": [)" + entry(kRom, kRomBefore) + ", " + entry(kMp, kMpBefore) + ", " +
         entry(kCpld, kCpldBefore) + ", " + entry(kNic, kNicBefore) + R"(], "targets": [)" + entry(kTarget, "") +
         R"(]}, "flash": )" + flash + R"(, "faults": )" + faults + R"(, "rest": )" + rest + "}";
}

// ---- The simulator's state ----------------------------------------------------------

struct ServerState {
  // Stays discarded, not an object, when the simulator's text is not JSON; Version and Texts then
  // answer as if the state were empty.
  json j;

  // Parses with exceptions off, so bad state shows up as a failed expectation carrying the raw
  // text rather than as a thrown error.
  explicit ServerState(const Simulator& sim) {
    j = json::parse(sim.State(), nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << sim.State();
  }
  // Returns the version of the entry under devices.inventory.devices whose id equals device. "(no
  // state)" and "(no device)" tell a missing state from a missing entry, so a failed comparison
  // shows which one it was.
  std::string Version(const char* device) const {
    if (!j.is_object() || !j.contains("devices")) return "(no state)";
    for (const auto& d : j["devices"]["inventory"]["devices"]) {
      if (d["id"] == device) return d["version"];
    }
    return "(no device)";
  }
  // Turns the list under key into strings: with a field name, that field of each element; with
  // null, each element itself. A missing key gives an empty list, not a failure.
  std::vector<std::string> Texts(const char* key, const char* field) const {
    std::vector<std::string> out;
    if (!j.is_object() || !j.contains(key)) return out;
    for (const auto& q : j[key]) out.push_back(field ? q[field].get<std::string>() : q.get<std::string>());
    return out;
  }
  // Dispatch texts of the packages queued by a flash with the queue option.
  std::vector<std::string> Queued() const { return Texts("queued", "text"); }
  // Packages the REST tool put into the installation task queue.
  std::vector<std::string> Tasks() const { return Texts("taskqueue", "name"); }
};

// Whether the engine finds the REST tool beside the host.
enum class Tool { Present, Missing, Directory };

// The lines quillon-setup prints for an install's result.
inline std::string ResultLines(int result, const std::string& message) {
  // The Result line is always there, and the message line only when message is non-empty, so
  // ResultLines(0, "") is just "Result: 0\n".
  std::string text = "Result: " + std::to_string(result) + "\n";
  if (!message.empty()) text += "Result message: " + message + "\n";
  return text;
}

}  // namespace install_e2e
