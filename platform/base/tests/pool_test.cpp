/*
 * Drives a pool of numbered fake connections through lending, reuse, replacement, expiry and
 * closing. The factory numbers connections from 1, so an id tells whether a lease got an old
 * connection or a new one, and the pool's counters confirm it. Leases give their connection back
 * when destroyed, so the inner blocks mark the moment of return. Long deadlines only guard against
 * hangs; short ones are meant to run out.
 */
#include "platform/base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace platform::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeConn {
  int id = 0;
  bool healthy = true;
};

// A pool of FakeConn numbered in the order the factory made them.
struct Fixture {
  // One connection by default, so a single held lease is enough to exhaust the pool.
  explicit Fixture(PoolOptions o = {.name = "fake", .max_size = 1}) : pool(std::move(o), hooks()) {}

  Pool<FakeConn>::Hooks hooks() {
    // The hook keeps a pointer to this fixture, so the fixture must stay where it was built.
    return {.open = [this](const CallDeadline&) -> Result<std::unique_ptr<FakeConn>> {
              // The exchange clears the flag, so just one open fails and the next succeeds.
              if (fail_next.exchange(false)) return Error::New("fake: connect refused");
              return std::make_unique<FakeConn>(FakeConn{++made});
            },
            .healthy = [](FakeConn& c) { return c.healthy; },
            .reusable = {}};
  }

  // Declared before the pool, so the counters the factory uses are ready before it and destroyed
  // after it.
  std::atomic<int> made{0};
  std::atomic<bool> fail_next{false};
  Pool<FakeConn> pool;
};

TEST(Pool, ReusesAReturnedConnection) {
  Fixture f;
  {
    auto l = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->id, 1);
  }
  auto l = f.pool.Acquire(Clock::now() + 1s);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->id, 1);
  EXPECT_EQ(f.pool.GetStats().opened, 1U);
}

TEST(Pool, WaitForAFreeSlotEndsAtTheDeadlineWithAClearError) {
  Fixture f;
  auto held = f.pool.Acquire(Clock::now() + 1s);
  ASSERT_TRUE(held.ok());
  // The lease is held by this same thread, so no slot can come free and the wait has to run out.
  auto late = f.pool.Acquire(Clock::now() + 30ms);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().Text(), "fake: no free connection before the deadline (all 1 in use)");
  EXPECT_EQ(late.error().Kind(), ErrorKind::kExhausted);
  EXPECT_TRUE(late.error().Retryable());
  // A context deadline sooner than the call's time-out bounds the wait as well.
  Context ctx = Context::Background().WithDeadline(Clock::now() + 30ms);
  EXPECT_FALSE(f.pool.Acquire(ctx, 1h).ok());
}

TEST(Pool, AWaiterGetsTheConnectionFreedByAnother) {
  Fixture f;
  // An optional lets the other thread end the lease at a chosen moment with reset.
  std::optional<Pool<FakeConn>::Lease> held;
  {
    auto l = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
    held.emplace(std::move(*l));
  }
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    held.reset();
  });
  auto l = f.pool.Acquire(Clock::now() + 10s);  // a hang guard, not a timing
  releaser.join();
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->id, 1);
}

TEST(Pool, BrokenAndUnhealthyConnectionsAreReplaced) {
  Fixture f;
  {
    auto l = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
    l->Discard();  // its user saw it break
  }
  {
    auto l = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
    // Number 2 shows that the discarded connection was not lent again.
    EXPECT_EQ((*l)->id, 2);
    (*l)->healthy = false;  // goes bad while idle
  }
  auto l = f.pool.Acquire(Clock::now() + 1s);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->id, 3);
  const auto stats = f.pool.GetStats();
  // One was discarded by its user and one failed the health check when it was next asked for.
  EXPECT_EQ(stats.discarded, 2U);
  EXPECT_EQ(stats.open, 1U);
}

TEST(Pool, AFailedOpenFreesItsSlot) {
  Fixture f;
  f.fail_next = true;
  auto bad = f.pool.Acquire(Clock::now() + 1s);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "fake: connect refused");
  // With room for one connection, a slot lost to the failed open would make this call time out.
  auto good = f.pool.Acquire(Clock::now() + 1s);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(f.pool.GetStats().open, 1U);
}

TEST(Pool, IdleAndLifetimeLimitsCloseOldConnections) {
  Fixture idle({.name = "fake", .max_size = 2, .max_idle = 1ms});
  {
    auto l = idle.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
  }
  std::this_thread::sleep_for(5ms);
  {
    auto l = idle.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
    // The first connection sat idle for 5 ms against a limit of 1 ms, so a second was opened.
    EXPECT_EQ((*l)->id, 2);
  }
  std::this_thread::sleep_for(5ms);
  // Closes the idle connection without anyone asking for one.
  EXPECT_EQ(idle.pool.Prune(), 1U);
  EXPECT_EQ(idle.pool.GetStats().open, 0U);

  Fixture life({.name = "fake", .max_size = 1, .max_lifetime = 1ms});
  {
    auto l = life.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
    std::this_thread::sleep_for(5ms);
  }  // too old to be taken back
  EXPECT_EQ(life.pool.GetStats().open, 0U);
}

TEST(Pool, CloseEndsThePoolIdleConnectionsAtOnceLentOnesOnReturn) {
  {
    Fixture f({.name = "fake", .max_size = 2});
    auto a = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(a.ok());
    { ASSERT_TRUE(f.pool.Acquire(Clock::now() + 1s).ok()); }  // back at once: idle
    const PoolClosed closed = f.pool.Close();
    EXPECT_EQ(closed.idle, 1U);
    EXPECT_EQ(closed.lent, 1U);
    // The idle connection is gone; the one still lent counts as open until it comes back.
    EXPECT_EQ(f.pool.GetStats().open, 1U);
    { auto gone = std::move(*a); }
    EXPECT_EQ(f.pool.GetStats().open, 0U) << "a connection coming back after the close is closed";
    EXPECT_EQ(f.pool.GetStats().idle, 0U);
    auto late = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error().Text(), "fake: the pool is closed (the process is shutting down)");
    EXPECT_EQ(late.error().Kind(), ErrorKind::kUnavailable);
    EXPECT_FALSE(late.error().Retryable());
    // The lent connection has come back by now, so none is left to count.
    EXPECT_EQ(f.pool.Close().lent, 0U) << "a second close finds nothing";
  }
  {
    // A caller waiting for a slot is told at once, not at its deadline.
    Fixture f;
    auto held = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(held.ok());
    // Written by the waiter and read only after the join, so it needs no lock.
    std::optional<Error> waited;
    std::thread waiter([&] { waited = f.pool.Acquire(Clock::now() + 1min).error(); });
    std::this_thread::sleep_for(20ms);  // most likely waiting by now; told either way
    f.pool.Close();
    waiter.join();
    ASSERT_TRUE(waited.has_value());
    EXPECT_EQ(waited->Text(), "fake: the pool is closed (the process is shutting down)");
  }
}

TEST(Pool, ALeaseMayOutliveThePool) {
  std::optional<Pool<FakeConn>::Lease> kept;
  {
    Fixture f;
    auto l = f.pool.Acquire(Clock::now() + 1s);
    ASSERT_TRUE(l.ok());
    kept.emplace(std::move(*l));
  }
  // The fixture and its pool are gone here, yet the connection is still usable through the lease;
  // ending the lease must work too.
  EXPECT_EQ((*kept)->id, 1);
  kept.reset();
}

TEST(Pool, ManyThreadsNeverExceedTheBound) {
  Fixture f({.name = "fake", .max_size = 3});
  std::atomic<int> inUse{0};
  std::atomic<int> worst{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto l = f.pool.Acquire(Clock::now() + 10s);
        ASSERT_TRUE(l.ok());
        const int now = ++inUse;
        int w = worst.load();
        // Raises the recorded peak without a lock: a failed exchange reloads w, and the loop ends
        // once the peak is at least now.
        while (now > w && !worst.compare_exchange_weak(w, now)) {
        }
        // Counted down before the lease ends, so the count never exceeds the leases really held.
        --inUse;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(worst.load(), 3);
  // The 1600 acquisitions share the same few connections instead of opening new ones.
  EXPECT_LE(f.pool.GetStats().opened, 3U);
}

}  // namespace
}  // namespace platform::base
