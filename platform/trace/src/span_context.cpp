/*
 * Creates, parses and prints the ids that identify a trace and a span. New ids come from a
 * pseudo-random generator owned by each thread, so making one takes no lock. Parsing checks only
 * length and lowercase hex; all-zero ids parse, and SpanContext::IsValid is what rejects them. The
 * id makers redraw on zero, so their results pass that check.
 */
#include "platform/trace/span_context.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>

namespace platform::trace {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int lowerHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Needs exactly 2 * N characters, checked before any indexing; shorter or longer input is refused,
// not padded or cut.
template <size_t N>
std::optional<std::array<uint8_t, N>> parseHex(std::string_view hex) {
  if (hex.size() != 2 * N) return std::nullopt;
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) {
    int hi = lowerHexValue(hex[2 * i]);
    int lo = lowerHexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

template <size_t N>
bool allZero(const std::array<uint8_t, N>& a) {
  return std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; });
}

// xoshiro256**: fast, 256 bits of state, plenty for unguessable-enough ids (not for secrets).
class IdGenerator {
 public:
  IdGenerator() {
    std::random_device rd;
    // Mix in time and thread identity too, in case random_device is a deterministic fallback.
    uint64_t seed = (uint64_t{rd()} << 32) ^ rd();
    seed ^= static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
    seed ^= std::hash<std::thread::id>{}(std::this_thread::get_id()) * 0x9E3779B97F4A7C15ULL;
    // splitmix advances seed through its reference, so the four words differ even if rd() repeats
    // itself.
    for (auto& s : s_) s = splitmix(seed) ^ (uint64_t{rd()} << 32);
    // Zero state would stay zero forever, and the redraw loops in NewTraceId and NewSpanId would
    // never end.
    if ((s_[0] | s_[1] | s_[2] | s_[3]) == 0) s_[0] = 1;
  }

  uint64_t Next() {
    const uint64_t result = rotl(s_[1] * 5, 7) * 9;
    // Taken before s_[1] changes below; the order of these updates is part of the algorithm.
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return result;
  }

 private:
  // k must be 1 to 63: with 0, the right shift by 64 would be undefined.
  static uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static uint64_t splitmix(uint64_t& x) {
    uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t s_[4]{};
};

// The reference belongs to the calling thread and must not be handed to another, as Next() changes
// state without a lock.
IdGenerator& generator() {
  thread_local IdGenerator gen;
  return gen;
}

}  // namespace

bool SpanContext::IsValid() const { return !allZero(trace_id) && !allZero(span_id); }

std::string SpanContext::TraceIdHex() const { return ToHex(trace_id); }
std::string SpanContext::SpanIdHex() const { return ToHex(span_id); }

// Writes the high half of each byte first: {0x0a, 0xff} gives "0aff".
std::string ToHex(const uint8_t* data, size_t size) {
  std::string out(size * 2, '0');
  for (size_t i = 0; i < size; ++i) {
    out[2 * i] = kHexDigits[data[i] >> 4];
    out[2 * i + 1] = kHexDigits[data[i] & 0xF];
  }
  return out;
}

std::optional<TraceId> ParseTraceId(std::string_view hex) { return parseHex<16>(hex); }
std::optional<SpanId> ParseSpanId(std::string_view hex) { return parseHex<8>(hex); }

TraceId NewTraceId() {
  TraceId id;
  auto& gen = generator();
  // Byte order doesn't matter when copying random words, so they go in as they lie in memory.
  do {
    uint64_t a = gen.Next();
    uint64_t b = gen.Next();
    std::memcpy(id.data(), &a, 8);
    std::memcpy(id.data() + 8, &b, 8);
  } while (allZero(id));
  return id;
}

SpanId NewSpanId() {
  SpanId id;
  auto& gen = generator();
  do {
    uint64_t a = gen.Next();
    std::memcpy(id.data(), &a, 8);
  } while (allZero(id));
  return id;
}

}  // namespace platform::trace
