/*
 * Checks the tracing helpers on their own and NewTracer inside a real server, without a collector.
 * A global environment captures the log and runs Init once with no address configured, so the
 * whole process starts in the state where tracing is skipped. The helper tests call functions
 * directly on requests built in memory. The middleware tests install their own provider, which
 * keeps finished spans in memory, send requests over loopback and then compare the spans and the
 * captured log lines with what the handler did.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "common/jaeger/jaeger.h"
#include "platform/config/config.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/trace/testing.h"
#include "platform/trace/trace.h"

namespace common::jaeger {
namespace {

namespace ph = platform::http;
namespace trace = platform::trace;
using platform::base::Error;

// Every log line, for the assertions on what was logged.
struct LogCapture {
  // Lines are added from the server's threads while the test thread reads them.
  std::mutex mu;
  std::vector<std::pair<platform::log::Level, std::string>> lines;
  void Install() {
    // The sink keeps `this`, so the capture must live as long as anything logs; the one instance
    // below is a global.
    platform::log::SetSinkForTesting([this](platform::log::Level level, std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(level, std::string(line));
    });
  }
  // Matches one exact level, not that level and above, and returns copies so that the caller needs
  // no lock.
  std::vector<std::string> Matching(platform::log::Level level, std::string_view needle) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [l, text] : lines) {
      if (l == level && text.find(needle) != std::string::npos) out.push_back(text);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu);
    lines.clear();
  }
};
LogCapture gLogs;

// Tracing is set up once per process, before any request: here without a collector address.
class InitWithoutCollector : public ::testing::Environment {
 public:
  void SetUp() override {
    // Comes before Init so that the warning Init logs is captured.
    gLogs.Install();
    // There is no jaeger.addr, which sends Init down the branch that warns and leaves Shutdown
    // doing nothing.
    platform::config::Default().SetTree({{"server", {{"name", "svc"}}}});
    Init();
    Init();  // a second call does nothing
  }
};
// The initialiser registers the environment before main runs. GoogleTest takes ownership of the
// pointer, hence the bare new.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new InitWithoutCollector);

// Builds a request without a server or socket. With body_failed set, reading the body throws
// BodyReadError, as for a body that could not be received.
std::shared_ptr<ph::Request> makeRequest(std::string method, std::string target, std::string body = {},
                                         const std::string& content_type = {}, bool body_failed = false) {
  ph::Request::Init init;
  init.method = std::move(method);
  init.target = std::move(target);
  if (!content_type.empty()) init.headers.Add("Content-Type", content_type);
  init.body = std::make_shared<std::string>(std::move(body));
  init.body_failed = body_failed;
  return std::make_shared<ph::Request>(std::move(init));
}

// Compares exact text, so key order and number format count as well as the values. Methods other
// than GET and POST yield "{}" whatever they carry.
TEST(GetParams, Table) {
  struct Case {
    std::string method, target, body, want;
  };
  // A part holds valid JSON, but the body as a whole does not, so no parameters may come from it.
  std::string multipart =
      "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\n{\"x\":1}\r\n--b--\r\n";
  // In the second row "007" becomes 7 and "%2B4" decodes to "+4" and becomes 4, while
  // 9223372036854775808 is one above the 64-bit maximum and stays text. In bodies, 1.0 is written
  // 1, and 1e300 lies beyond 1e21 and so takes the exponent form. A secret member is replaced
  // whole, even when its value is an object.
  for (
      const auto& c : std::vector<Case>{
          {"GET", "/p?a=5&b=x&a=7", "", R"({"a":5,"b":"x"})"},
          {"GET", "/p?n=007&m=-3&f=1.5&p=%2B4&big=9223372036854775808&e=", "",
           R"({"big":"9223372036854775808","e":"","f":"1.5","m":-3,"n":7,"p":4})"},
          {"POST", "/p", R"({"z":1.0,"a":{"y":2,"x":3}})", R"({"a":{"x":3,"y":2},"z":1})"},
          {"POST", "/p", R"({"n":0.5,"big":1e300,"list":[1,2.50]})", R"({"big":1e+300,"list":[1,2.5],"n":0.5})"},
          {"POST", "/p", "[1,2]", "{}"},
          {"POST", "/p", "not json", "{}"},
          {"POST", "/p", multipart, "{}"},
          {"PUT", "/p?a=1", R"({"a":1})", "{}"},
          {"DELETE", "/p?a=1", "", "{}"},
          // Credentials never reach the tracing backend; their keys and the rest stay.
          {"GET", "/p?token=abc&TOKEN=x&q=1", "", R"({"TOKEN":"[REDACTED]","q":1,"token":"[REDACTED]"})"},
          {"POST", "/p",
           R"({"user":{"Password":"p","name":"n","keys":[{"secretKey":"k"}]},"Authorization":"Bearer x","passwd":1,"secret":{"a":1}})",
           R"({"Authorization":"[REDACTED]","passwd":"[REDACTED]","secret":"[REDACTED]","user":{"Password":"[REDACTED]","keys":[{"secretKey":"[REDACTED]"}],"name":"n"}})"},
      }) {
    auto r = makeRequest(c.method, c.target, c.body, c.body == multipart ? "multipart/form-data; boundary=b" : "");
    EXPECT_EQ(getParams(*r), c.want) << c.method << " " << c.target << " " << c.body;
  }
  // The multipart body is still whole for the handler after getParams read it.
  auto r = makeRequest("POST", "/p", multipart, "multipart/form-data; boundary=b");
  (void)getParams(*r);
  // getParams must read the body without consuming it, or the handler would find no upload.
  EXPECT_EQ(r->Body(), multipart);
  EXPECT_TRUE(r->MultipartForm());

  // A body nested past any request's needs is not walked (the walks recurse): no parameters.
  auto deep = makeRequest("POST", "/p", "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}");
  // The parser's callback stops at depth 128, long before these 200000 levels, and the parameters
  // stay empty.
  EXPECT_EQ(getParams(*deep), "{}");

  auto failed = makeRequest("POST", "/p", "", "", true);
  // The exception is passed on, not turned into "{}"; NewTracer relies on this to fail the
  // request.
  EXPECT_THROW(getParams(*failed), ph::BodyReadError);
}

TEST(CleanAndCut, KeepsValidUtf8WithinTheLimit) {
  std::string ascii(1200, 'a');
  // The limit covers the text only: the 15-byte suffix comes on top, 1015 bytes in all.
  EXPECT_EQ(cleanAndCut(ascii, 1000), std::string(1000, 'a') + "... (truncated)");
  // Exactly at the limit nothing is cut and no suffix is added.
  EXPECT_EQ(cleanAndCut(std::string(1000, 'a'), 1000), std::string(1000, 'a'));
  // The literal is split because a hex escape takes in every hex digit after it, and "b" and "c"
  // are hex digits. The lone 0xff and the 0xc3 without a continuation byte are dropped; the "("
  // after it is kept.
  EXPECT_EQ(cleanAndCut("a\xff"
                        "b\xc3(c\xe4\xb8\xad",
                        1000),
            "ab(c\xe4\xb8\xad");
  EXPECT_EQ(cleanAndCut("\xed\xa0\x80x\xc0\xafy", 1000), "xy");  // surrogate and overlong forms go
  // A character is never split at the cut.
  std::string cjk = std::string(999, 'a') + "\xe4\xb8\xad";
  // The text is 999 + 3 = 1002 bytes. A cut at 1000 would fall inside the last character, so it
  // moves back to 999.
  EXPECT_EQ(cleanAndCut(cjk, 1000), std::string(999, 'a') + "... (truncated)");
}

// Looks for the warning logged by the environment's SetUp, so it has to run before gLogs is
// cleared. One match also shows that the second Init call logged nothing.
TEST(Init, WithoutCollectorWarnsAndExportsNothing) {
  EXPECT_EQ(gLogs.Matching(platform::log::Level::kWarning, "⚠️  Jaeger 配置未找到，跳过初始化").size(),
            1u);
  Shutdown(platform::base::Context::Background());  // does nothing, and may be called
  // The default provider still gives spans ids, and log lines name the trace.
  auto span = trace::GetGlobalProvider()->GetTracer("")->StartSpan({}, "x");
  EXPECT_TRUE(span->GetContext().IsValid());
  EXPECT_FALSE(span->IsRecording());
  auto ctx = trace::ContextWithSpan({}, span);
  gLogs.Clear();
  platform::log::Info(ctx, "hello");
  auto lines = gLogs.Matching(platform::log::Level::kInfo, "hello");
  ASSERT_EQ(lines.size(), 1u);
  // Init installs the context tagger before it looks for an address, so lines carry the trace id
  // even when nothing is exported.
  EXPECT_EQ(lines[0], "{" + span->GetContext().TraceIdHex() + "} hello");
}

TEST(HostAddress, IsAnIpv4AddressOrTheFallback) {
  auto addr = hostAddress();
  ASSERT_TRUE(addr) << addr.error().Text();
  // Loopback is not skipped, so a host with no other IPv4 address still gives a dotted address.
  EXPECT_TRUE(*addr == "NoHostIpFound" || std::count(addr->begin(), addr->end(), '.') == 3) << *addr;
}

// Requests through a real server with NewTracer on the group, spans kept in memory.
class Middleware : public ::testing::Test {
 protected:
  // Every test gets a fresh provider, span store and server, so a span found by name belongs to
  // that test. The provider is set before the server starts, since NewTracer asks for the global
  // one on each request.
  void SetUp() override {
    spans = std::make_shared<trace::InMemorySpanProcessor>();
    trace::TracerProviderOptions o;
    o.processor = spans;
    trace::SetGlobalProvider(std::make_shared<trace::TracerProvider>(std::move(o)));
    ph::ServerOptions so;
    so.address = "127.0.0.1:0";
    // Kept small so that the 5000-byte body in the last test is refused.
    so.client_max_body_size = 4096;
    so.dump_router_map = false;
    server = std::make_unique<ph::Server>(so);
    auto& g = server->Group("/t");
    g.Middleware(NewTracer);
    // Binds for all methods, because the same route is called with GET and with POST. The summary
    // becomes the name of NewTracer's span.
    auto bind = [&](std::string_view path, std::string_view summary, ph::Handler h) {
      ASSERT_FALSE(g.Bind({.path = path, .method = "all", .summary = summary}, std::move(h)));
    };
    // Sets a record, not bytes, so the response buffer is still empty when NewTracer reads it.
    bind("/ok", "ok route", [](ph::Request& r) { r.SetHandlerResponse({{"v", 1}}); });
    bind("/fail", "failing route", [](ph::Request& r) { r.SetError(Error::New("disk on fire")); });
    bind("/unavailable", "503 route", [](ph::Request& r) { r.GetResponse().WriteStatus(503); });
    bind("/big", "big route", [](ph::Request& r) { r.GetResponse().Write(std::string(1200, 'x')); });
    bind("/throw", "throwing route", [](ph::Request&) { throw std::runtime_error("crash"); });
    ASSERT_FALSE(server->Start());
    // Cleared after the start, so lines logged while starting are not counted.
    gLogs.Clear();
  }
  void TearDown() override {
    // The server is stopped and waited for before the provider goes, because a request still
    // running may use it.
    server->Shutdown();
    server->Wait();
    trace::SetGlobalProvider(nullptr);
  }
  // A missing span fails the test and yields an empty one, so the checks that follow can still
  // run.
  trace::SpanData only(std::string_view name) {
    auto s = spans->Find(name);
    EXPECT_TRUE(s) << name;
    return s ? *s : trace::SpanData{};
  }
  // "<absent>" keeps a missing attribute, or one of another type, apart from an empty string,
  // which is a valid response value.
  static std::string text(const trace::SpanData& s, std::string_view key) {
    const auto* v = s.FindAttribute(key);
    return v != nullptr && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<absent>";
  }
  // -1 stands for a missing attribute or one of another type; no status code is negative.
  static std::int64_t integer(const trace::SpanData& s, std::string_view key) {
    const auto* v = s.FindAttribute(key);
    return v != nullptr && std::holds_alternative<std::int64_t>(*v) ? std::get<std::int64_t>(*v) : -1;
  }
  // A missing attribute reads as false, so a false result does not show that it was set.
  static bool flag(const trace::SpanData& s, std::string_view key) {
    const auto* v = s.FindAttribute(key);
    return v != nullptr && std::holds_alternative<bool>(*v) && std::get<bool>(*v);
  }
  // Shared with the provider, which fills it while the test reads from it.
  std::shared_ptr<trace::InMemorySpanProcessor> spans;
  std::unique_ptr<ph::Server> server;
};

TEST_F(Middleware, SpanIsAChildOfTheServerSpanOfTheIncomingTrace) {
  const std::string tid = "4bf92f3577b34da6a3ce929d0e0e4736";
  auto reply = ph::testing::Request(server->Port(), "GET", "/t/ok?a=5", "", "",
                                    "traceparent: 00-" + tid + "-00f067aa0ba902b7-00\r\n");
  ASSERT_EQ(reply.status, 200);
  auto mine = only("ok route");
  auto outer = only("/t/ok");
  EXPECT_EQ(outer.kind, trace::SpanKind::kServer);
  EXPECT_EQ(outer.context.TraceIdHex(), tid);
  EXPECT_EQ(trace::ToHex(outer.parent_span_id), "00f067aa0ba902b7");
  EXPECT_EQ(mine.context.TraceIdHex(), tid);
  // NewTracer starts its span from the request's context, where the server's span is already
  // current.
  EXPECT_EQ(mine.parent_span_id, outer.context.span_id);
  EXPECT_EQ(mine.kind, trace::SpanKind::kInternal);
  EXPECT_EQ(text(mine, "request"), R"({"a":5})");
  EXPECT_EQ(text(mine, "response"), "");  // the handler returned a record; the envelope is written outside
  EXPECT_EQ(integer(mine, "http.status_code"), 200);
  EXPECT_EQ(mine.status, trace::StatusCode::kUnset);
  EXPECT_FALSE(flag(mine, "error"));
}

TEST_F(Middleware, HandlerErrorIsRecordedAndLoggedOnceWithItsStack) {
  auto reply = ph::testing::Request(server->Port(), "GET", "/t/fail");
  // An error alone leaves the status at 200, so the span is marked through GetError and not
  // through the status check.
  EXPECT_EQ(reply.status, 200);
  auto s = only("failing route");
  EXPECT_EQ(integer(s, "http.status_code"), 200);
  EXPECT_EQ(s.status, trace::StatusCode::kError);
  EXPECT_EQ(s.status_description, "disk on fire");
  EXPECT_TRUE(flag(s, "error"));
  EXPECT_EQ(text(s, "error.message"), "disk on fire");
  // RecordError is called once per request; a second call would add another event and another log
  // line.
  ASSERT_EQ(s.events.size(), 1u);
  EXPECT_EQ(s.events[0].name, "exception");
  auto logged = gLogs.Matching(platform::log::Level::kError, "disk on fire");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("\n1. "), std::string::npos) << logged[0];  // the stack follows the text
  // rfind with position 0 tests for a prefix: the trace id in braces comes first, then the
  // message.
  EXPECT_EQ(logged[0].rfind("{" + s.context.TraceIdHex() + "} disk on fire", 0), 0u) << logged[0];
}

TEST_F(Middleware, StatusesAndBodies) {
  ph::testing::Request(server->Port(), "GET", "/t/unavailable");
  auto s = only("503 route");
  // No error was set here; NewTracer marks the span because the status is at least 500, and builds
  // the description from it.
  EXPECT_TRUE(flag(s, "error"));
  EXPECT_EQ(s.status, trace::StatusCode::kError);
  EXPECT_EQ(s.status_description, "http status 503");
  EXPECT_EQ(integer(s, "http.status_code"), 503);

  ph::testing::Request(server->Port(), "GET", "/t/big");
  EXPECT_EQ(text(only("big route"), "response"), std::string(1000, 'x') + "... (truncated)");

  auto crashed = ph::testing::Request(server->Port(), "GET", "/t/throw");
  // The exception is turned into an error and a 500 before Next returns, so NewTracer still
  // reaches its later steps and records both.
  EXPECT_EQ(crashed.status, 500);
  auto t = only("throwing route");
  EXPECT_EQ(integer(t, "http.status_code"), 500);
  EXPECT_EQ(t.status_description, "crash");
}

// The body is over the 4096 limit, so getParams throws before the request attribute is set and
// NewTracer never reaches the status. Its guard still ends the span as the exception leaves.
TEST_F(Middleware, UnreadableBodyEndsTheSpanWithoutItsOtherAttributes) {
  auto reply = ph::testing::Request(server->Port(), "POST", "/t/ok", std::string(5000, '{'));
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Read from request Body failed");
  auto s = only("ok route");
  EXPECT_EQ(s.FindAttribute("request"), nullptr);
  EXPECT_EQ(s.FindAttribute("http.status_code"), nullptr);
  EXPECT_GT(s.end_time_unix_nano, 0u);
  // The status is found on the server's outer span, which outlives the failure inside.
  EXPECT_EQ(integer(only("/t/ok"), "http.status_code"), 500);
}

}  // namespace
}  // namespace common::jaeger
