// The whole request path (server span, envelope, NewTracer) exporting to the OTLP receiver, which
// decodes with the official protobuf schema.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/http/http.h"
#include "common/jaeger/jaeger.h"
#include "platform/config/config.h"
#include "platform/http/testing/client.h"
#include "platform/testing/env.h"
#include "platform/trace/testing/receiver.h"
#include "platform/trace/trace.h"

namespace demo {

namespace ph = platform::http;

// The summary also names the inner span: the first test finds it as "ping summary", so the two
// must change together. Only name is declared as a field, yet the password that test sends still
// appears, redacted, in the recorded request.
struct PingReq {
  static constexpr ph::RouteMeta kMeta{.path = "/ping", .method = "post", .summary = "ping summary"};
  std::string Name;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.Name, {.json = "name"});
  }
};
struct PingRes {
  std::string Hello;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.Hello, {.json = "hello"});
  }
};
// Served at /trace/demo/ping: kMeta gives just the last part, and the prefix in front of it
// corresponds to this type's name.
struct traceDemo {
  ph::Reply<PingRes> Ping(const platform::base::Context&, const PingReq& req) { return PingRes{"hi " + req.Name}; }
  static constexpr auto kHandlers = std::tuple{&traceDemo::Ping};
};

}  // namespace demo

namespace common::jaeger {
namespace {

namespace testing = platform::http::testing;
using Json = nlohmann::json;

std::uint16_t receiverPort() { return platform::testing::PortOf(platform::trace::testing::ReceiverAddr()); }

using platform::trace::testing::ReceiverJson;

// Spans the receiver holds, waiting a bounded time for `want` of them to arrive.
Json spansAtReceiver(std::size_t want, std::chrono::seconds wait = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  Json spans;
  // The receiver is asked at least once, even with a zero wait. On a timeout the spans found so
  // far are returned rather than an error, so callers check the size or the names themselves.
  do {
    spans = ReceiverJson("GET", "/spans");
    if (spans.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < deadline);
  return spans;
}

// The result points into spans, which must outlive it. With several spans of one name the first
// wins, and nullptr means there is none.
const Json* byName(const Json& spans, const std::string& name) {
  for (const auto& s : spans) {
    if (s["name"] == name) return &s;
  }
  return nullptr;
}

// One HTTP server and one exporter serve the whole suite, so what a test does to them carries over
// to the next. Only the receiver's spans are cleared between tests.
class Export : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The named attributes win over the environment's.
    ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=ci,service.name=from-env,hostname=h", 1);
    std::string addr = "127.0.0.1:" + std::to_string(receiverPort());
    // The tree has to be in place before the Init calls below, which take no arguments. Port 0
    // lets the system pick a free port, and port() reads the real one once the server has started.
    platform::config::Default().SetTree(
        {{"jaeger", {{"addr", addr}}}, {"server", {{"name", "oss-trace-test"}, {"address", "127.0.0.1:0"}}}});
    Init();
    ASSERT_FALSE(common::http::Init());
    // Static because registration takes its address and requests arrive long after this function
    // has returned.
    static demo::traceDemo controller;
    ASSERT_FALSE(common::http::RouteRegister(&controller));
    ASSERT_TRUE(common::http::Server().WaitStarted(std::chrono::seconds(10)));
  }
  static void TearDownTestSuite() {
    common::http::Server().Shutdown();
    common::http::WaitServer();
  }
  // Spans left by an earlier test would upset the exact counts of 40 and 2 expected further down.
  void SetUp() override { ReceiverJson("DELETE", "/spans"); }
  static std::uint16_t port() { return common::http::Server().Port(); }
  // A fatal assertion in a helper ends the helper only: after a failed flush the calling test
  // still runs on.
  static void flush() { ASSERT_FALSE(platform::trace::GetGlobalProvider()->ForceFlush(std::chrono::seconds(15))); }
};

TEST_F(Export, RequestSpansReachTheCollector) {
  const std::string tid = "0af7651916cd43dd8448eb211c80319c";
  // The header reads version 00, trace id, parent span id, flags 00. The last field marks the
  // trace as not sampled by the caller.
  auto reply = testing::Request(port(), "POST", "/trace/demo/ping", R"({"name":"ann","password":"pw"})",
                                "application/json", "traceparent: 00-" + tid + "-b7ad6b7169203331-00\r\n");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"code":0,"message":"OK","data":{"hello":"hi ann"}})");
  flush();
  // One request makes two spans: the server's, named by the path, and inside it the handler's,
  // named by the summary.
  Json spans = spansAtReceiver(2);
  const Json* mine = byName(spans, "ping summary");
  const Json* outer = byName(spans, "/trace/demo/ping");
  ASSERT_TRUE(mine && outer) << spans.dump(2);

  EXPECT_EQ((*outer)["traceId"], tid);  // sampled flag 00 in, recorded all the same
  EXPECT_EQ((*outer)["parentSpanId"], "b7ad6b7169203331");
  EXPECT_EQ((*outer)["kind"], "SPAN_KIND_SERVER");
  EXPECT_EQ((*mine)["traceId"], tid);
  EXPECT_EQ((*mine)["parentSpanId"], (*outer)["spanId"]);
  EXPECT_EQ((*mine)["kind"], "SPAN_KIND_INTERNAL");
  const Json& a = (*mine)["attributes"];
  EXPECT_EQ(a["request"]["stringValue"], R"({"name":"ann","password":"[REDACTED]"})");
  // The attribute exists but is empty, although the reply had a body.
  EXPECT_EQ(a["response"]["stringValue"], "");
  // Protobuf's JSON form writes 64-bit integers as strings, hence "200" in quotes.
  EXPECT_EQ(a["http.status_code"]["intValue"], "200");
  EXPECT_TRUE((*mine)["gzip"].get<bool>());

  const Json& res = (*mine)["resource"]["attributes"];
  // The environment said from-env and hostname=h. Both lose to the configured name and the host's
  // address, while deployment.environment, which nothing else sets, comes through as ci.
  EXPECT_EQ(res["service.name"]["stringValue"], "oss-trace-test");
  auto host = hostAddress();
  ASSERT_TRUE(host);
  EXPECT_EQ(res["host.name"]["stringValue"], *host);
  EXPECT_EQ(res["hostname"]["stringValue"], *host);
  EXPECT_EQ(res["deployment.environment"]["stringValue"], "ci");
  // The server runs inside the test process, so both share one pid.
  EXPECT_EQ(res["process.pid"]["intValue"], std::to_string(::getpid()));
  EXPECT_TRUE(res.contains("process.executable.name"));
  EXPECT_TRUE(res.contains("process.runtime.name"));
  EXPECT_TRUE(res.contains("telemetry.sdk.language"));
}

TEST_F(Export, CredentialsInTheQueryAndHeadersStayOutOfSpans) {
  auto reply = testing::Request(port(), "POST", "/trace/demo/ping?token=tok-secret&a=1&Password=pw-secret",
                                R"({"name":"ann"})", "application/json",
                                "Authorization: Bearer auth-secret\r\nCookie: sid=cookie-secret\r\n"
                                "X-User-Info: info-secret\r\n");
  ASSERT_EQ(reply.status, 200);
  flush();
  Json spans = spansAtReceiver(2);
  const Json* outer = byName(spans, "/trace/demo/ping");
  ASSERT_TRUE(outer) << spans.dump(2);
  // Names match whatever their case, as Password shows. Only the values are replaced, and a=1
  // stays readable.
  EXPECT_EQ((*outer)["attributes"]["http.target"]["stringValue"],
            "/trace/demo/ping?token=[REDACTED]&a=1&Password=[REDACTED]");
  // Searching the whole dump catches a secret in any attribute, name or resource, not just in
  // http.target.
  const std::string all = spans.dump();
  for (const char* secret : {"tok-secret", "pw-secret", "auth-secret", "cookie-secret", "info-secret"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in " << all;
  }
}

TEST_F(Export, CollectorTroubleDoesNotReachRequests) {
  // Two refusals with Retry-After, then acceptance; and a collector that answers slowly.
  ReceiverJson("POST", "/control", R"({"status":503,"retryAfter":1,"count":2})");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(testing::Request(port(), "POST", "/trace/demo/ping", "{}").status, 200);
  // The requests must not wait for the export, which is being refused meanwhile.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  flush();
  Json stats = ReceiverJson("GET", "/stats");
  EXPECT_GE(stats["failed"].get<int>(), 2) << stats.dump();
  // 20 requests with two spans each make 40. The exact size shows that the refused batches were
  // sent again with nothing lost or doubled.
  EXPECT_EQ(spansAtReceiver(40).size(), 40u);
}

// Last: the shut-down flushes what is queued and stops exporting.
TEST_F(Export, ShutdownFlushesWhatIsQueued) {
  ReceiverJson("POST", "/control", R"({"delayMs":200})");
  ASSERT_EQ(testing::Request(port(), "POST", "/trace/demo/ping", "{}").status, 200);
  auto start = std::chrono::steady_clock::now();
  // There is no flush() before this, so the request's two spans can still be queued and the
  // shut-down has to deliver them.
  Shutdown(platform::base::Context::Background());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // a hang guard
  EXPECT_EQ(spansAtReceiver(2).size(), 2u);
}

}  // namespace
}  // namespace common::jaeger
