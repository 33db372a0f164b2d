// 16-byte firmware and device ids (GUIDs in the Windows byte layout: u32, u16,
// u16 little-endian, then 8 bytes in order).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

using FwId = std::array<uint8_t, 16>;

inline constexpr size_t kFwIdSize = 16;

// Text form used in every log line: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}",
// lower-case. `id` points at 16 readable bytes.
std::string FormatFwId(const uint8_t* id);
inline std::string FormatFwId(const FwId& id) { return FormatFwId(id.data()); }

// Reads the 8-4-4-4-12 text form, with or without braces, in either letter
// case. False (and `out` untouched) for anything else.
bool ParseFwId(std::string_view text, FwId& out);
