/*
 * Times the tracing library from a single span up to a compressed export. The span benchmarks get
 * a tracer from a provider and loop over StartSpan and End, so the gap between the batching
 * processor and the one that frees spans in place shows the price of the hand-off. Another loop
 * carries a trace context through a text header and back. The last two build finished spans
 * directly with requestBatch and time encoding them and compressing the encoded bytes, with no
 * provider involved.
 */
#include <benchmark/benchmark.h>

#include "platform/trace/batch_span_processor.h"
#include "platform/trace/otlp_proto.h"
#include "platform/trace/trace.h"

namespace platform::trace {
namespace {

// Accepts and forgets every batch, so the processor's queue never fills.
class DiscardExporter : public SpanExporter {
 public:
  base::Error Export(const std::vector<std::unique_ptr<SpanData>>&, std::chrono::steady_clock::time_point) override {
    return {};
  }
  void Shutdown() override {}
};

// Puts the real batching processor in front of an exporter that does nothing, so a benchmark pays
// for queueing but not for encoding or network. The queue is sized for 65536 spans.
std::shared_ptr<TracerProvider> recordingProvider() {
  auto processor = std::make_shared<BatchSpanProcessor>(std::make_shared<DiscardExporter>(),
                                                        BatchSpanProcessorOptions{.max_queue_size = 1 << 16});
  return std::make_shared<TracerProvider>(TracerProviderOptions{
      .resource = BuildResource(Resource().Set("service.name", "bench")), .processor = processor});
}

void BM_StartEndRecording(benchmark::State& state) {
  // Static, so all threads of the benchmark and its repeated runs share one provider and meet at
  // the same processor.
  static auto provider = recordingProvider();
  auto tracer = provider->GetTracer("bench");
  // The parent is started once, outside the timed loop, so an iteration pays for one child span
  // only.
  auto parent = tracer->StartSpan(base::Context(), "parent");
  auto ctx = ContextWithSpan(base::Context(), parent);
  for (auto _ : state) tracer->StartSpan(ctx, "child")->End();
}
// Runs with 1, 2 and 4 threads. Wall-clock time is used so that time spent waiting for another
// thread counts too.
BENCHMARK(BM_StartEndRecording)->ThreadRange(1, 4)->UseRealTime();

// The same without the hand-off to the export thread: what the span itself costs.
class FreeInPlaceProcessor : public SpanProcessor {
 public:
  // Taking the pointer by value destroys the span on return, on the thread that ended it.
  // DoNotOptimize keeps the compiler from dropping the work that produced it.
  void OnEnd(std::unique_ptr<SpanData> span) override { benchmark::DoNotOptimize(span.get()); }
  base::Error ForceFlush(std::chrono::milliseconds) override { return {}; }
  base::Error Shutdown(std::chrono::milliseconds) override { return {}; }
};

void BM_StartEndRecordingNoExport(benchmark::State& state) {
  static auto provider =
      std::make_shared<TracerProvider>(TracerProviderOptions{.processor = std::make_shared<FreeInPlaceProcessor>()});
  auto tracer = provider->GetTracer("bench");
  auto parent = tracer->StartSpan(base::Context(), "parent");
  auto ctx = ContextWithSpan(base::Context(), parent);
  for (auto _ : state) tracer->StartSpan(ctx, "child")->End();
}
BENCHMARK(BM_StartEndRecordingNoExport);

void BM_StartEndRecordingWithAttributes(benchmark::State& state) {
  static auto provider = recordingProvider();
  auto tracer = provider->GetTracer("bench");
  for (auto _ : state) {
    // An empty context gives the span no parent, so each iteration starts a new trace.
    auto span = tracer->StartSpan(base::Context(), "request");
    span->SetAttribute("request", R"({"a":5,"b":"x"})");
    span->SetAttribute("response", "{\"code\":0,\"message\":\"ok\"}");
    span->SetAttribute("http.status_code", 200);
    span->End();
  }
}
BENCHMARK(BM_StartEndRecordingWithAttributes);

void BM_StartEndDefaultProvider(benchmark::State& state) {
  // Uses whatever provider the process has by default, since nothing here installs one. Compare it
  // with the recording benchmarks to see what recording adds.
  auto tracer = GetGlobalProvider()->GetTracer("");
  for (auto _ : state) tracer->StartSpan(base::Context(), "ids only")->End();
}
BENCHMARK(BM_StartEndDefaultProvider);

void BM_ExtractInject(benchmark::State& state) {
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // Answers for the traceparent header alone and reports other names as absent. The returned view
  // points into tp, which outlives the loop.
  auto get = [&](std::string_view name) -> std::optional<std::string_view> {
    if (name == kTraceparentHeader) return std::string_view(tp);
    return std::nullopt;
  };
  std::string out;
  auto set = [&](std::string_view, std::string_view v) { out = v; };
  for (auto _ : state) {
    auto ctx = Extract(base::Context(), get);
    Inject(ctx, set);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ExtractInject);

// A batch like the service's: per request a server span and a route span, with their attributes.
std::vector<std::unique_ptr<SpanData>> requestBatch(size_t requests) {
  // The resource and both scopes are built once and shared by pointer, so spans of different
  // requests refer to the same objects.
  static const auto resource = std::make_shared<const Resource>(BuildResource(Resource().Set("service.name", "bench")));
  static const auto http = std::make_shared<const InstrumentationScope>(InstrumentationScope{"platform/http", ""});
  static const auto route = std::make_shared<const InstrumentationScope>(InstrumentationScope{"", ""});
  std::vector<std::unique_ptr<SpanData>> batch;
  for (size_t i = 0; i < requests; ++i) {
    auto server = std::make_unique<SpanData>();
    server->context.trace_id = NewTraceId();
    server->context.span_id = NewSpanId();
    server->name = "/file/uploadFile";
    server->kind = SpanKind::kServer;
    // Requests start 1000 ns apart and last 250000 ns: request 2 runs from base + 2000 to base +
    // 252000.
    server->start_time_unix_nano = 1'700'000'000'000'000'000 + i * 1000;
    server->end_time_unix_nano = server->start_time_unix_nano + 250'000;
    server->attributes = {{"http.method", std::string("POST")},
                          {"http.target", std::string("/file/uploadFile?bucket=b1")},
                          {"net.peer.ip", std::string("127.0.0.1")},
                          {"http.user_agent", std::string("client/1.0")},
                          {"http.status_code", int64_t{200}}};
    server->resource = resource;
    server->scope = http;
    // Copying the server span gives the child the same trace id, times and resource; the lines
    // below replace what differs. The server must still be owned here, as its span id becomes the
    // child's parent id.
    auto child = std::make_unique<SpanData>(*server);
    child->context.span_id = NewSpanId();
    child->parent_span_id = server->context.span_id;
    child->kind = SpanKind::kInternal;
    child->name = "upload a file";
    child->attributes = {{"request", std::string(R"({"bucket":"b1","name":"report-2026.pdf","size":1048576})")},
                         {"response", std::string(R"({"code":0,"message":"OK","data":{"id":"f-81234"}})")},
                         {"http.status_code", int64_t{200}}};
    child->scope = route;
    // The child goes first, as a nested span ends before the one around it. Each request thus adds
    // two spans.
    batch.push_back(std::move(child));
    batch.push_back(std::move(server));
  }
  return batch;
}

void BM_EncodeBatch(benchmark::State& state) {
  // The argument counts spans, not requests: 512 gives 256 requests of two spans each.
  const auto batch = requestBatch(static_cast<size_t>(state.range(0)) / 2);
  size_t bytes = 0;
  std::string encoded;  // reused, as the exporter reuses its buffer
  for (auto _ : state) {
    EncodeExportTraceServiceRequest(batch, encoded);
    bytes += encoded.size();
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeBatch)->Arg(512);

void BM_GzipBatch(benchmark::State& state) {
  // Encoded once before the loop, so only compression is timed.
  const std::string encoded = EncodeExportTraceServiceRequest(requestBatch(256));
  size_t out = 0;
  for (auto _ : state) {
    auto gz = GzipCompress(encoded);
    // A failed compression counts as size 0, so a reported ratio of 0 means an error rather than a
    // good result.
    out = gz.ok() ? gz->size() : 0;
    benchmark::DoNotOptimize(gz);
  }
  // Throughput is in uncompressed bytes. The ratio is compressed over uncompressed size, so 0.25
  // would mean a quarter of the input.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
  state.counters["ratio"] = static_cast<double>(out) / static_cast<double>(encoded.size());
}
BENCHMARK(BM_GzipBatch);

}  // namespace
}  // namespace platform::trace
