// The diagnostic log shared by every module.
//
// Callers test a level with DebugEnabled before formatting anything and then
// write one line with DebugPrint (texts end with "\n"; nothing is added):
//
//   if (DebugEnabled(8)) DebugPrint("FwImageList::Load: Loaded image: %s\n", name);
//
// or, equivalently, DEBUG_LOG(8, "...", ...). Levels: 2 failures, 4 warnings
// and recoveries, 6 lifecycle and entry points, 8 progress, 10 detail.
// No entry point changes errno or throws, so the log never fails a caller
// (destructors and out-of-memory handlers included): a line is formatted in a
// fixed buffer, and a failure inside the log only loses the line. The log's
// state is never destroyed, so it can be used until the process ends (by the
// unload handler of a library that is never unloaded, for one).
#pragma once

#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <string>

#include "base/printf_format.h"

// Library defaults; the plug-in's load handler replaces them.
inline constexpr const char* kDebugDefaultPrefix = "VRN";
inline constexpr const char* kDebugDefaultFile = "${TMPDIR}/server.debug.log";
inline constexpr const char* kDebugDefaultTitle = "Debug Log";
// Longest line written, tags included; longer lines are cut.
inline constexpr size_t kDebugMaxLine = 1023;
// Longest expanded file name that is used; a longer one means no file.
inline constexpr size_t kDebugMaxPath = 4095;

// A level word carries the level in its low 4 bits and the category in bits 8 to 13.
bool DebugEnabled(unsigned levelWord) noexcept;
void DebugPrint(const char* format, ...) noexcept QUILLON_PRINTF_FORMAT(1, 2);
void DebugPrintV(const char* format, va_list args) noexcept QUILLON_PRINTF_FORMAT(1, 0);
void DebugConfigure() noexcept;
void DebugReset() noexcept;
void DebugHexDump(const void* data, size_t length) noexcept;

// Settings, as the load handler gives them. A setting that cannot be stored
// (out of memory) keeps its old value.
void DebugSetEnabled(bool enabled) noexcept;
void DebugSetPrefix(const std::string& prefix) noexcept;
void DebugSetDefaultFile(const std::string& file) noexcept;
void DebugSetTitle(const std::string& title) noexcept;
void DebugSetDebuggerCopy(bool on) noexcept;

// For tests and diagnostics: the expanded log path ("" when no file is written)
// and the level of category 0.
std::string DebugLogPath() noexcept;
unsigned DebugLevel() noexcept;

// Formats one hex dump row (up to 16 bytes at `offset`, printed in full)
// without the newline.
std::string DebugHexRow(const uint8_t* row, size_t count, size_t offset);

#define DEBUG_LOG(level, ...)                   \
  do {                                          \
    if (DebugEnabled(level)) DebugPrint(__VA_ARGS__); \
  } while (0)
