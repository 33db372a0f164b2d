// The console as the credentials prompt's terminal on Windows.
// (Built only for Windows; the guard keeps a build that compiles every source
// file working.)
#ifdef _WIN32

#include "platform/win_text.h"

#include <atomic>

#include "base/bytes.h"
#include "platform/terminal.h"

namespace platform {

namespace {

constexpr wchar_t kCtrlC = 0x03;
constexpr wchar_t kCtrlD = 0x04;
constexpr wchar_t kCtrlU = 0x15;
constexpr wchar_t kCtrlZ = 0x1A;  // the console's end-of-input key
constexpr wchar_t kBackspace = 0x08;
constexpr wchar_t kDelete = 0x7F;

// Input modes that the prompt switches off: the console's own line editing
// and echo, Ctrl-C as a signal (it reaches the prompt as Cancel instead) and
// keys as escape sequences.
constexpr DWORD kCookedModes =
    ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT | ENABLE_VIRTUAL_TERMINAL_INPUT;

// The open console (one at a time), as the control handler sees it.
struct ConsoleState {
  std::atomic<bool> active{false};
  HANDLE input = INVALID_HANDLE_VALUE;
  HANDLE output = INVALID_HANDLE_VALUE;
  DWORD saved = 0;
};
ConsoleState g_console;

// Ctrl-Break, closing the window, logging off or shutting down end the
// process: the console gets its modes back first, then the next handler
// (by default: the end of the process) runs.
BOOL WINAPI OnConsoleEvent(DWORD /*event*/) {
  if (g_console.active.load()) SetConsoleMode(g_console.input, g_console.saved);
  return FALSE;
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Removes the last UTF-8 character of `line`.
void DropLastCharacter(std::string& line) {
  while (!line.empty() && IsContinuation(static_cast<unsigned char>(line.back()))) line.pop_back();
  if (!line.empty()) line.pop_back();
}

// UTF-8 bytes of one code point into `out`; their number.
size_t EncodeUtf8(uint32_t cp, char (&out)[4]) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// One key's character from the console; false at the end of input.
bool ReadKey(HANDLE input, wchar_t& key) {
  for (;;) {
    DWORD n = 0;
    if (!ReadConsoleW(input, &key, 1, &n, nullptr)) return false;
    if (n == 1) return true;
  }
}

}  // namespace

// Not used on Windows: keys arrive as characters, without escape sequences.
int Terminal::SkipEscapeSequence() { return -1; }

Terminal::~Terminal() { Close(); }

// There is one console per process: `path` does not matter here. No console
// (a service, output redirected without one) means no terminal.
bool Terminal::Open(const std::string& /*path*/) {
  if (fd_ >= 0) return true;
  if (g_console.active.load()) return false;
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (input == INVALID_HANDLE_VALUE) return false;
  HANDLE output = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    CloseHandle(input);
    return false;
  }
  DWORD saved = 0;
  if (!GetConsoleMode(input, &saved)) {
    CloseHandle(input);
    CloseHandle(output);
    return false;
  }
  g_console.input = input;
  g_console.output = output;
  g_console.saved = saved;
  g_console.active.store(true);
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
  fd_ = 0;  // open (the handles are in g_console)
  // Without flushing: what was typed ahead stays. A console whose echo does
  // not go off is not used.
  DWORD now = 0;
  if (!SetConsoleMode(input, saved & ~kCookedModes) || !GetConsoleMode(input, &now) ||
      (now & (ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT)) != 0) {
    Close();
    return false;
  }
  return true;
}

void Terminal::Close() {
  if (fd_ < 0) return;
  SetConsoleMode(g_console.input, g_console.saved);
  g_console.active.store(false);
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  CloseHandle(g_console.input);
  CloseHandle(g_console.output);
  g_console.input = INVALID_HANDLE_VALUE;
  g_console.output = INVALID_HANDLE_VALUE;
  fd_ = -1;
}

void Terminal::Write(const std::string& text) {
  if (fd_ < 0 || text.empty()) return;
  std::wstring wide = Utf8ToWide(text);
  size_t done = 0;
  while (done < wide.size()) {
    DWORD n = 0;
    if (!WriteConsoleW(g_console.output, wide.data() + done, static_cast<DWORD>(wide.size() - done), &n, nullptr) ||
        n == 0) {
      return;
    }
    done += n;
  }
}

std::optional<std::string> Terminal::ReadLine(bool echo, size_t maxChars) {
  if (fd_ < 0) return std::nullopt;
  std::string line;
  // Room for the whole field from the start: the text never moves, so no
  // copy of what is typed is left behind in freed memory.
  line.reserve(maxChars + 1);
  wchar_t key = 0;
  wchar_t low = 0;
  char bytes[4] = {};
  // The last keys read are secrets too.
  struct Wipe {
    wchar_t* key;
    wchar_t* low;
    char* bytes;
    ~Wipe() {
      SecureWipe(key, sizeof *key);
      SecureWipe(low, sizeof *low);
      SecureWipe(bytes, 4);
    }
  } wipe{&key, &low, bytes};
  for (;;) {
    if (!ReadKey(g_console.input, key) || key == kCtrlC || ((key == kCtrlD || key == kCtrlZ) && line.empty())) {
      SecureWipeString(line);
      Write("\n");
      return std::nullopt;
    }
    if (key == L'\r' || key == L'\n') {
      Write("\n");
      return line;
    }
    if (key == kBackspace || key == kDelete) {
      if (!line.empty()) {
        DropLastCharacter(line);
        if (echo) Write("\b \b");
      }
      continue;
    }
    if (key == kCtrlU) {
      if (echo) {
        for (unsigned char b : line) {
          if (!IsContinuation(b)) Write("\b \b");
        }
      }
      SecureWipeString(line);
      continue;
    }
    if (key < 0x20) continue;
    uint32_t cp = key;
    if (key >= 0xD800 && key <= 0xDBFF) {
      // The second half of the pair follows as its own character.
      if (!ReadKey(g_console.input, low)) {
        SecureWipeString(line);
        Write("\n");
        return std::nullopt;
      }
      if (low < 0xDC00 || low > 0xDFFF) continue;
      cp = 0x10000 + ((static_cast<uint32_t>(key) - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
    } else if (key >= 0xDC00 && key <= 0xDFFF) {
      continue;  // a stray second half
    }
    size_t length = EncodeUtf8(cp, bytes);
    // A character that does not fit whole is not kept.
    if (line.size() + length > maxChars) continue;
    line.append(bytes, length);
    if (echo) Write(std::string(bytes, length));
  }
}

}  // namespace platform

#endif  // _WIN32
