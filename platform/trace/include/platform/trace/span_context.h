#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::trace {

using TraceId = std::array<uint8_t, 16>;
using SpanId = std::array<uint8_t, 8>;

inline constexpr uint8_t kTraceFlagSampled = 0x01;

// The identity of a span as it travels between processes: ids, trace flags and the vendor tracestate.
// A plain value; copies are independent.
struct SpanContext {
  TraceId trace_id{};
  SpanId span_id{};
  uint8_t flags = 0;  // bit 0 = sampled
  std::string trace_state;
  bool remote = false;  // came from another process (Extract)

  // Both ids non-zero.
  bool IsValid() const;
  bool IsSampled() const { return (flags & kTraceFlagSampled) != 0; }
  // 32 / 16 lower-case hex digits.
  std::string TraceIdHex() const;
  std::string SpanIdHex() const;

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// Lower-case hex of raw bytes.
std::string ToHex(const uint8_t* data, size_t size);
template <size_t N>
std::string ToHex(const std::array<uint8_t, N>& bytes) {
  return ToHex(bytes.data(), N);
}
// Exactly 2*N lower-case hex digits; upper case is refused (W3C ids are lower case on the wire).
std::optional<TraceId> ParseTraceId(std::string_view hex);
std::optional<SpanId> ParseSpanId(std::string_view hex);

// Fresh random ids, never all-zero. A per-thread generator seeded from std::random_device: no lock, no
// system call after the first use on a thread.
TraceId NewTraceId();
SpanId NewSpanId();

}  // namespace platform::trace
