#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/trace/attribute.h"
#include "platform/trace/resource.h"
#include "platform/trace/span_context.h"

namespace platform::trace {

enum class SpanKind { kInternal, kServer, kClient, kProducer, kConsumer };
enum class StatusCode { kUnset, kOk, kError };

// The library or module that made a span (the name given to TracerProvider::GetTracer).
struct InstrumentationScope {
  std::string name;
  std::string version;
};

struct SpanEvent {
  std::string name;
  uint64_t time_unix_nano = 0;
  std::vector<Attribute> attributes;
  uint32_t dropped_attributes_count = 0;
};

// Caps that keep one span's memory bounded whatever its caller does; past them, additions are counted
// as dropped instead of stored.
struct SpanLimits {
  size_t max_attributes = 128;
  size_t max_events = 128;
  size_t max_attributes_per_event = 128;
  // Longest text attribute value kept (span and event attributes), in bytes; a longer one is cut on a
  // character boundary. One large value must not make an export request that a collector refuses, which
  // would lose every span batched with it.
  size_t max_attribute_value_length = size_t{64} << 10;
};

// The limits with OTEL_SPAN_ATTRIBUTE_VALUE_LENGTH_LIMIT, else OTEL_ATTRIBUTE_VALUE_LENGTH_LIMIT, as the
// attribute value length (a non-negative integer; another value is ignored with a warning).
SpanLimits SpanLimitsFromEnvironment();

// Everything recorded on one span, as handed to the processor when the span ends.
struct SpanData {
  SpanContext context;
  SpanId parent_span_id{};  // all-zero for a root span
  bool parent_remote = false;
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  uint64_t start_time_unix_nano = 0;
  uint64_t end_time_unix_nano = 0;
  std::vector<Attribute> attributes;
  uint32_t dropped_attributes_count = 0;
  std::vector<SpanEvent> events;
  uint32_t dropped_events_count = 0;
  StatusCode status = StatusCode::kUnset;
  std::string status_description;
  std::shared_ptr<const Resource> resource;           // never null for spans of a provider
  std::shared_ptr<const InstrumentationScope> scope;  // never null for spans of a provider
  // The span in an exporter's wire form, when the exporter made it on the thread that ended the span
  // (SpanExporter::Prepare); what it was made from is then cleared (ReleaseSpanContents), the ids,
  // kind, resource and scope aside.
  std::string encoded;
  // Not part of the span: the attributes of an earlier span in reused storage (see RecycleSpans), whose
  // buffers new attributes are written into.
  std::vector<Attribute> spare_attributes;

  bool HasParent() const;
  // The attribute under `key`, nullptr when absent.
  const AttributeValue* FindAttribute(std::string_view key) const;
  // About the bytes the span holds and its encoding takes; what the export queue and requests are
  // bounded by.
  size_t ApproximateSize() const;
};

// Hands the storage of spans that are done with (exported or failed) back for new spans to reuse; the
// vector is left empty. Export runs on a thread of its own, so without this every span would be
// allocated on a request thread and freed on the export thread: both sides then miss their allocator's
// per-thread caches and meet on its locks. What is kept is bounded; the rest is freed.
void RecycleSpans(std::vector<std::unique_ptr<SpanData>>& spans);

// Keeps the storage of one span that is done with for this thread's next spans: a span whose encoded
// form was copied into the export queue never leaves the thread that ended it, so its memory stays in
// that thread's cache and no other thread frees or clears it.
void KeepSpan(std::unique_ptr<SpanData> span);

// Clears the name, attributes, events and status of a span whose `encoded` form holds them, keeping
// their buffers as RecycleSpans does. Done on the thread that ended the span, where its data is still
// in the cache, so the export thread reads only the encoded bytes.
void ReleaseSpanContents(SpanData& span);

// Receives every ended recording span. Implementations must be thread-safe; OnEnd runs on the request
// path and must never block on I/O.
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(std::unique_ptr<SpanData> span) = 0;
  // Exports what has ended so far; returns within `timeout`.
  virtual base::Error ForceFlush(std::chrono::milliseconds timeout) = 0;
  // Flushes within `timeout`, then stops for good; later spans are dropped. Idempotent.
  virtual base::Error Shutdown(std::chrono::milliseconds timeout) = 0;
};

// Spans in their exporter's wire form (SpanExporter::Prepare), as the batching processor queues them:
// the bytes of each span one after another, with the resource and scope they belong to.
struct PreparedSpans {
  struct Group {
    std::shared_ptr<const Resource> resource;
    std::shared_ptr<const InstrumentationScope> scope;
  };
  struct Span {
    uint32_t group;  // index into groups
    size_t offset;   // of the span's bytes in `bytes`
    size_t length;
    size_t size;  // SpanData::ApproximateSize when it ended
  };
  std::vector<Group> groups;
  std::vector<Span> spans;
  std::string bytes;
};

// Sends batches of ended spans somewhere. Export is called from one thread at a time.
class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Optional, called by the batching processor on the thread that ended `span`, from any number of
  // threads at once: writes the span's wire form into span.encoded and returns true, after which the span
  // reaches ExportPrepared as those bytes alone. The default makes nothing.
  virtual bool Prepare(SpanData& span) {
    (void)span;
    return false;
  }
  // Returns once the batch was accepted, failed for good, or `deadline` passed (retries included).
  virtual base::Error Export(const std::vector<std::unique_ptr<SpanData>>& batch,
                             std::chrono::steady_clock::time_point deadline) = 0;
  // Spans this exporter prepared, as their encoded bytes alone; called like Export. Only an exporter
  // whose Prepare returns true receives these.
  virtual base::Error ExportPrepared(const PreparedSpans& batch, std::chrono::steady_clock::time_point deadline) {
    (void)batch;
    (void)deadline;
    return base::Error::Plain("exporter takes no prepared spans");
  }
  // Aborts a running Export promptly and makes later ones fail at once. Thread-safe, idempotent.
  virtual void Shutdown() = 0;
};

}  // namespace platform::trace
