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

// RFC 1952 gzip of `data`.
base::Result<std::string> GzipCompress(std::string_view data);

}  // namespace platform::trace
