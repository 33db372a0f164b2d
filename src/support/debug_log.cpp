#include "support/debug_log.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>

#include "platform/platform.h"
#include "support/text.h"

namespace {

constexpr size_t kLevelCategories = 64;
// Longest hex dump row: a 64-bit offset, 16 columns and 16 characters.
constexpr size_t kHexRowMax = 128;

// A text setting held in place: the log owns no heap memory, so nothing is
// left behind when the library is unloaded (its static storage goes) and
// changing a setting never needs memory. A text that does not fit is cut.
template <size_t N>
struct Text {
  char text[N] = {};
  void Set(std::string_view value) {
    size_t n = std::min(value.size(), N - 1);
    std::memcpy(text, value.data(), n);
    text[n] = '\0';
  }
  bool Fits(std::string_view value) const { return value.size() < N; }
  bool Is(std::string_view value) const { return value == text; }
  bool Empty() const { return text[0] == '\0'; }
  const char* c_str() const { return text; }
  std::string_view View() const { return text; }
};

struct LogState {
  LogState() {
    prefix.Set(kDebugDefaultPrefix);
    defaultFile.Set(kDebugDefaultFile);
    title.Set(kDebugDefaultTitle);
  }
  bool enabled = false;
  Text<64> prefix;
  Text<kDebugMaxPath + 1> defaultFile;
  Text<256> title;
  bool debuggerCopy = true;
  bool pending = true;
  uint8_t levels[kLevelCategories] = {};
  Text<kDebugMaxPath + 1> path;
  FILE* stream = nullptr;
};

// One lock serialises configuration, the lazy open and every whole line.
struct Log {
  std::mutex lock;
  LogState state;
};

// Built in place on first use and never destroyed: callers may log until the
// process ends, after the exit handlers that destroy ordinary statics.
Log& TheLog() {
  alignas(Log) static unsigned char storage[sizeof(Log)];
  static Log* const log = new (storage) Log();
  return *log;
}

// A default file name too long to be held means no file, as a name whose
// expansion is too long does.
void SetDefaultFile(LogState& s, std::string_view file) {
  if (s.defaultFile.Fits(file)) {
    s.defaultFile.Set(file);
  } else {
    s.defaultFile.Set("");
  }
}

unsigned ParseLevel(const std::optional<std::string>& value) {
  if (!value) return 15;
  const std::string& v = *value;
  if (!v.empty() && v[0] >= '0' && v[0] <= '9') {
    // Wrapping keeps the low bits of the full number, which are all that count.
    uint32_t n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') break;
      n = n * 10u + static_cast<uint32_t>(c - '0');
    }
    return n;
  }
  static const struct {
    const char* text;
    unsigned level;
  } kLetters[] = {{"E", 2}, {"W", 4}, {"T", 6}, {"I", 8}, {"S", 10}};
  for (const auto& l : kLetters) {
    if (EqualsNoCase(v, l.text)) return l.level;
  }
  return 15;
}

// May throw (out of memory); the configuration then stays pending and is
// tried again by the next operation.
void ConfigureLocked(LogState& s) {
  if (!s.pending) return;
  platform::LastErrorGuard keep;

  std::string prefix(s.prefix.View());
  std::string defaultFile(s.defaultFile.View());
  auto file = platform::GetEnv(prefix + "DEBUGLOG");
  if (file) {
    if (EqualsNoCase(*file, "none") || EqualsNoCase(*file, "nul") || EqualsNoCase(*file, "null") ||
        EqualsNoCase(*file, "/dev/null")) {
      defaultFile.clear();
    } else {
      defaultFile = *file;
    }
  }
  std::string expanded;
  if (defaultFile == kDebugDefaultFile) {
    expanded = platform::JoinPath(platform::TempDirectory(), "server.debug.log");
  } else if (!defaultFile.empty()) {
    expanded = platform::ExpandEnvironment(defaultFile);
  }
  if (expanded.size() > kDebugMaxPath) expanded.clear();
  unsigned level = ParseLevel(platform::GetEnv(prefix + "DEBUGLEVEL")) & 0x0Fu;

  SetDefaultFile(s, defaultFile);
  s.path.Set(expanded);
  for (auto& l : s.levels) l = static_cast<uint8_t>(level);
  s.pending = false;
}

// Configures when pending; false when that fails.
bool ConfigureQuietly(LogState& s) noexcept {
  try {
    ConfigureLocked(s);
  } catch (...) {
  }
  return !s.pending;
}

bool OpenLocked(LogState& s) {
  if (s.stream) return true;
  if (s.path.Empty()) return false;
  std::string dir = platform::DirName(s.path.c_str());
  if (!dir.empty()) platform::CreateDirectories(dir);
  s.stream = platform::OpenFileStream(s.path.c_str(), "a");
  if (!s.stream) {
    char message[512];
    int n = std::snprintf(message, sizeof message, "Failed to open log file: %s\n", s.path.c_str());
    platform::DebuggerWrite(std::string_view(message, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof message - 1)));
    s.path.Set("");
    return false;
  }
  const std::string separator(79, '-');
  std::fprintf(s.stream, "%s\n\n\t\t%s\n\n\t\t%s\n\n%s\n\n", separator.c_str(), s.title.c_str(),
               platform::LocalDateTimeText().c_str(), separator.c_str());
  return true;
}

// Formats one hex dump row into `out` (kHexRowMax bytes); returns its length.
size_t FormatHexRow(char* out, const uint8_t* row, size_t count, size_t offset) {
  int n = std::snprintf(out, kHexRowMax, "%04zX: ", offset);
  size_t used = n < 0 ? 0 : static_cast<size_t>(n);
  for (size_t col = 0; col < 16; ++col) {
    if (col < count) {
      std::snprintf(out + used, kHexRowMax - used, "%c%02X", col == 8 ? '-' : ' ', row[col]);
    } else {
      std::memcpy(out + used, "   ", 4);
    }
    used += 3;
  }
  out[used++] = ' ';
  out[used++] = ' ';
  for (size_t col = 0; col < 16; ++col) {
    char shown = ' ';
    if (col < count) {
      unsigned char c = row[col];
      shown = (std::isalnum(c) || std::ispunct(c) || c == ' ') ? static_cast<char>(c) : '.';
    }
    out[used++] = shown;
  }
  out[used] = '\0';
  return used;
}

}  // namespace

void DebugConfigure() noexcept {
  try {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    ConfigureQuietly(log.state);
  } catch (...) {
  }
}

bool DebugEnabled(unsigned levelWord) noexcept {
  platform::LastErrorGuard keep;
  try {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    LogState& s = log.state;
    if (!ConfigureQuietly(s) || !s.enabled) return false;
    unsigned category = (levelWord >> 8) & 0x3Fu;
    return (levelWord & 0x0Fu) <= s.levels[category];
  } catch (...) {
    return false;
  }
}

void DebugPrint(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  DebugPrintV(format, args);
  va_end(args);
}

void DebugPrintV(const char* format, va_list args) noexcept {
  platform::LastErrorGuard keep;
  try {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    LogState& s = log.state;
    if (!ConfigureQuietly(s) || !s.enabled) return;

    // Tag, thread tag and text in one fixed buffer, so that writing a line
    // needs no memory. It holds one byte more than is kept, so that a long
    // line is cut between two characters.
    char line[kDebugMaxLine + 2];
    size_t used = 0;
    if (!s.prefix.Is(kDebugDefaultPrefix)) {
      int n = std::snprintf(line, sizeof line, "<%s> ", s.prefix.c_str());
      used = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof line - 1);
    }
    size_t tagLength = used;
    int n = std::snprintf(line + used, sizeof line - used, "[%5lu] ", platform::CurrentThreadId());
    used = n < 0 ? used : std::min(used + static_cast<size_t>(n), sizeof line - 1);
    va_list copy;
    va_copy(copy, args);
    n = std::vsnprintf(line + used, sizeof line - used, format, copy);
    va_end(copy);
    size_t written = n < 0 ? used : std::min(used + static_cast<size_t>(n), sizeof line - 1);
    size_t length = Utf8CutLength(std::string_view(line, written), kDebugMaxLine);
    line[length] = '\0';

    if (s.debuggerCopy) platform::DebuggerWrite(std::string_view(line, length));
    if (!OpenLocked(s)) return;

    const char* body = line;
    if (!s.defaultFile.Is(kDebugDefaultFile)) body += std::min(tagLength, length);
    platform::SystemTime t = platform::UtcNow();
    std::fprintf(s.stream, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", t.year, t.month, t.day, t.hour,
                 t.minute, t.second, t.milliseconds, body);
    std::fflush(s.stream);
  } catch (...) {
  }
}

void DebugReset() noexcept {
  platform::LastErrorGuard keep;
  try {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    LogState& s = log.state;
    if (s.pending) return;
    if (s.enabled && s.debuggerCopy) platform::DebuggerWrite("\n");
    if (s.stream) {
      std::fputc('\n', s.stream);
      std::fclose(s.stream);
      s.stream = nullptr;
    }
    s.pending = true;
    s.enabled = false;
    s.debuggerCopy = true;
    s.path.Set("");
    s.prefix.Set(kDebugDefaultPrefix);
    s.defaultFile.Set(kDebugDefaultFile);
    s.title.Set(kDebugDefaultTitle);
  } catch (...) {
  }
}

std::string DebugHexRow(const uint8_t* row, size_t count, size_t offset) {
  char text[kHexRowMax];
  size_t n = FormatHexRow(text, row, count, offset);
  return std::string(text, n);
}

void DebugHexDump(const void* data, size_t length) noexcept {
  platform::LastErrorGuard keep;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) length = 0;
  size_t offset = 0;
  do {
    size_t count = std::min<size_t>(16, length - offset);
    char row[kHexRowMax];
    FormatHexRow(row, bytes ? bytes + offset : nullptr, count, offset);
    DebugPrint("%s\n", row);
    offset += count;
  } while (offset < length);
}

namespace {

// Runs `change` on the settings under the lock; a change that cannot be
// made (out of memory) is dropped.
template <typename Change>
void ChangeSettings(Change change) noexcept {
  try {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    change(log.state);
  } catch (...) {
  }
}

}  // namespace

void DebugSetEnabled(bool enabled) noexcept {
  ChangeSettings([enabled](LogState& s) { s.enabled = enabled; });
}

void DebugSetPrefix(const std::string& prefix) noexcept {
  ChangeSettings([&prefix](LogState& s) { s.prefix.Set(prefix); });
}

void DebugSetDefaultFile(const std::string& file) noexcept {
  ChangeSettings([&file](LogState& s) { SetDefaultFile(s, file); });
}

void DebugSetTitle(const std::string& title) noexcept {
  ChangeSettings([&title](LogState& s) { s.title.Set(title); });
}

void DebugSetDebuggerCopy(bool on) noexcept {
  ChangeSettings([on](LogState& s) { s.debuggerCopy = on; });
}

std::string DebugLogPath() noexcept {
  try {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    ConfigureQuietly(log.state);
    return std::string(log.state.path.View());
  } catch (...) {
    return std::string();
  }
}

unsigned DebugLevel() noexcept {
  try {
    Log& log = TheLog();
    std::lock_guard<std::mutex> lock(log.lock);
    ConfigureQuietly(log.state);
    return log.state.levels[0];
  } catch (...) {
    return 0;
  }
}
