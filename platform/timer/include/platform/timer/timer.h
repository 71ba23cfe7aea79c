#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/timer/clock.h"

namespace platform::timer {

namespace detail {
struct TimerCore;
}  // namespace detail

enum class Status {
  kReady,    // runs at every tick
  kStopped,  // ticks pass without a run until Start
  kClosed,   // final: removed from the timer, never runs again
};

struct EntryOptions {
  std::string name;        // shown in log lines about the entry
  bool singleton = false;  // a tick that falls while a run is in progress is skipped, not queued
  int times = -1;          // -1: unlimited; N > 0: the entry closes after its N-th run has started
  Status status = Status::kReady;
};

// One scheduled job. Ticks fall at add time + k * interval (k = 1, 2, ...) whatever the runs do, so
// neither a slow run nor a late wake-up shifts the phase. A tick is skipped, and counted in Skipped(),
// when a singleton entry is still running, or when several ticks are overdue at once (a stalled
// process, a clock moved far ahead): only the latest of them runs, the earlier ones are not made up.
// Ticks that fall while the entry is stopped are neither run nor counted.
//
// Thread-safe. The handle may outlive its Timer; once the timer has stopped the entry is closed.
class Entry {
 public:
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Stopped -> ready. The next run comes at the next tick; no-op on a ready or closed entry.
  void Start();
  // Ready -> stopped. A run in progress is not interrupted; no run starts after Stop returns.
  void Stop();
  // Final. A run in progress finishes; no run starts after Close returns. The timer thread lets go of
  // the entry (and so of the job and its captures) right away, not at the entry's next tick.
  void Close();

  Status GetStatus() const { return status_.load(); }
  std::string_view Name() const { return name_; }
  std::chrono::nanoseconds Interval() const { return interval_; }
  // Runs started so far (each counts when it is handed to its task, before the job begins).
  int64_t Runs() const { return runs_.load(); }
  int64_t Skipped() const { return skipped_.load(); }
  // Runs started and not yet finished.
  int InProgress() const { return in_progress_.load(); }

 private:
  friend struct detail::TimerCore;
  friend class Timer;

  Entry(std::weak_ptr<detail::TimerCore> core, const base::Context& ctx, std::chrono::nanoseconds interval,
        std::function<void(const base::Context&)> job, EntryOptions options);

  const std::weak_ptr<detail::TimerCore> core_;
  const base::Context ctx_;
  const std::chrono::nanoseconds interval_;
  const std::function<void(const base::Context&)> job_;
  const std::string name_;
  const bool singleton_;
  const int times_;

  std::atomic<Status> status_;
  std::atomic<int64_t> runs_{0};
  std::atomic<int64_t> skipped_{0};
  std::atomic<int> in_progress_{0};  // raised by the timer thread, lowered by the task that ran the job
  Clock::TimePoint next_tick_{};     // guarded by the core's mutex
};

// A timer thread that hands each due run to a task of its own, so a long run never delays another
// entry's tick. Tasks come from a pool that grows when every task is busy and keeps its threads until
// the timer stops; the pool is as large as the most runs ever in progress at once.
//
// A job that throws is logged at error level (with the entry's context) and the entry stays scheduled.
// All methods are thread-safe.
class Timer {
 public:
  // nullptr: the real steady clock.
  explicit Timer(std::shared_ptr<Clock> clock = nullptr);
  // Stop(). Must not run on one of this timer's own jobs.
  ~Timer();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Schedules `job`, called with `ctx` one interval after now and then every interval. Throws
  // std::invalid_argument for a non-positive interval, an empty job or times < -1. On a stopped timer
  // the entry comes back closed and never runs. A times of 0 gives a closed entry too.
  std::shared_ptr<Entry> Add(const base::Context& ctx, std::chrono::nanoseconds interval,
                             std::function<void(const base::Context&)> job, EntryOptions options = {});

  // Ends the timer thread, lets every run already started finish and waits for it, then closes all
  // entries. Idempotent. Called from one of this timer's own jobs it would wait for itself, so it throws
  // std::logic_error there instead.
  void Stop();
  // The same, with a deadline (on the steady clock, whatever the timer's own clock) for the runs in
  // progress: from now on it is their contexts' deadline too, so that their calls fail with a deadline
  // error at that time rather than hold the stop. The runs are still waited for.
  void Stop(std::chrono::steady_clock::time_point deadline);

  // Blocks until the timer thread has made a full pass that began after this call: every tick due at or
  // before the clock's present time is dealt with (runs handed to their tasks, skips counted) and closed
  // entries are let go. It does not wait for the runs to finish. With a ManualClock this makes
  // "Advance, Settle, look at Runs()" exact. Returns at once on a stopped timer.
  void Settle();

  Clock& GetClock() const;

 private:
  std::shared_ptr<detail::TimerCore> core_;
};

// The process-wide timer, made on first use (thread-safe) on the real clock. It is never destroyed, so
// jobs may run until the process ends; Default().Stop() ends it on purpose.
Timer& Default();

}  // namespace platform::timer
