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

std::shared_ptr<TracerProvider> recordingProvider() {
  auto processor = std::make_shared<BatchSpanProcessor>(std::make_shared<DiscardExporter>(),
                                                        BatchSpanProcessorOptions{.max_queue_size = 1 << 16});
  return std::make_shared<TracerProvider>(TracerProviderOptions{
      .resource = BuildResource(Resource().Set("service.name", "bench")), .processor = processor});
}

void BM_StartEndRecording(benchmark::State& state) {
  static auto provider = recordingProvider();
  auto tracer = provider->GetTracer("bench");
  auto parent = tracer->StartSpan(base::Context(), "parent");
  auto ctx = ContextWithSpan(base::Context(), parent);
  for (auto _ : state) tracer->StartSpan(ctx, "child")->End();
}
BENCHMARK(BM_StartEndRecording)->ThreadRange(1, 4)->UseRealTime();

// The same without the hand-off to the export thread: what the span itself costs.
class FreeInPlaceProcessor : public SpanProcessor {
 public:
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
    auto span = tracer->StartSpan(base::Context(), "request");
    span->SetAttribute("request", R"({"a":5,"b":"x"})");
    span->SetAttribute("response", "{\"code\":0,\"message\":\"ok\"}");
    span->SetAttribute("http.status_code", 200);
    span->End();
  }
}
BENCHMARK(BM_StartEndRecordingWithAttributes);

void BM_StartEndDefaultProvider(benchmark::State& state) {
  auto tracer = GetGlobalProvider()->GetTracer("");
  for (auto _ : state) tracer->StartSpan(base::Context(), "ids only")->End();
}
BENCHMARK(BM_StartEndDefaultProvider);

void BM_ExtractInject(benchmark::State& state) {
  const std::string tp = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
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

void BM_EncodeBatch(benchmark::State& state) {
  auto resource = std::make_shared<const Resource>(BuildResource(Resource().Set("service.name", "bench")));
  auto scope = std::make_shared<const InstrumentationScope>(InstrumentationScope{"bench", ""});
  std::vector<std::unique_ptr<SpanData>> batch;
  for (int i = 0; i < state.range(0); ++i) {
    auto d = std::make_unique<SpanData>();
    d->context.trace_id = NewTraceId();
    d->context.span_id = NewSpanId();
    d->name = "POST /file/uploadFile";
    d->attributes = {{"request", std::string(200, 'x')}, {"http.status_code", int64_t{200}}, {"error", false}};
    d->resource = resource;
    d->scope = scope;
    batch.push_back(std::move(d));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::string encoded = EncodeExportTraceServiceRequest(batch);
    bytes += encoded.size();
    auto gz = GzipCompress(encoded);
    benchmark::DoNotOptimize(gz);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_EncodeBatch)->Arg(512);

}  // namespace
}  // namespace platform::trace
