// Start-up of the service in dependency order: configuration (checked), tracing, the HTTP server and its
// routes.

#include "oss/main/run.h"

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <utility>

#include "common/admin/admin.h"
#include "common/consul/consul.h"
#include "common/db/db.h"
#include "common/db/hooks.h"
#include "common/http/http.h"
#include "common/jaeger/jaeger.h"
#include "common/redis/redis.h"
#include "oss/controller/file_controller.h"
#include "oss/minio/minio.h"
#include "oss/model/entity/file.h"
#include "oss/service/tenant_oss_total_service.h"
#include "oss/version.h"
#include "platform/base/context.h"
#include "platform/base/host_port.h"
#include "platform/base/utf8.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"
#include "platform/log/log.h"
#include "platform/timer/timer.h"

namespace {

// What /api.json says of the service itself; the title is server.name when one is set.
void describeApi(platform::http::ServerOptions& o) {
  platform::http::OpenApiInfo& api = o.openapi;
  if (o.name.empty()) api.title = std::string(oss::kName);
  api.version = std::string(oss::kVersion);
  api.description =
      "Stores the files that callers of a tenant upload, one file per request, in the tenant's public-read bucket of "
      "an S3-compatible object store, within the tenant's storage capacity. Every answer of an operation is the "
      "envelope {code, message, data}; code 0 is success.";
  api.license_name = "Apache-2.0";
  api.license_url = "https://www.apache.org/licenses/LICENSE-2.0";
}

namespace base = platform::base;
namespace log = platform::log;

void initConfig() {
  if (auto e = platform::config::InitDefault({})) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    std::exit(1);
  }
  std::string level = platform::config::Default().Get("logger.level").String();
  if (!level.empty()) {
    auto l = log::ParseLevel(level);
    if (!l) {
      log::Fatal("logger.level \"{}\" is not one of debug, info, warning, error", level);
      std::exit(1);
    }
    log::SetLevel(*l);
  }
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

// What readiness waits for. A dependency added to the service adds its check here.
void addReadinessChecks() {
  common::admin::AddCheck("redis", common::redis::Ready);
  // The default group answers a trivial query (an unconfigured group fails with its configuration error).
  common::admin::AddCheck("postgres", [](const base::Context& ctx) {
    return common::db::DB(ctx, "default").GetAll(ctx, "SELECT 1").error();
  });
  common::admin::AddCheck("s3", oss::minio::Ready);
}

// Calls the tracing shut-down as the entry point is left, on every way out.
struct ShutdownOnExit {
  std::function<void(const base::Context&)> fn;
  ~ShutdownOnExit() {
    if (fn) fn(base::Context::Background());
  }
};

// A usage key lapses 600 s after the tenant's last accepted upload: a flush at least every half of
// that reads every live total before its key is gone.
constexpr std::chrono::seconds kLongestFlushInterval{300};

// oss.usageFlushInterval, checked at start-up: 300 s unless set, and never longer than 300 s.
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

// The last flush, once no request runs any more: the totals raised since the previous one (the drain's
// uploads among them) reach their rows even when no other instance flushes before their keys lapse.
void finalFlush(std::chrono::steady_clock::time_point deadline) {
  const auto ctx = base::Context::Background().WithDeadline(deadline);
  if (auto e = oss::service::tenantOssTotal.UpdateUsedOssSize(ctx)) {
    log::Error("UpdateUsedOssSize err: {}", e);
    return;
  }
  log::Info("usage flush at shut-down done");
}

// The usage flush every interval on the process timer, the first one interval after start-up; a tick
// that falls while a run is still going is skipped.
void scheduleFlush(std::chrono::milliseconds interval) {
  oss::service::tenantOssTotal.InitMetrics();
  platform::timer::Default().Add(
      base::Context::Background(), interval,
      [](const base::Context& ctx) {
        if (auto e = oss::service::tenantOssTotal.UpdateUsedOssSize(ctx)) log::Error("UpdateUsedOssSize err: {}", e);
      },
      {.name = "UpdateUsedOssSize", .singleton = true, .times = -1, .status = platform::timer::Status::kReady});
}

}  // namespace

namespace oss {

int Run() {
  // Request bodies up to the body limit are allocated and freed on the handler threads. glibc maps such
  // blocks at first, but raises its threshold to the largest mapped block freed; from then on they come
  // from the threads' arenas, whose freed space stays resident, and memory steps up with every arena a
  // large body reaches. A fixed threshold keeps every block from 256 KiB up mapped and returns it to the
  // system when freed (set before any thread starts).
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // Termination signals wait, blocked in every thread started from here on, until the watcher is in
  // place: one that comes while start-up runs then shuts the server down instead of killing the
  // process. A write to a closed pipe (stderr, a peer) is an error of that write, never the process's end.
  common::http::PrepareSignals();
  // Before the first log line and before any thread (the configuration watch is the first).
  if (auto e = common::http::InitTimeZone()) {
    log::Fatal("{}", e);
    return 1;
  }
  entity::InitColumns();
  initConfig();
  // The name forms the Consul key read next, and goes into JSON later: refused here, by name.
  if (!base::IsUtf8(platform::config::Default().Get("server.name").String())) {
    log::Fatal("server.name: not valid UTF-8 (save the file as UTF-8)");
    return 1;
  }
  // Consul's document, when there is one, replaces the configuration before anything else reads it.
  common::consul::Init();
  // Settings read on first use are checked now, so a bad value stops the start instead of a request.
  if (auto e = common::redis::CheckSettings()) {
    log::Fatal("{}", e);
    return 1;
  }
  if (auto e = common::db::CheckSettings()) {
    log::Fatal("{}", e);
    return 1;
  }
  const auto interval = flushInterval();
  if (!interval) {
    log::Fatal("{}", interval.error());
    return 1;
  }
  common::db::WarnIfNodeUnset();
  common::jaeger::Init();
  if (auto e = common::http::Init()) {
    log::Fatal("{}", e);
    return 1;
  }
  describeApi(common::http::Server().Options());

  if (auto e = minio::CheckSettings()) {
    log::Fatal("{}", e);
    return 1;
  }
  minio::Init();

  ShutdownOnExit shutdown{common::jaeger::Shutdown};
  auto adminOptions = adminOptionsFrom(platform::config::Default().Get("server.adminAddress"));
  if (!adminOptions) {
    log::Fatal("{}", adminOptions.error());
    return 1;
  }
  addReadinessChecks();
  // The drain shows in readiness before anything else stops.
  common::http::Server().OnStopping(common::admin::BeginDrain);
  // The admin listener binds before the public server starts: its address in use ends the start
  // before anything has been announced in the registry and before any server thread runs.
  if (auto e = common::admin::Start(*adminOptions)) {
    log::Fatal("{}", e);
    return 1;
  }
  struct StopAdmin {
    ~StopAdmin() { common::admin::Stop(); }
  } stopAdmin;
  if (auto e = common::http::RouteRegister(&controller::file)) {
    log::Fatal("{}", e);
    return 1;
  }
  // The watcher takes the termination signals (blocked since the start) from now on.
  common::http::WatchSignals();
  scheduleFlush(*interval);
  // The server task ends after a termination signal has shut the server down gracefully; the rest
  // stops in dependency order behind it.
  common::http::WaitServer();
  common::consul::Stop();
  // None starts from now on, and one in progress gets what is left of server.shutdownTimeout: its
  // calls fail with a deadline error then (the running totals stay in Redis for the next flush).
  const auto left = common::http::ShutdownDeadline();
  platform::timer::Default().Stop(left.value_or(std::chrono::steady_clock::now()));
  finalFlush(left.value_or(std::chrono::steady_clock::now()));
  // The last users of the pools: the readiness checker, then the exporter with the spans of the end.
  common::admin::Stop();
  std::exchange(shutdown.fn, nullptr)(base::Context::Background());
  // Closed here rather than by static destruction, which would run beside threads still alive.
  common::db::Close();
  common::redis::Close();
  minio::Close();
  return 0;
}

}  // namespace oss
