/*
 * Holds key/value pairs that travel with a request, and converts them to and from a
 * comma-separated header text. Parse splits the header, checks and decodes each member, and stores
 * it through Set, so parsed entries obey the same key and count rules as ones set by code. Encode
 * walks the entries in stored order and escapes the values. The functions at the end keep a
 * Baggage in a Context under one shared key, and a change produces a new Context while the one
 * passed in stays as it was.
 */
#include "platform/trace/baggage.h"

#include "platform/base/text.h"

#include <algorithm>

namespace platform::trace {

namespace {

const base::ContextKey kBaggageKey{"platform.trace.baggage"};

std::string_view trimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Tests explicit ASCII ranges, so the answer does not depend on the locale, as isalnum's would.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

bool validKey(std::string_view key) { return !key.empty() && std::all_of(key.begin(), key.end(), isTokenChar); }

// baggage-octet = %x21 / %x23-2B / %x2D-3A / %x3C-5B / %x5D-7E
bool isBaggageOctet(unsigned char c) {
  return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
         (c >= 0x5D && c <= 0x7E);
}

// Bytes that should have arrived escaped are refused before decoding: "a%20b" gives "a b", while a
// raw space, comma or quote makes the whole value invalid.
std::optional<std::string> decodeValue(std::string_view v) {
  for (char c : v) {
    if (c != '%' && !isBaggageOctet(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return base::PercentDecodeStrict(v);
}

void encodeValue(std::string_view v, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    // '%' is itself a baggage octet but must be escaped, or decodeValue would read it as the start
    // of an escape. The value "a b%" becomes "a%20b%25".
    if (isBaggageOctet(c) && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
}

}  // namespace

std::optional<std::string> Baggage::Get(std::string_view key) const {
  for (const auto& e : entries_) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

// Replacing an existing key keeps its position and works even when the list is full; the limit
// applies to new keys alone.
bool Baggage::Set(std::string key, std::string value, std::string metadata) {
  if (!validKey(key)) return false;
  for (auto& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      e.metadata = std::move(metadata);
      return true;
    }
  }
  if (entries_.size() >= kMaxEntries) return false;
  entries_.push_back(Entry{std::move(key), std::move(value), std::move(metadata)});
  return true;
}

bool Baggage::Remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

std::string Baggage::Encode() const {
  std::string out;
  for (const auto& e : entries_) {
    if (!out.empty()) out += ',';
    out += e.key;
    out += '=';
    encodeValue(e.value, out);
    if (!e.metadata.empty()) {
      out += ';';
      out += e.metadata;
    }
  }
  return out;
}

// Malformed members are skipped and the rest kept: "k = v ;p=1, bad, x=%41" gives k="v" with
// metadata "p=1", and x="A". For a repeated key the last valid member wins, in the first one's
// position.
Baggage Baggage::Parse(std::string_view header) {
  Baggage b;
  size_t consumed = 0;
  while (b.entries_.size() < kMaxEntries) {
    size_t comma = header.find(',');
    size_t memberSize = comma == std::string_view::npos ? header.size() : comma;
    consumed += memberSize;
    // The count includes commas already passed, and the member that crosses the limit is dropped
    // whole rather than cut.
    if (consumed > kMaxHeaderBytes) break;
    std::string_view member = trimOws(header.substr(0, memberSize));
    std::string_view metadata;
    // Metadata is split off before the search for '=', since properties such as "p=1" may contain
    // one too.
    if (auto semi = member.find(';'); semi != std::string_view::npos) {
      metadata = trimOws(member.substr(semi + 1));
      member = trimOws(member.substr(0, semi));
    }
    if (auto eq = member.find('='); eq != std::string_view::npos) {
      std::string_view key = trimOws(member.substr(0, eq));
      auto value = decodeValue(trimOws(member.substr(eq + 1)));
      if (validKey(key) && value) b.Set(std::string(key), std::move(*value), std::string(metadata));
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
    consumed += 1;
  }
  return b;
}

Baggage BaggageFromContext(const base::Context& ctx) {
  const auto* b = ctx.GetAs<Baggage>(kBaggageKey);
  return b != nullptr ? *b : Baggage();
}

base::Context ContextWithBaggage(const base::Context& ctx, Baggage baggage) {
  return ctx.With(kBaggageKey, std::move(baggage));
}

std::optional<std::string> GetBaggage(const base::Context& ctx, std::string_view key) {
  const auto* b = ctx.GetAs<Baggage>(kBaggageKey);
  return b != nullptr ? b->Get(key) : std::nullopt;
}

base::Context SetBaggage(const base::Context& ctx, std::string key, std::string value) {
  Baggage b = BaggageFromContext(ctx);
  // A refused entry, with a bad key or no room left, hands back the caller's context unchanged.
  if (!b.Set(std::move(key), std::move(value))) return ctx;
  return ContextWithBaggage(ctx, std::move(b));
}

}  // namespace platform::trace
