// Loading and checking the configuration, shared by the service's start-up and its tools.

#include "oss/main/configuration.h"

#include <arpa/inet.h>

#include <string>
#include <utility>
#include <vector>

#include "common/db/db.h"
#include "common/http/http.h"
#include "common/redis/redis.h"
#include "common/utils/gateway.h"
#include "common/utils/token.h"
#include "oss/minio/minio.h"
#include "oss/service/idempotency.h"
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

// server.address, by name before the server tries it: host:port with an IP address, "localhost", or no
// host (every IPv4 address); port 0 takes any free one.
base::Error checkListenAddress(const platform::config::Value& v) {
  if (v.IsEmpty()) return {};
  const std::string text = v.String();
  auto hp = base::ParseHostPort(text, {.empty_host = true, .port_zero = true});
  if (!hp) {
    return base::Error::New(
        fmt::format("server.address: \"{}\" is not a listening address: {}", text, hp.error().Text()));
  }
  const std::string& host = hp->host;
  in6_addr buf{};
  if (host.empty() || host == "*" || host == "localhost" || ::inet_pton(AF_INET, host.c_str(), &buf) == 1 ||
      ::inet_pton(AF_INET6, host.c_str(), &buf) == 1) {
    return {};
  }
  return base::Error::New(
      fmt::format("server.address: \"{}\" is not a listening address: the host must be an IP address", text));
}

// Every bad setting, one a line, gathered so an operator learns of all of them at once.
class Refusals {
 public:
  void Add(const base::Error& e) {
    if (!e) return;
    if (!text_.empty()) text_ += '\n';
    text_ += e.Text();
  }
  base::Error Err() const { return text_.empty() ? base::Error() : base::Error::New(text_); }

 private:
  std::string text_;
};

}  // namespace

std::vector<std::string_view> LinesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  return lines;
}

base::Error LoadConfiguration(const std::string& path) {
  if (auto e = platform::config::InitDefault({.path = path})) return e;
  Refusals refused;
  const std::string level = platform::config::Default().Get("logger.level").String();
  if (!level.empty()) {
    auto l = log::ParseLevel(level);
    if (l) {
      log::SetLevel(*l);
    } else {
      refused.Add(
          base::Error::New(fmt::format("logger.level \"{}\" is not one of debug, info, warning, error", level)));
    }
  }
  // The name forms the Consul key read next, and goes into JSON later: refused here, by name.
  if (!base::IsUtf8(platform::config::Default().Get("server.name").String())) {
    refused.Add(base::Error::New("server.name: not valid UTF-8 (save the file as UTF-8)"));
  }
  return refused.Err();
}

base::Result<StartSettings> CheckConfiguration() {
  const platform::config::Store& config = platform::config::Default();
  Refusals refused;
  refused.Add(checkListenAddress(config.Get("server.address")));
  if (auto server = common::http::ServerOptionsFrom(config.Get("server")); !server) refused.Add(server.error());
  refused.Add(common::redis::CheckSettings());
  refused.Add(common::db::CheckSettings());
  refused.Add(minio::CheckSettings());
  refused.Add(service::idempotency::CheckSettings());
  StartSettings s;
  auto interval = flushInterval();
  if (interval) {
    s.flush_interval = *interval;
  } else {
    refused.Add(interval.error());
  }
  auto admin = adminOptionsFrom(config.Get("server.adminAddress"));
  if (admin) {
    s.admin = std::move(*admin);
  } else {
    refused.Add(admin.error());
  }
  if (auto e = refused.Err()) return e;
  return s;
}

base::Error CheckFirstUseSettings() {
  Refusals refused;
  refused.Add(common::db::CheckGroups());
  const platform::config::Store& config = platform::config::Default();
  refused.Add(common::utils::CheckTrustedAddresses(config.Get("gateway.trustedAddresses")));
  if (!config.Get("token").IsEmpty()) {
    if (auto t = common::utils::TokenSettings::From(config.Get("")); !t) refused.Add(t.error());
  }
  return refused.Err();
}

}  // namespace oss
