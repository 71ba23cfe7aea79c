/*
 * Validates the value of an Idempotency-Key header and extracts the key. ParseKey requires at most
 * one field, trims it, then branches on the first character: a quote leads to quoted, which
 * decodes escapes, anything else to bare, which only checks characters. Both paths meet again at
 * the empty and length checks, so these apply to the decoded key. No field at all is a success
 * without a key, while each malformed value becomes an error marked kNotDone.
 */
#include "oss/service/idempotency.h"

#include <fmt/format.h>

#include <algorithm>

// The header's syntax alone, apart from the record's Redis side so that the fuzzer takes only this.
namespace oss::service::idempotency {
namespace {

namespace base = platform::base;

base::Error refusal(std::string text) {
  return base::Error::Plain("Idempotency-Key: " + std::move(text)).WithOutcome(base::Outcome::kNotDone);
}

std::string_view trimOws(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

// An sf-string: '"', printable ASCII with \" and \\ as the only escapes, '"', and nothing after it
// (parameters included).
std::optional<std::string> quoted(std::string_view v) {
  std::string out;
  // Starts past the opening quote, which the caller has already seen at index 0.
  std::size_t i = 1;
  for (;;) {
    if (i >= v.size()) return std::nullopt;
    const auto c = static_cast<unsigned char>(v[i]);
    if (c == '\\') {
      // A backslash as the last character has nothing to escape, so the bounds test must come
      // before v[i + 1] is read.
      if (i + 1 >= v.size() || (v[i + 1] != '"' && v[i + 1] != '\\')) return std::nullopt;
      out += v[i + 1];
      i += 2;
    } else if (c == '"') {
      ++i;
      break;
    } else if (c < 0x20 || c > 0x7e) {
      return std::nullopt;
    } else {
      out += static_cast<char>(c);
      ++i;
    }
  }
  // For "a";p=1 the loop stops at i = 3 while the size is 7, so the value is refused.
  if (i != v.size()) return std::nullopt;
  return out;
}

bool bare(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x21 && c <= 0x7e && c != '"' && c != ',' && c != '\\';
  });
}

}  // namespace

base::Result<std::optional<std::string>> ParseKey(const std::vector<std::string_view>& fields) {
  if (fields.empty()) return std::optional<std::string>();
  if (fields.size() > 1) return refusal(fmt::format("sent {} times", fields.size()));
  const std::string_view v = trimOws(fields.front());
  if (v.empty()) return refusal("empty");
  std::string key;
  if (v.front() == '"') {
    auto q = quoted(v);
    if (!q) return refusal("not a string");
    key = std::move(*q);
  } else {
    if (!bare(v)) return refusal("not a string");
    key = std::string(v);
  }
  // Only the quoted form can get here empty: the two characters "" pass the earlier check on v but
  // decode to nothing.
  if (key.empty()) return refusal("empty");
  if (key.size() > kMaxKeyLength) return refusal("longer than 255 characters");
  return std::optional<std::string>(std::move(key));
}

}  // namespace oss::service::idempotency
