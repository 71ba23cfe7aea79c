#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.h"
#include "platform/trace/span_data.h"

namespace platform::trace {

// The OTLP ExportTraceServiceRequest for `spans` in protobuf wire format: one ResourceSpans per distinct
// resource, one ScopeSpans per distinct instrumentation scope inside it, spans in the given order.
std::string EncodeExportTraceServiceRequest(std::span<const std::unique_ptr<SpanData>> spans);
// The same into `out` (replacing its content), whose memory is reused from one batch to the next.
// A span with an `encoded` form is written as those bytes.
void EncodeExportTraceServiceRequest(std::span<const std::unique_ptr<SpanData>> spans, std::string& out);
// The same for the prepared spans [begin, end) of `batch`, each written as its bytes.
void EncodeExportTraceServiceRequest(const PreparedSpans& batch, size_t begin, size_t end, std::string& out);
// One span's Span message, as the request above writes it inside its ScopeSpans (field tag and length
// included), into `out` (replacing its content).
void EncodeSpan(const SpanData& span, std::string& out);

// RFC 1952 gzip at the fastest level: export runs beside the request path, and on the spans' repetitive
// text the fastest level compresses about as well as the default at less than half the CPU.
base::Result<std::string> GzipCompress(std::string_view data);

// The same with one compressor kept for many calls: the compressor's state (a few hundred KiB) and the
// output buffer are allocated once instead of per batch. Not thread-safe; one per exporter.
class Gzipper {
 public:
  Gzipper();
  ~Gzipper();
  Gzipper(const Gzipper&) = delete;
  Gzipper& operator=(const Gzipper&) = delete;

  // `out` gets the gzip of `data` (its previous content replaced).
  base::Error Compress(std::string_view data, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::trace
