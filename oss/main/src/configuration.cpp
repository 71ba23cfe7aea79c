// Loading and checking the configuration, shared by the service's start-up and its tools.

#include "oss/main/configuration.h"

#include <string>

#include "common/db/db.h"
#include "common/http/http.h"
#include "common/redis/redis.h"
#include "oss/minio/minio.h"
#include "platform/base/host_port.h"
#include "platform/base/utf8.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"
#include "platform/log/log.h"

namespace oss {

namespace {

namespace base = platform::base;
namespace log = platform::log;

// A usage key lapses 600 s after the tenant's last accepted upload: a flush at least every half of
// that reads every live total before its key is gone.
constexpr std::chrono::seconds kLongestFlushInterval{300};

base::Result<std::chrono::milliseconds> flushInterval() {
  std::chrono::milliseconds interval = kLongestFlushInterval;
  platform::config::SettingsReader r(platform::config::Default().Get("oss"), "oss");
  r.Duration("usageFlushInterval", std::chrono::milliseconds(100), std::chrono::hours(24), interval);
  if (r.Err()) return r.Err();
  if (interval > kLongestFlushInterval) {
    log::Warning(
        "oss.usageFlushInterval {}s is longer than half the life of a usage key (600s): {}s is used, so no total "
        "lapses unflushed",
        std::chrono::duration_cast<std::chrono::seconds>(interval).count(), kLongestFlushInterval.count());
    interval = kLongestFlushInterval;
  }
  return interval;
}

// server.adminAddress: host:port of the admin listener; absent or empty: none.
base::Result<common::admin::Options> adminOptionsFrom(const platform::config::Value& v) {
  common::admin::Options o;
  if (v.IsEmpty()) return o;
  auto hp = base::ParseHostPort(v.String(), {.empty_host = true, .port_zero = true});
  if (!hp) return base::Error::New(fmt::format("server.adminAddress: {}", hp.error().Text()));
  o.address = v.String();
  return o;
}

}  // namespace

base::Error LoadConfiguration() {
  if (auto e = platform::config::InitDefault({})) return e;
  const std::string level = platform::config::Default().Get("logger.level").String();
  if (!level.empty()) {
    auto l = log::ParseLevel(level);
    if (!l)
      return base::Error::New(fmt::format("logger.level \"{}\" is not one of debug, info, warning, error", level));
    log::SetLevel(*l);
  }
  // The name forms the Consul key read next, and goes into JSON later: refused here, by name.
  if (!base::IsUtf8(platform::config::Default().Get("server.name").String())) {
    return base::Error::New("server.name: not valid UTF-8 (save the file as UTF-8)");
  }
  return {};
}

base::Result<StartSettings> CheckConfiguration() {
  const platform::config::Store& config = platform::config::Default();
  if (auto server = common::http::ServerOptionsFrom(config.Get("server")); !server) return server.error();
  if (auto e = common::redis::CheckSettings()) return e;
  if (auto e = common::db::CheckSettings()) return e;
  if (auto e = minio::CheckSettings()) return e;
  StartSettings s;
  auto interval = flushInterval();
  if (!interval) return interval.error();
  s.flush_interval = *interval;
  auto admin = adminOptionsFrom(config.Get("server.adminAddress"));
  if (!admin) return admin.error();
  s.admin = std::move(*admin);
  return s;
}

}  // namespace oss
