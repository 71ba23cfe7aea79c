#pragma once

#include <chrono>
#include <cstdint>

#include "platform/config/config.h"

namespace platform::config {

// A size as operators write it: a number of bytes, or "512K", "8MB", "1.5G" (units of 1024, any
// letter case). Absent or unreadable values give the fallback.
std::int64_t SizeOf(const Value& v, std::int64_t fallback);

// A duration: a number of milliseconds, or "500ms", "60s", "2m", "1h". Absent or unreadable values
// give the fallback.
std::chrono::milliseconds DurationOf(const Value& v, std::chrono::milliseconds fallback);

}  // namespace platform::config
