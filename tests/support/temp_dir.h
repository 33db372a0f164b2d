// A temporary directory for one test, removed with everything in it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

class TempDir {
 public:
  // A new directory with a random name that only its owner may enter, made
  // the same way on every system.
  TempDir() {
    std::random_device random;
    std::error_code ec;
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "quillon-test-%08x", static_cast<unsigned>(random()));
      std::filesystem::path p = std::filesystem::temp_directory_path(ec) / name;
      if (!ec && std::filesystem::create_directory(p, ec) && !ec) {
        std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
        path_ = p.string();
      }
    }
    if (path_.empty()) ADD_FAILURE() << "cannot make a temporary directory";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Joined as the system joins paths, so that paths the engine builds compare equal.
#ifdef _WIN32
  std::string File(const std::string& name) const { return path_ + "\\" + name; }
#else
  std::string File(const std::string& name) const { return path_ + "/" + name; }
#endif

  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = File(name);
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p;
  }

 private:
  std::string path_;
};

inline std::string ReadFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A file written in text mode, as the program wrote its lines: on Windows
// text mode ends lines in CR LF, read back here as LF so the same
// expectations hold on both systems.
inline std::string ReadTextModeFile(const std::string& path) {
  std::string text = ReadFileText(path);
#ifdef _WIN32
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf += text[i];
  }
  text.swap(lf);
#endif
  return text;
}
