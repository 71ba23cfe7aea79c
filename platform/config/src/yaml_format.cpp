/*
 * Parses YAML text with yaml-cpp and rebuilds the result as a JSON object. ParseYaml loads the
 * text, settles whether it counts as YAML at all, and lets a Converter walk the nodes depth first.
 * The Converter carries the node budget and the error message through the recursion; plain scalars
 * go through resolvePlain to integerOf and floatOf. Syntax errors and non-mappings end in Fail,
 * with a flag that says whether the text looked like YAML, while exceeded limits and unusable keys
 * end in Refuse.
 */
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/yaml.h>

#include <fmt/format.h>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string>

#include "formats.h"
#include "platform/base/text.h"

namespace platform::config::internal {

namespace {

using nlohmann::json;

constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool allDigits(std::string_view s, int base) {
  // A bare "0x" or a lone sign arrives here as empty text and is no number.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c < static_cast<char>('0' + base);
    if (!ok) return false;
  }
  return true;
}

std::optional<json> integerOf(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // Prefixes are matched in lower case and after the sign: "-0x10" is -16, while "0X10" stays
  // text.
  if (s.starts_with("0x")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.starts_with("0o")) {
    base = 8;
    s.remove_prefix(2);
  }
  // from_chars would stop quietly at a bad character; checking the digits first leaves only ec to
  // test.
  if (!allDigits(s, base)) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ec != std::errc()) return std::nullopt;  // too large for any integer: left as text
  if (!negative) {
    if (magnitude <= static_cast<uint64_t>(INT64_MAX)) return json(static_cast<int64_t>(magnitude));
    return json(magnitude);
  }
  if (magnitude <= static_cast<uint64_t>(INT64_MAX)) return json(-static_cast<int64_t>(magnitude));
  // 2^63 does not fit int64_t before the negation, so this one value is named outright.
  if (magnitude == static_cast<uint64_t>(INT64_MAX) + 1) return json(INT64_MIN);
  return std::nullopt;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
std::optional<json> floatOf(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  size_t i = 0;
  size_t intDigits = 0;
  size_t fracDigits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) != 0) ++i, ++intDigits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) != 0) ++i, ++fracDigits;
  }
  if (intDigits == 0 && fracDigits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t expDigits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i])) != 0) ++i, ++expDigits;
    if (expDigits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars takes a leading minus but no plus.
  std::string digits(s.front() == '+' ? s.substr(1) : s);
  double d = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), d);
  // "1e999" has the right shape but no finite double, so it stays text.
  if (ec != std::errc() || !std::isfinite(d)) return std::nullopt;
  return json(d);
}

// The YAML 1.2 core schema for plain scalars. Infinities and NaN have no JSON form and stay text.
json resolvePlain(const std::string& s) {
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  // Integers come first because floatOf accepts bare digits too and would turn 42 into 42.0.
  // Digits past the uint64_t range fail in integerOf and are tried as a double next.
  if (auto i = integerOf(s)) return *i;
  if (auto f = floatOf(s)) return *f;
  return s;
}

bool resolvesByContent(std::string_view tag) {
  // yaml-cpp gives untagged plain scalars the tag "?" and quoted ones "!".
  if (tag == "?") return true;
  if (!tag.starts_with(kCoreTagPrefix)) return false;
  tag.remove_prefix(kCoreTagPrefix.size());
  return tag == "int" || tag == "float" || tag == "bool" || tag == "null";
}

struct Converter {
  // Aliases let a short document name the same node many times; the budget keeps the expanded tree
  // in proportion to the text.
  size_t budget;
  std::string error;

  bool convert(const YAML::Node& node, int depth, json& out) {
    if (depth > kMaxDepth) {
      error = fmt::format("nested deeper than {} levels", kMaxDepth);
      return false;
    }
    if (budget == 0) {
      error = "aliases expand to too many nodes";
      return false;
    }
    // Spent per visit, not per distinct node: a node reached through ten aliases costs ten times
    // its size.
    --budget;
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: out = nullptr; return true;
      case YAML::NodeType::Scalar: {
        // Plain scalars, and those tagged with a core type, resolve by the schema; quoted scalars,
        // !!str and application tags stay text.
        if (resolvesByContent(node.Tag())) {
          out = resolvePlain(node.Scalar());
        } else {
          out = node.Scalar();
        }
        return true;
      }
      case YAML::NodeType::Sequence:
        out = json::array();
        for (const YAML::Node& item : node) {
          // Filled in place; nothing else is appended to out while slot is in use.
          json& slot = out.emplace_back();
          if (!convert(item, depth + 1, slot)) return false;
        }
        return true;
      case YAML::NodeType::Map:
        out = json::object();
        for (const auto& kv : node) {
          std::string key;
          if (kv.first.IsScalar()) {
            key = kv.first.Scalar();
          } else if (kv.first.IsNull()) {
            key = "null";
          } else {
            error = fmt::format("line {}: a mapping key must be a scalar", kv.first.Mark().line + 1);
            return false;
          }
          // A repeated key reaches the same slot again, so its later value wins.
          if (!convert(kv.second, depth + 1, out[key])) return false;
        }
        return true;
    }
    return true;
  }
};

// A line starting "key:" followed by a blank or the end: the shape of a YAML mapping.
bool looksLikeMapping(std::string_view text) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = base::TrimLeadingSpace(text.substr(0, end));
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0 && line.front() != '#' && line.front() != '[' &&
        line.substr(0, colon).find_first_of("=[]{}") == std::string_view::npos &&
        (colon + 1 == line.size() || base::IsAsciiSpace(line[colon + 1]))) {
      return true;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

Attempt ParseYaml(std::string_view text) {
  std::string_view body = base::TrimLeadingSpace(text);
  bool marked = body.starts_with("---") || body.starts_with("%YAML");
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::DeepRecursion&) {
    // Caught ahead of std::exception, one of its base classes, because a depth limit is a refusal
    // and not a syntax error.
    return Attempt::Refuse("nested too deeply");
  } catch (const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("yaml-cpp: ")) what.remove_prefix(10);
    return Attempt::Fail(std::string(what), marked || looksLikeMapping(text));
  }
  // A marked document with nothing in it is an empty configuration; unmarked blank text falls
  // through to Fail.
  if (root.IsNull() && marked) return Attempt::Ok(json::object());
  if (!root.IsMap()) {
    // Almost any text is a YAML scalar; only a mapping (or a marked document) counts as YAML.
    return Attempt::Fail("the top level is not a mapping", marked || root.IsSequence());
  }
  // A text of 100 bytes may expand to 1424 nodes; the constant leaves room for short texts.
  Converter c{text.size() * 4 + 1024, {}};
  json tree;
  if (!c.convert(root, 1, tree)) return Attempt::Refuse(c.error);
  return Attempt::Ok(std::move(tree));
}

}  // namespace platform::config::internal
