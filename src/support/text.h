// Small text helpers shared by the modules.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Cuts a text to at most `max` bytes without splitting a UTF-8 sequence.
void CutUtf8(std::string& text, size_t max);
// True when the bytes are well-formed UTF-8.
bool IsValidUtf8(std::string_view text);
// Compares ASCII letters without regard to case; other bytes exactly.
bool EqualsNoCase(std::string_view a, std::string_view b);
