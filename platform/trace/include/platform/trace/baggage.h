#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"

namespace platform::trace {

// W3C Baggage: an ordered list of key/value entries (each with optional ";"-properties kept verbatim)
// that travels with a request across processes. A plain value type.
class Baggage {
 public:
  struct Entry {
    std::string key;
    std::string value;     // decoded
    std::string metadata;  // the properties after the first ';', as received (may be empty)
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  // Bounds that keep a hostile header from growing a request's memory.
  static constexpr size_t kMaxEntries = 180;
  static constexpr size_t kMaxHeaderBytes = 8192;

  std::optional<std::string> Get(std::string_view key) const;
  // Replaces an existing key's value (keeping its position) or appends. Keys must be W3C tokens
  // (letters, digits and !#$%&'*+-.^_`|~); false, and nothing stored, otherwise.
  bool Set(std::string key, std::string value, std::string metadata = {});
  bool Remove(std::string_view key);
  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  // The header value: key=percent-encoded value[;metadata], comma separated.
  std::string Encode() const;
  // Lenient: a malformed member is skipped, the rest kept; members past the bounds are dropped.
  static Baggage Parse(std::string_view header);

  friend bool operator==(const Baggage&, const Baggage&) = default;

 private:
  std::vector<Entry> entries_;
};

// The context's baggage; empty when none.
Baggage BaggageFromContext(const base::Context& ctx);
base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage);
// One value of the context's baggage.
std::optional<std::string> GetBaggage(const base::Context& ctx, std::string_view key);
// A context whose baggage has `key` set to `value` (unchanged context when the key is not a token).
base::Context SetBaggage(const base::Context& ctx, std::string key, std::string value);

}  // namespace platform::trace
