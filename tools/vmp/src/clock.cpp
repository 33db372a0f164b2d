/*
 * Keeps one process-wide scaled clock in two static fields. Init sets the start point and reads
 * the scale. NowMs multiplies the real elapsed milliseconds by the scale, and DeadlineAfter
 * divides a scaled delay by it to get a real steady time point. Call Init first: until then the
 * start is the static-initialisation time and the scale is 1.
 */
#include "clock.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vmp {

double ScaledClock::scale_ = 1.0;
std::chrono::steady_clock::time_point ScaledClock::start_ = std::chrono::steady_clock::now();

void ScaledClock::Init() {
  start_ = std::chrono::steady_clock::now();
  scale_ = 1.0;
  const char* text = std::getenv("QUILLON_TIME_SCALE");
  if (text == nullptr || *text == '\0') return;
  double value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  // The negated comparison also refuses NaN, and scales above 1e6 are refused as well as
  // non-positive ones.
  if (ec != std::errc() || ptr != end || !(value > 0) || value > 1e6) {
    std::fprintf(stderr, "quillon-vmp: ignoring QUILLON_TIME_SCALE=\"%s\"; using 1\n", text);
    return;
  }
  scale_ = value;
}

double ScaledClock::Scale() { return scale_; }

int64_t ScaledClock::RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start_)
      .count();
}

int64_t ScaledClock::NowMs() { return static_cast<int64_t>(static_cast<double>(RealMs()) * scale_); }

std::chrono::steady_clock::time_point ScaledClock::DeadlineAfter(int64_t scaled_ms) {
  if (scaled_ms < 0) scaled_ms = 0;
  // With scale 10, a delay of 45000 scaled ms becomes 4,500,000 µs, which is 4.5 s of real time.
  const double real_us = static_cast<double>(scaled_ms) * 1000.0 / scale_;
  return std::chrono::steady_clock::now() +
         std::chrono::microseconds(static_cast<int64_t>(real_us));
}

}  // namespace vmp
