/*
 * Drives finished spans through the batch processor and the OTLP/HTTP exporter to a test receiver,
 * then reads back as JSON what arrived and compares it with what was recorded. Most of the tests
 * record through a provider and tracer and push the queue out with ForceFlush or Shutdown; the
 * others hand a batch straight to Export. The receiver is state shared by the tests: its stored
 * spans, its request counters and the failures or delays ordered through /control. Exact request
 * counts therefore hold only if nothing else sends to that receiver while a test runs.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/testing/ports.h"
#include "platform/trace/batch_span_processor.h"
#include "platform/trace/otlp_http_exporter.h"
#include "platform/trace/testing/receiver.h"
#include "platform/trace/trace.h"

namespace platform::trace {
namespace {

using json = nlohmann::json;
using std::chrono::milliseconds;
using testing::ReceiverJson;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRemoteTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr std::string_view kRemoteSpan = "00f067aa0ba902b7";

class OtlpExport : public ::testing::Test {
 protected:
  // Clears the receiver on both sides of a test, so leftovers of an aborted run are not counted
  // here and a delay or failure ordered by this test does not reach the next one. The request
  // counts expected below rely on this call resetting the counters too.
  void SetUp() override { ReceiverJson("DELETE", "/spans"); }
  void TearDown() override { ReceiverJson("DELETE", "/spans"); }

  static std::shared_ptr<OtlpHttpExporter> exporter(OtlpHttpExporterOptions o = {}) {
    // An endpoint equal to the default counts as not given and is replaced by the receiver's
    // address. A test that names another one, such as the dead port further down, keeps it.
    if (o.endpoint == OtlpHttpExporterOptions{}.endpoint) o.endpoint = testing::ReceiverAddr();
    auto e = OtlpHttpExporter::Create(std::move(o));
    // gtest's ASSERT macros need a function returning void, so the helper throws instead, and
    // gtest reports the exception as a failure of the running test.
    if (!e.ok()) throw std::runtime_error(e.error().Text());
    return *e;
  }
  // Builds a batch without a provider or tracer, for the tests that call Export directly. Only the
  // ids and the name are filled in; the caller owns the batch.
  static std::vector<std::unique_ptr<SpanData>> oneSpan(std::string name) {
    auto d = std::make_unique<SpanData>();
    d->context.trace_id = NewTraceId();
    d->context.span_id = NewSpanId();
    d->name = std::move(name);
    std::vector<std::unique_ptr<SpanData>> batch;
    batch.push_back(std::move(d));
    return batch;
  }
  // Looks spans up by name, so the tests do not depend on the order in which they arrived. It
  // returns a copy of the first match, and a missing span throws with the whole answer in the
  // message.
  static json spanNamed(const json& spans, std::string_view name) {
    for (const auto& s : spans) {
      if (s["name"] == name) return s;
    }
    throw std::runtime_error("no span named " + std::string(name) + " in " + spans.dump());
  }
};

TEST_F(OtlpExport, SpansArriveDecodedByTheOfficialSchema) {
  // With an hour between scheduled exports, nothing is sent before ForceFlush, so the three spans
  // leave in a single request, as the stats check at the end expects.
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter(), BatchSpanProcessorOptions{.schedule_delay = std::chrono::hours(1)});
  Resource own;
  own.Set("service.name", "oss-test").Set("host.name", "10.1.2.3").Set("hostname", "10.1.2.3");
  auto provider =
      std::make_shared<TracerProvider>(TracerProviderOptions{.resource = BuildResource(own), .processor = processor});
  auto tracer = provider->GetTracer("otlp_export_test", "0.1");

  // The last field, 00, says that the caller did not sample the trace. The flags checked below
  // show that the span is recorded and exported regardless.
  const std::string traceparent = "00-" + std::string(kRemoteTrace) + "-" + std::string(kRemoteSpan) + "-00";
  // The getter returns views, so the traceparent string has to outlive this call. Any other header
  // is reported as absent.
  base::Context ctx = Extract(base::Context(), [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == kTraceparentHeader) return std::string_view(traceparent);
    if (name == kTracestateHeader) return std::string_view("congo=t61rcWkgMzE");
    return std::nullopt;
  });
  auto server = tracer->StartSpan(ctx, "POST /file/uploadFile", SpanKind::kServer);
  // Each context carries the span that the next one takes as its parent: the remote span leads to
  // server, server to work, and work to client.
  auto sctx = ContextWithSpan(ctx, server);
  auto work = tracer->StartSpan(sctx, "上传文件");
  work->SetAttribute("request", R"({"a":5,"b":"x"})");
  work->SetAttribute("http.status_code", 200);
  work->SetAttribute("error", true);
  work->SetAttribute("ratio", 0.75);
  work->SetAttribute("negative", int64_t{-3});
  work->AddEvent("checkpoint", {{"step", 2}, {"ok", false}});
  work->RecordException("platform::base::Error", "quota exceeded", "#0 main\n#1 start");
  work->SetStatus(StatusCode::kError, "quota exceeded");
  auto client = tracer->StartSpan(ContextWithSpan(sctx, work), "PUT object", SpanKind::kClient);
  client->End();
  work->End();
  server->End();
  // The returned error object converts to true on failure, so ASSERT_FALSE means that the flush
  // succeeded.
  ASSERT_FALSE(provider->ForceFlush(std::chrono::seconds(10)));

  json spans = ReceiverJson("GET", "/spans");
  ASSERT_EQ(spans.size(), 3u) << spans.dump(2);
  json s = spanNamed(spans, "POST /file/uploadFile");
  json w = spanNamed(spans, "上传文件");
  json c = spanNamed(spans, "PUT object");

  EXPECT_EQ(s["traceId"], kRemoteTrace);
  EXPECT_EQ(s["parentSpanId"], kRemoteSpan);
  EXPECT_EQ(s["traceState"], "congo=t61rcWkgMzE");
  EXPECT_EQ(s["kind"], "SPAN_KIND_SERVER");
  EXPECT_EQ(s["flags"], 0x301);  // sampled although the caller was not; remote parent
  EXPECT_EQ(s["spanId"], server->GetContext().SpanIdHex());
  EXPECT_EQ(w["traceId"], kRemoteTrace);
  EXPECT_EQ(w["parentSpanId"], s["spanId"]);
  EXPECT_EQ(w["kind"], "SPAN_KIND_INTERNAL");
  // 0x101 is 0x001 for sampled plus 0x100 for "it is known whether the parent is remote". Bit
  // 0x200, set in the server span's 0x301, is clear because this parent is local.
  EXPECT_EQ(w["flags"], 0x101);
  EXPECT_EQ(c["parentSpanId"], w["spanId"]);
  EXPECT_EQ(c["kind"], "SPAN_KIND_CLIENT");
  // The JSON form of protobuf writes 64-bit integers as strings. They are converted before
  // comparing, since as text "9" would sort after "10".
  EXPECT_LE(std::stoull(w["startTimeUnixNano"].get<std::string>()),
            std::stoull(w["endTimeUnixNano"].get<std::string>()));
  EXPECT_LE(std::stoull(s["startTimeUnixNano"].get<std::string>()),
            std::stoull(w["startTimeUnixNano"].get<std::string>()));

  const json& a = w["attributes"];
  EXPECT_EQ(a["request"], json({{"stringValue", R"({"a":5,"b":"x"})"}}));
  // Integers come back as strings here too, so the number 200 is expected as "200", while booleans
  // and doubles keep their JSON types.
  EXPECT_EQ(a["http.status_code"], json({{"intValue", "200"}}));
  EXPECT_EQ(a["error"], json({{"boolValue", true}}));
  EXPECT_EQ(a["ratio"], json({{"doubleValue", 0.75}}));
  EXPECT_EQ(a["negative"], json({{"intValue", "-3"}}));

  // RecordException adds an event of its own, so there are two, in the order of the calls.
  ASSERT_EQ(w["events"].size(), 2u);
  EXPECT_EQ(w["events"][0]["name"], "checkpoint");
  EXPECT_EQ(w["events"][0]["attributes"]["step"], json({{"intValue", "2"}}));
  EXPECT_EQ(w["events"][0]["attributes"]["ok"], json({{"boolValue", false}}));
  EXPECT_EQ(w["events"][1]["name"], "exception");
  EXPECT_EQ(w["events"][1]["attributes"]["exception.type"], json({{"stringValue", "platform::base::Error"}}));
  EXPECT_EQ(w["events"][1]["attributes"]["exception.message"], json({{"stringValue", "quota exceeded"}}));
  EXPECT_EQ(w["events"][1]["attributes"]["exception.stacktrace"], json({{"stringValue", "#0 main\n#1 start"}}));
  EXPECT_EQ(w["status"], json({{"code", "STATUS_CODE_ERROR"}, {"message", "quota exceeded"}}));
  // The error set on the child must not spread to its parent, whose status was never set.
  EXPECT_EQ(s["status"]["code"], "STATUS_CODE_UNSET");

  const json& r = w["resource"]["attributes"];
  EXPECT_EQ(r["service.name"]["stringValue"], "oss-test");
  EXPECT_EQ(r["host.name"]["stringValue"], "10.1.2.3");
  EXPECT_EQ(r["hostname"]["stringValue"], "10.1.2.3");
  // The resource describes the process that made the spans, which is this test, so its own pid is
  // the expected value.
  EXPECT_EQ(r["process.pid"]["intValue"], std::to_string(getpid()));
  // This is the name of the test binary; renaming the build target means changing it here as well.
  EXPECT_EQ(r["process.executable.name"]["stringValue"], "platform_trace_otlptests");
  EXPECT_FALSE(r["process.command_args"]["arrayValue"]["values"].empty());
  EXPECT_EQ(r["telemetry.sdk.language"]["stringValue"], "cpp");
  // These values depend on the machine and the build, so only their presence is checked.
  for (const char* key :
       {"process.owner", "process.runtime.name", "process.runtime.version", "process.runtime.description",
        "telemetry.sdk.name", "telemetry.sdk.version", "host.arch", "os.type", "process.executable.path"}) {
    EXPECT_TRUE(r.contains(key)) << key;
  }
  EXPECT_EQ(w["scope"], json({{"name", "otlp_export_test"}, {"version", "0.1"}}));
  EXPECT_EQ(w["gzip"], true);

  json stats = ReceiverJson("GET", "/stats");
  EXPECT_EQ(stats["requests"], 1);
  EXPECT_EQ(stats["gzipRequests"], 1);
  EXPECT_EQ(stats["log"][0]["contentType"], "application/x-protobuf");
  EXPECT_EQ(stats["log"][0]["contentEncoding"], "gzip");
  EXPECT_FALSE(provider->Shutdown(std::chrono::seconds(10)));
}

TEST_F(OtlpExport, TextThatIsNotUtf8ArrivesCleaned) {
  // The receiver refuses a request with any string field that is not UTF-8, as a strict proto3 peer does.
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter(), BatchSpanProcessorOptions{.schedule_delay = std::chrono::hours(1)});
  Resource own;
  own.Set("service.name", "oss\xFF");
  TracerProvider provider(TracerProviderOptions{.resource = own, .processor = processor});
  // Two kinds of bad input: \xC3 opens a two-byte sequence that never continues, and \xC0\xAF is
  // an overlong encoding of "/", which UTF-8 forbids.
  auto span = provider.GetTracer("scope\xC3")->StartSpan(base::Context(), "GET /a\xC0\xAF", SpanKind::kServer);
  span->SetAttribute("http.target", "/a?q=\xE9t\xE9");
  // \xF4\x90\x80\x80 has the shape of a four-byte character but would lie above U+10FFFF, the last
  // code point.
  span->SetAttribute("http.user_agent", "curl\xF4\x90\x80\x80");
  // \xED\xA0\x80 would encode the surrogate U+D800, which is not allowed in UTF-8.
  span->AddEvent("exception", {{"exception.message", "bad \xED\xA0\x80 text"}});
  span->SetStatus(StatusCode::kError, "no\x80");
  span->End();
  ASSERT_FALSE(provider.ForceFlush(std::chrono::seconds(10)));

  json spans = ReceiverJson("GET", "/spans");
  // If the receiver refused the request there are no spans to look at, so the failure message
  // prints its stats instead.
  ASSERT_EQ(spans.size(), 1u) << ReceiverJson("GET", "/stats").dump();
  const json& s = spans[0];
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // Each invalid byte becomes one replacement character, not each invalid sequence: two for
  // \xC0\xAF here, four for the user agent and three for the surrogate below. The valid text
  // around them stays as it was.
  EXPECT_EQ(s["name"], "GET /a" + r + r);
  EXPECT_EQ(s["attributes"]["http.target"]["stringValue"], "/a?q=" + r + "t" + r);
  EXPECT_EQ(s["attributes"]["http.user_agent"]["stringValue"], "curl" + r + r + r + r);
  EXPECT_EQ(s["events"][0]["attributes"]["exception.message"]["stringValue"], "bad " + r + r + r + " text");
  EXPECT_EQ(s["status"]["message"], "no" + r);
  EXPECT_EQ(s["resource"]["attributes"]["service.name"]["stringValue"], "oss" + r);
  EXPECT_EQ(s["scope"]["name"], "scope" + r);
  EXPECT_FALSE(provider.Shutdown(std::chrono::seconds(10)));
}

TEST_F(OtlpExport, LargeBatchesGoInSeveralRequests) {
  std::vector<std::unique_ptr<SpanData>> batch;
  for (int i = 0; i < 5; ++i) {
    // The names "big 0" to "big 4" have the same length and the attributes are identical, so the
    // size of the first span can stand for all of them when the limit is computed.
    auto one = oneSpan("big " + std::to_string(i));
    one[0]->attributes.emplace_back("request", std::string(3000, 'x'));
    batch.push_back(std::move(one[0]));
  }
  // Two spans fit in a request, a third does not.
  auto e = exporter({.max_request_bytes = 2 * batch[0]->ApproximateSize() + 10});
  EXPECT_FALSE(e->Export(batch, Clock::now() + std::chrono::seconds(10)));
  json stats = ReceiverJson("GET", "/stats");
  // With two spans to a request, five spans go as 2 + 2 + 1.
  EXPECT_EQ(stats["requests"], 3);
  EXPECT_EQ(stats["spans"], 5);
  EXPECT_EQ(e->GetStats().exported_spans, 5u);
}

TEST_F(OtlpExport, QueuedSpansKeepTheirResourceAndScopeAcrossRequests) {
  // Two providers share one processor, with two tracers each, and their spans end interleaved; the
  // request bound splits the batch, so each request groups its own part.
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter({.max_request_bytes = 6000}), BatchSpanProcessorOptions{.schedule_delay = std::chrono::hours(1)});
  auto provider = [&](std::string_view service) {
    return std::make_shared<TracerProvider>(TracerProviderOptions{
        .resource = BuildResource(Resource().Set("service.name", std::string(service))), .processor = processor});
  };
  auto a = provider("a");
  auto b = provider("b");
  // The providers alternate, so neighbouring spans in the queue differ in resource. For example, i
  // = 5 picks entry 1 and gives the name "b/one/5".
  const std::vector<std::pair<std::shared_ptr<Tracer>, std::string>> tracers = {
      {a->GetTracer("one"), "a"}, {b->GetTracer("one"), "b"}, {a->GetTracer("two"), "a"}, {b->GetTracer("two"), "b"}};
  constexpr int kSpans = 40;
  for (int i = 0; i < kSpans; ++i) {
    const auto& [tracer, service] = tracers[i % tracers.size()];
    auto span = tracer->StartSpan(base::Context(), service + "/" + tracer->Scope().name + "/" + std::to_string(i));
    span->SetAttribute("request", std::string(500, 'x'));
    span->End();
  }
  // The flush goes to the shared processor, whose queue holds the spans of both providers.
  ASSERT_FALSE(processor->ForceFlush(std::chrono::seconds(10)));

  json spans = ReceiverJson("GET", "/spans");
  ASSERT_EQ(spans.size(), static_cast<size_t>(kSpans));
  for (const auto& s : spans) {
    const std::string name = s["name"];
    const std::string service = s["resource"]["attributes"]["service.name"]["stringValue"];
    const std::string scope = s["scope"]["name"];
    // The name says which provider and tracer made the span: "service/scope/number".
    EXPECT_EQ(name.substr(0, name.find('/')), service);
    // Takes the part between the first and the last slash: in "b/one/5" these are at 1 and 5, so
    // three characters from position 2 give "one".
    EXPECT_EQ(name.substr(name.find('/') + 1, name.rfind('/') - name.find('/') - 1), scope);
    EXPECT_EQ(s["attributes"]["request"]["stringValue"], std::string(500, 'x'));
  }
  // The forty attribute values alone come to 20000 bytes, well over the 6000 allowed per request.
  EXPECT_GT(ReceiverJson("GET", "/stats")["requests"], 1);
  EXPECT_EQ(processor->GetStats().exported, static_cast<uint64_t>(kSpans));
}

TEST_F(OtlpExport, UncompressedBodiesWorkToo) {
  auto e = exporter({.gzip = false});
  EXPECT_FALSE(e->Export(oneSpan("plain"), Clock::now() + std::chrono::seconds(10)));
  json spans = ReceiverJson("GET", "/spans");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["gzip"], false);
  EXPECT_EQ(ReceiverJson("GET", "/stats")["log"][0]["contentEncoding"], "");
}

TEST_F(OtlpExport, RetriesHonourRetryAfterThenSucceed) {
  // Orders a 503 with a one-second Retry-After for the next two requests, so the third attempt is
  // the first that can succeed. The 30-second deadline below leaves room for both waits.
  ReceiverJson("POST", "/control", R"({"status":503,"retryAfter":1,"count":2})");
  auto e = exporter();
  EXPECT_FALSE(e->Export(oneSpan("after retries"), Clock::now() + std::chrono::seconds(30)));
  json stats = ReceiverJson("GET", "/stats");
  EXPECT_EQ(stats["requests"], 3);
  EXPECT_EQ(stats["failed"], 2);
  EXPECT_EQ(stats["accepted"], 1);
  EXPECT_EQ(ReceiverJson("GET", "/spans").size(), 1u);
  // The exporter's own counters must agree with the receiver's: three attempts, of which two are
  // retries.
  EXPECT_EQ(e->GetStats().retries, 2u);
  EXPECT_EQ(e->GetStats().attempts, 3u);
}

TEST_F(OtlpExport, RetryableStatusesBackOffWithoutRetryAfter) {
  for (int status : {429, 502, 504}) {
    SCOPED_TRACE(status);
    // Resets the counters between statuses; without it the second round would also count the
    // requests of the first.
    ReceiverJson("DELETE", "/spans");
    ReceiverJson("POST", "/control", json({{"status", status}, {"count", 1}}).dump());
    // No Retry-After is sent here, so the wait comes from the exporter's own backoff, and a small
    // start value keeps the test short.
    auto e = exporter({.initial_backoff = milliseconds(20)});
    EXPECT_FALSE(e->Export(oneSpan("backed off"), Clock::now() + std::chrono::seconds(10)));
    EXPECT_EQ(ReceiverJson("GET", "/stats")["requests"], 2);
  }
}

TEST_F(OtlpExport, PermanentErrorsAndHopelessWaitsFailAtOnce) {
  // More failures are ordered than should be used, so an unwanted retry would be refused as well
  // and show up in the request count.
  ReceiverJson("POST", "/control", R"({"status":400,"count":5})");
  auto e = exporter();
  auto err = e->Export(oneSpan("refused"), Clock::now() + std::chrono::seconds(30));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("HTTP 400"), std::string::npos) << err.Text();
  EXPECT_EQ(ReceiverJson("GET", "/stats")["requests"], 1);

  // A Retry-After past the deadline is not waited for.
  ReceiverJson("DELETE", "/spans");
  ReceiverJson("POST", "/control", R"({"status":503,"retryAfter":60,"count":1})");
  // The server asks for 60 seconds and only 2 are left, so the exporter has to give up after the
  // first answer instead of sleeping until the deadline.
  err = e->Export(oneSpan("later"), Clock::now() + std::chrono::seconds(2));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("no time left"), std::string::npos) << err.Text();
  EXPECT_EQ(ReceiverJson("GET", "/stats")["requests"], 1);
}

TEST_F(OtlpExport, CollectorDownLeavesTheProcessUnaffectedAndBounded) {
  // Nothing should be listening on a port that was just found free, so connecting fails quickly
  // instead of hanging.
  const std::string deadAddr = "127.0.0.1:" + std::to_string(platform::testing::FreePort());
  auto e = exporter({.endpoint = deadAddr, .initial_backoff = milliseconds(20), .max_backoff = milliseconds(50)});
  // Pauses of 20 to 50 ms fit several times into 300 ms, which is why more than one attempt is
  // expected.
  auto err = e->Export(oneSpan("nowhere"), Clock::now() + milliseconds(300));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find(deadAddr), std::string::npos) << err.Text();
  EXPECT_GT(e->GetStats().attempts, 1u);  // connection failures are retried

  auto processor =
      std::make_shared<BatchSpanProcessor>(e, BatchSpanProcessorOptions{.max_queue_size = 64,
                                                                        .max_export_batch_size = 16,
                                                                        .schedule_delay = milliseconds(10),
                                                                        .export_timeout = milliseconds(300)});
  auto provider = std::make_shared<TracerProvider>(TracerProviderOptions{.processor = processor});
  auto tracer = provider->GetTracer("down");
  // Spans are produced far faster than batches of 16 can fail, so the queue of 64 overflows.
  // Ending a span must then drop rather than grow the queue, which is checked after each one.
  for (int i = 0; i < 5000; ++i) {
    auto span = tracer->StartSpan(base::Context(), "request");
    span->SetAttribute("request", std::string(200, 'x'));
    span->End();
    ASSERT_LE(processor->GetStats().queued, 64u);
  }
  // Read before Shutdown, because the worker may already have emptied the queue by then. Only when
  // spans were still waiting is an error from Shutdown certain enough to demand.
  const uint64_t pending = processor->GetStats().queued;
  const auto start = Clock::now();
  auto shutdownErr = provider->Shutdown(milliseconds(1000));
  // The limit is looser than the one second given to Shutdown, to allow for a slow machine, yet
  // still catches a hang.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  if (pending > 0) {
    EXPECT_TRUE(shutdownErr);  // spans were lost, and it says so
  }
  auto stats = processor->GetStats();
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_EQ(stats.exported, 0u);
  EXPECT_EQ(stats.queued, 0u);
  // A span turned away by the queue counts as dropped and one whose export was given up as failed.
  // Nothing was exported, so the two must add up to the 5000 ended.
  EXPECT_EQ(stats.dropped + stats.failed, 5000u);  // every span accounted for
  EXPECT_EQ(ReceiverJson("GET", "/stats")["requests"], 0);
}

TEST_F(OtlpExport, ShutdownFlushesWhatIsQueuedWithinItsTimeout) {
  {
    auto processor = std::make_shared<BatchSpanProcessor>(
        exporter(), BatchSpanProcessorOptions{.schedule_delay = std::chrono::hours(1)});
    TracerProvider provider(TracerProviderOptions{.processor = processor});
    auto tracer = provider.GetTracer("flush");
    for (int i = 0; i < 20; ++i) tracer->StartSpan(base::Context(), "queued-" + std::to_string(i))->End();
    // Proves that the spans are still queued, so their arrival afterwards is the work of Shutdown
    // and not of an earlier export.
    EXPECT_EQ(ReceiverJson("GET", "/spans").size(), 0u);
    EXPECT_FALSE(provider.Shutdown(std::chrono::seconds(10)));
    EXPECT_EQ(ReceiverJson("GET", "/spans").size(), 20u);
  }
  {
    // A collector slower than the time allowed: Shutdown gives up on time instead of waiting it out.
    ReceiverJson("POST", "/control", R"({"delayMs":5000})");
    auto processor = std::make_shared<BatchSpanProcessor>(
        exporter(), BatchSpanProcessorOptions{.schedule_delay = std::chrono::hours(1)});
    TracerProvider provider(TracerProviderOptions{.processor = processor});
    for (int i = 0; i < 3; ++i) provider.GetTracer("slow")->StartSpan(base::Context(), "slow")->End();
    const auto start = Clock::now();
    auto err = provider.Shutdown(milliseconds(300));
    EXPECT_TRUE(err);
    // Three seconds lies between the 300 ms allowed and the receiver's 5000 ms delay, so waiting
    // for the answer would fail this check.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
}

}  // namespace
}  // namespace platform::trace
