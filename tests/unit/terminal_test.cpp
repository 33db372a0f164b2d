// The credentials prompt's terminal, on a pseudo-terminal the test types
// into: the field limit and the editing keys, characters of more than one
// byte, typing ahead, no echo ever for a password, and the terminal given
// back when the process is ended by a signal.
#include "platform/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

namespace {

constexpr size_t kMax = 127;

class TerminalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master_, 0);
    ASSERT_EQ(grantpt(master_), 0);
    ASSERT_EQ(unlockpt(master_), 0);
    slave_ = ptsname(master_);
    // Held open, so the terminal outlives the prompt's own descriptor.
    keep_ = open(slave_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(keep_, 0);
  }
  void TearDown() override {
    if (keep_ >= 0) close(keep_);
    if (master_ >= 0) close(master_);
  }

  void Type(const std::string& keys) { ASSERT_EQ(write(master_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

  // True once the terminal no longer works line by line with echo.
  bool InCharacterMode() {
    struct termios t {};
    return tcgetattr(keep_, &t) == 0 && (t.c_lflag & (ICANON | ECHO)) == 0;
  }
  bool InLineModeWithEcho() {
    struct termios t {};
    return tcgetattr(keep_, &t) == 0 && (t.c_lflag & ICANON) != 0 && (t.c_lflag & ECHO) != 0;
  }
  bool WaitForCharacterMode() {
    for (int i = 0; i < 1000 && !InCharacterMode(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return InCharacterMode();
  }

  // Everything the prompt wrote on the terminal so far.
  std::string Screen() {
    std::string out;
    char buffer[512];
    struct pollfd p = {master_, POLLIN, 0};
    while (poll(&p, 1, 50) > 0) {
      ssize_t n = read(master_, buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }

  // Reads one line with the keys typed while it waits; a read that does not
  // end within 5 s is ended with Ctrl-C, so a test never hangs.
  std::optional<std::string> ReadWhileTyping(platform::Terminal& terminal, bool echo, const std::string& keys) {
    auto line = std::async(std::launch::async, [&] { return terminal.ReadLine(echo, kMax); });
    EXPECT_TRUE(WaitForCharacterMode());
    Type(keys);
    if (line.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the line never ended";
      Type("\x03");
    }
    return line.get();
  }

  int master_ = -1;
  int keep_ = -1;
  std::string slave_;
};

TEST_F(TerminalTest, FieldLimitAndEditingKeys) {
  const std::string a127(kMax, 'a');
  const std::string e = "\xc3\xa9";  // two bytes, one character
  struct Case {
    const char* name;
    std::string keys;
    std::string line;
  } cases[] = {
      {"keys past the limit are dropped", std::string(130, 'a') + "\r", a127},
      {"Backspace after the limit makes room", std::string(130, 'a') + "\x7f" "b\r", std::string(126, 'a') + "b"},
      {"Ctrl-U after the limit starts again", std::string(130, 'a') + "\x15" "xyz\r", "xyz"},
      {"a character that fits stays", std::string(125, 'a') + e + "x\r", std::string(125, 'a') + e},
      {"a character that does not fit is dropped whole", std::string(126, 'a') + e + "\r", std::string(126, 'a')},
      {"room made after a dropped character", std::string(126, 'a') + e + "\x08" + e + "\r",
       std::string(125, 'a') + e},
      {"Backspace removes a whole character", "ab" + e + "\x7f" "c\r", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Terminal terminal;
    ASSERT_TRUE(terminal.Open(slave_));
    auto line = ReadWhileTyping(terminal, true, c.keys);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.line);
    Screen();
  }
}

// Name, Enter, password, Enter pasted at once: nothing is lost between the
// two fields, and the password never appears on the screen.
TEST_F(TerminalTest, TypingAheadKeepsTheSecondField) {
  platform::Terminal terminal;
  ASSERT_TRUE(terminal.Open(slave_));
  auto name = ReadWhileTyping(terminal, true, "admin\rS3cret-typed-ahead\r");
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(*name, "admin");
  auto password = std::async(std::launch::async, [&] { return terminal.ReadLine(false, kMax); });
  if (password.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "the password typed ahead was lost";
    Type("\x03");
  }
  auto secret = password.get();
  ASSERT_TRUE(secret.has_value());
  EXPECT_EQ(*secret, "S3cret-typed-ahead");
  std::string screen = Screen();
  EXPECT_NE(screen.find("admin"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("S3cret"), std::string::npos) << screen;
}

// A terminal whose echo cannot be switched off is no terminal to ask a
// password on.
TEST_F(TerminalTest, NoTerminalWithoutEchoControl) {
  platform::Terminal terminal;
  EXPECT_FALSE(terminal.Open("/dev/null"));
  EXPECT_FALSE(terminal.ReadLine(false, kMax).has_value());
}

// The terminal is given back (line mode, echo) when the process is ended by
// a signal while it waits at the prompt.
TEST_F(TerminalTest, TerminalIsRestoredOnSignals) {
  for (int signal : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(signal);
    ASSERT_TRUE(InLineModeWithEcho());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      platform::Terminal terminal;
      if (!terminal.Open(slave_)) _exit(3);
      terminal.ReadLine(false, kMax);
      _exit(4);
    }
    EXPECT_TRUE(WaitForCharacterMode());
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_TRUE(InLineModeWithEcho());
    if (!InLineModeWithEcho()) {
      // Give the terminal back for the next case.
      struct termios t {};
      tcgetattr(keep_, &t);
      t.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
      tcsetattr(keep_, TCSANOW, &t);
    }
  }
}

}  // namespace
