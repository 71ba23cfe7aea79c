#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/trace/trace.h"

namespace common::jaeger {

// The process's tracing set-up from jaeger.addr and server.name: the provider with its exporter, the
// global provider while the object lives (the default one, which exports nothing, again after it), and
// the trace id in every log line of a request context. Without jaeger.addr, or when the exporter cannot
// be made (logged), tracing stays off. The application owns one for the life of the process.
class Tracing {
 public:
  Tracing();
  ~Tracing();
  Tracing(const Tracing&) = delete;
  Tracing& operator=(const Tracing&) = delete;

  // Flushes within a second and stops the exporter; later calls, and calls with tracing off, do nothing.
  void Shutdown(const platform::base::Context& ctx);
  bool Enabled() const { return provider_ != nullptr; }

 private:
  std::shared_ptr<platform::trace::TracerProvider> provider_;
  bool shut_ = false;
};

// For tools that set tracing up without an application: the shut-down of the set-up Init made (does
// nothing before Init or with tracing off); only read once Init has returned.
extern std::function<void(const platform::base::Context&)> Shutdown;

// Makes a Tracing kept for the process on its first call; later calls do nothing.
void Init();

// The middleware every route group gets: a span per request carrying its parameters, response, status
// and error.
void NewTracer(platform::http::Request& r);

// The request's parameters as compact JSON with keys in ascending byte order; credentials redacted.
std::string getParams(platform::http::Request& r);

// Logs the error with its stack and records it on the context's current span. Only the first message
// counts; an empty one counts as none.
void RecordError(const platform::base::Context& ctx, const platform::base::Error& err, std::string_view message = {});

// The host's address for the resource: the first private IPv4 address, else the first IPv4 address,
// else "NoHostIpFound". Fails when the addresses cannot be listed.
platform::base::Result<std::string> hostAddress();

// Valid UTF-8 only, cut at `max_bytes` (on a character boundary) with "... (truncated)" appended.
std::string cleanAndCut(std::string_view text, std::size_t max_bytes);

}  // namespace common::jaeger
