#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/trace/span_data.h"

namespace platform::trace {

struct BatchSpanProcessorOptions {
  // Ended spans waiting for export, counted and in bytes (SpanData::ApproximateSize); a span that would
  // take the queue past either bound is dropped and counted.
  size_t max_queue_size = 2048;
  size_t max_queue_bytes = size_t{64} << 20;
  // Spans per export call; a full batch is sent at once, a partial one after schedule_delay.
  size_t max_export_batch_size = 512;
  std::chrono::milliseconds schedule_delay{5000};
  // Time allowed for one export call, retries included.
  std::chrono::milliseconds export_timeout{30000};
  // Nice value of the export thread (0 to 19; 0 keeps the creator's). Encoding and compressing a batch
  // then takes the CPU the request threads leave idle instead of delaying them; when they leave none for
  // long, the queue's bounds drop spans rather than requests waiting behind the export.
  int worker_nice = 10;
};

// Queues ended spans and exports them in batches from a background thread of its own. OnEnd only takes a
// short lock and pushes (or drops); it never blocks on the exporter and never grows past the queue cap.
class BatchSpanProcessor : public SpanProcessor {
 public:
  struct Stats {
    uint64_t queued = 0;  // waiting now
    uint64_t queued_bytes = 0;
    uint64_t dropped = 0;   // queue full (in spans or bytes), or ended after Shutdown
    uint64_t exported = 0;  // in batches the exporter accepted
    uint64_t failed = 0;    // in batches the exporter failed, or left over at Shutdown
    uint64_t export_calls = 0;
  };

  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options = {});
  // Stops without waiting for the exporter (what is still queued is counted as failed); call Shutdown
  // first to flush.
  ~BatchSpanProcessor() override;
  BatchSpanProcessor(const BatchSpanProcessor&) = delete;
  BatchSpanProcessor& operator=(const BatchSpanProcessor&) = delete;

  void OnEnd(std::unique_ptr<SpanData> span) override;
  // Exports everything that ended before the call; an error when that did not finish within `timeout`
  // or an export failed.
  base::Error ForceFlush(std::chrono::milliseconds timeout) override;
  // Flushes within `timeout`, then stops the thread and the exporter. Idempotent.
  base::Error Shutdown(std::chrono::milliseconds timeout) override;

  Stats GetStats() const;
  const BatchSpanProcessorOptions& Options() const { return options_; }

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  bool flushPending() const { return flush_target_ > settled_total_; }
  // Exports up to one batch from the front of the queue; `lock` is released during the export.
  void exportOne(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
  Clock::time_point exportDeadline() const;
  uint32_t groupOf(const SpanData& span);
  // Moves the first `length` bytes of arena_ into prepared_.bytes, which the worker alone uses.
  void takeArena(size_t length);

  const std::shared_ptr<SpanExporter> exporter_;
  const BatchSpanProcessorOptions options_;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // wakes the worker
  std::condition_variable done_cv_;  // wakes flush and shutdown waiters
  struct Queued {
    std::unique_ptr<SpanData> span;  // null for a prepared span: its bytes are in arena_
    size_t bytes;                    // measured once, before the lock
    uint32_t group = 0;              // of a prepared span, in groups_
    size_t length = 0;               // of a prepared span's bytes
  };
  std::deque<Queued> queue_;
  // The bytes of the queued prepared spans, in queue order; the span's storage went back to the thread
  // that ended it.
  std::string arena_;
  // The resources and scopes of queued prepared spans; kept while any is queued.
  std::vector<PreparedSpans::Group> groups_;
  // The worker's batch of prepared spans, its buffers kept between exports.
  PreparedSpans prepared_;
  size_t queued_bytes_ = 0;
  bool stopping_ = false;  // no more spans accepted
  bool shutdown_started_ = false;
  bool worker_exit_ = false;  // the worker drains until shutdown_deadline_ and leaves
  bool worker_done_ = false;
  Clock::time_point shutdown_deadline_ = Clock::time_point::max();
  // Spans are settled (exported or failed) in queue order, so a flush waits until the running count of
  // settled spans reaches the count of spans queued when it was asked for.
  uint64_t enqueued_total_ = 0;
  uint64_t settled_total_ = 0;
  uint64_t flush_target_ = 0;
  int flush_waiters_ = 0;
  Clock::time_point flush_deadline_ = Clock::time_point::max();
  base::Error last_error_;
  Stats stats_;
  // Failures and drops are logged at most once a minute, with counts, so a dead collector cannot flood
  // the log.
  Clock::time_point last_report_{};
  uint64_t reported_failed_ = 0;
  uint64_t reported_dropped_ = 0;
  std::thread worker_;
};

}  // namespace platform::trace
