/*
 * Reads nodes of a parsed configuration tree as text, integers or flags, and finds nodes by dotted
 * keys. A Value shares ownership of an immutable tree, so Get hands out a pointer into it and not
 * a copy. The conversions switch on the JSON type of the node; text goes through intOfText or
 * boolOfText, and integers out of range end at the nearest int64 limit. A nil Value, with no node
 * or a JSON null, converts to empty text, 0 and false.
 */
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "lookup.h"
#include "platform/base/text.h"
#include "platform/config/config.h"

namespace platform::config {

namespace {

using nlohmann::json;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// NaN has no nearest integer, so it becomes 0. The limits are tested before the cast, which is
// undefined for doubles outside the range.
int64_t saturate(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; every double below it converts without overflow.
  if (d >= 9223372036854775808.0) return kMax;
  if (d <= -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);  // cuts toward zero
}

int64_t saturate(uint64_t magnitude, bool negative) {
  if (!negative) return magnitude > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(magnitude);
  // Magnitude 2^63 is kMin itself and larger ones saturate there, so the negation below gets only
  // values that fit.
  if (magnitude > static_cast<uint64_t>(kMax)) return kMin;
  return -static_cast<int64_t>(magnitude);
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal or 0x hexadecimal integers, decimal fractions (cut toward zero); anything else is 0.
int64_t intOfText(std::string_view s) {
  s = base::TrimSpace(s);
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return 0;
  int base = 10;
  std::string_view digits = s;
  // The size test leaves a bare "0x" in base 10, where it ends as 0 because the "x" is not
  // consumed.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // from_chars stops at the first character it cannot use, so the number counts only when the
  // whole text was consumed. "12abc" and "3.99" both stop early and go on to the fraction branch,
  // where the first gives 0 and the second 3.
  if (end == digits.data() + digits.size() && digits.front() != '+' && digits.front() != '-') {
    if (ec == std::errc()) return saturate(magnitude, negative);
    if (ec == std::errc::result_out_of_range) return negative ? kMin : kMax;
  }
  if (base == 16) return 0;
  // A decimal fraction, optionally with an exponent: digits, then '.', 'e' or 'E'.
  if (!isDigit(s.front()) && !(s.front() == '.' && s.size() > 1 && isDigit(s[1]))) return 0;
  // The text now starts with a digit, or a dot and a digit, so the "inf" and "nan" that from_chars
  // would accept cannot get here.
  double d = 0;
  auto [fend, fec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (fend != s.data() + s.size()) return 0;
  if (fec == std::errc::result_out_of_range) {
    // Past the range of double: strtod tells an overflow (HUGE_VAL) from an underflow (about 0).
    d = std::strtod(std::string(s).c_str(), nullptr);
    return saturate(negative ? -d : d);
  }
  if (fec != std::errc()) return 0;
  return saturate(negative ? -d : d);
}

// Text is true unless it is empty or one of these words in any letter case. Nothing is trimmed, so
// " 0 " is true although Int() reads it as 0.
bool boolOfText(std::string_view s) {
  std::string lower = base::AsciiLower(s);
  return !(lower.empty() || lower == "0" || lower == "f" || lower == "false" || lower == "no" || lower == "off");
}

}  // namespace

namespace internal {

namespace {

// A segment is an index only if it is digits from end to end: "-1", "1x" and numbers too large for
// size_t are refused.
bool indexOf(std::string_view segment, size_t& index) {
  if (segment.empty()) return false;
  auto [end, ec] = std::from_chars(segment.data(), segment.data() + segment.size(), index);
  return ec == std::errc() && end == segment.data() + segment.size();
}

constexpr size_t kDone = std::string_view::npos;

// The segments of key from pos on, below node (pos == kDone: nothing left). A member may itself be
// named with dots ("a.b", as some formats produce), so on an object each run of segments joined by dots
// is tried, shortest first. No allocation: reads happen at every use.
const json* lookupFrom(const json& node, std::string_view key, size_t pos) {
  if (pos == kDone) return &node;
  size_t end = key.find('.', pos);
  if (node.is_object()) {
    while (true) {
      auto it = node.find(key.substr(pos, end == kDone ? kDone : end - pos));
      if (it != node.end()) {
        // A match that leads nowhere is no failure yet. For "g.i" with both "g" and "g.i" present,
        // "g" is tried first, has no "i" below it, and the loop widens the run to "g.i".
        if (const json* found = lookupFrom(*it, key, end == kDone ? kDone : end + 1)) return found;
      }
      if (end == kDone) return nullptr;
      end = key.find('.', end + 1);
    }
  }
  size_t index = 0;
  if (node.is_array() && indexOf(key.substr(pos, end == kDone ? kDone : end - pos), index) && index < node.size()) {
    return lookupFrom(node[index], key, end == kDone ? kDone : end + 1);
  }
  return nullptr;
}

}  // namespace

const json* Lookup(const json& root, std::string_view key) {
  if (key.empty() || key == ".") return &root;
  return lookupFrom(root, key, 0);
}

}  // namespace internal

Value::Value() = default;

Value::Value(json json) : node_(std::make_shared<const nlohmann::json>(std::move(json))) {}

Value Value::fromNode(std::shared_ptr<const json> node) {
  Value v;
  v.node_ = std::move(node);
  return v;
}

bool Value::IsNil() const { return !node_ || node_->is_null(); }

// Empty is not the same as false: the text "0" is not empty though Bool() gives false, and {} is
// empty though Bool() gives true.
bool Value::IsEmpty() const {
  if (!node_) return true;
  const json& j = *node_;
  switch (j.type()) {
    case json::value_t::null: return true;
    case json::value_t::string: return j.get_ref<const std::string&>().empty();
    case json::value_t::boolean: return !j.get<bool>();
    case json::value_t::number_integer: return j.get<int64_t>() == 0;
    case json::value_t::number_unsigned: return j.get<uint64_t>() == 0;
    case json::value_t::number_float: return j.get<double>() == 0.0;
    case json::value_t::object:
    case json::value_t::array: return j.empty();
    case json::value_t::binary: return j.get_binary().empty();
    case json::value_t::discarded: return true;
  }
  return true;
}

std::string Value::String() const {
  if (!node_) return {};
  const json& j = *node_;
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return {};
    case json::value_t::string: return j.get<std::string>();
    case json::value_t::boolean: return j.get<bool>() ? "true" : "false";
    case json::value_t::number_integer: return std::to_string(j.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(j.get<uint64_t>());
    default:
      // Text from formats that do not check UTF-8 must not make printing throw.
      return j.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

int64_t Value::Int() const {
  if (!node_) return 0;
  const json& j = *node_;
  switch (j.type()) {
    case json::value_t::string: return intOfText(j.get_ref<const std::string&>());
    case json::value_t::boolean: return j.get<bool>() ? 1 : 0;
    case json::value_t::number_integer: return j.get<int64_t>();
    case json::value_t::number_unsigned: return saturate(j.get<uint64_t>(), false);
    case json::value_t::number_float: return saturate(j.get<double>());
    default: return 0;
  }
}

bool Value::Bool() const {
  if (!node_) return false;
  const json& j = *node_;
  switch (j.type()) {
    case json::value_t::null:
    case json::value_t::discarded: return false;
    case json::value_t::string: return boolOfText(j.get_ref<const std::string&>());
    case json::value_t::boolean: return j.get<bool>();
    case json::value_t::number_integer: return j.get<int64_t>() != 0;
    case json::value_t::number_unsigned: return j.get<uint64_t>() != 0;
    case json::value_t::number_float: return j.get<double>() != 0.0;
    default: return true;
  }
}

const json& Value::Json() const {
  // Static, so the returned reference stays valid when there is no node.
  static const json kNull;
  return node_ ? *node_ : kNull;
}

Value Value::Get(std::string_view key) const {
  if (!node_) return {};
  const json* found = internal::Lookup(*node_, key);
  if (found == nullptr) return {};
  // The aliasing constructor points at the found node but shares ownership of the whole tree, so
  // the result stays readable after other holders let go of it.
  return fromNode(std::shared_ptr<const json>(node_, found));
}

}  // namespace platform::config
