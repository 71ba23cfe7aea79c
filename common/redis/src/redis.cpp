#include "common/redis/redis.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/host_port.h"
#include "platform/base/text.h"

#include "platform/config/settings.h"
#include "platform/config/units.h"
#include "platform/log/log.h"

namespace common::redis {

namespace base = platform::base;
namespace config = platform::config;
using std::chrono::milliseconds;

namespace {

constexpr std::int64_t kMaxDb = 65535;
constexpr std::int64_t kMaxActive = 10000;
constexpr std::int64_t kMaxWaitReplicas = 100;
// The server's wait for the replicas' acknowledgement of a write that asked for it: a round trip to
// the replicas and some, never the whole call.
constexpr milliseconds kWaitTimeout{500};
constexpr milliseconds kMinTimeout{1};
constexpr milliseconds kMaxTimeout{600000};

// The clients made so far, for Close.
std::atomic<platform::redis::Client*> gDefault{nullptr};
std::atomic<platform::redis::Client*> gToken{nullptr};

// The sentinels' entries: a list of texts, or one text, each comma-separated (as gateway.trustedAddresses).
std::vector<std::string> sentinelsOf(const config::Value& v) {
  std::vector<std::string> out;
  auto add = [&out](std::string_view text) {
    while (!text.empty()) {
      const auto comma = text.find(',');
      const std::string_view entry = base::TrimOws(text.substr(0, comma));
      if (!entry.empty()) out.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  };
  const nlohmann::json& j = v.Json();
  if (j.is_array()) {
    for (const auto& e : j) {
      if (e.is_string()) add(e.get_ref<const std::string&>());
    }
  } else if (j.is_string()) {
    add(j.get_ref<const std::string&>());
  }
  return out;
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
  o.sentinels = sentinelsOf(group.Get("sentinels"));
  o.master_name = group.Get("masterName").String();
  o.sentinel_password = group.Get("sentinelPass").String();
  return o;
}

base::Result<platform::redis::Options> CheckedOptionsFrom(const config::Value& group, std::string_view name) {
  platform::redis::Options o = OptionsFrom(group);
  config::SettingsReader r(group, std::string(name));
  r.HostPort("address", o.address);
  r.Integer("db", 0, kMaxDb, o.db);
  // 0 keeps the default pool size.
  std::int64_t active = 0;
  r.Integer("maxActive", 0, kMaxActive, active);
  if (active > 0) o.max_connections = static_cast<std::size_t>(active);
  r.Duration("dialTimeout", kMinTimeout, kMaxTimeout, o.connect_timeout);
  r.Duration("readTimeout", kMinTimeout, kMaxTimeout, o.command_timeout);
  std::int64_t waitReplicas = 0;
  r.Integer("waitReplicas", 0, kMaxWaitReplicas, waitReplicas);
  if (r.Err()) return r.Err();
  const std::string key(name);
  const nlohmann::json& sentinels = group.Get("sentinels").Json();
  if (!sentinels.is_null() && !sentinels.is_string() && !sentinels.is_array()) {
    return base::Error::New(key + ".sentinels: want a list of host:port entries or one comma-separated text")
        .WithKind(base::ErrorKind::kInvalid, false);
  }
  if (sentinels.is_array()) {
    for (const auto& e : sentinels) {
      if (!e.is_string()) {
        return base::Error::New(key + ".sentinels: every entry must be a host:port text")
            .WithKind(base::ErrorKind::kInvalid, false);
      }
    }
  }
  if (!o.sentinels.empty() && !o.address.empty()) {
    return base::Error::New(fmt::format("{0}.address and {0}.sentinels are both set: give one of them", key))
        .WithKind(base::ErrorKind::kInvalid, false);
  }
  if (o.sentinels.empty() && !o.master_name.empty()) {
    return base::Error::New(fmt::format("{0}.masterName is set without {0}.sentinels", key))
        .WithKind(base::ErrorKind::kInvalid, false);
  }
  if (!o.sentinels.empty()) {
    if (o.master_name.empty()) {
      return base::Error::New(fmt::format("{0}.sentinels is set without {0}.masterName", key))
          .WithKind(base::ErrorKind::kInvalid, false);
    }
    for (const std::string& s : o.sentinels) {
      if (auto hp = base::ParseHostPort(s); !hp.ok()) {
        return base::Error::New(fmt::format("{}.sentinels: \"{}\" is not host:port: {}", key, s, hp.error().Text()))
            .WithKind(base::ErrorKind::kInvalid, false);
      }
    }
  }
  return o;
}

platform::redis::Acks WriteAcks() {
  const std::int64_t n = config::Default().Get("redis.default.waitReplicas").Int();
  return {.replicas = static_cast<int>(std::clamp<std::int64_t>(n, 0, kMaxWaitReplicas)), .timeout = kWaitTimeout};
}

base::Error CheckSettings() {
  auto o = CheckedOptionsFrom(config::Default().Get("redis.default"), "redis.default");
  return o.ok() ? base::Error() : o.error();
}

base::Error Ready(const base::Context& ctx) {
  if (config::Default().Get("redis.default.address").IsEmpty() &&
      config::Default().Get("redis.default.sentinels").IsEmpty())
    return base::Error::New("redis.default.address is not set (nor redis.default.sentinels)");
  return Default().Do(ctx, {"PING"}).error();
}

// The clients are made on first use and never destroyed (Close ends their pools), so a call that comes
// late in the process's end finds a closed client rather than a destroyed one.
platform::redis::Client& Default() {
  static platform::redis::Client* const client = [] {
    auto* c = new platform::redis::Client(OptionsFrom(config::Default().Get("redis.default")));
    gDefault.store(c);
    return c;
  }();
  return *client;
}

platform::redis::Client& Token() {
  static platform::redis::Client* const client = [] {
    platform::redis::Options o = OptionsFrom(config::Default().Get("redis.default"));
    o.db = 1;
    o.password.clear();
    auto* c = new platform::redis::Client(std::move(o));
    gToken.store(c);
    return c;
  }();
  return *client;
}

void Close() {
  for (auto [name, made] : {std::pair{"default", &gDefault}, std::pair{"token", &gToken}}) {
    platform::redis::Client* c = made->load();
    if (c == nullptr) continue;
    const base::PoolClosed closed = c->Close();
    platform::log::Info("closed redis {} ({} idle connection(s) closed, {} in use closed on return)", name, closed.idle,
                        closed.lent);
  }
}

}  // namespace common::redis
