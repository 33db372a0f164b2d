// The diagnostic log shared by every module.
//
// Callers test a level with DebugEnabled before formatting anything and then
// write one line with DebugPrint (texts end with "\n"; nothing is added):
//
//   if (DebugEnabled(8)) DebugPrint("FwImageList::Load: Loaded image: %s\n", name);
//
// or, equivalently, DEBUG_LOG(8, "...", ...). Levels: 2 failures, 4 warnings
// and recoveries, 6 lifecycle and entry points, 8 progress, 10 detail.
// No entry point changes errno.
#pragma once

#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <string>

// Library defaults; the plug-in's load handler replaces them.
inline constexpr const char* kDebugDefaultPrefix = "VRN";
inline constexpr const char* kDebugDefaultFile = "${TMPDIR}/server.debug.log";
inline constexpr const char* kDebugDefaultTitle = "Debug Log";
// Longest line written, tags included; longer lines are cut.
inline constexpr size_t kDebugMaxLine = 1023;
// Longest expanded file name that is used; a longer one means no file.
inline constexpr size_t kDebugMaxPath = 4095;

// A level word carries the level in its low 4 bits and the category in bits 8 to 13.
bool DebugEnabled(unsigned levelWord);
void DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
void DebugPrintV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void DebugConfigure();
void DebugReset();
void DebugHexDump(const void* data, size_t length);

// Settings, as the load handler gives them.
void DebugSetEnabled(bool enabled);
void DebugSetPrefix(const std::string& prefix);
void DebugSetDefaultFile(const std::string& file);
void DebugSetTitle(const std::string& title);
void DebugSetDebuggerCopy(bool on);

// For tests and diagnostics: the expanded log path ("" when no file is written)
// and the level of category 0.
std::string DebugLogPath();
unsigned DebugLevel();

// Formats one hex dump row (up to 16 bytes at `offset`) without the newline.
std::string DebugHexRow(const uint8_t* row, size_t count, size_t offset);

#define DEBUG_LOG(level, ...)                   \
  do {                                          \
    if (DebugEnabled(level)) DebugPrint(__VA_ARGS__); \
  } while (0)
