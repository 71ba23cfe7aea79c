#pragma once

// Durations a test reports.

#include <chrono>

namespace platform::testing {

// Milliseconds from `a` to `b`.
inline double MillisBetween(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

}  // namespace platform::testing
