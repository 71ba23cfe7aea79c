#include "common/redis/redis.h"

#include "platform/config/units.h"

namespace common::redis {

platform::redis::Options OptionsFrom(const platform::config::Value& group) {
  platform::redis::Options o;
  // No built-in address: an unconfigured group fails on use with a clear error rather than reaching
  // whatever listens on the default port.
  o.address = group.Get("address").String();
  o.db = static_cast<int>(group.Get("db").Int());
  o.password = group.Get("pass").String();
  if (group.Get("maxActive").Int() > 0) o.max_connections = static_cast<std::size_t>(group.Get("maxActive").Int());
  o.connect_timeout = platform::config::DurationOf(group.Get("dialTimeout"), o.connect_timeout);
  o.command_timeout = platform::config::DurationOf(group.Get("readTimeout"), o.command_timeout);
  return o;
}

platform::redis::Client& Default() {
  static platform::redis::Client client(OptionsFrom(platform::config::Default().Get("redis.default")));
  return client;
}

platform::redis::Client& Token() {
  static platform::redis::Client client([] {
    platform::redis::Options o = OptionsFrom(platform::config::Default().Get("redis.default"));
    o.db = 1;
    o.password.clear();
    return o;
  }());
  return client;
}

}  // namespace common::redis
