#pragma once

// Access to the OTLP receiver of the test fixtures (tools/otlp-receiver): its address and its JSON
// endpoints (/spans, /stats, /control), for this module's tests and those of the layers above.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/http/testing/client.h"
#include "platform/testing/env.h"

namespace platform::trace::testing {

inline std::string ReceiverAddr() { return platform::testing::OtlpAddress(); }

// One call of a JSON endpoint; throws unless the receiver answers 200 with JSON.
inline nlohmann::json ReceiverJson(const std::string& method, const std::string& path, const std::string& body = {}) {
  const auto r = http::testing::Request(platform::testing::PortOf(ReceiverAddr()), method, path, body,
                                        body.empty() ? "" : "application/json");
  if (r.status != 200) {
    throw std::runtime_error(method + " " + path + ": HTTP " + std::to_string(r.status) + " " + r.body + r.error);
  }
  return nlohmann::json::parse(r.body);
}

}  // namespace platform::trace::testing
