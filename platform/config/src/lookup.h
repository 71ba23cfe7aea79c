#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace platform::config::internal {

// The node at a dotted key, nullptr when absent. "" and "." name the root.
const nlohmann::json* Lookup(const nlohmann::json& root, std::string_view key);

}  // namespace platform::config::internal
