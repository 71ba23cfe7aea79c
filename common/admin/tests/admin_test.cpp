// The admin listener in-process: health, readiness from the checker's last round, the drain, and the
// metrics text as promtool and a real Prometheus server read it.

#include "common/admin/admin.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/metrics/metrics.h"
#include "platform/testing/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process.h"

namespace admin = common::admin;
namespace ph = platform::http;
namespace pt = platform::http::testing;
using namespace std::chrono_literals;
using platform::testing::EnvOr;
using platform::testing::Eventually;
using platform::testing::TempDir;

namespace {

// Two fake dependencies stand behind the listener, each switched by a flag. They fail in different
// ways: redis returns an error at once, postgres hangs until its deadline. The flags are atomic
// because a test flips them while a round of checks may be reading them.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A default-constructed Error means the check passed. The address in the failure text is there
    // to be searched for later: it must not reach the /readyz body.
    admin::AddCheck("redis", [this](const platform::base::Context&) {
      return redis_up_ ? platform::base::Error() : platform::base::Error::New("connection refused at 10.0.0.1");
    });
    admin::AddCheck("postgres", [this](const platform::base::Context& ctx) {
      // A check that would hang is cut by its deadline.
      while (!pg_up_ && !ctx.Expired()) std::this_thread::sleep_for(5ms);
      // The flag is read again because the loop ends for two reasons: the dependency came back,
      // which passes, or the deadline ran out, which fails.
      return pg_up_ ? platform::base::Error() : platform::base::Error::New("timed out");
    });
    // Port 0 lets the system pick a free port, so the real one is read back after Start. A hanging
    // check may take 100 ms, twice the interval, so tests poll for a state rather than sleep for
    // one round.
    ASSERT_FALSE(admin::Start({.address = "127.0.0.1:0", .interval = 50ms, .check_timeout = 100ms}));
    port_ = admin::Port();
    ASSERT_NE(port_, 0);
  }
  // The checks capture `this`, so the checker has to stop before the fixture and its flags are
  // destroyed.
  void TearDown() override { admin::Stop(); }

  pt::Reply get(std::string_view target) { return pt::Request(port_, "GET", target); }

  std::atomic<bool> redis_up_{true};
  std::atomic<bool> pg_up_{true};
  std::uint16_t port_ = 0;
};

TEST_F(AdminTest, ReadinessFollowsTheChecksAndNamesWhatFailed) {
  auto health = get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok");

  // Readiness comes from finished rounds of checks, so the first 200 has to be waited for, while
  // /healthz above is expected to answer at once.
  ASSERT_TRUE(Eventually([&] { return get("/readyz").status == 200; }));
  EXPECT_EQ(nlohmann::json::parse(get("/readyz").body), nlohmann::json({{"status", "ready"}}));

  redis_up_ = false;
  pg_up_ = false;
  // A round of checks under way when the two went down may have seen only the second fail.
  const auto bothDown = nlohmann::json({{"status", "not ready"}, {"failed", {"redis", "postgres"}}});
  // With exceptions off, a body that is not JSON parses to a discarded value, which differs from
  // bothDown and leads to another try instead of a throw.
  ASSERT_TRUE(Eventually([&] { return nlohmann::json::parse(get("/readyz").body, nullptr, false) == bothDown; }))
      << get("/readyz").body;
  // A fresh request is enough here: both flags are still false, so later rounds give the same
  // answer.
  auto down = get("/readyz");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.Header("content-type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(down.body), bothDown);
  EXPECT_EQ(down.body.find("10.0.0.1"), std::string::npos) << "an error's text stays in the log";
  EXPECT_EQ(get("/healthz").status, 200) << "a dependency down is not a dead process";

  redis_up_ = true;
  pg_up_ = true;
  EXPECT_TRUE(Eventually([&] { return get("/readyz").status == 200; }));
}

TEST_F(AdminTest, DrainTurnsReadinessAtOnce) {
  ASSERT_TRUE(Eventually([&] { return get("/readyz").status == 200; }));
  admin::BeginDrain();
  // There is no polling here on purpose: the very next request must see the drain. Both checks
  // still pass, so the 503 can come from the drain alone.
  auto r = get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(nlohmann::json::parse(r.body), nlohmann::json({{"status", "draining"}}));
  EXPECT_EQ(get("/healthz").status, 200);
}

TEST_F(AdminTest, OnlyItsOwnRoutesAndNoEnvelope) {
  EXPECT_EQ(get("/api.json").status, 404);
  EXPECT_EQ(get("/").status, 404);
  // A known path with the wrong method also gives 404, not 405.
  EXPECT_EQ(pt::Request(port_, "POST", "/healthz").status, 404);
  auto m = get("/metrics");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.Header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(m.body.find("\"code\""), std::string::npos);
  // Admin requests count nowhere: the series of the admin routes never appear.
  EXPECT_EQ(m.body.find("route=\"/metrics\""), std::string::npos);
  EXPECT_NE(m.body.find("readiness_check_up{check=\"redis\"}"), std::string::npos);
}

// A public server beside the admin listener, whose requests the metrics count.
class PublicServer {
 public:
  // Failures are reported with EXPECT because gtest's ASSERT macros return from the function,
  // which a constructor does not allow.
  PublicServer() : server_(options()) {
    ph::Route hello;
    hello.method = "GET";
    hello.path = "/hello";
    hello.handler = [](ph::Request& r) { r.GetResponse().Write("hi"); };
    EXPECT_FALSE(server_.AddRoute(std::move(hello)));
    EXPECT_FALSE(server_.Start());
  }
  std::uint16_t Port() const { return server_.Port(); }

 private:
  // Static because the constructor calls it to build server_, before that member exists.
  static ph::ServerOptions options() {
    ph::ServerOptions o;
    o.address = "127.0.0.1:0";
    o.io_threads = 1;
    o.handler_threads = 2;
    o.dump_router_map = false;
    return o;
  }
  ph::Server server_;
};

TEST_F(AdminTest, MetricsPassPromtool) {
  PublicServer pub;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pt::Request(pub.Port(), "GET", "/hello").status, 200);
  ASSERT_EQ(pt::Request(pub.Port(), "GET", "/nowhere/at/all").status, 404);
  auto m = get("/metrics");
  ASSERT_EQ(m.status, 200);
  // Counters belong to the process, so the exact 3 needs this test to run before others that
  // request /hello; ScrapedByPrometheus adds 5.
  EXPECT_NE(m.body.find(R"(http_requests_total{method="GET",route="/hello",status="200"} 3)"), std::string::npos)
      << m.body;
  // The unknown path is counted under fixed labels, even its method, so requested paths do not
  // each create a new series.
  EXPECT_NE(m.body.find(R"(http_requests_total{method="OTHER",route="unmatched",status="404"})"), std::string::npos);
  // Histogram buckets are cumulative: le="+Inf" holds every observation, so it equals the 3
  // requests.
  EXPECT_NE(m.body.find("http_request_duration_seconds_bucket{route=\"/hello\",le=\"+Inf\"} 3"), std::string::npos);
  // The leading newline ties the match to a sample line; the name inside a # HELP or # TYPE line
  // follows a space instead.
  EXPECT_NE(m.body.find("\nhttp_handler_queue_depth 0"), std::string::npos) << "every queued request has run";
  for (const char* name : {"process_resident_memory_bytes", "process_open_fds", "process_threads"}) {
    EXPECT_NE(m.body.find(std::string("\n") + name + " "), std::string::npos) << name;
  }

  std::string dir = TempDir("promtool");
  std::string file = dir + "/metrics.txt";
  // The temporary stream is closed at the end of this statement, so the text is on disk before
  // promtool reads it.
  std::ofstream(file) << m.body;
  std::string out = dir + "/promtool.out";
  int rc = std::system(("promtool check metrics < '" + file + "' > '" + out + "' 2>&1").c_str());
  const std::string complaints = platform::testing::ReadFile(out);
  EXPECT_EQ(rc, 0) << complaints;
  // Printed text fails the test too, whatever the exit status, so lint remarks count as errors.
  EXPECT_EQ(complaints, "");
  std::filesystem::remove_all(dir);
}

// A Prometheus server of this test, scraping the admin listener every second.
class Prometheus {
 public:
  explicit Prometheus(std::uint16_t target)
      : dir_(TempDir("prometheus")), port_(std::stoi(EnvOr("OSS_TEST_PROMETHEUS_PORT", "19090"))) {
    // The file is written and closed before the fork, so the child finds a complete configuration.
    std::ofstream(dir_ + "/prometheus.yml") << "global:\n  scrape_interval: 1s\n"
                                            << "scrape_configs:\n  - job_name: oss\n    static_configs:\n"
                                            << "      - targets: ['127.0.0.1:" << target << "']\n";
    pid_ = ::fork();
    if (pid_ == 0) {
      std::string config = "--config.file=" + dir_ + "/prometheus.yml";
      std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
      std::string storage = "--storage.tsdb.path=" + dir_ + "/data";
      std::freopen((dir_ + "/prometheus.log").c_str(), "w", stderr);
      ::execlp("prometheus", "prometheus", config.c_str(), listen.c_str(), storage.c_str(), nullptr);
      // Reached only when exec fails. _Exit ends the child without running destructors or exit
      // handlers copied from the test process; 127 is the shell's code for a command not found.
      std::_Exit(127);
    }
  }
  ~Prometheus() {
    // A failed fork leaves -1, and kill(-1) would signal every process it may. The waitpid below
    // lets the server finish before its data directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::uint16_t Port() const { return port_; }
  std::string Log() const { return platform::testing::ReadFile(dir_ + "/prometheus.log"); }

 private:
  std::string dir_;
  std::uint16_t port_;
  pid_t pid_ = -1;
};

TEST_F(AdminTest, ScrapedByPrometheus) {
  PublicServer pub;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(pt::Request(pub.Port(), "GET", "/hello").status, 200);
  Prometheus prom(port_);
  // sum(http_requests_total{route="/hello"})
  const std::string query = "/api/v1/query?query=sum%28http_requests_total%7Broute%3D%22%2Fhello%22%7D%29";
  std::string value;
  bool seen = Eventually(
      [&] {
        auto r = pt::Request(prom.Port(), "GET", query);
        // Until the server listens and is ready the query does not return 200, so startup counts
        // as "not yet". An empty result likewise means that no scrape has stored the series.
        if (r.status != 200) return false;
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        if (j.is_discarded() || j["data"]["result"].empty()) return false;
        // An instant query gives each sample as a pair of time and text, such as [1700000000,
        // "8"], so index 1 is the value, as a string.
        value = j["data"]["result"][0]["value"][1].get<std::string>();
        return true;
      },
      60s);
  ASSERT_TRUE(seen) << prom.Log();
  // The counter is the process's: earlier cases counted into it too.
  const auto counted = platform::metrics::CounterOf("http_requests_total", "",
                                                    {{"route", "/hello"}, {"method", "GET"}, {"status", "200"}});
  EXPECT_GE(counted.Value(), 5);
  // After MetricsPassPromtool in the same process the count is 3 + 5 = 8. The cast makes the
  // expected text "8", without decimals, as Prometheus writes it.
  EXPECT_EQ(value, std::to_string(static_cast<int>(counted.Value())));
  // The scrape itself was healthy.
  auto up = pt::Request(prom.Port(), "GET", "/api/v1/query?query=up");
  EXPECT_NE(up.body.find(R"("value":[)"), std::string::npos);
  // `up` is 1 for a target whose last scrape succeeded, and this configuration has a single
  // target.
  EXPECT_NE(up.body.find(R"(,"1"]})"), std::string::npos) << up.body;
}

}  // namespace
