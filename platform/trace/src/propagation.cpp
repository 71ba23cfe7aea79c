/*
 * Carries trace identity and baggage between a base::Context and request headers. Extract reads
 * headers through the caller's getter, validates them and returns a context holding a remote span
 * that StartSpan can take as parent; Inject writes the context's span and baggage back out through
 * a setter. A malformed trace header is dropped without an error, so bad input costs the trace
 * link and not the request. Baggage travels independently of the trace headers in both directions.
 */
#include "platform/trace/propagation.h"

#include "platform/base/text.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/trace/baggage.h"
#include "platform/trace/trace.h"

namespace platform::trace {

namespace {

constexpr size_t kTraceparentSize = 55;  // 2 + 1 + 32 + 1 + 16 + 1 + 2
constexpr size_t kMaxTracestateMembers = 32;

using base::TrimOws;

// Uppercase digits give -1, so a header written with A-F is rejected, not folded.
int lowerHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads two characters unchecked, so callers must pass at least two. "4f" gives 4 << 4 | 15 = 79.
std::optional<uint8_t> hexByte(std::string_view s) {
  int hi = lowerHex(s[0]);
  int lo = lowerHex(s[1]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<uint8_t>(hi << 4 | lo);
}

bool isLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isKeyChar(char c) { return isLcAlpha(c) || isDigit(c) || c == '_' || c == '-' || c == '*' || c == '/'; }

// simple-key = lcalpha 0*255(keychar); multi-tenant-key = (lcalpha / DIGIT) 0*240(keychar) "@" lcalpha 0*13(keychar)
bool validTracestateKey(std::string_view key) {
  auto at = key.find('@');
  auto allKeyChars = [](std::string_view s) { return std::all_of(s.begin(), s.end(), isKeyChar); };
  if (at == std::string_view::npos) {
    return !key.empty() && key.size() <= 256 && isLcAlpha(key[0]) && allKeyChars(key.substr(1));
  }
  std::string_view tenant = key.substr(0, at);
  std::string_view system = key.substr(at + 1);
  // The part limits add up to the 256 of a plain key: 241, 1 for '@', and 14. The split is at the
  // first '@', so a second one lands in the system part and fails there.
  return !tenant.empty() && tenant.size() <= 241 && (isLcAlpha(tenant[0]) || isDigit(tenant[0])) &&
         allKeyChars(tenant.substr(1)) && !system.empty() && system.size() <= 14 && isLcAlpha(system[0]) &&
         allKeyChars(system.substr(1));
}

// 0*255(chr) nblk-chr, chr = %x20 / nblk-chr, nblk-chr = %x21-2B / %x2D-3C / %x3E-7E
bool validTracestateValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
  // 0x7E).
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != ',' && c != '='; });
}

}  // namespace

std::optional<SpanContext> ParseTraceparent(std::string_view header) {
  header = TrimOws(header);
  if (header.size() < kTraceparentSize) return std::nullopt;
  auto version = hexByte(header.substr(0, 2));
  if (!version || *version == 0xFF) return std::nullopt;
  // Offsets are fixed: version 0-1, trace id 3-34, span id 36-51, flags 53-54. The size check
  // above keeps these indexes in range.
  if (header[2] != '-' || header[35] != '-' || header[52] != '-') return std::nullopt;
  // Version 00 has exactly four fields; later versions may append fields after a '-'.
  if (*version == 0 && header.size() != kTraceparentSize) return std::nullopt;
  if (header.size() > kTraceparentSize && header[kTraceparentSize] != '-') return std::nullopt;
  auto traceId = ParseTraceId(header.substr(3, 32));
  auto spanId = ParseSpanId(header.substr(36, 16));
  auto flags = hexByte(header.substr(53, 2));
  if (!traceId || !spanId || !flags) return std::nullopt;
  SpanContext sc;
  sc.trace_id = *traceId;
  sc.span_id = *spanId;
  sc.flags = *flags;
  // All-zero ids are well-formed hex and get this far; IsValid turns them away.
  if (!sc.IsValid()) return std::nullopt;
  return sc;
}

std::string FormatTraceparent(const SpanContext& context) {
  std::string out;
  out.reserve(kTraceparentSize);
  out += "00-";
  out += context.TraceIdHex();
  out += '-';
  out += context.SpanIdHex();
  out += '-';
  out += ToHex(&context.flags, 1);
  return out;
}

// One bad or repeated member rejects the whole list. A list with no members gives an empty string,
// not nullopt. "a=1, ,b=2" becomes "a=1,b=2".
std::optional<std::string> NormalizeTracestate(std::string_view header) {
  std::vector<std::string_view> keys;
  std::string out;
  size_t members = 0;
  while (true) {
    size_t comma = header.find(',');
    std::string_view member = TrimOws(header.substr(0, comma));
    if (!member.empty()) {
      size_t eq = member.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view key = member.substr(0, eq);
      std::string_view value = member.substr(eq + 1);
      if (!validTracestateKey(key) || !validTracestateValue(value)) return std::nullopt;
      if (std::find(keys.begin(), keys.end(), key) != keys.end()) return std::nullopt;
      if (++members > kMaxTracestateMembers) return std::nullopt;
      keys.push_back(key);
      if (!out.empty()) out += ',';
      out += member;
    }
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

base::Context Extract(const base::Context& ctx, const HeaderGetter& get) {
  if (!get) return ctx;
  base::Context out = ctx;
  if (auto traceparent = get(kTraceparentHeader)) {
    if (auto sc = ParseTraceparent(*traceparent)) {
      if (auto tracestate = get(kTracestateHeader)) {
        // A bad tracestate loses only itself: the ids from traceparent still make the span.
        if (auto normalized = NormalizeTracestate(*tracestate)) sc->trace_state = std::move(*normalized);
      }
      sc->remote = true;
      out = ContextWithSpan(out, std::make_shared<Span>(std::move(*sc)));
    }
  }
  if (auto baggage = get(kBaggageHeader)) {
    Baggage parsed = Baggage::Parse(*baggage);
    if (!parsed.Empty()) out = ContextWithBaggage(out, std::move(parsed));
  }
  return out;
}

void Inject(const base::Context& ctx, const HeaderSetter& set) {
  if (!set) return;
  // Never null: without a stored span this is the shared invalid one, whose zero ids suppress both
  // trace headers below.
  const auto span = SpanFromContext(ctx);
  const SpanContext& sc = span->GetContext();
  if (sc.IsValid()) {
    set(kTraceparentHeader, FormatTraceparent(sc));
    if (!sc.trace_state.empty()) set(kTracestateHeader, sc.trace_state);
  }
  Baggage baggage = BaggageFromContext(ctx);
  if (!baggage.Empty()) set(kBaggageHeader, baggage.Encode());
}

}  // namespace platform::trace
