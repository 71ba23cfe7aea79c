#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/request.h"

namespace common::jaeger {

// The tracing shut-down: flushes and stops the exporter when tracing was set up, does nothing
// otherwise. Set by Init before requests are served and only read afterwards.
extern std::function<void(const platform::base::Context&)> Shutdown;

// Sets tracing up from jaeger.addr and server.name on its first call; later calls do nothing.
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
