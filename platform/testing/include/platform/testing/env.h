#pragma once

// The test environment: the fixtures' addresses come in environment variables (tests/CMakeLists.txt).

#include <cstdlib>
#include <string>
#include <string_view>

namespace platform::testing {

// The value of an environment variable, `fallback` when it is unset or empty.
inline std::string EnvOr(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : std::string(fallback);
}

// The value of an environment variable, "" when unset.
inline std::string Env(const char* name) { return EnvOr(name, ""); }

}  // namespace platform::testing
