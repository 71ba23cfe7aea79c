#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "platform/trace/batch_span_processor.h"
#include "platform/trace/trace.h"

namespace platform::trace {
namespace {

using std::chrono::milliseconds;
constexpr auto kLongWait = std::chrono::seconds(10);  // a bound against hangs, never reached when all is well

// An exporter whose calls are held at a gate, like a hung collector: only Open, or Shutdown (which fails
// the held call, as the real exporter aborts its request), lets them go. Deadlines are ignored on
// purpose, so the processor's own time-outs are what the tests see.
class GatedExporter : public SpanExporter {
 public:
  base::Error Export(const std::vector<std::unique_ptr<SpanData>>& batch,
                     std::chrono::steady_clock::time_point) override {
    std::unique_lock lock(mu_);
    ++in_export_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_ || shut_; });
    --in_export_;
    if (!open_) return base::Error::Plain("aborted");
    sizes_.push_back(batch.size());
    for (const auto& s : batch) names_.push_back(s->name);
    cv_.notify_all();
    return fail_ ? base::Error::Plain("collector said no") : base::Error();
  }
  void Shutdown() override {
    std::lock_guard lock(mu_);
    shut_ = true;
    ++shutdown_calls_;
    cv_.notify_all();
  }

  void Open(bool open = true) {
    std::lock_guard lock(mu_);
    open_ = open;
    cv_.notify_all();
  }
  void Fail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // Waits until `n` spans were exported in total.
  bool WaitExported(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLongWait, [&] { return names_.size() >= n; });
  }
  bool WaitInExport() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLongWait, [&] { return in_export_ > 0; });
  }
  std::vector<size_t> Sizes() {
    std::lock_guard lock(mu_);
    return sizes_;
  }
  size_t Exported() {
    std::lock_guard lock(mu_);
    return names_.size();
  }
  int ShutdownCalls() {
    std::lock_guard lock(mu_);
    return shutdown_calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool shut_ = false;
  bool fail_ = false;
  int in_export_ = 0;
  int shutdown_calls_ = 0;
  std::vector<size_t> sizes_;
  std::vector<std::string> names_;
};

std::unique_ptr<SpanData> span(std::string name) {
  auto d = std::make_unique<SpanData>();
  d->name = std::move(name);
  return d;
}

TEST(BatchSpanProcessor, DefaultsAreTheCustomaryOnes) {
  BatchSpanProcessorOptions o;
  EXPECT_EQ(o.max_queue_size, 2048u);
  EXPECT_EQ(o.max_export_batch_size, 512u);
  EXPECT_EQ(o.schedule_delay, milliseconds(5000));
  EXPECT_EQ(o.export_timeout, milliseconds(30000));
}

// Records the nice value of the thread that exports.
class NiceRecorder : public SpanExporter {
 public:
  base::Error Export(const std::vector<std::unique_ptr<SpanData>>&, std::chrono::steady_clock::time_point) override {
    errno = 0;
    nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
    return {};
  }
  void Shutdown() override {}
  std::atomic<int> nice{-100};
};

// The export thread runs nicer than the threads that make spans (at the value asked, or the creator's
// when that is nicer already), and the rest of the process keeps its own priority.
TEST(BatchSpanProcessor, ExportThreadRunsAtItsOwnNiceValue) {
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  ASSERT_EQ(errno, 0);
  for (int asked : {0, 10, 19, 40}) {
    auto exporter = std::make_shared<NiceRecorder>();
    BatchSpanProcessor p(exporter, {.schedule_delay = std::chrono::hours(1), .worker_nice = asked});
    p.OnEnd(span("s"));
    ASSERT_FALSE(p.ForceFlush(kLongWait));
    EXPECT_EQ(exporter->nice.load(), std::max(own, std::min(asked, 19))) << asked;
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), own) << asked;
  }
  EXPECT_EQ(BatchSpanProcessorOptions().worker_nice, 10);
}

TEST(BatchSpanProcessor, FullBatchesGoAtOnceTheRestOnFlush) {
  auto exporter = std::make_shared<GatedExporter>();
  exporter->Open();
  BatchSpanProcessor p(exporter,
                       {.max_queue_size = 100, .max_export_batch_size = 3, .schedule_delay = std::chrono::hours(1)});
  for (int i = 0; i < 7; ++i) p.OnEnd(span("s" + std::to_string(i)));
  ASSERT_TRUE(exporter->WaitExported(6));  // two full batches without any flush or timer
  EXPECT_EQ(p.GetStats().queued, 1u);
  EXPECT_FALSE(p.ForceFlush(kLongWait));
  EXPECT_EQ(exporter->Sizes(), (std::vector<size_t>{3, 3, 1}));
  EXPECT_FALSE(p.ForceFlush(kLongWait));  // nothing pending: immediate success
  auto s = p.GetStats();
  EXPECT_EQ(s.exported, 7u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.export_calls, 3u);
}

TEST(BatchSpanProcessor, ScheduleDelayExportsAPartialBatch) {
  auto exporter = std::make_shared<GatedExporter>();
  exporter->Open();
  BatchSpanProcessor p(exporter, {.max_export_batch_size = 512, .schedule_delay = milliseconds(20)});
  p.OnEnd(span("lonely"));
  EXPECT_TRUE(exporter->WaitExported(1));
}

TEST(BatchSpanProcessor, FullQueueDropsAndCountsWithoutBlocking) {
  auto exporter = std::make_shared<GatedExporter>();  // closed: the collector hangs
  BatchSpanProcessor p(exporter,
                       {.max_queue_size = 10, .max_export_batch_size = 5, .schedule_delay = std::chrono::hours(1)});
  for (int i = 0; i < 5; ++i) p.OnEnd(span("first"));
  ASSERT_TRUE(exporter->WaitInExport());  // the worker holds one batch at the gate
  // With the exporter stuck, every further span lands in the queue or is dropped; none waits.
  for (int i = 0; i < 1000; ++i) p.OnEnd(span("more"));
  auto s = p.GetStats();
  EXPECT_EQ(s.queued, 10u);
  EXPECT_EQ(s.dropped, 990u);

  exporter->Open();
  EXPECT_FALSE(p.Shutdown(kLongWait));
  EXPECT_EQ(exporter->Exported(), 15u);
  s = p.GetStats();
  EXPECT_EQ(s.exported, 15u);
  EXPECT_EQ(s.queued, 0u);
}

TEST(BatchSpanProcessor, QueueBytesAreBoundedAsWellAsSpans) {
  auto exporter = std::make_shared<GatedExporter>();  // closed: the collector is down
  const size_t one = span("x" + std::string(1000, 'x'))->ApproximateSize();
  BatchSpanProcessor p(exporter, {.max_queue_size = 1000,
                                  .max_queue_bytes = 3 * one,
                                  .max_export_batch_size = 1000,
                                  .schedule_delay = std::chrono::hours(1)});
  for (int i = 0; i < 10; ++i) p.OnEnd(span(std::to_string(i) + std::string(1000, 'x')));
  auto s = p.GetStats();
  EXPECT_EQ(s.queued, 3u);
  EXPECT_EQ(s.queued_bytes, 3 * one);
  EXPECT_EQ(s.dropped, 7u);
  p.OnEnd(span("small"));  // no room even for a small one: the bound is not exceeded by a byte
  EXPECT_EQ(p.GetStats().dropped, 8u);

  exporter->Open();
  EXPECT_FALSE(p.ForceFlush(kLongWait));
  EXPECT_EQ(p.GetStats().queued_bytes, 0u);
  p.OnEnd(span("after"));  // the room is given back once exported
  EXPECT_EQ(p.GetStats().queued, 1u);
  EXPECT_FALSE(p.Shutdown(kLongWait));
}

TEST(BatchSpanProcessor, FlushReportsTimeoutAndFailure) {
  auto exporter = std::make_shared<GatedExporter>();
  BatchSpanProcessor p(exporter, {.schedule_delay = std::chrono::hours(1)});
  p.OnEnd(span("held"));
  auto err = p.ForceFlush(milliseconds(30));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("did not finish"), std::string::npos) << err.Text();

  exporter->Fail(true);
  exporter->Open();
  p.OnEnd(span("refused"));
  err = p.ForceFlush(kLongWait);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("collector said no"), std::string::npos) << err.Text();
  EXPECT_GE(p.GetStats().failed, 1u);
}

TEST(BatchSpanProcessor, ShutdownFlushesThenStopsEverything) {
  auto exporter = std::make_shared<GatedExporter>();
  exporter->Open();
  BatchSpanProcessor p(exporter, {.schedule_delay = std::chrono::hours(1)});
  for (int i = 0; i < 5; ++i) p.OnEnd(span("queued"));
  EXPECT_FALSE(p.Shutdown(kLongWait));
  EXPECT_EQ(exporter->Exported(), 5u);
  EXPECT_EQ(exporter->ShutdownCalls(), 1);
  p.OnEnd(span("after"));
  EXPECT_EQ(p.GetStats().dropped, 1u);
  EXPECT_FALSE(p.Shutdown(kLongWait));  // idempotent
  EXPECT_EQ(exporter->ShutdownCalls(), 1);
}

TEST(BatchSpanProcessor, ShutdownGivesUpAtItsTimeoutOnAStuckExporter) {
  auto exporter = std::make_shared<GatedExporter>();  // never opens
  BatchSpanProcessor p(exporter, {.schedule_delay = std::chrono::hours(1)});
  for (int i = 0; i < 3; ++i) p.OnEnd(span("stuck"));
  auto err = p.Shutdown(milliseconds(50));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("3 spans not exported"), std::string::npos) << err.Text();
  EXPECT_EQ(exporter->ShutdownCalls(), 1);  // which is what unblocked the running export
  EXPECT_EQ(p.GetStats().failed, 3u);
}

TEST(BatchSpanProcessor, ProviderShutdownFlushesRealSpans) {
  auto exporter = std::make_shared<GatedExporter>();
  exporter->Open();
  auto processor = std::make_shared<BatchSpanProcessor>(
      exporter, BatchSpanProcessorOptions{.schedule_delay = std::chrono::hours(1)});
  TracerProvider provider(TracerProviderOptions{.processor = processor});
  auto tracer = provider.GetTracer("t");
  for (int i = 0; i < 4; ++i) tracer->StartSpan(base::Context(), "req")->End();
  EXPECT_FALSE(provider.Shutdown(milliseconds(1000)));
  EXPECT_EQ(exporter->Exported(), 4u);
  EXPECT_EQ(exporter->ShutdownCalls(), 1);
}

TEST(BatchSpanProcessor, DestructionWithoutShutdownDoesNotHang) {
  auto exporter = std::make_shared<GatedExporter>();  // stuck
  {
    BatchSpanProcessor p(exporter, {.schedule_delay = std::chrono::hours(1)});
    p.OnEnd(span("x"));
    p.OnEnd(span("y"));
    (void)p.ForceFlush(milliseconds(1));
  }
  EXPECT_EQ(exporter->ShutdownCalls(), 1);
}

}  // namespace
}  // namespace platform::trace
