/*
 * Sends batches of spans to a collector as protobuf over HTTP POST, with optional gzip and
 * retries. Create checks the options and builds the fixed headers. Export takes whole spans and
 * ExportPrepared takes ones already encoded by Prepare; both split the batch by size and pass each
 * part to send, which encodes it once and repeats the request until it succeeds, fails for good or
 * runs out of time. One mutex serialises exports and guards the reused buffers, while Shutdown
 * works without it so that it can interrupt a running export.
 */
#include "platform/trace/otlp_http_exporter.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <random>
#include <stop_token>

#include "platform/base/host_port.h"
#include "platform/base/stop.h"
#include "platform/curl/client.h"
#include "platform/log/log.h"
#include "platform/trace/otlp_proto.h"
#include "version.h"

namespace platform::trace {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The collector's answer is read only for the log line of a failure.
constexpr size_t kMaxResponseBody = 64 << 10;
// Request buffers up to this size stay allocated between exports (a full batch of request spans takes
// a few hundred KiB).
constexpr size_t kKeptBufferBytes = size_t{1} << 20;

base::Error validateEndpoint(std::string_view endpoint) {
  auto fail = [&](std::string_view why) {
    return base::Error::Plain("otlp exporter: endpoint \"" + std::string(endpoint) + "\": " + std::string(why));
  };
  if (endpoint.find("://") != std::string_view::npos) return fail("want host:port without a scheme");
  auto hp = base::ParseHostPort(endpoint);
  if (!hp.ok()) return fail(hp.error().Text());
  return {};
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there and
// pass as less than 0x20.
bool hasControlChars(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace

struct OtlpHttpExporter::Impl {
  std::mutex export_mu;  // one Export at a time
  // Exports run one at a time, so a single idle connection is enough to reuse.
  curl::Client client{{.max_idle = 1}};
  curl::Headers headers;
  // Kept from one export to the next (under export_mu): a batch's encoding and its gzip are large
  // buffers, and allocating and freeing them per batch churns the allocator the request threads use.
  std::string encoded;
  std::string compressed;
  Gzipper gzip;

  // Shutdown requests a stop: it aborts a request in flight and ends a wait between retries.
  std::stop_source stop;

  // Separate from export_mu, so GetStats does not wait for a whole export with its retries.
  mutable std::mutex stats_mu;
  Stats stats;
  std::mt19937_64 rng{std::random_device{}()};

  void count(uint64_t Stats::*field, uint64_t n = 1) {
    std::lock_guard lock(stats_mu);
    stats.*field += n;
  }
};

// Bad text in the endpoint, path or headers is refused with an error, while out-of-range durations
// are quietly replaced by usable ones.
base::Result<std::shared_ptr<OtlpHttpExporter>> OtlpHttpExporter::Create(OtlpHttpExporterOptions options) {
  if (auto err = validateEndpoint(options.endpoint)) return err;
  // The path goes into the HTTP request line, where a blank or a line break would end it early.
  if (options.path.empty() || options.path.front() != '/' || hasControlChars(options.path) ||
      options.path.find(' ') != std::string::npos) {
    return base::Error::Plain("otlp exporter: path \"" + options.path + "\" must start with '/' and have no blanks");
  }
  for (const auto& [name, value] : options.headers) {
    // A colon or a line break here would change how the receiver splits the header lines.
    if (name.empty() || hasControlChars(name) || hasControlChars(value) || name.find(':') != std::string::npos) {
      return base::Error::Plain("otlp exporter: bad extra header \"" + name + "\"");
    }
  }
  if (options.timeout.count() <= 0) options.timeout = milliseconds(10000);
  if (options.initial_backoff.count() <= 0) options.initial_backoff = milliseconds(1);
  // Runs after initial_backoff is corrected, so the cap is never below the first wait.
  options.max_backoff = std::max(options.max_backoff, options.initial_backoff);

  std::shared_ptr<OtlpHttpExporter> exporter(new OtlpHttpExporter(std::move(options)));
  auto& headers = exporter->impl_->headers;
  headers.Add("Content-Type", "application/x-protobuf");
  headers.Add("User-Agent", std::string(kSdkName) + "/" + std::string(kSdkVersion));
  // Must agree with send, which compresses on the same option; otherwise the collector would
  // misread the body.
  if (exporter->options_.gzip) headers.Add("Content-Encoding", "gzip");
  for (const auto& [name, value] : exporter->options_.headers) headers.Add(name, value);
  return exporter;
}

OtlpHttpExporter::OtlpHttpExporter(OtlpHttpExporterOptions options)
    : options_(std::move(options)),
      url_("http://" + options_.endpoint + options_.path),
      impl_(std::make_unique<Impl>()) {}

OtlpHttpExporter::~OtlpHttpExporter() {
  Shutdown();
  std::lock_guard lock(impl_->export_mu);  // an Export still running returns promptly after Shutdown
}

// The stop is permanent: the source is never replaced, so later sends fail at once. Safe to call
// from another thread during an export, as it takes no lock.
void OtlpHttpExporter::Shutdown() { impl_->stop.request_stop(); }

OtlpHttpExporter::Stats OtlpHttpExporter::GetStats() const {
  std::lock_guard lock(impl_->stats_mu);
  return impl_->stats;
}

// Runs on the thread that ended the span and touches only that span, so it needs no lock.
// Returning true makes the batch processor queue the encoded bytes and deliver them through
// ExportPrepared.
bool OtlpHttpExporter::Prepare(SpanData& span) {
  EncodeSpan(span, span.encoded);
  return true;
}

// Splits by approximate size before compression. With a limit of 100, sizes 60, 50, 30 and 120 go
// out as three requests: 60, then 50 and 30, then 120.
base::Error OtlpHttpExporter::Export(const std::vector<std::unique_ptr<SpanData>>& batch, Clock::time_point deadline) {
  if (batch.empty()) return {};
  std::lock_guard lock(impl_->export_mu);
  base::Error first;
  // Null spans and the index past the end count as 0, so the loop can look one ahead without a
  // bounds check of its own.
  auto sizeAt = [&](size_t i) { return i < batch.size() && batch[i] ? batch[i]->ApproximateSize() : 0; };
  size_t next = sizeAt(0);  // each span measured once
  for (size_t begin = 0; begin < batch.size();) {
    size_t end = begin;
    size_t bytes = 0;
    // The body runs before the test, so each request takes at least one span. A span above the
    // limit goes alone instead of stalling the loop.
    do {
      bytes += next;
      next = sizeAt(++end);
    } while (end < batch.size() && bytes + next <= options_.max_request_bytes);
    auto err = send(std::span(batch).subspan(begin, end - begin), deadline);
    // A failed part does not stop the rest; the caller gets the first error after all parts were
    // tried.
    if (err && !first) first = err;
    begin = end;
  }
  trimBuffers();
  return first;
}

// The same split as in Export, with sizes recorded at queueing time. The lambda's references stay
// valid because send calls it before returning.
base::Error OtlpHttpExporter::ExportPrepared(const PreparedSpans& batch, Clock::time_point deadline) {
  if (batch.spans.empty()) return {};
  std::lock_guard lock(impl_->export_mu);
  base::Error first;
  for (size_t begin = 0; begin < batch.spans.size();) {
    size_t end = begin;
    size_t bytes = 0;
    do {
      bytes += batch.spans[end++].size;
    } while (end < batch.spans.size() && bytes + batch.spans[end].size <= options_.max_request_bytes);
    auto err =
        send(end - begin, deadline, [&](std::string& out) { EncodeExportTraceServiceRequest(batch, begin, end, out); });
    if (err && !first) first = err;
    begin = end;
  }
  trimBuffers();
  return first;
}

// Callers hold export_mu, since send uses the same buffers.
void OtlpHttpExporter::trimBuffers() {
  // A batch of unusually large spans must not keep its buffers for the life of the process.
  for (std::string* buffer : {&impl_->encoded, &impl_->compressed}) {
    if (buffer->capacity() > kKeptBufferBytes) std::string().swap(*buffer);
  }
}

base::Error OtlpHttpExporter::send(std::span<const std::unique_ptr<SpanData>> batch, Clock::time_point deadline) {
  return send(batch.size(), deadline, [&](std::string& out) { EncodeExportTraceServiceRequest(batch, out); });
}

// Callers hold export_mu. All attempts share one deadline, and the body is built once, so encoded
// and compressed must stay untouched until the loop ends.
base::Error OtlpHttpExporter::send(size_t spans, Clock::time_point deadline,
                                   const std::function<void(std::string&)>& encode) {
  try {
    auto& impl = *impl_;
    auto fail = [&](const std::string& why) {
      impl.count(&Stats::failed_exports);
      return base::Error::Plain("otlp export of " + std::to_string(spans) + " spans to " + url_ + ": " + why);
    };
    if (impl.stop.stop_requested()) return fail("exporter is shut down");

    encode(impl.encoded);
    std::string_view body = impl.encoded;
    if (options_.gzip) {
      if (auto err = impl.gzip.Compress(impl.encoded, impl.compressed)) return fail(err.Text());
      body = impl.compressed;
    }

    milliseconds backoff = options_.initial_backoff;
    std::string lastProblem = "deadline passed before the first attempt";
    for (int attempt = 0;; ++attempt) {
      const auto now = Clock::now();
      // Tested before every attempt, so an expired deadline sends nothing. lastProblem then
      // explains why earlier attempts failed.
      if (now >= deadline) return fail("deadline exceeded; last: " + lastProblem);
      auto res = impl.client.Perform(base::Context().WithDeadline(deadline), {.method = "POST",
                                                                              .url = url_,
                                                                              .headers = impl.headers,
                                                                              .body = body,
                                                                              .connect_timeout = options_.timeout,
                                                                              .timeout = options_.timeout,
                                                                              .max_response_bytes = kMaxResponseBody,
                                                                              .stop = impl.stop.get_token()});
      impl.count(&Stats::attempts);
      // A request that got an answer can still fail by its status, so both kinds of failure take
      // the same path below.
      base::Error problem = res.ok() ? curl::StatusError(*res, "collector") : res.error();
      if (!problem) {
        impl.count(&Stats::exported_spans, spans);
        return {};
      }
      // Comes before the retry test, so a stop during the request is reported as a shutdown and
      // not as a network problem.
      if (problem.Kind() == base::ErrorKind::kCanceled) return fail("exporter is shut down");
      lastProblem = problem.Text();
      if (!problem.Retryable()) return fail(lastProblem);

      Clock::duration wait;
      // A wait asked for by the collector is used as given, without jitter, and leaves the backoff
      // where it was.
      if (auto after = res.ok() ? curl::RetryAfter(*res) : std::nullopt) {
        wait = *after;
      } else {
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        // Jitter keeps many processes from retrying in step: a backoff of 1000 ms waits between
        // 800 and 1200 ms. The doubling works on the plain value, so with a cap of 5000 the steps
        // are 1000, 2000, 4000, 5000.
        wait = std::chrono::duration_cast<Clock::duration>(backoff * jitter(impl.rng));
        backoff = std::min(backoff * 2, options_.max_backoff);
      }
      // Gives up now when the wait would reach the deadline, since sleeping could not lead to
      // another attempt.
      if (Clock::now() + wait >= deadline) return fail(lastProblem + " (no time left to retry)");
      log::Debug("otlp export: {}; retry {} in {} ms", lastProblem, attempt + 1,
                 std::chrono::duration_cast<milliseconds>(wait).count());
      if (base::SleepFor(impl.stop.get_token(), wait)) return fail("exporter is shut down");
      impl.count(&Stats::retries);
    }
  } catch (const std::exception& e) {
    return base::Error::Plain(std::string("otlp export: ") + e.what());
  } catch (...) {
    return base::Error::Plain("otlp export: unknown failure");
  }
}

}  // namespace platform::trace
