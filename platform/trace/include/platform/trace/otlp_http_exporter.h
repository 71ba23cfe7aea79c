#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/result.h"
#include "platform/trace/span_data.h"

namespace platform::trace {

struct OtlpHttpExporterOptions {
  // The collector as "host:port", without a scheme; plain HTTP.
  std::string endpoint = "localhost:4318";
  std::string path = "/v1/traces";
  bool gzip = true;
  // Time allowed for one HTTP attempt (connect included); the whole export, retries included, is bound
  // by the deadline that the processor passes.
  std::chrono::milliseconds timeout{10000};
  // Back-off between retries: initial, doubled per attempt up to max, each with +-20% jitter. A
  // Retry-After in seconds from the collector replaces the computed wait.
  std::chrono::milliseconds initial_backoff{500};
  std::chrono::milliseconds max_backoff{5000};
  // A batch larger than this (SpanData::ApproximateSize, before compression) goes in several requests:
  // collectors refuse requests past a few MiB, and a refused request loses every span in it.
  size_t max_request_bytes = size_t{4} << 20;
  // Extra request headers (e.g. authorisation for a collector behind a proxy).
  std::vector<std::pair<std::string, std::string>> headers;
};

// Sends span batches as OTLP/HTTP protobuf (ExportTraceServiceRequest), gzip-compressed, through
// platform/curl; a batch past max_request_bytes is split into several requests.
// Retries HTTP 429, 502, 503, 504 and connection failures with exponential back-off and jitter within the
// export deadline; never throws. Export calls are serialised; Shutdown may come from any thread.
class OtlpHttpExporter : public SpanExporter {
 public:
  struct Stats {
    uint64_t attempts = 0;  // HTTP requests tried, retries included
    uint64_t retries = 0;
    uint64_t exported_spans = 0;
    uint64_t failed_exports = 0;
  };

  // Checks the options (endpoint "host:port" with a port in 1..65535, path starting with '/').
  static base::Result<std::shared_ptr<OtlpHttpExporter>> Create(OtlpHttpExporterOptions options);
  ~OtlpHttpExporter() override;
  OtlpHttpExporter(const OtlpHttpExporter&) = delete;
  OtlpHttpExporter& operator=(const OtlpHttpExporter&) = delete;

  // Encodes the span's Span message (EncodeSpan); thread-safe.
  bool Prepare(SpanData& span) override;
  base::Error Export(const std::vector<std::unique_ptr<SpanData>>& batch,
                     std::chrono::steady_clock::time_point deadline) override;
  base::Error ExportPrepared(const PreparedSpans& batch, std::chrono::steady_clock::time_point deadline) override;
  void Shutdown() override;

  Stats GetStats() const;
  const std::string& Url() const { return url_; }

 private:
  struct Impl;
  explicit OtlpHttpExporter(OtlpHttpExporterOptions options);
  // One request for `spans`, retried within `deadline`.
  base::Error send(std::span<const std::unique_ptr<SpanData>> spans, std::chrono::steady_clock::time_point deadline);
  // One request of `spans` spans whose body `encode` writes, retried within `deadline`.
  base::Error send(size_t spans, std::chrono::steady_clock::time_point deadline,
                   const std::function<void(std::string&)>& encode);
  void trimBuffers();

  const OtlpHttpExporterOptions options_;
  const std::string url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::trace
