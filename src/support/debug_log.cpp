#include "support/debug_log.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/platform.h"
#include "support/text.h"

namespace {

constexpr size_t kLevelCategories = 64;

struct LogState {
  bool enabled = false;
  std::string prefix = kDebugDefaultPrefix;
  std::string defaultFile = kDebugDefaultFile;
  std::string title = kDebugDefaultTitle;
  bool debuggerCopy = true;
  bool pending = true;
  uint8_t levels[kLevelCategories] = {};
  std::string path;
  FILE* stream = nullptr;
};

// One lock serialises configuration, the lazy open and every whole line.
std::mutex& LogLock() {
  static std::mutex m;
  return m;
}

LogState& State() {
  static LogState s;
  return s;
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

void ConfigureLocked(LogState& s) {
  if (!s.pending) return;
  platform::LastErrorGuard keep;
  s.pending = false;

  auto file = platform::GetEnv(s.prefix + "DEBUGLOG");
  if (file) {
    if (EqualsNoCase(*file, "none") || EqualsNoCase(*file, "nul") || EqualsNoCase(*file, "null") ||
        EqualsNoCase(*file, "/dev/null")) {
      s.defaultFile.clear();
    } else {
      s.defaultFile = *file;
    }
  }
  std::string expanded;
  if (s.defaultFile == kDebugDefaultFile) {
    expanded = platform::JoinPath(platform::TempDirectory(), "server.debug.log");
  } else {
    expanded = platform::ExpandEnvironment(s.defaultFile);
  }
  s.path = expanded.size() <= kDebugMaxPath ? expanded : std::string();

  unsigned level = ParseLevel(platform::GetEnv(s.prefix + "DEBUGLEVEL")) & 0x0Fu;
  for (auto& l : s.levels) l = static_cast<uint8_t>(level);
}

bool OpenLocked(LogState& s) {
  if (s.stream) return true;
  if (s.path.empty()) return false;
  std::string dir = platform::DirName(s.path);
  if (!dir.empty()) platform::CreateDirectories(dir);
  s.stream = std::fopen(s.path.c_str(), "a");
  if (!s.stream) {
    char message[512];
    std::snprintf(message, sizeof message, "Failed to open log file: %s\n", s.path.c_str());
    platform::DebuggerWrite(message);
    s.path.clear();
    return false;
  }
  const std::string separator(79, '-');
  std::fprintf(s.stream, "%s\n\n\t\t%s\n\n\t\t%s\n\n%s\n\n", separator.c_str(), s.title.c_str(),
               platform::LocalDateTimeText().c_str(), separator.c_str());
  return true;
}

}  // namespace

void DebugConfigure() {
  std::lock_guard<std::mutex> lock(LogLock());
  ConfigureLocked(State());
}

bool DebugEnabled(unsigned levelWord) {
  platform::LastErrorGuard keep;
  std::lock_guard<std::mutex> lock(LogLock());
  LogState& s = State();
  ConfigureLocked(s);
  if (!s.enabled) return false;
  unsigned category = (levelWord >> 8) & 0x3Fu;
  return (levelWord & 0x0Fu) <= s.levels[category];
}

void DebugPrint(const char* format, ...) {
  va_list args;
  va_start(args, format);
  DebugPrintV(format, args);
  va_end(args);
}

void DebugPrintV(const char* format, va_list args) {
  platform::LastErrorGuard keep;
  std::lock_guard<std::mutex> lock(LogLock());
  LogState& s = State();
  ConfigureLocked(s);
  if (!s.enabled) return;

  std::string line;
  if (s.prefix != kDebugDefaultPrefix) line = "<" + s.prefix + "> ";
  size_t tagLength = line.size();
  char threadTag[32];
  std::snprintf(threadTag, sizeof threadTag, "[%5lu] ", platform::CurrentThreadId());
  line += threadTag;

  va_list copy;
  va_copy(copy, args);
  char text[kDebugMaxLine + 1];
  int n = std::vsnprintf(text, sizeof text, format, copy);
  va_end(copy);
  if (n > 0) line.append(text, std::min(static_cast<size_t>(n), sizeof text - 1));
  CutUtf8(line, kDebugMaxLine);

  if (s.debuggerCopy) platform::DebuggerWrite(line);
  if (!OpenLocked(s)) return;

  const char* body = line.c_str();
  if (s.defaultFile != kDebugDefaultFile) body += std::min(tagLength, line.size());
  platform::SystemTime t = platform::UtcNow();
  std::fprintf(s.stream, "%04d/%02d/%02d %02d:%02d:%02d.%03d %s", t.year, t.month, t.day, t.hour,
               t.minute, t.second, t.milliseconds, body);
  std::fflush(s.stream);
}

void DebugReset() {
  platform::LastErrorGuard keep;
  std::lock_guard<std::mutex> lock(LogLock());
  LogState& s = State();
  if (s.pending) return;
  if (s.enabled && s.debuggerCopy) platform::DebuggerWrite("\n");
  if (s.stream) {
    std::fputc('\n', s.stream);
    std::fclose(s.stream);
    s.stream = nullptr;
  }
  s.pending = true;
  s.prefix = kDebugDefaultPrefix;
  s.defaultFile = kDebugDefaultFile;
  s.title = kDebugDefaultTitle;
  s.enabled = false;
  s.debuggerCopy = true;
  s.path.clear();
}

std::string DebugHexRow(const uint8_t* row, size_t count, size_t offset) {
  char cell[8];
  std::snprintf(cell, sizeof cell, "%04X: ", static_cast<unsigned>(offset & 0xFFFFu));
  std::string out = cell;
  for (size_t col = 0; col < 16; ++col) {
    if (col < count) {
      std::snprintf(cell, sizeof cell, "%c%02X", col == 8 ? '-' : ' ', row[col]);
      out += cell;
    } else {
      out += "   ";
    }
  }
  out += "  ";
  for (size_t col = 0; col < 16; ++col) {
    if (col < count) {
      unsigned char c = row[col];
      out += (std::isalnum(c) || std::ispunct(c) || c == ' ') ? static_cast<char>(c) : '.';
    } else {
      out += ' ';
    }
  }
  return out;
}

void DebugHexDump(const void* data, size_t length) {
  platform::LastErrorGuard keep;
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr) length = 0;
  size_t offset = 0;
  do {
    size_t count = std::min<size_t>(16, length - offset);
    DebugPrint("%s\n", DebugHexRow(bytes ? bytes + offset : nullptr, count, offset).c_str());
    offset += count;
  } while (offset < length);
}

void DebugSetEnabled(bool enabled) {
  std::lock_guard<std::mutex> lock(LogLock());
  State().enabled = enabled;
}

void DebugSetPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(LogLock());
  State().prefix = prefix;
}

void DebugSetDefaultFile(const std::string& file) {
  std::lock_guard<std::mutex> lock(LogLock());
  State().defaultFile = file;
}

void DebugSetTitle(const std::string& title) {
  std::lock_guard<std::mutex> lock(LogLock());
  State().title = title;
}

void DebugSetDebuggerCopy(bool on) {
  std::lock_guard<std::mutex> lock(LogLock());
  State().debuggerCopy = on;
}

std::string DebugLogPath() {
  std::lock_guard<std::mutex> lock(LogLock());
  ConfigureLocked(State());
  return State().path;
}

unsigned DebugLevel() {
  std::lock_guard<std::mutex> lock(LogLock());
  ConfigureLocked(State());
  return State().levels[0];
}
