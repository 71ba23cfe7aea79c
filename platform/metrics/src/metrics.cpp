/*
 * Keeps one process-wide Prometheus registry and, beside it, a map from kind, name and labels to
 * the address of the metric made for them. CounterOf, GaugeOf and HistogramOf go through lookup(),
 * which builds a metric on first use and wraps its address in a handle. Updates through a handle
 * go straight to the metric and never touch the map or its lock. Scrape sets the process gauges,
 * runs the registered hooks, and then serializes the registry, so the text carries the values just
 * set.
 */
#include "platform/metrics/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace platform::metrics {

namespace {

struct State {
  prometheus::Registry registry;
  // Guards `cells` only; hooks have their own mutex, so a hook may look up metrics while a scrape
  // runs.
  std::shared_mutex mu;
  std::unordered_map<std::string, void*> cells;  // kind, name and sorted labels -> metric
  std::mutex scrapeMu;
  // Ordered by id, so hooks run in the order they were registered.
  std::map<int, std::function<void()>> onScrape;
  int nextId = 0;
};

// Never destroyed: handles are used from threads that may outlive static destruction.
State& state() {
  static State* s = new State();
  return *s;
}

// Sorting a copy makes label order irrelevant: {op=get, kind=x} and {kind=x, op=get} both list
// kind first. The separators keep {a, bc} apart from {ab, c}. The leading kind matters for type
// safety, because the stored void* is later cast back to the type that kind stands for.
std::string keyOf(char kind, std::string_view name, const Labels& labels) {
  Labels sorted = labels;
  std::sort(sorted.begin(), sorted.end());
  std::string key(1, kind);
  key += name;
  for (const auto& [k, v] : sorted) {
    key += '\x1f';
    key += k;
    key += '\x1e';
    key += v;
  }
  return key;
}

template <class Build>
void* lookup(char kind, std::string_view name, const Labels& labels, Build build) {
  State& s = state();
  std::string key = keyOf(kind, name, labels);
  {
    std::shared_lock lock(s.mu);
    if (auto it = s.cells.find(key); it != s.cells.end()) return it->second;
  }
  std::unique_lock lock(s.mu);
  // Another thread may have added the key between the release of the shared lock and this one.
  if (auto it = s.cells.find(key); it != s.cells.end()) return it->second;
  prometheus::Labels l(labels.begin(), labels.end());
  // If the build throws on a refused name, nothing has been stored yet, so the next lookup tries
  // again.
  void* cell = build(s.registry, l);
  s.cells.emplace(std::move(key), cell);
  return cell;
}

// Values of the process read from /proc at scrape time.
double residentBytes() {
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    long size = 0;
    // The second field is the resident page count; a failed read reports 0.
    if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
    std::fclose(f);
  }
  return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  if (d == nullptr) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    // Skips "." and "..", which readdir also returns.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

void Counter::Inc(double by) const {
  if (c_ != nullptr) static_cast<prometheus::Counter*>(c_)->Increment(by);
}
double Counter::Value() const { return c_ != nullptr ? static_cast<prometheus::Counter*>(c_)->Value() : 0; }

void Gauge::Set(double v) const {
  if (g_ != nullptr) static_cast<prometheus::Gauge*>(g_)->Set(v);
}
void Gauge::Inc(double by) const {
  if (g_ != nullptr) static_cast<prometheus::Gauge*>(g_)->Increment(by);
}
void Gauge::Dec(double by) const {
  if (g_ != nullptr) static_cast<prometheus::Gauge*>(g_)->Decrement(by);
}
double Gauge::Value() const { return g_ != nullptr ? static_cast<prometheus::Gauge*>(g_)->Value() : 0; }

void Histogram::Observe(double v) const {
  if (h_ != nullptr) static_cast<prometheus::Histogram*>(h_)->Observe(v);
}

const std::vector<double>& LatencyBuckets() {
  static const std::vector<double> b{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                     0.25,   0.5,   1,      2.5,   5,    10,    30};
  return b;
}

Counter CounterOf(std::string_view name, std::string_view help, const Labels& labels) {
  return Counter(lookup('c', name, labels, [&](prometheus::Registry& r, const prometheus::Labels& l) -> void* {
    return &prometheus::BuildCounter().Name(std::string(name)).Help(std::string(help)).Register(r).Add(l);
  }));
}

Gauge GaugeOf(std::string_view name, std::string_view help, const Labels& labels) {
  return Gauge(lookup('g', name, labels, [&](prometheus::Registry& r, const prometheus::Labels& l) -> void* {
    return &prometheus::BuildGauge().Name(std::string(name)).Help(std::string(help)).Register(r).Add(l);
  }));
}

// Neither help nor buckets are part of the key, so both are ignored once this name and label set
// exists.
Histogram HistogramOf(std::string_view name, std::string_view help, const Labels& labels,
                      const std::vector<double>& buckets) {
  return Histogram(lookup('h', name, labels, [&](prometheus::Registry& r, const prometheus::Labels& l) -> void* {
    return &prometheus::BuildHistogram().Name(std::string(name)).Help(std::string(help)).Register(r).Add(l, buckets);
  }));
}

int OnScrape(std::function<void()> fn) {
  std::lock_guard lock(state().scrapeMu);
  int id = ++state().nextId;
  state().onScrape.emplace(id, std::move(fn));
  return id;
}

void RemoveOnScrape(int id) {
  // Scrape holds this mutex while hooks run, so removal waits for a running one. For the same
  // reason a hook must not call OnScrape or RemoveOnScrape.
  std::lock_guard lock(state().scrapeMu);
  state().onScrape.erase(id);
}

std::string Scrape() {
  static const Gauge rss = GaugeOf("process_resident_memory_bytes", "Resident memory size in bytes.");
  static const Gauge fds = GaugeOf("process_open_fds", "Number of open file descriptors.");
  static const Gauge threads = GaugeOf("process_threads", "Number of threads of the process.");
  rss.Set(residentBytes());
  fds.Set(countEntries("/proc/self/fd") - 1);  // less the one that reads the directory
  threads.Set(countEntries("/proc/self/task"));
  {
    std::lock_guard lock(state().scrapeMu);
    for (const auto& [id, fn] : state().onScrape) fn();
  }
  return prometheus::TextSerializer().Serialize(state().registry.Collect());
}

}  // namespace platform::metrics
