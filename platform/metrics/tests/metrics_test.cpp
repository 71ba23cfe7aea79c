/*
 * Checks the metrics through their handles and through the text that Scrape returns, with sample()
 * picking single values out of that text. The registry is shared by the whole process, so each
 * test uses metric names of its own.
 */
#include "platform/metrics/metrics.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>
#include <string>

namespace m = platform::metrics;

namespace {

// The value of the sample line that begins with `series` (name and labels as the text format writes them).
double sample(const std::string& text, const std::string& series) {
  // The newline and the space pin the match to a whole series at the start of a line; the 2 added
  // below skips both. A missing series gives -1, which no test here expects as a value.
  auto at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

}  // namespace

TEST(Metrics, SameNameAndLabelsInAnyOrderAreOneSeries) {
  auto a = m::CounterOf("test_calls_total", "Calls.", {{"op", "get"}, {"kind", "x"}});
  auto b = m::CounterOf("test_calls_total", "Calls.", {{"kind", "x"}, {"op", "get"}});
  auto other = m::CounterOf("test_calls_total", "Calls.", {{"kind", "x"}, {"op", "set"}});
  a.Inc();
  b.Inc(2);
  other.Inc();
  EXPECT_EQ(a.Value(), 3);
  EXPECT_EQ(other.Value(), 1);
  std::string text = m::Scrape();
  EXPECT_EQ(sample(text, R"(test_calls_total{kind="x",op="get"})"), 3);
  EXPECT_EQ(sample(text, R"(test_calls_total{kind="x",op="set"})"), 1);
  EXPECT_NE(text.find("# TYPE test_calls_total counter"), std::string::npos);
}

// With the default buckets, 0.0001 falls under 0.0005, 0.02 under 0.025, and 100 lies above the
// last bound of 30, so only +Inf counts it: 1, 2, 3.
TEST(Metrics, HistogramBucketsAreCumulative) {
  auto h = m::HistogramOf("test_wait_seconds", "Waits.", {{"op", "lock"}});
  h.Observe(0.0001);
  h.Observe(0.02);
  h.Observe(100);
  std::string text = m::Scrape();
  EXPECT_EQ(sample(text, R"(test_wait_seconds_bucket{op="lock",le="0.0005"})"), 1);
  EXPECT_EQ(sample(text, R"(test_wait_seconds_bucket{op="lock",le="0.025"})"), 2);
  EXPECT_EQ(sample(text, R"(test_wait_seconds_bucket{op="lock",le="+Inf"})"), 3);
  EXPECT_EQ(sample(text, R"(test_wait_seconds_count{op="lock"})"), 3);
}

TEST(Metrics, LabelValuesAreEscaped) {
  m::GaugeOf("test_depth", "Depth.", {{"route", "a\"b\\c\nd"}}).Set(5);
  // The raw string holds the escaped form: the newline in the value appears as a backslash and an
  // n.
  EXPECT_EQ(sample(m::Scrape(), R"(test_depth{route="a\"b\\c\nd"})"), 5);
}

TEST(Metrics, NamesTheFormatRefusesThrow) {
  EXPECT_THROW(m::CounterOf("bad name", "x"), std::invalid_argument);
  // The metric name is valid here, so the label name alone causes the throw.
  EXPECT_THROW(m::GaugeOf("test_ok", "x", {{"bad-label", "v"}}), std::invalid_argument);
}

TEST(Metrics, ProcessValuesAreReadAtScrapeTime) {
  std::string before = m::Scrape();
  double fds = sample(before, "process_open_fds");
  EXPECT_GT(sample(before, "process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(sample(before, "process_threads"), 1);
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Exact equality holds only while nothing else in the process opens or closes descriptors
  // between scrapes.
  EXPECT_EQ(sample(m::Scrape(), "process_open_fds"), fds + 1);
  ::close(fd);
  EXPECT_EQ(sample(m::Scrape(), "process_open_fds"), fds);
}

TEST(Metrics, ScrapeHooksRunBeforeEachScrape) {
  int runs = 0;
  auto g = m::GaugeOf("test_pool_in_use", "In use.");
  int id = m::OnScrape([&runs, g] { g.Set(++runs * 10); });
  EXPECT_EQ(sample(m::Scrape(), "test_pool_in_use"), 10);
  EXPECT_EQ(sample(m::Scrape(), "test_pool_in_use"), 20);
  // The hook refers to the local `runs`, so it must be gone before the test returns. The gauge
  // then keeps its last value, 20.
  m::RemoveOnScrape(id);
  EXPECT_EQ(sample(m::Scrape(), "test_pool_in_use"), 20);
}

TEST(Metrics, DefaultHandlesCountNothing) {
  m::Counter c;
  c.Inc();
  EXPECT_EQ(c.Value(), 0);
  m::Histogram().Observe(1);
}
