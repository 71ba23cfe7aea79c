#pragma once

// The test environment: the fixtures' addresses come in environment variables (tests/CMakeLists.txt).

#include <cstdint>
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

// The port of "host:port" (0 when there is none).
inline std::uint16_t PortOf(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
}

// The fixtures' servers, with the addresses of a build configured with the default test ports when the
// variables are unset (a suite run by hand).
inline std::string RedisAddress() { return EnvOr("OSS_TEST_REDIS_ADDR", "127.0.0.1:16379"); }
inline std::string PgDsn() { return EnvOr("OSS_TEST_PG_DSN", "postgresql://postgres@127.0.0.1:15432/postgres"); }
inline std::string OtlpAddress() { return EnvOr("OSS_TEST_OTLP_ADDR", "127.0.0.1:14318"); }
inline std::string ConsulAddress() { return EnvOr("OSS_TEST_CONSUL_ADDR", "127.0.0.1:18500"); }

}  // namespace platform::testing
