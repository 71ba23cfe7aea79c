#pragma once

#include <string_view>

namespace platform::trace {

// What the spans say about the SDK that made them (telemetry.sdk.*).
inline constexpr std::string_view kSdkName = "platform-trace";
inline constexpr std::string_view kSdkVersion = "1.0.0";

}  // namespace platform::trace
