/*
 * Checks a timer's schedule, skip counts, status changes and shutdown on a manual clock that the
 * tests advance themselves, and its default instance on the real clock. A step moves the clock and
 * waits for the timer thread to finish a pass, so run and skip counts can be compared at once. The
 * jobs themselves run later on pool threads, so their effects are awaited instead, through a
 * probe's condition variable or by polling. Jobs capture fixture members and test locals by
 * reference, so runs must end before those go away.
 */
#include "platform/timer/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/testing/eventually.h"

namespace platform::timer {
namespace {

using namespace std::chrono_literals;
using base::Context;
using platform::testing::Eventually;

// A job that counts how many of its runs are in progress at once and, while held, blocks until released.
class Probe {
 public:
  // The returned job keeps a pointer to this probe, which must outlive every run. One probe can
  // serve several entries, whose runs then share its counts.
  std::function<void(const Context&)> Job() {
    return [this](const Context& ctx) {
      std::unique_lock<std::mutex> lock(mu_);
      // The cast needs exactly a std::string in the context, so the test stores one rather than a
      // bare literal.
      if (const auto* tag = ctx.Value("tag")) tags_.push_back(std::any_cast<std::string>(*tag));
      max_active_ = std::max(max_active_, ++active_);
      cv_.notify_all();
      // Waiting gives up mu_, so further runs can enter and raise active_ while this one is held.
      // When nothing is held it passes straight through.
      cv_.wait(lock, [&] { return !held_; });
      --active_;
      ++finished_;
      cv_.notify_all();
    };
  }
  void Hold() {
    std::lock_guard<std::mutex> g(mu_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    held_ = false;
    cv_.notify_all();
  }
  // active_ falls again as runs end, so this is dependable only while the probe is held; a short
  // run could come and go unseen.
  bool WaitActive(int n) {
    return waitFor([&] { return active_ >= n; });
  }
  // Counted inside the job, so it can return true slightly before the pool thread lowers the
  // entry's InProgress. Tests that need the entry idle poll InProgress instead.
  bool WaitFinished(int n) {
    return waitFor([&] { return finished_ >= n; });
  }
  int MaxActive() {
    std::lock_guard<std::mutex> g(mu_);
    return max_active_;
  }
  int Finished() {
    std::lock_guard<std::mutex> g(mu_);
    return finished_;
  }
  std::vector<std::string> Tags() {
    std::lock_guard<std::mutex> g(mu_);
    return tags_;
  }

 private:
  // The predicate is evaluated with mu_ held and must not lock it again. The limit is 10 s of real
  // time, after which a missing run gives false rather than a hang.
  template <class P>
  bool waitFor(P pred) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int active_ = 0;
  int max_active_ = 0;
  int finished_ = 0;
  std::vector<std::string> tags_;
};

class TimerTest : public ::testing::Test {
 protected:
  ~TimerTest() override { probe_.Release(); }  // before timer_ waits for its runs

  // Moves time and returns once the timer has handled every tick up to the new time.
  void Step(std::chrono::nanoseconds d) {
    clock_->Advance(d);
    timer_.Settle();
  }

  // Order matters: members are destroyed in reverse, so timer_ goes first and joins its threads
  // while probe_ and clock_ still exist.
  Probe probe_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Timer timer_{clock_};
};

TEST_F(TimerTest, FirstRunOneIntervalAfterAddThenEveryIntervalOnTheSameGrid) {
  auto e = timer_.Add(Context().WithValue("tag", std::string("bg")), 10s, probe_.Job(), {.name = "flush"});
  EXPECT_EQ(e->Name(), "flush");
  Step(0s);
  Step(10s - 1ns);
  EXPECT_EQ(e->Runs(), 0);
  Step(1ns);
  EXPECT_EQ(e->Runs(), 1);
  // The tick due is at 20 s, so (25 - 20) / 10 = 0 ticks were missed and the next is set to 30 s.
  Step(15s);  // t = 25 s: the tick at 20 s
  EXPECT_EQ(e->Runs(), 2);
  Step(4s);  // the grid stays at multiples of 10 s, not 10 s after the last run
  EXPECT_EQ(e->Runs(), 2);
  Step(1s);
  EXPECT_EQ(e->Runs(), 3);
  EXPECT_EQ(e->Skipped(), 0);
  ASSERT_TRUE(probe_.WaitFinished(3));
  EXPECT_EQ(probe_.Tags(), (std::vector<std::string>{"bg", "bg", "bg"}));
}

// Step is avoided on purpose: Settle wakes the timer thread itself and would hide an Advance that
// fails to.
TEST_F(TimerTest, AdvanceAloneWakesTheTimer) {
  auto e = timer_.Add(Context(), 1s, probe_.Job());
  clock_->Advance(1s);
  EXPECT_TRUE(probe_.WaitFinished(1));
}

TEST_F(TimerTest, OverdueTicksRunOnceAndKeepThePhase) {
  auto e = timer_.Add(Context(), 10s, probe_.Job());
  // The first tick due is at 10 s, so (35 - 10) / 10 = 2 are skipped, one runs, and the next is 10
  // + 3 * 10 = 40 s.
  Step(35s);  // ticks at 10, 20 and 30 s are all due
  EXPECT_EQ(e->Runs(), 1);
  EXPECT_EQ(e->Skipped(), 2);
  Step(4s);
  EXPECT_EQ(e->Runs(), 1);
  Step(1s);  // 40 s
  EXPECT_EQ(e->Runs(), 2);
}

TEST_F(TimerTest, SingletonSkipsTicksWhileRunningAndDoesNotDelayOthers) {
  std::atomic<int> other_runs{0};
  auto single = timer_.Add(Context(), 10s, probe_.Job(), {.name = "single", .singleton = true});
  auto other = timer_.Add(Context(), 10s, [&](const Context&) { ++other_runs; });
  probe_.Hold();
  Step(10s);
  ASSERT_TRUE(probe_.WaitActive(1));
  Step(10s);
  Step(10s);
  EXPECT_EQ(single->Runs(), 1);
  EXPECT_EQ(single->Skipped(), 2);
  // Runs counts hand-overs to the pool, made before Step returns; the job's own counter may lag,
  // hence the polling below.
  EXPECT_EQ(other->Runs(), 3);
  EXPECT_TRUE(Eventually([&] { return other_runs.load() == 3; }));

  probe_.Release();
  // The entry must be idle before the next tick, or that tick would be skipped as well.
  ASSERT_TRUE(Eventually([&] { return single->InProgress() == 0; }));
  Step(10s);
  EXPECT_EQ(single->Runs(), 2);
  EXPECT_EQ(single->Skipped(), 2);  // skipped ticks are not made up
  ASSERT_TRUE(probe_.WaitFinished(2));
  EXPECT_EQ(probe_.MaxActive(), 1);
  // The job writes to the local other_runs, so its last run has to end before the test returns.
  ASSERT_TRUE(Eventually([&] { return other->InProgress() == 0; }));
}

TEST_F(TimerTest, NonSingletonRunsOverlap) {
  auto e = timer_.Add(Context(), 10s, probe_.Job());
  probe_.Hold();
  Step(10s);
  Step(10s);
  Step(10s);
  EXPECT_EQ(e->Runs(), 3);
  EXPECT_EQ(e->Skipped(), 0);
  // All three must be inside the job before the release, or they could finish one by one and the
  // maximum stay below 3.
  EXPECT_TRUE(probe_.WaitActive(3));
  probe_.Release();
  EXPECT_TRUE(probe_.WaitFinished(3));
  EXPECT_EQ(probe_.MaxActive(), 3);
}

TEST_F(TimerTest, TimesClosesTheEntryAfterThatManyRuns) {
  auto e = timer_.Add(Context(), 10s, probe_.Job(), {.times = 3});
  // The third run, at 30 s, closes the entry as it is handed over, so the ticks at 40 and 50 s
  // find nothing to run.
  for (int i = 0; i < 5; ++i) Step(10s);
  EXPECT_EQ(e->Runs(), 3);
  EXPECT_EQ(e->GetStatus(), Status::kClosed);
  e->Start();  // closed is final
  Step(10s);
  EXPECT_EQ(e->GetStatus(), Status::kClosed);
  EXPECT_EQ(e->Runs(), 3);
  EXPECT_TRUE(probe_.WaitFinished(3));
}

TEST_F(TimerTest, StoppedEntryRunsOnlyWhileStarted) {
  auto e = timer_.Add(Context(), 10s, probe_.Job(), {.status = Status::kStopped});
  Step(10s);
  Step(10s);
  EXPECT_EQ(e->Runs(), 0);
  EXPECT_EQ(e->Skipped(), 0);  // ticks of a stopped entry are not skips
  // The grid moved on while the entry was stopped: it is now 20 s and the next tick is at 30 s,
  // two steps of 5 s away.
  e->Start();
  EXPECT_EQ(e->GetStatus(), Status::kReady);
  Step(5s);  // starting does not run at once nor move the grid
  EXPECT_EQ(e->Runs(), 0);
  Step(5s);
  EXPECT_EQ(e->Runs(), 1);
  e->Stop();
  EXPECT_EQ(e->GetStatus(), Status::kStopped);
  Step(10s);
  EXPECT_EQ(e->Runs(), 1);
}

TEST_F(TimerTest, ThrowingJobIsLoggedAndKeepsItsSchedule) {
  std::mutex mu;
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](log::Level level, std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    // Only error lines are kept, so the count below covers just the two failed runs.
    if (level == log::Level::kError) lines.emplace_back(line);
  });
  std::atomic<int> calls{0};
  auto e = timer_.Add(Context(), 10s,
                      [&](const Context&) {
                        const int n = ++calls;
                        if (n == 1) throw std::runtime_error("disk gone");
                        // An int is no std::exception, so this reaches the catch-all handler and
                        // is logged without a message.
                        if (n == 2) throw 42;
                      },
                      {.name = "usage", .singleton = true});
  Step(10s);
  // The entry is a singleton, so a run still in progress would turn the next tick into a skip. The
  // failure is logged before InProgress drops.
  ASSERT_TRUE(Eventually([&] { return e->InProgress() == 0; }));
  Step(10s);
  ASSERT_TRUE(Eventually([&] { return e->InProgress() == 0; }));
  Step(10s);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 3 && e->InProgress() == 0; }));
  EXPECT_EQ(e->GetStatus(), Status::kReady);
  EXPECT_EQ(e->Runs(), 3);
  timer_.Stop();  // no thread may log while the sink is swapped back
  log::SetSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\"usage\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("disk gone"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("unknown exception"), std::string::npos) << lines[1];
}

TEST_F(TimerTest, CloseRemovesTheEntryAndReleasesTheJob) {
  auto token = std::make_shared<int>(7);
  std::weak_ptr<int> watch = token;
  auto e = timer_.Add(Context(), 10s, [token, job = probe_.Job()](const Context& ctx) { job(ctx); });
  // The job's capture is now the only owner, so watch expires exactly when the job is destroyed.
  token.reset();
  auto never = timer_.Add(Context(), 10s, probe_.Job());
  never->Close();
  Step(10s);
  EXPECT_EQ(e->Runs(), 1);
  EXPECT_EQ(never->Runs(), 0);
  ASSERT_TRUE(Eventually([&] { return e->InProgress() == 0; }));
  e->Close();
  EXPECT_EQ(e->GetStatus(), Status::kClosed);
  Step(10s);
  EXPECT_EQ(e->Runs(), 1);
  EXPECT_EQ(never->Runs(), 0);
  e.reset();
  // A pass destroys the entries it dropped before it counts as complete, so none is still held
  // when this returns.
  timer_.Settle();
  EXPECT_TRUE(watch.expired());  // the timer kept no reference to the closed entry
}

TEST_F(TimerTest, StopWaitsForRunningJobsAndClosesEverything) {
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  auto e = timer_.Add(Context(), 10s, [&](const Context&) {
    started = true;
    std::this_thread::sleep_for(50ms);  // long enough that a Stop that does not wait returns first
    finished = true;
  });
  Step(10s);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  timer_.Stop();
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(e->GetStatus(), Status::kClosed);
  timer_.Stop();    // idempotent
  // The timer thread is gone and no further pass will come; the stop request is what lets this
  // return.
  timer_.Settle();  // returns at once
  auto late = timer_.Add(Context(), 10s, probe_.Job());
  EXPECT_EQ(late->GetStatus(), Status::kClosed);
  e->Start();
  EXPECT_EQ(e->GetStatus(), Status::kClosed);
}

TEST_F(TimerTest, StopWithADeadlineMakesItTheDeadlineOfTheRunsInProgress) {
  // The entry's own context has a later deadline; a call that began before the stop sees the sooner one.
  const auto own = std::chrono::steady_clock::now() + 1h;
  std::atomic<bool> started{false};
  // Written on the pool thread without a lock; reading them is sound after Stop has joined that
  // thread.
  std::optional<std::chrono::steady_clock::time_point> seen, call;
  timer_.Add(Context().WithDeadline(own), 10s, [&](const Context& ctx) {
    const base::CallDeadline begun = ctx.CallDeadlineFor(2h);
    started = true;
    Eventually([&] { return ctx.Deadline() != own; });
    seen = ctx.Deadline();
    call = begun.At();
  });
  Step(10s);
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  const auto stop = std::chrono::steady_clock::now() + 5s;
  // The deadline is set before the join, which lets the job see it and end. Stop itself still
  // waits for the job, however long it takes.
  timer_.Stop(stop);
  EXPECT_EQ(seen, stop);
  EXPECT_EQ(call, stop);
}

// Waiting here would mean a pool thread joining itself. The refusal comes before anything changes,
// so the schedule goes on.
TEST_F(TimerTest, StopFromOwnJobIsRefused) {
  std::atomic<int> refused{0};
  auto e = timer_.Add(Context(), 10s, [&](const Context&) {
    try {
      timer_.Stop();
    } catch (const std::logic_error&) {
      ++refused;
    }
  });
  Step(10s);
  ASSERT_TRUE(Eventually([&] { return refused.load() == 1 && e->InProgress() == 0; }));
  Step(10s);  // the timer still works
  EXPECT_EQ(e->Runs(), 2);
  ASSERT_TRUE(Eventually([&] { return refused.load() == 2 && e->InProgress() == 0; }));
}

TEST(Timer, RejectsInvalidEntries) {
  struct Case {
    const char* what;
    std::chrono::nanoseconds interval;
    bool has_job;
    int times;
  };
  // Each case spoils one argument and keeps the others valid, so the exception can only come from
  // that one.
  const Case cases[] = {
      {"zero interval", 0ns, true, -1},
      {"negative interval", -1s, true, -1},
      {"empty job", 1s, false, -1},
      {"times below -1", 1s, true, -2},
  };
  Timer timer(std::make_shared<ManualClock>());
  for (const Case& c : cases) {
    std::function<void(const Context&)> job;
    if (c.has_job) job = [](const Context&) {};
    EXPECT_THROW(timer.Add(Context(), c.interval, job, {.times = c.times}), std::invalid_argument) << c.what;
  }
  // Zero times is valid, but the entry is closed at once and never scheduled.
  EXPECT_EQ(timer.Add(Context(), 1s, [](const Context&) {}, {.times = 0})->GetStatus(), Status::kClosed);
  EXPECT_THROW(ManualClock().Advance(-1ns), std::invalid_argument);
}

TEST(Timer, DefaultTimerRunsOnTheRealClock) {
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  Timer& timer = Default();
  EXPECT_EQ(&timer, &Default());
  // Taken before Add reads the clock, so the lower bounds below hold however slowly Add runs.
  const auto added = std::chrono::steady_clock::now();
  auto e = timer.Add(Context(), 20ms,
                     [&](const Context&) {
                       std::lock_guard<std::mutex> g(mu);
                       at.push_back(std::chrono::steady_clock::now());
                     },
                     {.name = "real", .singleton = true});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> g(mu);
    return at.size() >= 3;
  }));
  e->Close();  // no run starts after this returns
  // The default timer outlives the test, so a run already handed over must finish before mu and at
  // go out of scope.
  ASSERT_TRUE(Eventually([&] { return e->InProgress() == 0; }));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_GE(at.front() - added, 20ms);  // never early
  // The third run cannot come before the third tick at 3 * 20 ms; merged late ticks only push it
  // later. Singleton runs do not overlap, so the times are in order.
  EXPECT_GE(at[2] - added, 60ms);
}

}  // namespace
}  // namespace platform::timer
