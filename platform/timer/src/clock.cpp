#include "platform/timer/clock.h"

#include <stdexcept>
#include <vector>

namespace platform::timer {

Clock::~Clock() = default;

Clock::TimePoint SteadyClock::Now() { return std::chrono::steady_clock::now(); }

void SteadyClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& stop_waiting) {
  if (deadline == TimePoint::max()) {
    // Converting max() to an absolute timespec is not safe everywhere; without a deadline there is
    // nothing to convert.
    cv.wait(lock, stop_waiting);
    return;
  }
  cv.wait_until(lock, deadline, stop_waiting);
}

ManualClock::ManualClock(TimePoint start) : now_(start) {}

Clock::TimePoint ManualClock::Now() {
  std::lock_guard<std::mutex> g(mu_);
  return now_;
}

void ManualClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint deadline,
                            const std::function<bool()>& stop_waiting) {
  // Registering before the first look at the time closes the gap between that look and blocking: an
  // Advance that lands in between still finds this waiter and notifies it under its own mutex.
  std::list<Waiter>::iterator self;
  {
    std::lock_guard<std::mutex> g(mu_);
    self = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv});
  }
  cv.wait(lock, [&] { return stop_waiting() || Now() >= deadline; });

  // Leaving needs our mutex free, since an Advance in flight may be about to lock it.
  lock.unlock();
  {
    std::unique_lock<std::mutex> g(mu_);
    waiters_.erase(self);
    quiet_cv_.wait(g, [&] { return notifying_ == 0; });
  }
  lock.lock();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  if (d.count() < 0) throw std::invalid_argument("ManualClock::Advance: negative duration");
  std::vector<Waiter> targets;
  {
    std::lock_guard<std::mutex> g(mu_);
    now_ += d;
    targets.assign(waiters_.begin(), waiters_.end());
    ++notifying_;
  }
  for (const Waiter& w : targets) {
    std::lock_guard<std::mutex> g(*w.mutex);
    w.cv->notify_all();
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    --notifying_;
    quiet_cv_.notify_all();
  }
}

}  // namespace platform::timer
