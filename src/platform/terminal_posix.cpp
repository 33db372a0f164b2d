#include "platform/terminal.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

#include "base/bytes.h"

namespace platform {

namespace {

constexpr char kCtrlC = 0x03;
constexpr char kCtrlD = 0x04;
constexpr char kCtrlU = 0x15;
constexpr char kBackspace = 0x08;
constexpr char kDelete = 0x7F;
constexpr char kEscape = 0x1B;

// Signals that end a process by default and can reach it while it prompts.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr size_t kSignalCount = sizeof kEndingSignals / sizeof kEndingSignals[0];

// The open terminal, as the signal handler sees it (one at a time).
struct TerminalState {
  std::atomic<bool> active{false};
  int fd = -1;
  struct termios saved {};
  struct termios raw {};
  struct sigaction previous[kSignalCount] = {};
};
TerminalState g_terminal;

// Gives the user the terminal back, then lets the signal do what it would
// have done without the prompt: end the process (the default), nothing
// (ignored), or the host's own handler, after which the prompt goes on in
// character mode. Only async-signal-safe calls.
void OnEndingSignal(int signal) {
  int savedErrno = errno;
  size_t i = 0;
  while (i < kSignalCount && kEndingSignals[i] != signal) ++i;
  if (i < kSignalCount && g_terminal.active.load()) {
    tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.saved);
    const struct sigaction& previous = g_terminal.previous[i];
    if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_DFL) {
      struct sigaction fallback {};
      fallback.sa_handler = SIG_DFL;
      sigemptyset(&fallback.sa_mask);
      sigaction(signal, &fallback, nullptr);
      raise(signal);  // delivered as the handler returns: the process ends
    } else {
      if ((previous.sa_flags & SA_SIGINFO) != 0) {
        if (previous.sa_sigaction != nullptr) previous.sa_sigaction(signal, nullptr, nullptr);
      } else if (previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
      }
      tcsetattr(g_terminal.fd, TCSANOW, &g_terminal.raw);
    }
  }
  errno = savedErrno;
}

// Bytes of the UTF-8 character a lead byte starts; 0 for a byte that
// cannot start one.
size_t Utf8Length(unsigned char c) {
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return 2;
  if (c >= 0xE0 && c <= 0xEF) return 3;
  if (c >= 0xF0 && c <= 0xF4) return 4;
  return 0;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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

Terminal::~Terminal() { Close(); }

bool Terminal::Open(const std::string& path) {
  if (fd_ >= 0) return true;
  if (g_terminal.active.load()) return false;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios saved {};
  if (tcgetattr(fd, &saved) != 0) {
    close(fd);
    return false;
  }
  // Character mode for the whole prompt, without signals, so that Ctrl-C
  // reaches the prompt as Cancel instead of ending the host.
  struct termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  g_terminal.fd = fd;
  g_terminal.saved = saved;
  g_terminal.raw = raw;
  g_terminal.active.store(true);
  for (size_t i = 0; i < kSignalCount; ++i) {
    struct sigaction action {};
    action.sa_handler = OnEndingSignal;
    sigemptyset(&action.sa_mask);
    sigaction(kEndingSignals[i], &action, &g_terminal.previous[i]);
  }
  // Without flushing: what was typed ahead stays. A terminal whose echo does
  // not go off (tcsetattr may apply part of the change) is not used.
  struct termios now {};
  if (tcsetattr(fd, TCSANOW, &raw) != 0 || tcgetattr(fd, &now) != 0 ||
      (now.c_lflag & (ECHO | ICANON)) != 0) {
    fd_ = fd;
    Close();
    return false;
  }
  fd_ = fd;
  return true;
}

void Terminal::Close() {
  if (fd_ < 0) return;
  tcsetattr(fd_, TCSANOW, &g_terminal.saved);
  g_terminal.active.store(false);
  for (size_t i = 0; i < kSignalCount; ++i) sigaction(kEndingSignals[i], &g_terminal.previous[i], nullptr);
  close(fd_);
  fd_ = -1;
  g_terminal.fd = -1;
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
  std::string line;
  // Room for the whole field from the start: the text never moves, so no
  // copy of what is typed is left behind in freed memory.
  line.reserve(maxChars + 1);
  size_t expected = 0;   // continuation bytes still due to the character being typed
  bool dropping = false; // the character being typed did not fit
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
    unsigned char u = static_cast<unsigned char>(c);
    if (n <= 0 || c == kCtrlC || (c == kCtrlD && line.empty())) {
      SecureWipeString(line);
      Write("\n");
      return std::nullopt;
    }
    if (c == '\r' || c == '\n') {
      // A character cut short by Enter is not kept.
      if (expected != 0) {
        while (!line.empty() && IsContinuation(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (!line.empty()) line.pop_back();
      }
      Write("\n");
      return line;
    }
    if (c == kBackspace || c == kDelete) {
      if (!line.empty()) {
        while (!line.empty() && IsContinuation(static_cast<unsigned char>(line.back()))) line.pop_back();
        if (!line.empty()) line.pop_back();
        if (echo) Write("\b \b");
      }
      expected = 0;
      dropping = false;
      continue;
    }
    if (c == kCtrlU) {
      if (echo) {
        for (unsigned char b : line) {
          if (!IsContinuation(b)) Write("\b \b");
        }
      }
      SecureWipeString(line);
      expected = 0;
      dropping = false;
      continue;
    }
    if (c == kEscape) {
      pending = SkipEscapeSequence();
      if (pending == kEscape) pending = -1;
      continue;
    }
    if (u < 0x20) continue;
    if (IsContinuation(u)) {
      // Part of the character being typed; stray bytes are ignored.
      if (expected == 0 || dropping) continue;
      --expected;
    } else {
      size_t length = Utf8Length(u);
      expected = 0;
      dropping = length == 0 || line.size() + length > maxChars;
      if (dropping) continue;
      expected = length - 1;
    }
    line.push_back(c);
    if (echo) Write(std::string(1, c));
  }
}

}  // namespace platform
