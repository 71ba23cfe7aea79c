/*
 * Checks how text becomes a node number and what ids an IdGenerator hands out. Ids are tested
 * first for their bit layout, then for order and uniqueness while several threads share one
 * generator.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/db/hooks.h"

namespace common::db {
namespace {

TEST(IdTest, NodeFromEnvironment) {
  struct Case {
    const char* value;
    int node;  // -1: refused
  };
  // "0" and text that is not wholly a number fall back to node 1; a number out of range is
  // refused, even one too long for 64 bits.
  const std::vector<Case> cases = {
      {nullptr, 1}, {"", 1},        {"0", 1},     {"abc", 1}, {"12x", 1},
      {"5", 5},     {"1023", 1023}, {"1024", -1}, {"-1", -1}, {"99999999999999999999", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    auto n = nodeFromEnv(c.value);
    if (c.node < 0) {
      ASSERT_FALSE(n.ok());
      EXPECT_EQ(n.error().Text(), "Node number must be between 0 and 1023");
    } else {
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, c.node);
    }
  }
}

TEST(IdTest, LayoutAndIncreaseAcrossThreads) {
  IdGenerator gen(1023);
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::int64_t first = gen.Next();
  EXPECT_GT(first, 0);
  // Node 1023 sets all ten node bits, which sit above twelve lower bits and below the
  // milliseconds.
  EXPECT_EQ((first >> 12) & 1023, 1023);
  EXPECT_NEAR(static_cast<double>((first >> 22) + kIdEpochMs), static_cast<double>(before), 1000.0);

  // More than 4096 a millisecond from several threads: all distinct, each thread's increasing.
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::vector<std::int64_t>> got(kThreads);
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; each thread fills only its own vector.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) got[t].push_back(gen.Next());
    });
  }
  for (auto& t : ts) t.join();
  std::set<std::int64_t> all;
  for (const auto& v : got) {
    for (std::size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
    all.insert(v.begin(), v.end());
  }
  // The set drops duplicates, so 80000 entries mean no id came twice.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace common::db
