/*
 * Runs dependency checks in rounds on a checker thread and answers health, readiness and metrics
 * requests from a small HTTP server. A round's outcome is stored under a mutex in the shared
 * State, and the readiness handler reads it from there through Failed(), so a request does not
 * wait for a check. The free functions reach that State through state(), so Install must come
 * before AddCheck and Start, and Stop must run while the same listener is still installed.
 */
#include "common/admin/admin.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/stop.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/record/record.h"

namespace common::admin {

namespace base = platform::base;
namespace ph = platform::http;
namespace metrics = platform::metrics;
namespace log = platform::log;
using Clock = std::chrono::steady_clock;

namespace {

struct Round {
  bool done = false;  // a round has finished
  Clock::time_point ended;
  std::vector<std::string> failed;
};

}  // namespace

// mu guards checks and last. draining is atomic so that it can be read without the lock, and
// options is written before the threads that read it start.
struct Listener::State {
  std::mutex mu;
  std::vector<std::pair<std::string, Check>> checks;
  Round last;
  Options options;
  std::atomic<bool> draining{false};
  // Declared after the data its thread uses: members are destroyed in reverse order, so the
  // jthread stops and joins before last, checks and mu go away.
  std::jthread checker;
  std::unique_ptr<ph::Server> server;
};

namespace {

using State = Listener::State;

std::atomic<Listener*> gInstalled{nullptr};

State& state() {
  if (Listener* l = gInstalled.load(std::memory_order_acquire)) return l->Get();
  // Never destroyed: without an application (tests) the checker may still run in static destruction.
  static Listener* const fallback = new Listener();
  return fallback->Get();
}

void runRound(State& s, const std::vector<std::pair<std::string, Check>>& checks) {
  Round round;
  for (const auto& [name, check] : checks) {
    base::Error err;
    try {
      err = check(base::Context::Background().WithDeadline(Clock::now() + s.options.check_timeout));
    } catch (const std::exception& e) {
      err = base::Error::New(e.what());
    }
    metrics::GaugeOf("readiness_check_up", "1 when the dependency passed its last readiness check.", {{"check", name}})
        .Set(err ? 0 : 1);
    if (err) {
      round.failed.push_back(name);
      log::Debug("readiness check {} failed: {}", name, err);
    }
  }
  round.done = true;
  round.ended = Clock::now();
  std::lock_guard lock(s.mu);
  // Logs the first round and then changes of the failed list, so a dependency that stays down
  // gives one warning rather than one per round.
  if (!s.last.done || s.last.failed != round.failed) {
    if (round.failed.empty()) {
      log::Info("ready: every dependency answers");
    } else {
      log::Warning("not ready: {} failed", fmt::join(round.failed, ", "));
    }
  }
  s.last = std::move(round);
}

void checkerLoop(const std::stop_token& stop) {
  State& s = state();
  std::vector<std::pair<std::string, Check>> checks;
  {
    std::lock_guard lock(s.mu);
    // The copy lets rounds run without the lock, which Failed() needs to answer. A check added
    // after this point is not run by this checker.
    checks = s.checks;
  }
  while (!stop.stop_requested()) {
    auto started = Clock::now();
    runRound(s, checks);
    // Counted from the round's start: at the default interval of 2000 ms, a round that took 300 ms
    // is followed by a wait of 1700 ms.
    if (base::SleepUntil(stop, started + s.options.interval)) return;
  }
}

void answer(ph::Request& r, int status, std::string_view type, const std::string& body) {
  auto& res = r.GetResponse();
  res.WriteStatus(status);
  res.Header().Set("Content-Type", std::string(type));
  res.Header().Set("Cache-Control", "no-store");
  res.Write(body);
}

void serveReady(ph::Request& r) {
  std::vector<std::string> failed = Failed();
  platform::record::Json body;
  if (failed.empty()) {
    body["status"] = "ready";
  } else if (state().draining) {
    body["status"] = "draining";
  } else {
    body["status"] = "not ready";
    body["failed"] = failed;
  }
  answer(r, failed.empty() ? 200 : 503, "application/json", body.dump());
}

base::Error addRoute(ph::Server& server, std::string path, ph::Handler handler, bool non_blocking) {
  ph::Route route;
  route.method = "GET";
  route.path = std::move(path);
  route.handler = std::move(handler);
  route.non_blocking = non_blocking;
  return server.AddRoute(std::move(route));
}

}  // namespace

Listener::Listener() : state_(std::make_unique<State>()) {}

// A listener that is still installed stops first: nothing of it runs once it is gone.
Listener::~Listener() {
  // Stop finds its state through gInstalled, so it has to run before Uninstall. A listener that is
  // not installed skips it, or it would stop another's state.
  if (gInstalled.load(std::memory_order_acquire) == this) Stop();
  Uninstall(this);
}

void Install(Listener* listener) { gInstalled.store(listener, std::memory_order_release); }

void Uninstall(Listener* listener) {
  // A local copy, because a failed exchange overwrites it; a different listener installed
  // meanwhile stays in place.
  Listener* expected = listener;
  gInstalled.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void AddCheck(std::string name, Check check) {
  State& s = state();
  std::lock_guard lock(s.mu);
  for (auto& [n, c] : s.checks) {
    if (n == name) {
      c = std::move(check);
      return;
    }
  }
  s.checks.emplace_back(std::move(name), std::move(check));
}

base::Error Start(const Options& options) {
  State& s = state();
  if (s.checker.joinable()) return base::Error::New("admin listener already started");
  s.options = options;
  if (!options.address.empty()) {
    ph::ServerOptions o;
    o.address = options.address;
    o.io_threads = 1;
    o.handler_threads = 2;
    o.handler_queue = 16;
    o.max_header_size = 8192;
    o.client_max_body_size = 0;
    o.shutdown_timeout = std::chrono::seconds(1);
    o.openapi_path.clear();
    o.dump_router_map = false;
    o.observe = false;
    auto server = std::make_unique<ph::Server>(std::move(o));
    // Health and readiness only read memory: they answer on the I/O thread, so a full handler pool
    // cannot make a live process look dead.
    base::Error err = addRoute(
        *server, "/healthz", [](ph::Request& r) { answer(r, 200, "text/plain; charset=utf-8", "ok"); }, true);
    if (!err) err = addRoute(*server, "/readyz", serveReady, true);
    if (!err) {
      err = addRoute(
          *server, "/metrics", [](ph::Request& r) { answer(r, 200, metrics::kContentType, metrics::Scrape()); }, false);
    }
    if (!err) err = server->Start();
    // s.server and the checker are still unset here, so Start can be called again after a failure.
    if (err) return base::Error::Wrap(err, "admin listener");
    s.server = std::move(server);
    log::Info("admin listener on port {} (/healthz, /readyz, /metrics)", s.server->Port());
  }
  s.checker = std::jthread(checkerLoop);
  return {};
}

std::uint16_t Port() {
  State& s = state();
  return s.server ? s.server->Port() : 0;
}

void BeginDrain() {
  if (!state().draining.exchange(true)) log::Info("draining: readiness answers 503 from now on");
}

std::vector<std::string> Failed() {
  State& s = state();
  if (s.draining) return {"draining"};
  std::lock_guard lock(s.mu);
  if (!s.last.done) return {"starting"};
  std::vector<std::string> failed = s.last.failed;
  // A round that hangs past every deadline leaves an old result: not to be trusted.
  auto bound = 3 * s.options.interval + static_cast<int>(s.checks.size() + 1) * s.options.check_timeout;
  // With the default options and two checks the bound is 3 * 2000 + 3 * 1000 = 9000 ms since the
  // last round ended; past it readiness fails even if that round passed.
  if (Clock::now() - s.last.ended > bound) failed.emplace_back("checker");
  return failed;
}

void Stop() {
  State& s = state();
  if (s.server) {
    s.server->Shutdown();
    s.server->Wait();
    s.server.reset();
  }
  if (s.checker.joinable()) {
    s.checker.request_stop();
    s.checker.join();
  }
  // Taken after the join: the checker needs mu to publish its round, so holding it earlier could
  // deadlock, and that round could overwrite a last cleared too soon.
  std::lock_guard lock(s.mu);
  s.checks.clear();
  s.last = Round{};
  s.draining = false;
}

}  // namespace common::admin
