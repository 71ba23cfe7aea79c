#include "common/redis/redis.h"

#include <atomic>
#include <string>
#include <utility>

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
constexpr milliseconds kMinTimeout{1};
constexpr milliseconds kMaxTimeout{600000};

// The clients made so far, for Close.
std::atomic<platform::redis::Client*> gDefault{nullptr};
std::atomic<platform::redis::Client*> gToken{nullptr};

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
  config::SettingsReader r(group, std::string(name));
  r.HostPort("address", o.address);
  r.Integer("db", 0, kMaxDb, o.db);
  // 0 keeps the default pool size.
  std::int64_t active = 0;
  r.Integer("maxActive", 0, kMaxActive, active);
  if (active > 0) o.max_connections = static_cast<std::size_t>(active);
  r.Duration("dialTimeout", kMinTimeout, kMaxTimeout, o.connect_timeout);
  r.Duration("readTimeout", kMinTimeout, kMaxTimeout, o.command_timeout);
  if (r.Err()) return r.Err();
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
