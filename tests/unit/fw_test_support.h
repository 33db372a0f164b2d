// Shared fixtures of the firmware image tests: temporary folders, a capture
// of the debug log, and packages made with the image builder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "images/fw_id.h"
#include "images/image_builder.h"
#include "support/debug_log.h"

namespace fwtest {

// A fresh folder under the test temp folder, removed with everything in it.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    std::filesystem::path base = ::testing::TempDir();
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::filesystem::path candidate = base / ("quillon-fw-" + std::to_string(random()) + std::to_string(random()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate.string();
        return;
      }
    }
    ADD_FAILURE() << "no temporary folder";
  }
  ~TempFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // Joined as the system joins paths, so that paths the engine builds compare equal.
#ifdef _WIN32
  std::string File(const std::string& name) const { return path_ + "\\" + name; }
#else
  std::string File(const std::string& name) const { return path_ + "/" + name; }
#endif

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends the debug log, every level, to a file of its own for one test and
// puts the process-wide defaults back afterwards.
class LogCapture {
 public:
  LogCapture() {
    DebugReset();
    DebugSetEnabled(true);
    DebugSetPrefix("FWTEST");  // no FWTESTDEBUG* variables: level 15, our file
    DebugSetDefaultFile(folder_.File("debug.log"));
    DebugSetDebuggerCopy(false);
  }
  ~LogCapture() { DebugReset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The log is written in text mode: on Windows its lines end in CR LF.
  std::string Text() const {
    std::string text = ReadText(folder_.File("debug.log"));
#ifdef _WIN32
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
#endif
    return text;
  }
  bool Has(const std::string& line) const { return Text().find(line) != std::string::npos; }
  // Position of a line in the log, npos when it is missing.
  size_t Find(const std::string& line) const { return Text().find(line); }

 private:
  TempFolder folder_;
};

inline FwId Id(const char* text) {
  FwId id{};
  EXPECT_TRUE(ParseFwId(text, id)) << text;
  return id;
}

inline const FwId kDevice = Id("{2f317b9d-c9e3-4d76-bff6-b9d0d085a952}");
inline const FwId kOtherDevice = Id("{aa148d2e-6e09-453e-bc6f-63baa5f5ccc4}");
inline const FwId kTarget1 = Id("{aeec3229-69cc-43d8-bd0e-61dc3406f71b}");
inline const FwId kTarget2 = Id("{4764a662-b342-4fc7-9ce9-258c5d99e815}");
inline const FwId kCpld = Id("{b1ad439a-9dd1-41c1-a496-2da9313f1f07}");

inline std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A valid package for kDevice with one target.
inline ImageBuildSpec BasicSpec(const std::string& version = "2.10 (05/21/2019)") {
  ImageBuildSpec spec;
  spec.deviceId = kDevice;
  spec.targets = {kTarget1};
  spec.versionText = version;
  spec.updateFlags = 0x3;
  spec.subTargetInfo = Bytes("sub-target info");
  spec.instructions = Bytes("instructions");
  spec.payload = Bytes("payload bytes");
  return spec;
}

inline std::vector<uint8_t> Build(const ImageBuildSpec& spec) {
  std::vector<uint8_t> out;
  std::string error;
  EXPECT_TRUE(BuildImagePackage(spec, out, &error)) << error;
  return out;
}

}  // namespace fwtest
