#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform::config::internal {

// Documents nested deeper than this (the top level counts as one) are refused before recursive code (tree conversion,
// copies, serialisation) can run out of stack on them.
inline constexpr int kMaxDepth = 256;

// The outcome of reading a text as one format. `plausible` marks a text that looked like the format
// (so its error is worth showing when no format fits). `final` marks a text that is this format but is
// refused (too deep, not a section at the top): no later format may take it instead.
struct Attempt {
  std::optional<nlohmann::json> tree;
  std::string error;
  bool plausible = false;
  bool final = false;

  static Attempt Ok(nlohmann::json t) { return {std::move(t), {}, true, true}; }
  static Attempt Fail(std::string why, bool plausible) { return {std::nullopt, std::move(why), plausible, false}; }
  static Attempt Refuse(std::string why) { return {std::nullopt, std::move(why), true, true}; }
};

Attempt ParseJson(std::string_view text);
Attempt ParseXml(std::string_view text);
Attempt ParseYaml(std::string_view text);
Attempt ParseToml(std::string_view text);
Attempt ParseIni(std::string_view text);
Attempt ParseProperties(std::string_view text);

// The name of the wide encoding the text is in ("UTF-16LE (with a byte-order mark)"), or "" for text
// that may be UTF-8.
std::string WideEncoding(std::string_view text);

}  // namespace platform::config::internal
