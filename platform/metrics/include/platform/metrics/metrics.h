#pragma once

// The process's metrics: counters, gauges and histograms by name and labels in one registry, read in
// the Prometheus text format by the admin listener. Handles are cheap to copy and stay valid for the
// process's lifetime; looking one up takes a lock, so a call site on a hot path keeps its handles.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::metrics {

// Label names and values, in any order. A name or label name the text format does not allow is a
// programming error (the lookup throws std::invalid_argument).
using Labels = std::vector<std::pair<std::string, std::string>>;

namespace detail {
struct Cell;
}

class Counter {
 public:
  Counter() = default;  // a handle that counts nothing
  void Inc(double by = 1) const;
  double Value() const;

 private:
  friend Counter CounterOf(std::string_view, std::string_view, const Labels&);
  explicit Counter(void* c) : c_(c) {}
  void* c_ = nullptr;
};

class Gauge {
 public:
  Gauge() = default;
  void Set(double v) const;
  void Inc(double by = 1) const;
  void Dec(double by = 1) const;
  double Value() const;

 private:
  friend Gauge GaugeOf(std::string_view, std::string_view, const Labels&);
  explicit Gauge(void* g) : g_(g) {}
  void* g_ = nullptr;
};

class Histogram {
 public:
  Histogram() = default;
  void Observe(double v) const;
  // Observes the seconds since `start`.
  void ObserveSince(std::chrono::steady_clock::time_point start) const {
    Observe(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

 private:
  friend Histogram HistogramOf(std::string_view, std::string_view, const Labels&, const std::vector<double>&);
  explicit Histogram(void* h) : h_(h) {}
  void* h_ = nullptr;
};

// Bucket bounds in seconds for call and request latencies: 0.5 ms to 30 s.
const std::vector<double>& LatencyBuckets();

// The metric of that name and labels, made on first use. Counter names end in "_total".
Counter CounterOf(std::string_view name, std::string_view help, const Labels& labels = {});
Gauge GaugeOf(std::string_view name, std::string_view help, const Labels& labels = {});
// The value of the counter of that name and labels (0 for one not made yet).
inline double CounterValue(std::string_view name, const Labels& labels = {}) {
  return CounterOf(name, "", labels).Value();
}
// A histogram's buckets are fixed by its first use.
Histogram HistogramOf(std::string_view name, std::string_view help, const Labels& labels = {},
                      const std::vector<double>& buckets = LatencyBuckets());

// Runs `fn` before every scrape, for values read from their owner at that moment (pool sizes, say).
// `fn` runs on the scraping thread and must not block. The id removes it again: once RemoveOnScrape
// returns, `fn` is not running and will not run.
int OnScrape(std::function<void()> fn);
void RemoveOnScrape(int id);

// Every metric in the Prometheus text exposition format (0.0.4), with the process's resident memory,
// open file descriptors and threads read at this moment.
std::string Scrape();

// The content type of what Scrape returns.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace platform::metrics
