#pragma once

// Stopping background loops (timer, exporter, configuration and registry watches): the owner keeps a
// std::stop_source (or a std::jthread), the loop takes its std::stop_token and sleeps through the helpers
// below, which wake as soon as a stop is requested instead of at the end of the sleep.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <utility>

namespace platform::base {

// Sleeps until `deadline` or until a stop is requested on `token`, whichever comes first. True when a
// stop was requested (the loop should end), false when the deadline passed.
template <class Clock, class Duration>
bool SleepUntil(const std::stop_token& token, std::chrono::time_point<Clock, Duration> deadline) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // wait_until with a stop token registers a callback that wakes this very wait on request_stop.
  return cv.wait_until(lock, token, deadline, [] { return false; }) || token.stop_requested();
}

template <class Rep, class Period>
bool SleepFor(const std::stop_token& token, std::chrono::duration<Rep, Period> d) {
  return SleepUntil(token, std::chrono::steady_clock::now() + d);
}

// Waits on `cv` (with `lock` held on the mutex guarding the state `ready` reads) until `ready()` is
// true, a stop is requested or `deadline` passes. Returns ready() as seen last; the caller checks
// token.stop_requested() to tell a stop from a time-out. Whoever changes the state notifies `cv` under
// the same mutex.
template <class Lock, class Clock, class Duration, class Pred>
bool WaitUntil(std::condition_variable_any& cv, Lock& lock, const std::stop_token& token,
               std::chrono::time_point<Clock, Duration> deadline, Pred ready) {
  return cv.wait_until(lock, token, deadline, std::move(ready));
}

}  // namespace platform::base
