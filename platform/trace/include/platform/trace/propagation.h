#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/trace/span_context.h"

namespace platform::trace {

// W3C Trace Context ("traceparent", "tracestate") and W3C Baggage ("baggage") over any carrier of
// text headers. Both are always applied together.

// Looks a header up by name; names are given in lower case and the getter must match them without
// regard to case. nullopt when the header is missing.
using HeaderGetter = std::function<std::optional<std::string_view>(std::string_view name)>;
using HeaderSetter = std::function<void(std::string_view name, std::string_view value)>;

inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";
inline constexpr std::string_view kBaggageHeader = "baggage";

// A context whose current span is the remote parent named by the headers (a non-recording span with
// remote = true), and whose baggage is the header's. A missing or malformed traceparent leaves the
// context's span as it was (the next span then starts a new trace); a malformed tracestate is dropped;
// neither is an error.
base::Context Extract(const base::Context& ctx, const HeaderGetter& get);
// Writes traceparent (and tracestate when not empty) for the context's span when its context is
// valid, and baggage when the context has any.
void Inject(const base::Context& ctx, const HeaderSetter& set);

// "00-<32 hex trace id>-<16 hex span id>-<2 hex flags>". Versions above 00 may carry more fields after a
// '-'; version ff, all-zero ids, upper-case hex and bad lengths are refused.
std::optional<SpanContext> ParseTraceparent(std::string_view header);
std::string FormatTraceparent(const SpanContext& context);
// The tracestate list normalised (blanks and empty members removed), nullopt when malformed: bad keys
// or values, duplicate keys, more than 32 members.
std::optional<std::string> NormalizeTracestate(std::string_view header);

}  // namespace platform::trace
