#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"

namespace platform::config {

// One difference between two configuration trees. `path` runs from the top of the tree to the value
// that changed; a section added or removed as a whole is one change at the section's path.
struct Change {
  enum class Type { kCreate, kDelete, kUpdate };
  Type type;
  std::vector<std::string> path;
  nlohmann::json old_value;  // null for kCreate
  nlohmann::json new_value;  // null for kDelete
};

// Compares two trees key by key: a key only in `next` is one create with its whole value, a key only in
// `prev` one delete, two sections are compared one level down, a value that becomes null or stops being
// null is an update, other differing values of the same kind are one update. Lists are compared as whole
// values. A value that changes its kind (text to number, a value to a section, ...) is an error naming
// the path. Changes come in the trees' key order (ascending bytes).
base::Result<std::vector<Change>> Diff(const nlohmann::json& prev, const nlohmann::json& next);

// Whether the value at `path` (the key names from the top) is to be shown masked.
using SecretPredicate = std::function<bool(const std::vector<std::string>& path)>;

// A path as "[a b c]".
std::string FormatPath(const std::vector<std::string>& path);

// A value in its plain text form: text and numbers as they are, true/false, "<nil>" for null, a list as
// "[a b]", a section as "{k1: v1, k2: v2}" with its keys in byte order. `path` is the value's own path;
// every leaf for which `secret` (when given) holds is written as "******" instead.
std::string FormatValue(const nlohmann::json& value, const std::vector<std::string>& path = {},
                        const SecretPredicate& secret = nullptr);

}  // namespace platform::config
