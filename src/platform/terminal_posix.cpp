#include "platform/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include "base/bytes.h"

namespace platform {

namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlU = 0x15;
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7F;
constexpr char kEscape = 0x1B;

// Puts the terminal into character mode without signals for the time of one
// read, so Ctrl-C reaches the prompt as Cancel instead of ending the host.
class RawMode {
 public:
  explicit RawMode(int fd) : fd_(fd) {
    if (tcgetattr(fd_, &saved_) != 0) return;
    struct termios raw = saved_;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  }
  ~RawMode() {
    if (active_) tcsetattr(fd_, TCSAFLUSH, &saved_);
  }
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  int fd_;
  struct termios saved_ {};
  bool active_ = false;
};

}  // namespace

// Drops the rest of a cursor or function key sequence (ESC [ ... final byte,
// or ESC O x) so that it does not end up in the field.
// A lone Escape is ignored; the key after it is returned so that it still
// counts (-1 when there is none to return).
int Terminal::SkipEscapeSequence() {
  char c;
  if (read(fd_, &c, 1) != 1) return -1;
  if (c == 'O') {
    (void)!read(fd_, &c, 1);
    return -1;
  }
  if (c != '[') return static_cast<unsigned char>(c);
  while (read(fd_, &c, 1) == 1) {
    if (c >= 0x40 && c <= 0x7E) return -1;
  }
  return -1;
}

Terminal::~Terminal() {
  if (fd_ >= 0) close(fd_);
}

bool Terminal::Open() {
  if (fd_ >= 0) return true;
  fd_ = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  return fd_ >= 0;
}

void Terminal::Write(const std::string& text) {
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

std::optional<std::string> Terminal::ReadLine(bool echo, size_t maxChars) {
  if (fd_ < 0) return std::nullopt;
  RawMode raw(fd_);
  std::string line;
  bool full = false;
  int pending = -1;
  for (;;) {
    char c;
    ssize_t n = 1;
    if (pending >= 0) {
      c = static_cast<char>(pending);
      pending = -1;
    } else {
      n = read(fd_, &c, 1);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == kCtrlC || (c == kCtrlD && line.empty())) {
      SecureWipeString(line);
      Write("\n");
      return std::nullopt;
    }
    if (c == '\r' || c == '\n') {
      Write("\n");
      return line;
    }
    if (c == kBackspace || c == kDelete) {
      if (!line.empty()) {
        // Remove a whole UTF-8 character.
        while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
        if (!line.empty()) line.pop_back();
        if (echo) Write("\b \b");
      }
      continue;
    }
    if (c == kCtrlU) {
      if (echo) {
        for (size_t i = 0; i < line.size(); ++i) Write("\b \b");
      }
      SecureWipeString(line);
      line.clear();
      continue;
    }
    if (c == kEscape) {
      pending = SkipEscapeSequence();
      if (pending == kEscape) pending = -1;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20) continue;
    if (line.size() >= maxChars) {
      // Never keep part of a character that did not fit.
      while (!line.empty() && (static_cast<unsigned char>(line.back()) & 0xC0) == 0x80) line.pop_back();
      if (!line.empty() && (static_cast<unsigned char>(line.back()) & 0x80) != 0) line.pop_back();
      full = true;
      continue;
    }
    if (full) continue;
    line.push_back(c);
    if (echo) Write(std::string(1, c));
  }
}

}  // namespace platform
