#include "common/redis/redis.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "platform/base/host_port.h"
#include "platform/config/units.h"

namespace common::redis {

namespace base = platform::base;
namespace config = platform::config;
using std::chrono::milliseconds;

namespace {

constexpr std::int64_t kMaxDb = 65535;
constexpr std::int64_t kMaxActive = 10000;
constexpr milliseconds kMinTimeout{1};
constexpr milliseconds kMaxTimeout{600000};

std::string shown(const config::Value& v) {
  return v.Json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Error refuse(std::string_view group, std::string_view key, const config::Value& v, std::string_view why) {
  return base::Error::New(fmt::format("{}.{}: {} {}", group, key, shown(v), why));
}

std::optional<std::int64_t> strictInt(const config::Value& v) {
  const auto& j = v.Json();
  if (j.is_number_integer()) return j.get<std::int64_t>();
  if (!j.is_string()) return std::nullopt;
  std::string_view t = j.get_ref<const std::string&>();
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

base::Error checkInt(std::string_view group, std::string_view key, const config::Value& v, std::int64_t lo,
                     std::int64_t hi, std::int64_t& out) {
  if (v.IsNil()) return {};
  auto n = strictInt(v);
  if (!n) return refuse(group, key, v, "is not an integer");
  if (*n < lo || *n > hi) return refuse(group, key, v, fmt::format("is out of range [{}, {}]", lo, hi));
  out = *n;
  return {};
}

base::Error checkDuration(std::string_view group, std::string_view key, const config::Value& v, milliseconds& out) {
  if (v.IsNil()) return {};
  // DurationOf gives its fallback for what it cannot read; a value it can read never comes out as this.
  constexpr milliseconds kBad{std::numeric_limits<milliseconds::rep>::min()};
  const milliseconds d = v.Json().is_number_float() ? kBad : config::DurationOf(v, kBad);
  if (d == kBad) return refuse(group, key, v, "is not a duration (milliseconds, or a number with ms, s, m or h)");
  if (d < kMinTimeout || d > kMaxTimeout) {
    return refuse(group, key, v, fmt::format("is out of range [{}ms, {}ms]", kMinTimeout.count(), kMaxTimeout.count()));
  }
  out = d;
  return {};
}

}  // namespace

platform::redis::Options OptionsFrom(const config::Value& group) {
  platform::redis::Options o;
  // No built-in address: an unconfigured group fails on use with a clear error rather than reaching
  // whatever listens on the default port.
  o.address = group.Get("address").String();
  o.db = static_cast<int>(group.Get("db").Int());
  o.password = group.Get("pass").String();
  if (group.Get("maxActive").Int() > 0) o.max_connections = static_cast<std::size_t>(group.Get("maxActive").Int());
  o.connect_timeout = config::DurationOf(group.Get("dialTimeout"), o.connect_timeout);
  o.command_timeout = config::DurationOf(group.Get("readTimeout"), o.command_timeout);
  return o;
}

base::Result<platform::redis::Options> CheckedOptionsFrom(const config::Value& group, std::string_view name) {
  platform::redis::Options o = OptionsFrom(group);
  const config::Value address = group.Get("address");
  if (!address.IsNil()) {
    if (!address.Json().is_string()) return refuse(name, "address", address, "is not a host:port text");
    if (!o.address.empty()) {
      if (auto hp = base::ParseHostPort(o.address); !hp.ok()) {
        return refuse(name, "address", address, "is not host:port: " + hp.error().Text());
      }
    }
  }
  std::int64_t db = 0;
  if (auto e = checkInt(name, "db", group.Get("db"), 0, kMaxDb, db)) return e;
  o.db = static_cast<int>(db);
  // 0 keeps the default pool size.
  std::int64_t active = 0;
  if (auto e = checkInt(name, "maxActive", group.Get("maxActive"), 0, kMaxActive, active)) return e;
  if (active > 0) o.max_connections = static_cast<std::size_t>(active);
  if (auto e = checkDuration(name, "dialTimeout", group.Get("dialTimeout"), o.connect_timeout)) return e;
  if (auto e = checkDuration(name, "readTimeout", group.Get("readTimeout"), o.command_timeout)) return e;
  return o;
}

base::Error CheckSettings() {
  auto o = CheckedOptionsFrom(config::Default().Get("redis.default"), "redis.default");
  return o.ok() ? base::Error() : o.error();
}

base::Error Ready(const base::Context& ctx) {
  if (config::Default().Get("redis.default.address").IsEmpty())
    return base::Error::New("redis.default.address is not set");
  return Default().Do(ctx, {"PING"}).error();
}

platform::redis::Client& Default() {
  static platform::redis::Client client(OptionsFrom(config::Default().Get("redis.default")));
  return client;
}

platform::redis::Client& Token() {
  static platform::redis::Client client([] {
    platform::redis::Options o = OptionsFrom(config::Default().Get("redis.default"));
    o.db = 1;
    o.password.clear();
    return o;
  }());
  return client;
}

}  // namespace common::redis
