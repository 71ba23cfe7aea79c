/*
 * Reads typed settings out of one configuration section and checks each against bounds given by
 * the caller. The readers share a pattern: fetch the value, treat an absent one as unset rather
 * than wrong, convert it, then test it. A value that fails is added to the shared err_ and reading
 * goes on, so one pass over a section reports all its bad settings together.
 */
#include "platform/config/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <utility>

#include "platform/base/host_port.h"
#include "platform/config/units.h"

namespace platform::config {

namespace {

// The whole text must be the number: "0x1F" gives 31 and "010" gives 10, while "12 ", "+5", "" and
// anything past 64 bits give nullopt.
std::optional<std::int64_t> integerOfText(std::string_view t) {
  int radix = 10;
  if (t.starts_with("0x") || t.starts_with("0X")) {
    t.remove_prefix(2);
    radix = 16;
  }
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n, radix);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return n;
}

}  // namespace

SettingsReader::SettingsReader(Value section, std::string prefix)
    : section_(std::move(section)), prefix_(std::move(prefix)) {}

std::optional<Value> SettingsReader::present(std::string_view key) const {
  Value v = section_.Get(key);
  if (v.IsNil()) return std::nullopt;
  return v;
}

// Text is accepted beside JSON numbers because formats such as INI and properties keep every value
// as a string. A float is refused even when whole, so 3.0 is not an integer. Both nullopt cases
// look alike to the caller; only a refusal touches err_.
std::optional<std::int64_t> SettingsReader::integer(std::string_view key, std::int64_t lo, std::int64_t hi) {
  auto v = present(key);
  if (!v) return std::nullopt;
  const nlohmann::json& j = v->Json();
  std::optional<std::int64_t> n;
  if (j.is_number_unsigned() && j.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max()) {
    // Beyond every bound; not wrapped into a small negative number.
    n = std::numeric_limits<std::int64_t>::max();
  } else if (j.is_number_integer()) {
    n = j.get<std::int64_t>();
  } else if (j.is_string()) {
    n = integerOfText(j.get_ref<const std::string&>());
  }
  if (!n) {
    refuse(key, *v, "is not an integer");
    return std::nullopt;
  }
  if (!inRange(key, *v, *n, lo, hi)) return std::nullopt;
  return n;
}

std::optional<std::int64_t> SettingsReader::size(std::string_view key, std::int64_t lo, std::int64_t hi) {
  auto v = present(key);
  if (!v) return std::nullopt;
  // SizeOf gives its fallback for what it cannot read; a value it can read never comes out as this.
  constexpr std::int64_t kBad = std::numeric_limits<std::int64_t>::min();
  // A bare float is refused before SizeOf sees it, though the text "1.5G" is still readable as a
  // size.
  const std::int64_t n = v->Json().is_number_float() ? kBad : SizeOf(*v, kBad);
  if (n == kBad) {
    refuse(key, *v, "is not a size (bytes, or a number with K, M or G)");
    return std::nullopt;
  }
  if (!inRange(key, *v, n, lo, hi)) return std::nullopt;
  return n;
}

// `out` is written only on success, so the caller's default survives an absent or refused value.
void SettingsReader::Duration(std::string_view key, std::chrono::milliseconds lo, std::chrono::milliseconds hi,
                              std::chrono::milliseconds& out) {
  auto v = present(key);
  if (!v) return;
  constexpr std::chrono::milliseconds kBad{std::numeric_limits<std::chrono::milliseconds::rep>::min()};
  const std::chrono::milliseconds d = v->Json().is_number_float() ? kBad : DurationOf(*v, kBad);
  if (d == kBad) return refuse(key, *v, "is not a duration (milliseconds, or a number with ms, s, m or h)");
  if (inRange(key, *v, d.count(), lo.count(), hi.count(), "ms")) out = d;
}

void SettingsReader::HostPort(std::string_view key, std::string& out) {
  auto v = present(key);
  if (!v) return;
  if (!v->Json().is_string()) return refuse(key, *v, "is not a host:port text");
  const std::string& text = v->Json().get_ref<const std::string&>();
  // Empty text skips the host:port check and is stored as it is.
  if (!text.empty()) {
    if (auto hp = base::ParseHostPort(text); !hp.ok()) return refuse(key, *v, "is not host:port: " + hp.error().Text());
  }
  out = text;
}

// Both bounds are inclusive; `unit` only decorates the message.
bool SettingsReader::inRange(std::string_view key, const Value& v, std::int64_t n, std::int64_t lo, std::int64_t hi,
                             std::string_view unit) {
  if (n >= lo && n <= hi) return true;
  refuse(key, v, fmt::format("is out of range [{}{}, {}{}]", lo, unit, hi, unit));
  return false;
}

void SettingsReader::refuse(std::string_view key, const Value& v, std::string_view why) {
  // Text from a file may hold invalid UTF-8, on which a strict dump would throw; here such bytes
  // are replaced.
  const std::string shown = v.Json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string line = fmt::format("{}.{}: {} {}", prefix_, key, shown, why);
  // Earlier refusals are kept, one per line, such as: db.port: 70000 is out of range [1, 65535]
  err_ = base::Error::New(err_ ? err_.Text() + "\n" + line : std::move(line));
}

}  // namespace platform::config
