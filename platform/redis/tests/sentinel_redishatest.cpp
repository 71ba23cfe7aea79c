// Against a master, its replica and three sentinels (scripts/redis.sh group): the master found through
// the sentinels, a switch-over ordered by them (the old master answers READONLY), and the master killed
// while writers run (the sentinels promote the replica; the client goes on without a restart).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/redis/client.h"
#include "platform/redis/testing/sentinel_group.h"
#include "platform/testing/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/ports.h"
#include "platform/testing/process.h"
#include "platform/testing/timing.h"

namespace platform::redis {
namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::EnvOr;
using platform::testing::Eventually;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;

namespace group = platform::redis::testing;
constexpr std::string_view kMaster = group::kMasterName;
const base::Context kCtx = base::Context::Background();

Options sentinelOptions() {
  Options o;
  o.address.clear();
  // A first entry where nobody listens: the client goes on to the next sentinel.
  o.sentinels = {platform::testing::Loopback(platform::testing::FreePort()), group::Address(2), group::Address(3),
                 group::Address(4)};
  o.master_name = std::string(kMaster);
  o.sentinel_password = group::SentinelPass();
  o.command_timeout = std::chrono::seconds(6);
  return o;
}

// The group directory's side ("master" or "replica") that listens on the port of `address`.
std::string sideOf(const std::string& address) { return address == group::Address(0) ? "master" : "replica"; }

std::string role(const std::string& address) {
  Options o;
  o.address = address;
  o.command_timeout = milliseconds(500);
  Client c(o);
  auto r = c.Do(kCtx, {"ROLE"});
  return r.ok() && !r->elements.empty() ? r->elements[0].str : "";
}

// Writers on threads of their own, each SET of a fresh value timed, until stopped.
class Writers {
 public:
  struct Tally {
    int sent = 0;
    int ok = 0;
    std::map<std::string, int> errors;  // text (with its outcome) -> count
    Clock::time_point last_error{};
    Clock::time_point first_ok_after_error{};
  };

  Writers(Client& client, int threads) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, &client, t] {
        for (int i = 0; !stop_.load(); ++i) {
          const std::string key = "test:sentinel:" + std::to_string(t);
          const base::Error e = client.Set(kCtx, key, std::to_string(i), std::chrono::seconds(60));
          const auto now = Clock::now();
          std::lock_guard lock(mu_);
          ++tally_.sent;
          if (e) {
            ++tally_.errors[e.Text() + " (" + std::string(base::OutcomeName(e.Outcome())) + ")"];
            tally_.last_error = now;
            tally_.first_ok_after_error = {};
          } else {
            ++tally_.ok;
            if (tally_.first_ok_after_error == Clock::time_point{}) tally_.first_ok_after_error = now;
            last_ok_ = now;
          }
        }
      });
    }
  }
  ~Writers() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  Tally Get() {
    std::lock_guard lock(mu_);
    return tally_;
  }
  int Ok() {
    std::lock_guard lock(mu_);
    return tally_.ok;
  }
  Clock::time_point LastOk() {
    std::lock_guard lock(mu_);
    return last_ok_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Tally tally_;
  Clock::time_point last_ok_{};
  std::vector<std::thread> threads_;
};

void report(const char* what, const Writers::Tally& t, double detected_ms, double recovered_ms) {
  std::printf(
      "%s: %d writes sent, %d succeeded, %d failed, 0 unanswered; sentinels switched after %.0f ms, "
      "writes succeeded again after %.0f ms\n",
      what, t.sent, t.ok, t.sent - t.ok, detected_ms, recovered_ms);
  for (const auto& [text, n] : t.errors) std::printf("  %d x %s\n", n, text.c_str());
}

TEST(SentinelTest, FindsTheMasterThroughTheSentinelsForEveryDatabase) {
  Options o = sentinelOptions();
  Client c(o);
  const base::Error found = c.Set(kCtx, "test:sentinel:found", "1", std::chrono::seconds(60));
  ASSERT_FALSE(found) << found.Text();
  EXPECT_EQ(*c.Get(kCtx, "test:sentinel:found"), "1");
  // Database 1 (the token records) through the same sentinels reaches the same master.
  o.db = 1;
  Client token(o);
  ASSERT_FALSE(token.Set(kCtx, "test:sentinel:db1", "x", std::chrono::seconds(60)));
  Options direct;
  direct.address = group::MasterBySentinel();
  direct.db = 1;
  Client master(direct);
  EXPECT_EQ(*master.Get(kCtx, "test:sentinel:db1"), "x");

  // The replica acknowledges a write that asks for it.
  EXPECT_FALSE(c.Set(kCtx, "test:sentinel:acked", "1", std::chrono::seconds(60), Acks{.replicas = 1}));

  // A master the sentinels do not know: a clear error within the deadline, nothing sent.
  o.master_name = "no-such-master";
  o.command_timeout = milliseconds(800);
  Client lost(o);
  const auto started = Clock::now();
  auto r = lost.Get(kCtx, "k");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Text(), HasSubstr("no sentinel gave the address of master \"no-such-master\""));
  // The sentinels' own answer, unless a loaded machine let the deadline end the asking first.
  EXPECT_THAT(r.error().Text(), ::testing::AnyOf(HasSubstr("knows no master named"), HasSubstr("deadline exceeded")));
  EXPECT_EQ(r.error().Outcome(), base::Outcome::kNotDone);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(2))
      << std::chrono::duration_cast<milliseconds>(Clock::now() - started).count() << " ms";

  // A wrong sentinel password is named as the sentinel's refusal.
  o = sentinelOptions();
  if (!o.sentinel_password.empty()) {
    o.sentinel_password = "wrong";
    o.command_timeout = milliseconds(800);
    Client refused(o);
    auto w = refused.Get(kCtx, "k");
    ASSERT_FALSE(w.ok());
    EXPECT_THAT(w.error().Text(), HasSubstr("AUTH"));
  }
}

// A switch-over the sentinels order: the old master turns replica under the writers' connections and
// answers their writes READONLY; those did not run, and go to the new master within their deadline.
TEST(SentinelTest, SwitchOverMovesTheWritesToTheNewMaster) {
  Client c(sentinelOptions());
  ASSERT_FALSE(c.Set(kCtx, "test:sentinel:warm", "1", std::chrono::seconds(60)));
  const std::string before = group::MasterBySentinel();
  ASSERT_FALSE(before.empty());
  Writers writers(c, 4);
  ASSERT_TRUE(Eventually([&] { return writers.Ok() > 50; }));
  Options s;
  s.address = group::Address(3);
  s.password = group::SentinelPass();
  Client sentinel(s);
  const auto ordered = Clock::now();
  ASSERT_TRUE(sentinel.Do(kCtx, {"SENTINEL", "FAILOVER", kMaster}).ok());
  std::string after;
  ASSERT_TRUE(Eventually([&] { return (after = group::MasterBySentinel()) != before && !after.empty(); }));
  const auto switched = Clock::now();
  ASSERT_TRUE(Eventually([&] { return role(before) == "slave"; }));
  // Writes land on the new master from then on.
  const int seen = writers.Ok();
  ASSERT_TRUE(Eventually([&] { return writers.Ok() > seen + 50; }));
  writers.Stop();
  const Writers::Tally t = writers.Get();
  report("switch-over", t, platform::testing::MillisBetween(ordered, switched),
         t.errors.empty() ? 0.0 : platform::testing::MillisBetween(ordered, t.first_ok_after_error));
  // A write refused READONLY is not done and was sent again; none may fail as not done.
  for (const auto& [text, n] : t.errors) EXPECT_THAT(text, Not(HasSubstr("(not done)"))) << text;
  EXPECT_EQ(role(after), "master");
  Options direct;
  direct.address = after;
  Client master(direct);
  EXPECT_FALSE(master.Get(kCtx, "test:sentinel:0")->empty());
}

// The master killed while writers run: the sentinels see it down, promote the replica, and the same
// client writes to it. The killed server is started again, and the sentinels make it a replica.
TEST(SentinelTest, MasterKilledTheReplicaTakesOverWithoutARestart) {
  Client c(sentinelOptions());
  ASSERT_FALSE(c.Set(kCtx, "test:sentinel:warm", "1", std::chrono::seconds(60)));
  const std::string before = group::MasterBySentinel();
  ASSERT_FALSE(before.empty());
  const std::string side = sideOf(before);
  const pid_t pid = platform::testing::PidFrom(group::GroupDir() + "/" + side + "/redis.pid");
  ASSERT_GT(pid, 0);
  Writers writers(c, 4);
  ASSERT_TRUE(Eventually([&] { return writers.Ok() > 50; }));
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::string after;
  ASSERT_TRUE(Eventually([&] { return (after = group::MasterBySentinel()) != before && !after.empty(); },
                         std::chrono::seconds(30)));
  const auto switched = Clock::now();
  ASSERT_TRUE(Eventually([&] { return writers.LastOk() > switched; }, std::chrono::seconds(10)));
  const int seen = writers.Ok();
  ASSERT_TRUE(Eventually([&] { return writers.Ok() > seen + 50; }));
  writers.Stop();
  const Writers::Tally t = writers.Get();
  report("master killed", t, platform::testing::MillisBetween(killed, switched),
         platform::testing::MillisBetween(killed, t.first_ok_after_error));
  // Each failure is a write whose reply was lost with the master (unknown) or one that found no master
  // until its deadline; every call came back.
  for (const auto& [text, n] : t.errors) EXPECT_THAT(text, HasSubstr("redis: ")) << text;
  EXPECT_EQ(role(after), "master");

  const std::string rejoin = "bash " + EnvOr("OSS_SOURCE_DIR", ".") + "/scripts/redis.sh rejoin " + group::GroupDir() +
                             " " + side + " " + after + " >/dev/null";
  ASSERT_EQ(std::system(rejoin.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return role(before) == "slave"; }, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace platform::redis
