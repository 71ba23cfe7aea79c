#pragma once

// The Redis group of the test fixtures (scripts/redis.sh group): a master on the group's port, its
// replica on the next one and three sentinels on the three after, watching the master as "oss-master".

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/redis/client.h"
#include "platform/testing/env.h"
#include "platform/testing/ports.h"

namespace platform::redis::testing {

inline constexpr std::string_view kMasterName = "oss-master";

// The group's first port (the master's at the start) and its directory.
inline int GroupPort() { return std::stoi(platform::testing::EnvOr("OSS_TEST_REDISHA_PORT", "16400")); }
inline std::string GroupDir() { return platform::testing::EnvOr("OSS_TEST_REDISHA_DIR", "/tmp/redisha"); }
// The sentinels' password.
inline std::string SentinelPass() { return platform::testing::Env("OSS_TEST_SENTINEL_PASS"); }
// "127.0.0.1:PORT" of the group's port + `offset`: 0 the master (at the start), 1 its replica, 2 to 4
// the sentinels.
inline std::string Address(int offset) {
  return platform::testing::Loopback(static_cast<std::uint16_t>(GroupPort() + offset));
}

// What the first sentinel says now: the master's host:port, "" when it cannot say.
inline std::string MasterBySentinel() {
  Options o;
  o.address = Address(2);
  o.password = SentinelPass();
  o.command_timeout = std::chrono::milliseconds(500);
  Client sentinel(o);
  auto r = sentinel.Do(base::Context::Background(), {"SENTINEL", "get-master-addr-by-name", kMasterName});
  if (!r.ok() || r->elements.size() != 2) return "";
  return r->elements[0].str + ":" + r->elements[1].str;
}

}  // namespace platform::redis::testing
