// Cost of the process-local cache's get and set against the reference, a std::unordered_map under one
// std::mutex with no lifetimes, measured in the same run. Keys look like the request flags' trace ids.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/cache/cache.h"

namespace {

using namespace std::chrono_literals;

// Number of distinct keys; both benchmarks wrap their index at this count, so each key they use is
// one that instance() has stored.
constexpr int kKeys = 10000;

const std::vector<std::string>& keys() {
  static const std::vector<std::string> k = [] {
    std::vector<std::string> out;
    char buf[40];
    for (int i = 0; i < kKeys; ++i) {
      // The multiplication wraps at 32 bits and scatters the first half, while the plain index in
      // the second half keeps keys distinct. For i = 1 the key is 000000009e3779b1 followed by
      // 0000000000000001: 32 digits, which with the terminator fit the 40 bytes.
      std::snprintf(buf, sizeof buf, "%016x%016x", static_cast<unsigned>(i) * 2654435761U, static_cast<unsigned>(i));
      out.emplace_back(buf);
    }
    return out;
  }();
  return k;
}

struct Reference {
  std::optional<int> Get(const std::string& k) {
    std::lock_guard lock(mu);
    auto it = map.find(k);
    if (it == map.end()) return std::nullopt;
    return it->second;
  }
  void Set(const std::string& k, int v) {
    std::lock_guard lock(mu);
    map.insert_or_assign(k, v);
  }
  std::mutex mu;
  std::unordered_map<std::string, int> map;
};

template <std::size_t Shards>
struct Local {
  std::optional<int> Get(const std::string& k) { return cache.Get(k); }
  void Set(const std::string& k, int v) { cache.Set(k, v, 1min); }
  // Sharded and OneLock differ only in this count, so a gap between their results comes from
  // sharding.
  platform::cache::Cache<int> cache{{.shards = Shards}};
};

using Sharded = Local<16>;
using OneLock = Local<1>;

template <class C>
C& instance() {
  // One filled instance per type, shared by all threads and by BM_Get and BM_Set. The static's
  // initialization runs once even when four threads arrive together, and the object is never
  // deleted.
  static C* const c = [] {
    auto* out = new C;
    for (const auto& k : keys()) out->Set(k, 1);
    return out;
  }();
  return *c;
}

template <class C>
void BM_Get(benchmark::State& state) {
  C& c = instance<C>();
  // Spreads the threads over the keys: threads 0 to 3 start at 0, 7919, 5838 and 3757 after the
  // modulo.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) benchmark::DoNotOptimize(c.Get(keys()[i++ % kKeys]));
}

template <class C>
void BM_Set(benchmark::State& state) {
  C& c = instance<C>();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  int v = 0;
  for (auto _ : state) c.Set(keys()[i++ % kKeys], ++v);
}

}  // namespace

BENCHMARK_TEMPLATE(BM_Get, Reference)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Get, Sharded)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Get, OneLock)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Set, Reference)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Set, Sharded)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_TEMPLATE(BM_Set, OneLock)->Threads(1)->Threads(4)->UseRealTime();
