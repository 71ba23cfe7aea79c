/*
 * Queues ended spans and exports them in batches from one worker thread, so the threads that end
 * spans do not wait for the network. OnEnd stores either the span itself or, if the exporter
 * prepared it, a copy of its encoded bytes in a shared arena. The worker wakes on a full batch, a
 * timer, a flush or shutdown, and exportOne moves one batch out under the lock and exports it with
 * the lock released. ForceFlush and Shutdown wait on running totals of enqueued and settled spans
 * or on the worker's end. The queue, arena, groups and counters are shared under mu_.
 */
#include "platform/trace/batch_span_processor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/metrics/metrics.h"

namespace platform::trace {

namespace {

// The queue size is fixed up first because it is the upper bound of the batch clamp, which must
// not be below 1. A queue size of 0 with a batch size of 512 ends up as 1 and 1.
BatchSpanProcessorOptions sanitized(BatchSpanProcessorOptions o) {
  o.max_queue_size = std::max<size_t>(o.max_queue_size, 1);
  o.max_queue_bytes = std::max<size_t>(o.max_queue_bytes, 1);
  o.max_export_batch_size = std::clamp<size_t>(o.max_export_batch_size, 1, o.max_queue_size);
  o.schedule_delay = std::max(o.schedule_delay, std::chrono::milliseconds(1));
  o.export_timeout = std::max(o.export_timeout, std::chrono::milliseconds(1));
  o.worker_nice = std::clamp(o.worker_nice, 0, 19);
  return o;
}

// The report text in exportOne says "once a minute", so the two must change together.
constexpr std::chrono::seconds kReportInterval{60};

}  // namespace

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchSpanProcessorOptions options)
    : exporter_(std::move(exporter)), options_(sanitized(options)) {
  // Started in the body, once all members are constructed, because run() uses them at once.
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  bool started;
  {
    std::lock_guard lock(mu_);
    started = shutdown_started_;
  }
  // A zero timeout means the deadline has passed when the worker sees it, so queued spans are
  // counted as failed, not sent. An owner who wants them exported must call Shutdown with a real
  // timeout first.
  if (!started) (void)Shutdown(std::chrono::milliseconds(0));
  if (worker_.joinable()) worker_.join();
}

void BatchSpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  if (!span) return;
  // Encoded here, while the span is in this thread's cache; the queue then takes a copy of the bytes and
  // the span's storage stays with this thread for its next span, so no other thread touches it.
  const bool prepared = exporter_ && exporter_->Prepare(*span);
  if (prepared) ReleaseSpanContents(*span);
  // Measured after the release, so a prepared span is charged for what it still holds. The same
  // number is stored in the queue entry and given back in exportOne.
  const size_t bytes = span->ApproximateSize();
  {
    std::lock_guard lock(mu_);
    // Either limit drops the new span, never a queued one. With a byte limit of 1000 and 900
    // queued, a span of 100 fits and one of 101 is dropped.
    if (stopping_ || queue_.size() >= options_.max_queue_size || queued_bytes_ + bytes > options_.max_queue_bytes) {
      ++stats_.dropped;
      static const auto dropped =
          metrics::CounterOf("trace_spans_dropped_total", "Spans dropped, the export queue being full.");
      dropped.Inc();
    } else {
      queued_bytes_ += bytes;
      if (prepared) {
        const uint32_t group = groupOf(*span);
        arena_.append(span->encoded);
        // A null span marks a prepared entry. Its bytes were just appended to arena_, so the arena
        // holds prepared spans in queue order and entries need a length but no offset.
        queue_.push_back({nullptr, bytes, group, span->encoded.size()});
      } else {
        queue_.push_back({std::move(span), bytes});
      }
      ++enqueued_total_;
      // Equality wakes the worker once, as the batch fills. If it is busy exporting then, it finds
      // the larger queue itself when it next checks its wait condition.
      if (queue_.size() == options_.max_export_batch_size) work_cv_.notify_one();
    }
  }
  // Outside the lock: a dropped span's storage, or a prepared one's, back to this thread.
  if (span) KeepSpan(std::move(span));
}

// Caller holds mu_. Matches by the identity of the resource and scope, not their content. The
// index stays valid until groups_ is cleared, which exportOne does only when the queue is empty.
uint32_t BatchSpanProcessor::groupOf(const SpanData& span) {
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (groups_[i].resource == span.resource && groups_[i].scope == span.scope) return static_cast<uint32_t>(i);
  }
  groups_.push_back({span.resource, span.scope});
  return static_cast<uint32_t>(groups_.size() - 1);
}

// Needs the lock, and `length` must be the total of the prepared spans just popped, which sit at
// the front of the arena. With 1000 bytes held and a length of 700, prepared_ keeps the first 700
// and arena_ restarts with the last 300.
void BatchSpanProcessor::takeArena(size_t length) {
  // The whole buffer changes hands and only the spans queued after the batch are copied back: the lock
  // is held for a few spans' bytes, not a batch's.
  std::swap(arena_, prepared_.bytes);
  arena_.assign(prepared_.bytes, length);
  prepared_.bytes.resize(length);
}

// The earliest limit wins: with a 30 s export timeout and a flush due in 5 s, the export gets 5 s.
// Reads shared fields, so the caller holds mu_.
BatchSpanProcessor::Clock::time_point BatchSpanProcessor::exportDeadline() const {
  auto d = Clock::now() + options_.export_timeout;
  if (flush_waiters_ > 0) d = std::min(d, flush_deadline_);
  if (worker_exit_) d = std::min(d, shutdown_deadline_);
  return d;
}

// Called with the lock held and returns with it held, but releases it during the export and while
// logging. Callers must recheck queue and flags afterwards.
void BatchSpanProcessor::exportOne(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
  const size_t n = std::min(queue_.size(), options_.max_export_batch_size);
  if (n == 0) return;
  std::vector<std::unique_ptr<SpanData>> batch;
  prepared_.spans.clear();
  size_t preparedBytes = 0;
  for (size_t i = 0; i < n; ++i) {
    Queued& q = queue_.front();
    // The min keeps the unsigned total from wrapping below zero.
    queued_bytes_ -= std::min(queued_bytes_, q.bytes);
    if (q.span) {
      batch.push_back(std::move(q.span));
    } else {
      // Offsets count from the start of this batch: lengths 300, 200 and 250 get offsets 0, 300
      // and 500, and takeArena then receives 750.
      prepared_.spans.push_back({q.group, preparedBytes, q.length, q.bytes});
      preparedBytes += q.length;
    }
    queue_.pop_front();
  }
  if (!prepared_.spans.empty()) {
    takeArena(preparedBytes);
    // Copied, not referenced: OnEnd may add groups while the export runs unlocked. It must also
    // come before the clear below.
    prepared_.groups = groups_;
  }
  // Nothing queued names a group any more: the resources and scopes of ended providers go.
  if (queue_.empty()) groups_.clear();
  ++stats_.export_calls;
  lock.unlock();

  // An exception leaving the worker thread would terminate the process, so it is turned into an
  // ordinary export error.
  auto guarded = [&](auto&& call) {
    if (!exporter_) return base::Error::Plain("no exporter");
    try {
      return call();
    } catch (const std::exception& e) {
      return base::Error::Plain(std::string("exporter threw: ") + e.what());
    } catch (...) {
      return base::Error::Plain("exporter threw");
    }
  };
  base::Error err;
  if (!batch.empty()) err = guarded([&] { return exporter_->Export(batch, deadline); });
  if (!prepared_.spans.empty()) {
    base::Error e = guarded([&] { return exporter_->ExportPrepared(prepared_, deadline); });
    if (e && !err) err = e;
    prepared_.groups.clear();
    constexpr size_t kKeptBatchBytes = size_t{1} << 20;
    // Swapping with an empty string frees the storage; clear() would keep the capacity.
    if (prepared_.bytes.capacity() > kKeptBatchBytes) std::string().swap(prepared_.bytes);
  }
  RecycleSpans(batch);

  std::string report;
  lock.lock();
  static const auto exportedTotal = metrics::CounterOf("trace_spans_exported_total", "Spans the collector accepted.");
  static const auto failedTotal = metrics::CounterOf("trace_spans_failed_total", "Spans whose export failed.");
  if (err) {
    stats_.failed += n;
    last_error_ = err;
    failedTotal.Inc(static_cast<double>(n));
  } else {
    stats_.exported += n;
    exportedTotal.Inc(static_cast<double>(n));
  }
  // Failed spans settle too, otherwise a ForceFlush waiting for them would run into its timeout.
  settled_total_ += n;
  const auto now = Clock::now();
  const bool news = stats_.failed > reported_failed_ || stats_.dropped > reported_dropped_;
  // The first problem is reported at once, later ones after the interval. Each report covers the
  // difference since the last: 5 failures reported and 12 now gives "7 spans failed".
  if (news && (last_report_ == Clock::time_point{} || now - last_report_ >= kReportInterval)) {
    const uint64_t failed = stats_.failed - reported_failed_;
    const uint64_t dropped = stats_.dropped - reported_dropped_;
    report = "trace export: ";
    if (failed > 0) report += fmt::format("{} spans failed ({}){}", failed, last_error_, dropped > 0 ? ", " : "");
    if (dropped > 0) report += fmt::format("{} spans dropped, the export queue being full", dropped);
    report += " (reported at most once a minute)";
    reported_failed_ = stats_.failed;
    reported_dropped_ = stats_.dropped;
    last_report_ = now;
  }
  done_cv_.notify_all();
  if (!report.empty()) {
    // Logging may be slow, and threads ending spans need mu_.
    lock.unlock();
    log::Warning("{}", report);
    lock.lock();
  }
}

void BatchSpanProcessor::run() {
  // On Linux a thread id given to setpriority names that thread alone, not the whole process. A thread
  // that is already nicer is left alone (going back up would need a privilege).
  const auto tid = static_cast<id_t>(::gettid());
  // getpriority can return -1 as a valid nice value, so only errno tells an error apart.
  errno = 0;
  const int inherited = ::getpriority(PRIO_PROCESS, tid);
  if (options_.worker_nice > 0 && errno == 0 && inherited < options_.worker_nice &&
      ::setpriority(PRIO_PROCESS, tid, options_.worker_nice) != 0) {
    log::Warning("trace export: nice {} for the export thread: {}", options_.worker_nice, std::strerror(errno));
  }
  std::unique_lock lock(mu_);
  auto nextTick = Clock::now() + options_.schedule_delay;
  while (true) {
    work_cv_.wait_until(lock, nextTick, [&] {
      return worker_exit_ || queue_.size() >= options_.max_export_batch_size || flushPending();
    });
    // Checked before flush and batch size, so shutdown takes precedence. Whatever is still queued
    // at the deadline is left for Shutdown to count.
    if (worker_exit_) {
      while (!queue_.empty() && Clock::now() < shutdown_deadline_) exportOne(lock, exportDeadline());
      break;
    }
    if (flushPending()) {
      while (flushPending() && !queue_.empty() && !worker_exit_) exportOne(lock, exportDeadline());
      continue;
    }
    if (queue_.size() >= options_.max_export_batch_size) {
      exportOne(lock, exportDeadline());
      continue;
    }
    if (Clock::now() >= nextTick) {
      // The periodic export takes what is queued now, not what keeps arriving meanwhile.
      uint64_t target = enqueued_total_;
      while (settled_total_ < target && !queue_.empty() && !worker_exit_) exportOne(lock, exportDeadline());
      nextTick = Clock::now() + options_.schedule_delay;
    }
  }
  // Set under the lock as the worker's last act; it releases Shutdown and any flush whose spans
  // will not settle.
  worker_done_ = true;
  done_cv_.notify_all();
}

base::Error BatchSpanProcessor::ForceFlush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Waits only for spans enqueued before the call. Later arrivals do not move the target, so
  // steady traffic cannot hold up a flush forever.
  const uint64_t target = enqueued_total_;
  if (settled_total_ >= target) return {};
  if (worker_done_) return base::Error::Plain("trace: flush: the span processor is shut down");
  const uint64_t failedBefore = stats_.failed;
  const auto deadline = Clock::now() + timeout;
  flush_target_ = std::max(flush_target_, target);
  // Concurrent flushes share the earliest deadline, and it is reset only when the last waiter
  // leaves.
  flush_deadline_ = std::min(flush_deadline_, deadline);
  ++flush_waiters_;
  work_cv_.notify_one();
  done_cv_.wait_until(lock, deadline, [&] { return settled_total_ >= target || worker_done_; });
  if (--flush_waiters_ == 0) flush_deadline_ = Clock::time_point::max();
  if (settled_total_ < target) {
    return base::Error::Plain(fmt::format("trace: flush did not finish within {} ms ({} spans pending)",
                                          timeout.count(), target - settled_total_));
  }
  if (stats_.failed > failedBefore) return base::Error::Wrap(last_error_, "trace: flush: export failed");
  return {};
}

base::Error BatchSpanProcessor::Shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // A repeated call returns success at once, without waiting for the first one to finish.
  if (shutdown_started_) return {};
  shutdown_started_ = true;
  stopping_ = true;
  const uint64_t failedBefore = stats_.failed;
  shutdown_deadline_ = Clock::now() + timeout;
  worker_exit_ = true;
  work_cv_.notify_one();
  const bool inTime = done_cv_.wait_until(lock, shutdown_deadline_, [&] { return worker_done_; });
  // The worker needs mu_ to finish its export, so joining with it held would deadlock.
  lock.unlock();
  // Stopping the exporter also aborts an export still running past the deadline, so the join is prompt.
  if (exporter_) exporter_->Shutdown();
  if (worker_.joinable()) worker_.join();

  lock.lock();
  const size_t left = queue_.size();
  // Spans never exported count as failed and settled, so the totals match again and waiting
  // flushes can return.
  stats_.failed += left;
  settled_total_ += left;
  // Moved out so that the spans are destroyed after the lock is released.
  auto leftovers = std::move(queue_);
  queue_.clear();
  queued_bytes_ = 0;
  std::string().swap(arena_);
  groups_.clear();
  const uint64_t failed = stats_.failed - failedBefore;
  base::Error lastError = last_error_;
  done_cv_.notify_all();
  lock.unlock();
  leftovers.clear();

  if (failed > 0 && (!inTime || left > 0)) {
    std::string msg = fmt::format("trace: shutdown: {} spans not exported within {} ms", failed, timeout.count());
    return lastError ? base::Error::Wrap(lastError, std::move(msg)) : base::Error::Plain(std::move(msg));
  }
  if (failed > 0) return base::Error::Wrap(lastError, fmt::format("trace: shutdown: {} spans failed export", failed));
  return {};
}

BatchSpanProcessor::Stats BatchSpanProcessor::GetStats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.queued = queue_.size();
  s.queued_bytes = queued_bytes_;
  return s;
}

}  // namespace platform::trace
