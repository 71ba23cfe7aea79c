#include "platform/cache/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace platform::cache {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when a test says so.
struct FakeClock {
  using rep = std::chrono::nanoseconds::rep;
  using period = std::chrono::nanoseconds::period;
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<FakeClock>;
  static constexpr bool is_steady = true;
  static inline std::atomic<rep> ticks{1'000'000'000};
  static time_point now() { return time_point(duration(ticks.load())); }
  static void advance(duration d) { ticks += d.count(); }
};

using TestCache = Cache<std::string, FakeClock>;

TEST(Cache, EntriesLiveForTheirOwnLifetime) {
  TestCache c;
  c.Set("short", "a", 1s);
  c.Set("long", "b", 10s);
  c.Set("forever", "c", 0s);
  EXPECT_EQ(c.Get("short"), "a");
  EXPECT_TRUE(c.Contains("long"));

  FakeClock::advance(1s);  // an entry is gone exactly at its expiry
  EXPECT_EQ(c.Get("short"), std::nullopt);
  EXPECT_FALSE(c.Contains("short"));
  EXPECT_EQ(c.Get("long"), "b");

  FakeClock::advance(1h);
  EXPECT_EQ(c.Get("long"), std::nullopt);
  EXPECT_EQ(c.Get("forever"), "c");

  // A rewrite renews the lifetime; a negative one forgets the key.
  c.Set("k", "1", 1s);
  FakeClock::advance(900ms);
  c.Set("k", "2", 1s);
  FakeClock::advance(900ms);
  EXPECT_EQ(c.Get("k"), "2");
  c.Set("k", "3", -1s);
  EXPECT_FALSE(c.Contains("k"));
}

TEST(Cache, RemoveAndPrefixRemovalCountLiveEntriesOnly) {
  TestCache c;
  c.Set("user:1", "a", 10s);
  c.Set("user:2", "b", 10s);
  c.Set("user:3", "c", 1s);
  c.Set("file:1", "d", 10s);
  FakeClock::advance(2s);
  EXPECT_EQ(c.RemovePrefix("user:"), 2U);
  EXPECT_EQ(c.Get("file:1"), "d");
  EXPECT_TRUE(c.Remove("file:1"));
  EXPECT_FALSE(c.Remove("file:1"));
  EXPECT_EQ(c.Size(), 0U);
}

TEST(Cache, ExpiredEntriesAreSweptSoMemoryFollowsLiveOnes) {
  TestCache c({.shards = 4, .sweep_interval = 1000ms});
  for (int i = 0; i < 1000; ++i) c.Set("trace-" + std::to_string(i), "flags", 1s);
  EXPECT_EQ(c.Size(), 1000U);
  FakeClock::advance(2s);
  // Writes past the sweep interval clear their part of everything expired, without any read.
  for (int i = 0; i < 64; ++i) c.Set("fresh-" + std::to_string(i), "flags", 1s);
  EXPECT_EQ(c.Size(), 64U);

  FakeClock::advance(2s);
  EXPECT_EQ(c.Sweep(), 64U);
  EXPECT_EQ(c.Size(), 0U);
}

TEST(Cache, GroupRemovalDropsExactlyTheGroupAndGroupsLeaveWithTheirEntries) {
  TestCache c({.shards = 4, .sweep_interval = 1000ms});
  for (int i = 0; i < 40; ++i) c.Set("a:" + std::to_string(i), "v", 10s, "a");
  c.Set("ab:1", "v", 10s, "ab");  // a group whose name begins the same
  c.Set("none", "v", 10s);
  c.Set("moved", "v", 10s, "a");
  c.Set("moved", "w", 10s, "b");  // a rewrite into another group leaves the first
  c.Set("short", "v", 1s, "a");
  FakeClock::advance(2s);
  EXPECT_EQ(c.RemoveGroup("a"), 40U) << "live entries only";
  EXPECT_EQ(c.RemoveGroup("a"), 0U);
  EXPECT_EQ(c.RemoveGroup(""), 0U);
  EXPECT_EQ(c.Get("ab:1"), "v");
  EXPECT_EQ(c.Get("none"), "v");
  EXPECT_EQ(c.Get("moved"), "w");
  EXPECT_EQ(c.Size(), 3U);
  EXPECT_EQ(c.Groups(), 2U);

  // However an entry leaves (removal, a rewrite without a group, expiry and a sweep, a read of it
  // expired, a removal by key match), its group goes when it was the last one.
  c.Remove("ab:1");
  c.Set("moved", "x", 10s);
  EXPECT_EQ(c.Groups(), 0U);
  c.Set("swept", "v", 1s, "s");
  c.Set("read", "v", 1s, "r");
  c.Set("matched", "v", 10s, "m");
  FakeClock::advance(2s);
  EXPECT_EQ(c.Get("read"), std::nullopt);
  EXPECT_EQ(c.Sweep(), 1U);
  EXPECT_EQ(c.RemovePrefix("match"), 1U);
  EXPECT_EQ(c.Groups(), 0U);
  // A key that comes back joins its new group only.
  c.Set("swept", "v", 10s, "t");
  EXPECT_EQ(c.RemoveGroup("s"), 0U);
  EXPECT_EQ(c.RemoveGroup("t"), 1U);
  EXPECT_EQ(c.Size(), 2U);
}

TEST(Cache, ConcurrentReadersAndWritersAgree) {
  Cache<int> c;
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        const std::string key = std::to_string(t) + ":" + std::to_string(i % 97);
        // Each thread's keys move between two groups of its own, which it drops now and then.
        const std::string group = std::to_string(t) + (i % 2 == 0 ? "even" : "odd");
        c.Set(key, i, 1min, group);
        auto v = c.Get(key);
        if (!v || *v != i) ++wrong;
        if (i % 13 == 0) c.Remove(key);
        if (i % 101 == 0) c.RemoveGroup(group);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(c.Size(), 4U * 97U);
  EXPECT_LE(c.Groups(), 8U);
}

}  // namespace
}  // namespace platform::cache
