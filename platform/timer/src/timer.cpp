#include "platform/timer/timer.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include "platform/log/log.h"

namespace platform::timer {

namespace detail {

struct TimerCore {
  explicit TimerCore(std::shared_ptr<Clock> c) : clock(std::move(c)) {}

  // Requires mu. Makes the timer thread take a fresh look at its entries and the time.
  void wake() {
    ++generation;
    wake_cv.notify_all();
  }

  void loop(const std::stop_token& token);
  void handleTick(const std::shared_ptr<Entry>& e, Clock::TimePoint now);
  void dispatch(const std::shared_ptr<Entry>& e);
  void workerLoop();
  void runJob(const Entry& e) const;

  const std::shared_ptr<Clock> clock;
  // In every run's context: set by Stop with a deadline, so that runs in progress learn it.
  const std::shared_ptr<base::LateDeadline> stop_deadline = std::make_shared<base::LateDeadline>();

  std::mutex mu;
  std::condition_variable wake_cv;     // the timer thread waits here (through the clock)
  std::condition_variable work_cv;     // idle pool threads wait here
  std::condition_variable settled_cv;  // Settle waits here
  std::vector<std::shared_ptr<Entry>> entries;
  std::deque<std::shared_ptr<Entry>> queue;  // runs handed over, not yet picked up by a pool thread
  std::vector<std::thread> workers;
  size_t waiting_workers = 0;   // blocked on work_cv
  size_t starting_workers = 0;  // spawned, not yet looking at the queue
  uint64_t generation = 0;
  // Requested (under mu, so that the timer thread's wait cannot miss it) when the timer stops; the loop
  // and Settle read its token.
  std::stop_source stop;
  bool workers_exit = false;
  uint64_t passes = 0;  // completed looks at the entries, each with all ticks due at its start handled
  std::thread thread;

  std::mutex stop_mu;  // serialises Stop; guards stopped
  bool stopped = false;
};

namespace {
// The timer whose pool thread we are on, so that Stop can refuse to wait for itself.
thread_local const TimerCore* tCurrentCore = nullptr;
}  // namespace

void TimerCore::loop(const std::stop_token& token) {
  std::unique_lock<std::mutex> lock(mu);
  std::vector<std::shared_ptr<Entry>> dropped;
  while (!token.stop_requested()) {
    const uint64_t seen = generation;
    const Clock::TimePoint now = clock->Now();
    Clock::TimePoint deadline = Clock::TimePoint::max();
    for (auto it = entries.begin(); it != entries.end();) {
      const std::shared_ptr<Entry>& e = *it;
      if (e->status_.load() != Status::kClosed && e->next_tick_ <= now) handleTick(e, now);
      if (e->status_.load() == Status::kClosed) {
        dropped.push_back(std::move(*it));
        it = entries.erase(it);
        continue;
      }
      deadline = std::min(deadline, e->next_tick_);
      ++it;
    }
    if (!dropped.empty()) {
      // The last reference may be ours, and a job's captures may call back into the timer as they die.
      lock.unlock();
      dropped.clear();
      lock.lock();
    }
    ++passes;
    settled_cv.notify_all();
    clock->WaitUntil(lock, wake_cv, deadline, [&] { return token.stop_requested() || generation != seen; });
  }
}

void TimerCore::handleTick(const std::shared_ptr<Entry>& e, Clock::TimePoint now) {
  // Ticks stay on the grid of add time + k * interval. When more than one is due, only the latest runs.
  const int64_t overdue = (now - e->next_tick_) / e->interval_;
  e->next_tick_ += (overdue + 1) * e->interval_;
  if (e->status_.load() != Status::kReady) return;
  e->skipped_ += overdue;
  if (e->singleton_ && e->in_progress_.load() > 0) {
    ++e->skipped_;
    return;
  }
  dispatch(e);
}

void TimerCore::dispatch(const std::shared_ptr<Entry>& e) {
  queue.push_back(e);
  if (waiting_workers + starting_workers < queue.size()) {
    try {
      workers.emplace_back([this] { workerLoop(); });
      ++starting_workers;
    } catch (const std::exception& err) {
      queue.pop_back();
      ++e->skipped_;
      log::Error(e->ctx_, "timer entry \"{}\": no thread for its run, tick skipped: {}", e->name_, err.what());
      return;
    }
  } else {
    work_cv.notify_one();
  }
  ++e->in_progress_;
  const int64_t runs = ++e->runs_;
  if (e->times_ > 0 && runs >= e->times_) e->status_.store(Status::kClosed);
}

void TimerCore::workerLoop() {
  tCurrentCore = this;
  std::unique_lock<std::mutex> lock(mu);
  --starting_workers;
  for (;;) {
    while (queue.empty()) {
      if (workers_exit) return;
      ++waiting_workers;
      work_cv.wait(lock);
      --waiting_workers;
    }
    std::shared_ptr<Entry> e = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    runJob(*e);
    --e->in_progress_;
    e.reset();
    lock.lock();
  }
}

void TimerCore::runJob(const Entry& e) const {
  try {
    e.job_(e.ctx_.WithLateDeadline(stop_deadline));
  } catch (const std::exception& err) {
    log::Error(e.ctx_, "timer entry \"{}\" failed: {}", e.name_, err.what());
  } catch (...) {
    log::Error(e.ctx_, "timer entry \"{}\" failed: unknown exception", e.name_);
  }
}

}  // namespace detail

Entry::Entry(std::weak_ptr<detail::TimerCore> core, const base::Context& ctx, std::chrono::nanoseconds interval,
             std::function<void(const base::Context&)> job, EntryOptions options)
    : core_(std::move(core)),
      ctx_(ctx),
      interval_(interval),
      job_(std::move(job)),
      name_(std::move(options.name)),
      singleton_(options.singleton),
      times_(options.times),
      status_(options.status) {}

void Entry::Start() {
  Status expected = Status::kStopped;
  status_.compare_exchange_strong(expected, Status::kReady);
}

void Entry::Stop() {
  Status expected = Status::kReady;
  status_.compare_exchange_strong(expected, Status::kStopped);
  if (std::shared_ptr<detail::TimerCore> core = core_.lock()) {
    // Waits out a pass that may have read the old status, so no run starts after we return.
    std::lock_guard<std::mutex> g(core->mu);
  }
}

void Entry::Close() {
  status_.store(Status::kClosed);
  if (std::shared_ptr<detail::TimerCore> core = core_.lock()) {
    std::lock_guard<std::mutex> g(core->mu);
    core->wake();  // drops it from the schedule now rather than at its next tick
  }
}

Timer::Timer(std::shared_ptr<Clock> clock)
    : core_(std::make_shared<detail::TimerCore>(clock ? std::move(clock) : std::make_shared<SteadyClock>())) {
  core_->thread = std::thread([core = core_.get(), token = core_->stop.get_token()] { core->loop(token); });
}

Timer::~Timer() { Stop(); }

std::shared_ptr<Entry> Timer::Add(const base::Context& ctx, std::chrono::nanoseconds interval,
                                  std::function<void(const base::Context&)> job, EntryOptions options) {
  if (interval.count() <= 0) throw std::invalid_argument("timer entry: interval must be positive");
  if (!job) throw std::invalid_argument("timer entry: empty job");
  if (options.times < -1) throw std::invalid_argument("timer entry: times must be -1 (unlimited) or at least 0");
  const bool none = options.times == 0;
  std::shared_ptr<Entry> e(new Entry(core_, ctx, interval, std::move(job), std::move(options)));

  std::lock_guard<std::mutex> g(core_->mu);
  if (core_->stop.stop_requested() || none) e->status_.store(Status::kClosed);
  if (e->status_.load() == Status::kClosed) return e;
  e->next_tick_ = core_->clock->Now() + interval;
  core_->entries.push_back(e);
  core_->wake();
  return e;
}

void Timer::Stop(std::chrono::steady_clock::time_point deadline) {
  // Refused on one of its own jobs before the deadline reaches the runs.
  if (detail::tCurrentCore != core_.get()) core_->stop_deadline->Set(deadline);
  Stop();
}

void Timer::Stop() {
  if (detail::tCurrentCore == core_.get()) {
    throw std::logic_error("Timer::Stop called from one of its own jobs");
  }
  std::lock_guard<std::mutex> sg(core_->stop_mu);
  if (core_->stopped) return;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->stop.request_stop();
    core_->wake();
    core_->settled_cv.notify_all();
  }
  core_->thread.join();
  // Only the timer thread spawns pool threads, so the list is final now. Runs already handed over
  // still run: the pool drains the queue before its threads leave.
  {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->workers_exit = true;
    core_->work_cv.notify_all();
  }
  for (std::thread& w : core_->workers) w.join();
  std::vector<std::shared_ptr<Entry>> entries;
  {
    std::lock_guard<std::mutex> g(core_->mu);
    core_->workers.clear();
    entries.swap(core_->entries);
  }
  for (const std::shared_ptr<Entry>& e : entries) e->status_.store(Status::kClosed);
  core_->stopped = true;
}

void Timer::Settle() {
  std::unique_lock<std::mutex> lock(core_->mu);
  if (core_->stop.stop_requested()) return;
  // A pass that starts after this point sees the present time and every change made before the call.
  const uint64_t target = core_->passes + 1;
  core_->wake();
  core_->settled_cv.wait(lock, [&] { return core_->stop.stop_requested() || core_->passes >= target; });
}

Clock& Timer::GetClock() const { return *core_->clock; }

Timer& Default() {
  // Never destroyed: jobs may still be running while static objects (the logger among them) go away.
  static Timer* const instance = new Timer();
  return *instance;
}

}  // namespace platform::timer
