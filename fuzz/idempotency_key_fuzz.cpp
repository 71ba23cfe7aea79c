// Input: Idempotency-Key header fields, one per line. An accepted key is 1 to 255 printable ASCII
// characters and reads back the same from its quoted form; a refusal is one of the four messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "oss/service/idempotency.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace idem = oss::service::idempotency;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> fields;
  for (std::size_t at = 0; at <= in.size();) {
    const std::size_t nl = std::min(in.find('\n', at), in.size());
    fields.push_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  const auto got = idem::ParseKey(fields);
  if (!got.ok()) {
    const std::string& t = got.error().Text();
    const bool known = t == "Idempotency-Key: empty" || t == "Idempotency-Key: longer than 255 characters" ||
                       t == "Idempotency-Key: not a string" ||
                       (fields.size() > 1 && t == "Idempotency-Key: sent " + std::to_string(fields.size()) + " times");
    if (!known) std::abort();
    return 0;
  }
  if (!got->has_value()) std::abort();  // a field was given
  const std::string& key = **got;
  if (key.empty() || key.size() > idem::kMaxKeyLength) std::abort();
  for (char c : key) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) std::abort();
  }
  std::string quoted = "\"";
  for (char c : key) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  const auto again = idem::ParseKey({quoted});
  if (!again.ok() || !again->has_value() || **again != key) std::abort();
  return 0;
}
