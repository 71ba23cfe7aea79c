// Input: a selector byte, then the traceparent, tracestate and baggage values, one per line (the last
// may run to the end). Bits 0-2 of the selector say which of the three headers are present, bit 3 sends
// their names in mixed case. The headers are extracted, injected into a fresh carrier and extracted
// again: whatever the first extract accepted must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/trace/baggage.h"
#include "platform/trace/propagation.h"
#include "platform/trace/trace.h"

namespace {

namespace trace = platform::trace;

volatile std::uint64_t sink;

void touch(std::string_view v) {
  std::uint64_t acc = v.size();
  for (char c : v) acc = acc * 131 + static_cast<unsigned char>(c);
  sink = acc;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A header carrier as an HTTP message has it: fields in order, names without regard to case.
struct Carrier {
  std::vector<std::pair<std::string, std::string>> fields;

  std::optional<std::string_view> Get(std::string_view name) const {
    for (const auto& [k, v] : fields) {
      if (sameName(k, name)) return std::string_view(v);
    }
    return std::nullopt;
  }
  trace::HeaderGetter Getter() const {
    return [this](std::string_view name) { return Get(name); };
  }
  trace::HeaderSetter Setter() {
    return [this](std::string_view name, std::string_view value) {
      for (auto& [k, v] : fields) {
        if (sameName(k, name)) {
          v.assign(value);
          return;
        }
      }
      fields.emplace_back(name, value);
    };
  }
};

std::string mixedCase(std::string_view name) {
  std::string out(name);
  for (std::size_t i = 0; i < out.size(); i += 2) {
    if (out[i] >= 'a' && out[i] <= 'z') out[i] = static_cast<char>(out[i] - 'a' + 'A');
  }
  return out;
}

std::string_view takeLine(std::string_view& in) {
  std::size_t nl = in.find('\n');
  std::string_view line = in.substr(0, nl);
  in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  return line;
}

bool sameIds(const trace::SpanContext& a, const trace::SpanContext& b) {
  return a.trace_id == b.trace_id && a.span_id == b.span_id && a.flags == b.flags;
}

void checkBaggage(const trace::Baggage& b) {
  if (b.Entries().size() > trace::Baggage::kMaxEntries) __builtin_trap();
  for (const auto& e : b.Entries()) {
    touch(e.key);
    touch(e.value);
    touch(e.metadata);
    if (e.key.empty()) __builtin_trap();
    auto got = b.Get(e.key);
    if (!got || *got != e.value) __builtin_trap();  // keys are unique, so the first is this one
  }
  // The encoded form reads back as the same list.
  if (trace::Baggage::Parse(b.Encode()) != b) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t selector = data[0];
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view whole = in;
  const std::string traceparent(takeLine(in));
  const std::string tracestate(takeLine(in));
  const std::string baggage(in);
  const bool mixed = (selector & 0x08) != 0;

  Carrier incoming;
  auto add = [&](std::string_view name, const std::string& value) {
    incoming.fields.emplace_back(mixed ? mixedCase(name) : std::string(name), value);
  };
  if ((selector & 0x01) != 0) add(trace::kTraceparentHeader, traceparent);
  if ((selector & 0x02) != 0) add(trace::kTracestateHeader, tracestate);
  if ((selector & 0x04) != 0) add(trace::kBaggageHeader, baggage);

  const platform::base::Context background;
  const platform::base::Context first = trace::Extract(background, incoming.Getter());
  const trace::SpanContext sc1 = trace::SpanFromContext(first)->GetContext();

  std::optional<trace::SpanContext> parsed;
  if ((selector & 0x01) != 0) parsed = trace::ParseTraceparent(traceparent);
  if (parsed) {
    if (!sc1.IsValid() || !sc1.remote || !sameIds(sc1, *parsed)) __builtin_trap();
    // A parent read from the wire is written back as version 00 with the same ids and flags.
    auto again = trace::ParseTraceparent(trace::FormatTraceparent(*parsed));
    if (!again || !sameIds(*again, *parsed)) __builtin_trap();
    std::string expectState;
    if ((selector & 0x02) != 0) {
      if (auto norm = trace::NormalizeTracestate(tracestate)) expectState = *norm;
    }
    if (sc1.trace_state != expectState) __builtin_trap();
  } else if (sc1.IsValid()) {
    __builtin_trap();  // no parent was sent, or it was refused: the context must not claim one
  }

  if (auto norm = trace::NormalizeTracestate(tracestate)) {
    // A normalised list is already normal.
    auto twice = trace::NormalizeTracestate(*norm);
    if (!twice || *twice != *norm) __builtin_trap();
  }

  const trace::Baggage b1 = trace::BaggageFromContext(first);
  const trace::Baggage expectBaggage = (selector & 0x04) != 0 ? trace::Baggage::Parse(baggage) : trace::Baggage();
  if (b1 != expectBaggage) __builtin_trap();
  checkBaggage(b1);
  checkBaggage(trace::Baggage::Parse(whole));

  Carrier outgoing;
  trace::Inject(first, outgoing.Setter());
  // Values go out as header fields: a line break that did not come in must not be made up on the way.
  auto hasBreak = [](std::string_view v) { return v.find_first_of("\r\n") != std::string_view::npos; };
  const bool brokenIn = hasBreak(traceparent) || hasBreak(tracestate) || hasBreak(baggage);
  for (const auto& [k, v] : outgoing.fields) {
    if (!brokenIn && hasBreak(v)) __builtin_trap();
  }
  if (parsed && !outgoing.Get(trace::kTraceparentHeader)) __builtin_trap();
  if (!parsed && outgoing.Get(trace::kTraceparentHeader)) __builtin_trap();

  const platform::base::Context second = trace::Extract(background, outgoing.Getter());
  const trace::SpanContext sc2 = trace::SpanFromContext(second)->GetContext();
  if (parsed) {
    if (!sc2.IsValid() || !sameIds(sc2, sc1) || sc2.trace_state != sc1.trace_state) __builtin_trap();
  } else if (sc2.IsValid()) {
    __builtin_trap();
  }
  if (trace::BaggageFromContext(second) != b1) __builtin_trap();

  // A child of the extracted parent stays in its trace.
  auto tracer = trace::GetGlobalProvider()->GetTracer("");
  auto child = tracer->StartSpan(first, "child");
  const trace::SpanContext& csc = child->GetContext();
  if (parsed && csc.IsValid() && csc.trace_id != sc1.trace_id) __builtin_trap();
  child->End();

  // Setting a value through the context keeps it readable and leaves the other entries alone.
  std::string key = b1.Empty() ? std::string("k") : b1.Entries().front().key;
  const platform::base::Context withValue = trace::SetBaggage(first, key, tracestate);
  auto read = trace::GetBaggage(withValue, key);
  if (b1.Entries().size() < trace::Baggage::kMaxEntries || b1.Get(key)) {
    if (!read || *read != tracestate) __builtin_trap();
  }
  checkBaggage(trace::BaggageFromContext(withValue));
  return 0;
}
