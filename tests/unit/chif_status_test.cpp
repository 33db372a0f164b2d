// The channel library's status conversions.
#include <gtest/gtest.h>

#include <map>

#include "chif/chif_internal.h"
#include "chif/qar_ci.h"

namespace {

// Each pair is a driver status and the Win32 code it must become. Many statuses share one code,
// and 1000, far past the listed statuses, must still give 31.
TEST(ChifStatusTables, DriverStatusToWin32) {
  const std::map<uint32_t, uint32_t> expected = {
      {0, 0},   {1, 2},   {2, 2},   {3, 8},   {4, 31},  {5, 56},  {6, 56},  {7, 8},   {8, 8},   {9, 8},
      {10, 8},  {11, 124}, {12, 18}, {13, 18}, {14, 8},  {15, 8},  {16, 8},  {17, 8},  {18, 8},  {19, 31},
      {20, 170}, {21, 232}, {22, 31}, {23, 31}, {24, 5},  {25, 109}, {26, 31}, {27, 31}, {28, 31}, {29, 31},
      {30, 31}, {31, 50}, {32, 31}, {33, 31}, {34, 121}, {35, 31}, {36, 109}, {37, 31}, {38, 109}, {39, 87},
      {40, 31}, {41, 31}, {42, 31}, {1000, 31},
  };
  // The streamed driver status names the failing entry in the message.
  for (auto [driver, code] : expected) EXPECT_EQ(ChifDriverStatusToWin32(driver), code) << driver;
}

// The reverse table is not the inverse of the one above. For example, 1 becomes 2 there but 2
// becomes 1 here, and 31 comes back as 41 rather than 31.
TEST(ChifStatusTables, Win32ToDriverStatus) {
  const std::map<uint32_t, uint32_t> expected = {
      {0, 0},    {2, 1},    {1006, 1}, {8, 3},   {1450, 3}, {56, 6},   {124, 11}, {18, 12},  {170, 20},
      {38, 21},  {232, 21}, {5, 24},   {50, 31}, {121, 34}, {258, 34}, {995, 34}, {21, 38},  {109, 38},
      {87, 39},  {1, 41},   {13, 41},  {31, 41}, {122, 41}, {997, 41}, {14109, 41},
  };
  for (auto [code, driver] : expected) EXPECT_EQ(QarCiWin32ToStatus(code), driver) << code;
}

TEST(ChifStatusTables, IoControlCodes) {
  // Device type 0x22, functions 0xC82 to 0xC85, buffered, any access.
  auto code = [](uint32_t function) { return (0x22u << 16) | (function << 2); };
  EXPECT_EQ(VEXCHIF_IOCTL_SET_PRIORITY, code(0xC82));
  EXPECT_EQ(VEXCHIF_IOCTL_SET_BUFFERS, code(0xC83));
  EXPECT_EQ(VEXCHIF_IOCTL_CREATE_CHANNEL, code(0xC84));
  EXPECT_EQ(VEXCHIF_IOCTL_RESET_CHANNEL, code(0xC85));
}

}  // namespace
