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

  // Opens the process's controlling terminal (or the terminal at `path`) and
  // keeps it in character mode without echo until Close: keys typed ahead
  // (a name and a password pasted at once) are kept, and the terminal itself
  // never echoes them. False when there is no terminal or its echo cannot be
  // switched off: a password is never read with echo on. While it is open,
  // a signal that ends the process (SIGTERM, SIGHUP, SIGINT, SIGQUIT) first
  // gives the terminal back as it was. One terminal is open at a time.
  bool Open(const std::string& path = "/dev/tty");
  // Gives the terminal back as it was and closes it.
  void Close();
  void Write(const std::string& text);
  // Reads one line of at most `maxChars` bytes (keys beyond are ignored; a
  // character of several bytes is kept whole or not at all), echoing what is
  // typed unless `echo` is false. Backspace and Delete remove the last
  // character, Ctrl-U the whole line. Returns nothing on end of input,
  // Ctrl-C, or Ctrl-D on an empty line. The text is kept in one buffer that
  // never moves, so the caller can wipe every copy (SecureWipeString).
  std::optional<std::string> ReadLine(bool echo, size_t maxChars);

 private:
  int SkipEscapeSequence();

  int fd_ = -1;
};

}  // namespace platform
