#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

namespace platform::timer {

// The time source of a Timer. The timer thread both reads the time and sleeps through it, so a test
// can swap in a ManualClock and move time by hand without any real waiting.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock();

  virtual TimePoint Now() = 0;

  // Blocks until stop_waiting() is true or Now() >= deadline, whichever comes first. The caller holds
  // `lock` on the mutex that guards `cv` and everything stop_waiting() reads; whoever changes that state
  // notifies `cv` under the same mutex. The lock is released while blocked and held again on return.
  // TimePoint::max() means no deadline. Spurious returns are allowed: callers re-check their state.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                         const std::function<bool()>& stop_waiting) = 0;
};

// The real monotonic clock. Stateless; one instance may serve any number of timers.
class SteadyClock final : public Clock {
 public:
  TimePoint Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& stop_waiting) override;
};

// A clock that stands still until Advance moves it. Advance wakes every thread blocked in WaitUntil, so
// a deadline that has been reached is seen at once. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1));

  TimePoint Now() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                 const std::function<bool()>& stop_waiting) override;

  // Moves time forward by d and wakes all waiters. Throws std::invalid_argument for a negative d: this
  // clock stands in for a monotonic one.
  void Advance(std::chrono::nanoseconds d);

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
  };

  std::mutex mu_;
  std::condition_variable quiet_cv_;  // signalled when no Advance is notifying any more
  TimePoint now_;
  std::list<Waiter> waiters_;
  // Advance calls that copied waiters_ and may still touch a waiter's mutex; a waiter does not leave
  // WaitUntil (after which its mutex may be destroyed) while this is non-zero.
  int notifying_ = 0;
};

}  // namespace platform::timer
