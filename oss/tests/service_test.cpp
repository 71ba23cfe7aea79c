// The service executable as operators run it: a configuration file in a directory, signals, exit codes.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "nlohmann/json.hpp"
#include "platform/http/testing/client.h"
#include "platform/testing/eventually.h"
#include "platform/testing/peers.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;
namespace testing = platform::http::testing;
using oss::testing::FreePort;
using oss::testing::Service;

std::string configFor(std::uint16_t port) {
  return "server:\n  address: \"127.0.0.1:" + std::to_string(port) + "\"\n  name: oss-test\nlogger:\n  level: info\n";
}

// Starts a request whose body never comes and returns once the server has read its head (it asks for
// the body), so that the request is in flight, not an idle connection.
void beginRequest(testing::Connection& c) {
  c.Send("POST /api.json HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  ASSERT_EQ(c.Read().status, 100);
}

TEST(Service, StartsWithoutOptionalServicesServesAndStopsOnSignals) {
  for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
    std::uint16_t port = FreePort();
    Service s("config.yaml", configFor(port));
    ASSERT_TRUE(s.WaitListening(port)) << s.Output();
    auto doc = testing::Request(port, "GET", "/api.json");
    EXPECT_EQ(doc.status, 200);
    auto j = nlohmann::json::parse(doc.body, nullptr, false);
    EXPECT_EQ(j["openapi"], "3.0.0") << doc.body;
    // The upload's optional key and the header of an answer given again.
    const auto& op = j["paths"]["/file/uploadFile"]["post"];
    ASSERT_TRUE(op["parameters"].is_array()) << doc.body;
    EXPECT_EQ(op["parameters"][0]["name"], "Idempotency-Key");
    EXPECT_EQ(op["parameters"][0]["in"], "header");
    EXPECT_EQ(op["parameters"][0]["required"], false);
    EXPECT_TRUE(op["responses"]["200"]["headers"].contains("Idempotent-Replayed")) << doc.body;
    auto missing = testing::Request(port, "GET", "/file/nothing");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, R"({"code":65,"message":"Not Found","data":null})");

    s.Signal(sig);
    EXPECT_EQ(s.Wait(), 0) << "signal " << sig << "\n" << s.Output();
    std::string out = s.Output();
    EXPECT_NE(out.find("⚠️  Jaeger 配置未找到，跳过初始化"), std::string::npos) << out;
    EXPECT_NE(out.find("/api.json"), std::string::npos) << out;  // the route table
  }
}

TEST(Service, EveryLogLineIsStampedInTheProcessZone) {
  std::uint16_t port = FreePort();
  std::time_t before = std::time(nullptr);
  // Whatever zone the process inherits, its lines are in Shanghai time from the first one on.
  Service s("config.yaml", configFor(port), {"TZ=UTC"});
  ASSERT_TRUE(s.WaitListening(port)) << s.Output();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0);
  std::time_t after = std::time(nullptr);
  std::istringstream lines(s.Output());
  int stamped = 0;
  for (std::string line; std::getline(lines, line);) {
    std::tm tm{};
    if (line.size() < 19 || ::strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) continue;
    std::time_t asUtc = ::timegm(&tm);
    constexpr std::time_t kShanghai = std::time_t{8} * 3600;  // no daylight saving time
    EXPECT_TRUE(asUtc >= before + kShanghai - 1 && asUtc <= after + kShanghai + 1) << line;
    ++stamped;
  }
  EXPECT_GE(stamped, 3) << s.Output();  // the tracing notice before the server, the route table, the stop
}

TEST(Service, SignalsTable) {
  {
    // SIGHUP is logged and ignored.
    std::uint16_t port = FreePort();
    Service s("config.yaml", configFor(port));
    ASSERT_TRUE(s.WaitListening(port)) << s.Output();
    s.Signal(SIGHUP);
    EXPECT_TRUE(platform::testing::Eventually([&] { return s.Output().find("SIGHUP") != std::string::npos; }))
        << s.Output();
    EXPECT_EQ(testing::Request(port, "GET", "/api.json").status, 200) << s.Output();
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0) << s.Output();
  }
  {
    // A termination signal that comes while the process is still starting waits for the watcher.
    std::uint16_t port = FreePort();
    Service s("config.yaml", configFor(port));
    ASSERT_TRUE(s.WaitBlocked(SIGTERM, std::chrono::seconds(10))) << "SIGTERM is never blocked\n" << s.Output();
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0) << s.Output();
  }
  {
    // A second termination signal during a slow shut-down ends the process at once with status 1.
    std::uint16_t port = FreePort();
    Service s("config.yaml", configFor(port));
    ASSERT_TRUE(s.WaitListening(port)) << s.Output();
    testing::Connection busy(port);
    beginRequest(busy);  // a body that never comes holds the shut-down
    s.Signal(SIGTERM);
    ASSERT_TRUE(platform::testing::Eventually([&] {
      return s.Output().find("shutting down the http server") != std::string::npos;
    })) << s.Output();
    s.Signal(SIGINT);
    EXPECT_EQ(s.Wait(std::chrono::seconds(5)), 1) << s.Output();
    EXPECT_NE(s.Output().find("second termination signal"), std::string::npos) << s.Output();
  }
  {
    // Standard error in a pipe nobody reads: log lines fail, the process goes on and stops cleanly.
    std::uint16_t port = FreePort();
    Service s("config.yaml", configFor(port), {}, true);
    ASSERT_TRUE(s.WaitListening(port)) << "ended with status " << s.Wait(std::chrono::milliseconds(1));
    EXPECT_EQ(testing::Request(port, "GET", "/nothing").status, 404);
    s.Signal(SIGTERM);
    EXPECT_EQ(s.Wait(), 0);
  }
}

TEST(Service, StartUpFailuresEndTheProcessWithAClearMessage) {
  std::uint16_t port = FreePort();
  Service first("config.yaml", configFor(port));
  ASSERT_TRUE(first.WaitListening(port)) << first.Output();

  struct Case {
    std::string name;
    std::string config_name, config;
    std::vector<std::string> env;
    std::vector<std::string> expect;
  };
  auto emptyZoneDir = fs::temp_directory_path() / "oss-no-zoneinfo";
  fs::create_directories(emptyZoneDir);
  for (const auto& c : std::vector<Case>{
           {"address in use", "config.yaml", configFor(port), {}, {"Address already in use", "[fatal]"}},
           {"no configuration file", "", "", {}, {"configuration file not found", "config.yaml", "manifest/config"}},
           {"unparseable file", "config.json", "{\"server\": ", {}, {"config.json"}},
           {"setting out of bounds",
            "config.yaml",
            "server:\n  address: \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n  ioThreads: 100000\n",
            {},
            {"server.ioThreads", "[fatal]"}},
           {"setting that cannot be read",
            "config.yaml",
            "server:\n  address: \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n  readTimeout: forever\n",
            {},
            {"server.readTimeout", "forever"}},
           {"redis setting out of bounds",
            "config.yaml",
            configFor(FreePort()) + "redis:\n  default:\n    db: -1\n",
            {},
            {"redis.default.db: -1 is out of range", "[fatal]"}},
           {"redis address and sentinels both set",
            "config.yaml",
            configFor(FreePort()) +
                "redis:\n  default:\n    address: \"127.0.0.1:6379\"\n    sentinels: \"127.0.0.1:26380\"\n"
                "    masterName: m\n",
            {},
            {"redis.default.address and redis.default.sentinels are both set", "[fatal]"}},
           {"bucket check interval below a second",
            "config.yaml",
            configFor(FreePort()) + "oss:\n  bucketCheckInterval: 500ms\n",
            {},
            {"oss.bucketCheckInterval: 500 ms is neither 0 nor in [1s, 10m]", "[fatal]"}},
           {"bucket check interval over ten minutes",
            "config.yaml",
            configFor(FreePort()) + "oss:\n  bucketCheckInterval: 11m\n",
            {},
            {"oss.bucketCheckInterval: \"11m\" is out of range", "[fatal]"}},
           {"bucket check interval that cannot be read",
            "config.yaml",
            configFor(FreePort()) + "oss:\n  bucketCheckInterval: often\n",
            {},
            {"oss.bucketCheckInterval: \"often\" is not a duration", "[fatal]"}},
           {"no time zone database",
            "config.yaml",
            configFor(FreePort()),
            {"TZDIR=" + emptyZoneDir.string()},
            {"设置时区失败"}},
           {"server.name not UTF-8 (GBK bytes)",
            "config.yaml",
            "server:\n  address: \"127.0.0.1:" + std::to_string(FreePort()) + "\"\n  name: \"\xce\xc4\xbc\xfe\"\n",
            {},
            {"server.name: not valid UTF-8", "[fatal]"}},
           {"admin address in use",
            "config.yaml",
            "server:\n  address: \"127.0.0.1:" + std::to_string(FreePort()) +
                "\"\n  adminAddress: \"127.0.0.1:" + std::to_string(port) + "\"\n",
            {},
            {"Address already in use", "[fatal]"}},
           {"unknown log level",
            "config.yaml",
            "server:\n  address: \"127.0.0.1:" + std::to_string(FreePort()) + "\"\nlogger:\n  level: verbose\n",
            {},
            {"logger.level \"verbose\""}},
       }) {
    Service s(c.config_name, c.config, c.env);
    EXPECT_EQ(s.Wait(), 1) << c.name << "\n" << s.Output();
    std::string out = s.Output();
    EXPECT_EQ(out.find("terminate called"), std::string::npos) << c.name << "\n" << out;
    for (const auto& want : c.expect)
      EXPECT_NE(out.find(want), std::string::npos) << c.name << ": " << want << "\n" << out;
    if (c.name == "no configuration file") {
      EXPECT_NE(out.find(s.Dir().string()), std::string::npos) << out;  // the directories searched
    }
  }
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(), 0);
}

}  // namespace

namespace {

TEST(Service, AdminListenerAndDrain) {
  std::uint16_t port = FreePort();
  std::uint16_t admin = FreePort();
  Service s("config.yaml", "server:\n  address: \"127.0.0.1:" + std::to_string(port) +
                               "\"\n  adminAddress: \"127.0.0.1:" + std::to_string(admin) +
                               "\"\n  shutdownTimeout: 3s\n  name: oss-test\n");
  ASSERT_TRUE(s.WaitListening(admin)) << s.Output();
  EXPECT_EQ(testing::Request(admin, "GET", "/healthz").body, "ok");
  // Neither Redis, the database nor the object store is configured: a dependency that is not there is
  // not ready.
  testing::Reply ready;
  for (int i = 0; i < 500 && ready.body.find("postgres") == std::string::npos; ++i) {
    ready = testing::Request(admin, "GET", "/readyz");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(nlohmann::json::parse(ready.body, nullptr, false),
            nlohmann::json({{"status", "not ready"}, {"failed", {"redis", "postgres", "s3"}}}))
      << ready.body;
  EXPECT_EQ(testing::Request(admin, "GET", "/api.json").status, 404) << "the public routes stay on the public port";
  EXPECT_EQ(testing::Request(port, "GET", "/metrics").status, 404) << "and the admin routes on the admin port";
  ASSERT_EQ(testing::Request(port, "GET", "/api.json").status, 200);
  auto metrics = testing::Request(admin, "GET", "/metrics").body;
  EXPECT_NE(metrics.find(R"(http_requests_total{method="ALL",route="/api.json",status="200"} 1)"), std::string::npos)
      << metrics;

  // A request that has begun holds the drain; readiness says so at once, and the process ends within
  // server.shutdownTimeout.
  testing::Connection busy(port);
  beginRequest(busy);
  auto signalled = std::chrono::steady_clock::now();
  s.Signal(SIGTERM);
  testing::Reply draining;
  (void)platform::testing::Eventually([&] {
    draining = testing::Request(admin, "GET", "/readyz");
    return draining.body.find("draining") != std::string::npos || draining.status == 0;
  });
  EXPECT_EQ(draining.status, 503);
  EXPECT_EQ(draining.body, R"({"status":"draining"})");
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(10)) << "a hang guard, not a timing";
}

}  // namespace

namespace {

TEST(Service, DrainFinishesRequestsInFlightAnswersQueuedOnes503AndClosesTheRestAtTheDeadline) {
  // A Redis that never answers.
  platform::testing::TcpPeer redis(platform::testing::TcpPeer::Mode::kSilent);
  std::uint16_t port = FreePort();
  std::uint16_t admin = FreePort();
  // One handler thread, held by an upload whose Redis call waits 3 s: longer than the drain's 1 s. The
  // admin listener tells when the second upload waits in the queue.
  Service s("config.yaml", "server:\n  address: \"127.0.0.1:" + std::to_string(port) +
                               "\"\n  adminAddress: \"127.0.0.1:" + std::to_string(admin) +
                               "\"\n  shutdownTimeout: 1s\n  handlerThreads: 1\n  name: oss-test\n"
                               "logger:\n  level: info\n"
                               "redis:\n  default:\n    address: \"127.0.0.1:" +
                               std::to_string(redis.Port()) +
                               "\"\n    readTimeout: 3s\n"
                               "gateway:\n  trustedAddresses: \"127.0.0.1\"\n"
                               "minio:\n  endpoint: \"127.0.0.1:1\"\n  accessKey: a\n  secretKey: b\n  secure: false\n"
                               "  region: us-west-2\n");
  ASSERT_TRUE(s.WaitListening(port)) << s.Output();
  ASSERT_TRUE(s.WaitListening(admin)) << s.Output();
  const std::string boundary = "drain-boundary";
  const std::string body = testing::MultipartBody({{"file", "abc", "a.txt", "text/plain"}}, boundary);
  const std::string head =
      "POST /file/uploadFile HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nX-User-Info: {\"id\":1,\"userName\":\"a\",\"tenantId\":7}\r\nExpect: 100-continue\r\n" +
      "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // Two uploads, each sent once the server has read its head (so neither is an idle connection when
  // the signal comes): one has the thread, the other waits for it. (Which one gets the thread is the
  // I/O threads' race, so the two are told apart by their answers below.)
  testing::Connection first(port, std::chrono::seconds(15));
  testing::Connection second(port, std::chrono::seconds(15));
  for (testing::Connection* c : {&first, &second}) {
    c->Send(head);
    ASSERT_EQ(c->Read().status, 100);
    c->Send(body);
  }
  ASSERT_TRUE(platform::testing::Eventually([&] {
    return testing::Request(admin, "GET", "/metrics").body.find("\nhttp_handler_queue_depth 1\n") != std::string::npos;
  })) << testing::Request(admin, "GET", "/metrics").body;
  testing::Connection reading(port, std::chrono::seconds(15));
  beginRequest(reading);

  const auto signalled = std::chrono::steady_clock::now();
  s.Signal(SIGTERM);
  EXPECT_TRUE(platform::testing::Eventually([&] { return !testing::Connection(port).Connected(); }))
      << "new connections are still accepted during the drain";
  // The request being read when the signal came is served, and its connection then closed.
  reading.Send("{}");
  auto doc = reading.Read();
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.Header("connection"), "close");
  // At the deadline: the queued upload never started and is told so; the running one's connection is
  // closed without an answer.
  std::multiset<int> statuses{first.Read().status, second.Read().status};
  EXPECT_EQ(statuses, (std::multiset<int>{0, 503}));
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(12)) << "a hang guard, not a timing";
  EXPECT_NE(s.Output().find("1 queued request(s) answered 503"), std::string::npos) << s.Output();
}

}  // namespace
