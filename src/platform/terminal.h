// The user's terminal, for the credentials prompt.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Terminal {
 public:
  Terminal() = default;
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Opens the process's controlling terminal; false when there is none.
  bool Open();
  void Write(const std::string& text);
  // Reads one line of at most `maxChars` characters (more are ignored),
  // echoing what is typed unless `echo` is false. Backspace edits. Returns
  // nothing on end of input or Ctrl-C.
  std::optional<std::string> ReadLine(bool echo, size_t maxChars);

 private:
  int SkipEscapeSequence();

  int fd_ = -1;
};

}  // namespace platform
