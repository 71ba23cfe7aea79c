#pragma once

// Access to the Consul agent double of the test fixtures (tools/consul-double): its address, its
// recorded requests and its failure controls.

#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/http/testing/client.h"
#include "platform/testing/env.h"

namespace platform::consul::testing {

inline std::string Address() { return platform::testing::ConsulAddress(); }

inline std::uint16_t Port() { return platform::testing::PortOf(Address()); }

inline http::testing::Reply Call(std::string_view method, std::string_view target, std::string_view body = {}) {
  return http::testing::Request(Port(), method, target, body, body.empty() ? "" : "application/json");
}

// Forgets recorded requests and injected failures.
inline void Clear() { Call("DELETE", "/_double/requests"); }

inline nlohmann::json Requests() { return nlohmann::json::parse(Call("GET", "/_double/requests").body); }

inline void Control(const nlohmann::json& c) { Call("POST", "/_double/control", c.dump()); }

// The key goes into the path unescaped, so it must already be fit for a URL.
inline void Put(std::string_view key, std::string_view value) { Call("PUT", "/v1/kv/" + std::string(key), value); }

inline void Delete(std::string_view key) { Call("DELETE", "/v1/kv/" + std::string(key)); }

inline nlohmann::json Services() { return nlohmann::json::parse(Call("GET", "/v1/agent/services").body); }

inline nlohmann::json Checks() { return nlohmann::json::parse(Call("GET", "/v1/agent/checks").body); }

}  // namespace platform::consul::testing
