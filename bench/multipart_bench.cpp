// Parse speed of one-file bodies against the memory bandwidth of the same machine, measured in the same
// run: a memcpy of the body (what copying the upload would cost) and the memchr scan for CR that the
// parser itself is built on. Each benchmark reports a "GB" rate counter (10^9 bytes per second); the ratio
// parse / memcpy is the figure that matters, since absolute numbers follow the machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include "platform/multipart/multipart.h"

namespace {

constexpr std::string_view kBoundary = "----FormBoundary4f1c9e2a7b3d";

// A body with one file part of `size` content bytes: random bytes, or text lines of 62 characters and CRLF
// (a CR every 64 bytes, where the parser does the most work per byte).
const std::string& bodyOf(std::size_t size, bool text) {
  static std::map<std::pair<std::size_t, bool>, std::string> cache;
  auto [it, fresh] = cache.try_emplace({size, text});
  if (!fresh) return it->second;
  std::string content(size, '\0');
  std::mt19937_64 rng(size);
  if (text) {
    constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyz";
    for (std::size_t i = 0; i < size; ++i) {
      content[i] = (i % 64 == 62) ? '\r' : (i % 64 == 63) ? '\n' : kLetters[i % kLetters.size()];
    }
  } else {
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
      const std::uint64_t r = rng();
      std::memcpy(&content[i], &r, 8);
    }
  }
  std::string& body = it->second;
  body = "--" + std::string(kBoundary) +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"upload.bin\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         content + "\r\n--" + std::string(kBoundary) + "--\r\n";
  return body;
}

void setRate(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["GB"] =
      benchmark::Counter(static_cast<double>(bytes) / 1e9, benchmark::Counter::kIsIterationInvariantRate);
}

void parse(benchmark::State& state, bool text) {
  const std::string& body = bodyOf(static_cast<std::size_t>(state.range(0)), text);
  for (auto _ : state) {
    auto form = platform::multipart::Parse(body, kBoundary);
    if (!form.ok() || form->parts.size() != 1 ||
        form->parts[0].data.size() != static_cast<std::size_t>(state.range(0))) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(form->parts[0].data.data());
  }
  setRate(state, body.size());
}

void BM_Parse(benchmark::State& state) { parse(state, false); }
void BM_ParseText(benchmark::State& state) { parse(state, true); }

void BM_Memcpy(benchmark::State& state) {
  const std::string& body = bodyOf(static_cast<std::size_t>(state.range(0)), false);
  std::string copy(body.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), body.data(), body.size());
    benchmark::ClobberMemory();
  }
  setRate(state, body.size());
}

void BM_MemchrScan(benchmark::State& state) {
  const std::string& body = bodyOf(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) {
    std::size_t crs = 0;
    const char* p = body.data();
    const char* const end = p + body.size();
    while ((p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p)))) != nullptr) {
      ++crs;
      ++p;
    }
    benchmark::DoNotOptimize(crs);
  }
  setRate(state, body.size());
}

constexpr std::int64_t kMiB = 1 << 20;

BENCHMARK(BM_Memcpy)->Arg(kMiB)->Arg(8 * kMiB);
BENCHMARK(BM_MemchrScan)->Arg(kMiB)->Arg(8 * kMiB);
BENCHMARK(BM_Parse)->Arg(kMiB)->Arg(8 * kMiB);
BENCHMARK(BM_ParseText)->Arg(kMiB)->Arg(8 * kMiB);

}  // namespace
