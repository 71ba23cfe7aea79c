#pragma once

// The tracing API: spans, tracers, providers and the process-wide provider. Propagation (W3C Trace
// Context and Baggage) is in propagation.h and baggage.h, included here for convenience; the batching
// processor and the OTLP/HTTP exporter are in batch_span_processor.h and otlp_http_exporter.h.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/trace/attribute.h"
#include "platform/trace/baggage.h"
#include "platform/trace/propagation.h"
#include "platform/trace/resource.h"
#include "platform/trace/span_context.h"
#include "platform/trace/span_data.h"

namespace platform::trace {

namespace detail {
struct ProviderCore;
}

// One operation of a trace. Thread-safe. A recording span collects name, attributes, events and status
// until End(); a non-recording one (remote parents, spans of a provider without export, spans ended
// already) ignores every setter. Spans are shared through std::shared_ptr, so a span put in a context
// outlives the code that started it; ending it is always explicit (see SpanEndGuard).
class Span {
 public:
  // Lets only Tracer make recording spans, while std::make_shared (one allocation) can still call
  // their constructor.
  class Key {
    friend class Tracer;
    Key() = default;
  };

  // A span that records nothing and only carries `context` (e.g. a remote parent).
  explicit Span(SpanContext context);
  Span(Key, SpanContext context, std::unique_ptr<SpanData> data, std::shared_ptr<detail::ProviderCore> core);
  virtual ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  const SpanContext& GetContext() const { return context_; }
  // True from start until End() for spans of an exporting provider.
  bool IsRecording() const { return recording_.load(std::memory_order_acquire); }

  void SetName(std::string_view name);

  // Replaces the value of an existing key. The template makes literals pick their kind: "text" and
  // std::string are text (never bool), any integer is int64, floating point is double.
  void SetAttribute(std::string_view key, AttributeValue value);
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, AttributeValue>) void SetAttribute(std::string_view key, T&& value) {
    if (IsRecording()) SetAttribute(key, MakeAttributeValue(std::forward<T>(value)));
  }

  void AddEvent(std::string name, std::vector<Attribute> attributes = {});
  // An "exception" event with exception.type, exception.message and (when given) exception.stacktrace.
  void RecordException(std::string_view type, std::string_view message, std::string_view stacktrace = {});
  // kUnset is ignored, kOk is final, the description is kept only with kError.
  void SetStatus(StatusCode code, std::string description = {});

  // Idempotent; the first call stamps the end time and hands the span to the provider's processor.
  void End();

 private:
  const SpanContext context_;
  std::atomic<bool> recording_{false};
  mutable std::mutex mu_;
  std::unique_ptr<SpanData> data_;  // null once ended
  std::shared_ptr<detail::ProviderCore> core_;
  std::chrono::steady_clock::time_point start_steady_{};
};

// Ends a span when the scope is left, on every way out.
class SpanEndGuard {
 public:
  explicit SpanEndGuard(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  ~SpanEndGuard() {
    if (span_) span_->End();
  }
  SpanEndGuard(const SpanEndGuard&) = delete;
  SpanEndGuard& operator=(const SpanEndGuard&) = delete;

 private:
  std::shared_ptr<Span> span_;
};

// The context's current span; never null: a non-recording span with an invalid context when none.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);

// Makes spans for one instrumentation scope. Thread-safe; cheap to keep and share.
class Tracer {
 public:
  // A child of the context's current span (local or remote): same trace id, its span id as parent.
  // Without a valid parent, a new trace. Every span of an exporting provider is sampled and recording,
  // whatever the parent's sampled flag says.
  std::shared_ptr<Span> StartSpan(const base::Context& parent, std::string_view name,
                                  SpanKind kind = SpanKind::kInternal);

  const InstrumentationScope& Scope() const { return *scope_; }

 private:
  friend class TracerProvider;
  Tracer(std::shared_ptr<detail::ProviderCore> core, std::shared_ptr<const InstrumentationScope> scope);
  std::shared_ptr<detail::ProviderCore> core_;
  std::shared_ptr<const InstrumentationScope> scope_;
};

struct TracerProviderOptions {
  // Attributes of every span; build it with BuildResource() to include the detected ones.
  Resource resource;
  // Receives ended spans; null makes a provider whose spans get ids but record nothing.
  std::shared_ptr<SpanProcessor> processor;
  SpanLimits limits;
};

// Owns the resource and the processor; hands out tracers. Thread-safe.
class TracerProvider {
 public:
  // A provider that gives spans valid ids but records and exports nothing (the process default).
  TracerProvider();
  explicit TracerProvider(TracerProviderOptions options);
  ~TracerProvider();
  TracerProvider(const TracerProvider&) = delete;
  TracerProvider& operator=(const TracerProvider&) = delete;

  // The same tracer for the same name and version.
  std::shared_ptr<Tracer> GetTracer(std::string_view instrumentation_name, std::string_view version = {});

  base::Error ForceFlush(std::chrono::milliseconds timeout);
  // Flushes within `timeout`, then stops the processor and its exporter. Afterwards spans still get
  // ids but no longer record. Idempotent.
  base::Error Shutdown(std::chrono::milliseconds timeout);

  const Resource& GetResource() const;

 private:
  std::shared_ptr<detail::ProviderCore> core_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Tracer>, std::less<>> tracers_;
};

// The process-wide provider. Before SetGlobalProvider (or after setting null), a default provider whose
// spans get fresh valid ids (a new trace id without a parent, the parent's otherwise) and export nothing.
std::shared_ptr<TracerProvider> GetGlobalProvider();
void SetGlobalProvider(std::shared_ptr<TracerProvider> provider);
// The global provider's tracer of that name without taking a lock: cached per thread until the next
// SetGlobalProvider (threads that cached the old provider keep it alive until their next call). The
// reference is to this thread's cached handle, valid for the thread's life: using it makes no reference
// count traffic, which every request thread would otherwise make on the same counter; copy it to keep
// the tracer of this moment.
const std::shared_ptr<Tracer>& GlobalTracer(std::string_view instrumentation_name);

}  // namespace platform::trace
