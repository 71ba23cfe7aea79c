// The service's wiring: its components in start order (each after every component it uses), stopped in
// reverse once the drain has ended.

#include "oss/main/run.h"

#include <malloc.h>

#include <chrono>
#include <memory>
#include <optional>

#include "common/admin/admin.h"
#include "common/consul/consul.h"
#include "common/db/db.h"
#include "common/db/hooks.h"
#include "common/http/http.h"
#include "common/jaeger/jaeger.h"
#include "common/redis/redis.h"
#include "oss/controller/file_controller.h"
#include "oss/main/application.h"
#include "oss/main/configuration.h"
#include "oss/minio/minio.h"
#include "oss/model/entity/file.h"
#include "oss/service/tenant_oss_total_service.h"
#include "oss/version.h"
#include "platform/base/context.h"
#include "platform/base/service_manager.h"
#include "platform/log/log.h"
#include "platform/timer/timer.h"

namespace oss {

namespace {

namespace base = platform::base;
namespace log = platform::log;
using Clock = std::chrono::steady_clock;

// What must hold before the first thread and the first log line.
class Process final : public Component {
 public:
  std::string_view Name() const override { return "process"; }
  base::Error Start() override {
    // Request bodies up to the body limit are allocated and freed on the handler threads. glibc maps
    // such blocks at first, but raises its threshold to the largest mapped block freed; from then on
    // they come from the threads' arenas, whose freed space stays resident, and memory steps up with
    // every arena a large body reaches. A fixed threshold keeps every block from 256 KiB up mapped and
    // returns it to the system when freed (set before any thread starts).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    // Termination signals wait, blocked in every thread started from here on, until the watcher is in
    // place: one that comes while start-up runs then shuts the server down instead of killing the
    // process. A write to a closed pipe (stderr, a peer) is an error of that write, never the end.
    common::http::PrepareSignals();
    // Before the first log line (stamped in local time) and before any thread reads the zone.
    if (auto e = common::http::InitTimeZone()) return e;
    log::Info("{} {} (commit {}) starting", kName, kVersion, Commit());
    return {};
  }
};

// The local file (or APP_CONFIG), the log level, the service's name.
class Configuration final : public Component {
 public:
  std::string_view Name() const override { return "configuration"; }
  base::Error Start() override { return LoadConfiguration(); }
};

// The column-name records of the tables.
class Records final : public Component {
 public:
  std::string_view Name() const override { return "records"; }
  base::Error Start() override {
    entity::InitColumns();
    return {};
  }
};

// The registry and the document of Consul when consul.address is set: the document replaces the
// configuration before anything after reads it. Its failures are logged and the start goes on. The
// source's state (registry, watch) is this component's, the HTTP server's registry while it lives.
class ConsulSource final : public Component {
 public:
  std::string_view Name() const override { return "consul"; }
  base::Error Start() override {
    common::consul::Install(&source_);
    common::consul::Init();
    return {};
  }
  // The watch's blocking read is aborted.
  void Stop(const StopRequest&) override { common::consul::Stop(); }

 private:
  common::consul::Source source_;
};

// Every setting read at start-up or on first use, checked now, so a bad value stops the start instead
// of a request.
class Settings final : public Component {
 public:
  std::string_view Name() const override { return "settings"; }
  base::Error Start() override {
    auto s = CheckConfiguration();
    if (!s) return s.error();
    settings_ = std::move(*s);
    common::db::WarnIfNodeUnset();
    return {};
  }
  const StartSettings& Get() const { return settings_; }

 private:
  StartSettings settings_;
};

// The connection pools: the database groups', Redis's and the object store client's. The registries
// are this component's, installed as the modules' own while it lives; each pool is made at its first
// use, so starting opens nothing. The stop closes those that were made, once their last users (the
// final flush, the readiness checker, the exporter's last spans) have stopped; the registries go with
// the application, after every component that could still reach them.
class Pools final : public Component {
 public:
  std::string_view Name() const override { return "pools"; }
  base::Error Start() override {
    common::db::Install(&groups_);
    common::redis::Install(&clients_);
    return {};
  }
  void Stop(const StopRequest&) override {
    groups_.Close();
    clients_.Close();
    minio::Close();
  }

 private:
  common::db::Groups groups_;
  common::redis::Clients clients_;
};

// The exporter when jaeger.addr is set, the global provider while the application lives; its stop
// sends the spans of the end (within its own second).
class Tracing final : public Component {
 public:
  std::string_view Name() const override { return "tracing"; }
  base::Error Start() override {
    tracing_.emplace();
    return {};
  }
  void Stop(const StopRequest&) override { tracing_->Shutdown(base::Context::Background()); }

 private:
  std::optional<common::jaeger::Tracing> tracing_;
};

// What /api.json says of the service itself; the title is server.name when one is set.
void describeApi(platform::http::ServerOptions& o) {
  platform::http::OpenApiInfo& api = o.openapi;
  if (o.name.empty()) api.title = std::string(kName);
  api.version = std::string(kVersion);
  api.description =
      "Stores the files that callers of a tenant upload, one file per request, in the tenant's public-read bucket of "
      "an S3-compatible object store, within the tenant's storage capacity. Every answer of an operation is the "
      "envelope {code, message, data}; code 0 is success.";
  api.license_name = "Apache-2.0";
  api.license_url = "https://www.apache.org/licenses/LICENSE-2.0";
}

// The server instance with its fixed settings and the envelope; it listens only once the routes are
// registered (Server, last).
class HttpFront final : public Component {
 public:
  std::string_view Name() const override { return "http"; }
  base::Error Start() override {
    common::http::Install(&front_);
    if (auto e = common::http::Init()) return e;
    describeApi(common::http::Server().Options());
    return {};
  }

 private:
  // The server instance: this component's, the module's while it lives.
  common::http::Front front_;
};

// The client of the minio section, the module's while the application lives. Building it opens no
// connection; its connections close with the other pools, after every user has stopped.
class ObjectStore final : public Component {
 public:
  std::string_view Name() const override { return "object store"; }
  base::Error Start() override {
    minio::Install(&client_.emplace());
    return {};
  }

 private:
  std::optional<minio::Client> client_;
};

// Health, readiness and metrics. It binds before the public server starts: its address in use ends the
// start before anything has been announced in the registry and before any server thread runs.
class Admin final : public Component {
 public:
  explicit Admin(const Settings& settings) : settings_(settings) {}
  std::string_view Name() const override { return "admin"; }
  base::Error Start() override {
    common::admin::Install(&listener_);
    // What readiness waits for. A dependency added to the service adds its check here.
    common::admin::AddCheck("redis", common::redis::Ready);
    // The default group answers a trivial query (an unconfigured group fails with its configuration error).
    common::admin::AddCheck("postgres", [](const base::Context& ctx) {
      return common::db::DB(ctx, "default").GetAll(ctx, "SELECT 1").error();
    });
    common::admin::AddCheck("s3", minio::Ready);
    // The drain shows in readiness before anything else stops, and the service manager learns of it.
    common::http::Server().OnStopping([] {
      common::admin::BeginDrain();
      if (auto e = base::NotifyServiceManager("STOPPING=1")) log::Warning("{}", e);
    });
    return common::admin::Start(settings_.Get().admin);
  }
  // The readiness checker is a user of the pools: it stops before them.
  void Stop(const StopRequest&) override { common::admin::Stop(); }

 private:
  const Settings& settings_;
  // The checks, the drain and the listener: this component's, the module's while it lives (a start
  // that failed to bind leaves nothing of them behind).
  common::admin::Listener listener_;
};

// The usage flush every interval on the process's timer, the first one an interval after the start; a
// tick that falls while a run is still going is skipped. The stop comes after the drain: the run in
// progress gets what is left of the drain's bound (its calls fail with a deadline error then; the
// totals stay in Redis for the next flush), then one last flush writes the totals the drain's uploads
// raised, so they reach their rows even when no other instance flushes before their keys lapse.
class UsageFlush final : public Component {
 public:
  explicit UsageFlush(const Settings& settings) : settings_(settings) {}
  std::string_view Name() const override { return "usage flush"; }
  base::Error Start() override {
    service::tenantOssTotal.InitMetrics();
    timer_.emplace();
    timer_->Add(
        base::Context::Background(), settings_.Get().flush_interval,
        [](const base::Context& ctx) {
          if (auto e = service::tenantOssTotal.UpdateUsedOssSize(ctx)) log::Error("UpdateUsedOssSize err: {}", e);
        },
        {.name = "UpdateUsedOssSize", .singleton = true, .times = -1, .status = platform::timer::Status::kReady});
    return {};
  }
  void Stop(const StopRequest& request) override {
    timer_->Stop(request.deadline);
    timer_.reset();
    if (!request.served) return;
    const auto ctx = base::Context::Background().WithDeadline(request.deadline);
    if (auto e = service::tenantOssTotal.UpdateUsedOssSize(ctx)) {
      log::Error("UpdateUsedOssSize err: {}", e);
      return;
    }
    log::Info("usage flush at shut-down done");
  }

 private:
  const Settings& settings_;
  std::optional<platform::timer::Timer> timer_;
};

// The routes, then the public server (and its registration in the registry, when one is installed);
// from then on the first termination signal starts the drain.
class PublicServer final : public Component {
 public:
  std::string_view Name() const override { return "server"; }
  base::Error Start() override {
    if (auto e = common::http::RouteRegister(&controller::file)) return e;
    // The watcher takes the termination signals (blocked since the start) from now on.
    common::http::WatchSignals();
    // Both listeners accept connections now (the admin one started before): a service manager waiting
    // for readiness (systemd's Type=notify) may count the start done.
    if (auto e = base::NotifyServiceManager("READY=1")) log::Warning("{}", e);
    return {};
  }
};

// The serving phase: until a termination signal's drain has ended. The stops after it share the drain's
// deadline (server.shutdownTimeout after the signal).
Clock::time_point serve() {
  common::http::WaitServer();
  return common::http::ShutdownDeadline().value_or(Clock::now());
}

}  // namespace

int Run() {
  Application app(serve);
  app.Add<Process>();
  app.Add<Configuration>();
  app.Add<Records>();
  app.Add<ConsulSource>();
  const Settings& settings = app.Add<Settings>();
  app.Add<Pools>();
  app.Add<Tracing>();
  app.Add<HttpFront>();
  app.Add<ObjectStore>();
  app.Add<Admin>(settings);
  app.Add<UsageFlush>(settings);
  app.Add<PublicServer>();
  return app.Run();
}

}  // namespace oss
