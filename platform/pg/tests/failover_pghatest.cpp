// Against a primary and its streaming standby (scripts/pg.sh pair): cancels while the postmaster is
// stopped, and the pool across a server that turns read-only and across a promotion.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg/database.h"
#include "platform/testing/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process.h"

namespace platform::pg {
namespace {

using Clock = std::chrono::steady_clock;
using platform::testing::Eventually;
using std::chrono::milliseconds;
const auto env = platform::testing::EnvOr;

int primaryPort() { return std::stoi(env("OSS_TEST_PGHA_PORT", "15532")); }
int standbyPort() { return primaryPort() + 1; }
std::string pairDir() { return env("OSS_TEST_PGHA_DIR", "/tmp/pgha"); }
std::string dsn(int port, const std::string& query = "") {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(port) + "/postgres" + (query.empty() ? "" : "?" + query);
}

// Runs scripts/pg.sh with the arguments; true when it succeeded.
bool pgScript(const std::string& args) {
  const std::string cmd = "bash " + env("OSS_SOURCE_DIR", ".") + "/scripts/pg.sh " + args + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// The postmaster's pid, which pg.sh keeps beside the cluster wherever that lies.
pid_t postmasterPid(const std::string& server) {
  return platform::testing::PidFrom(pairDir() + "/" + server + "/pg.pid");
}

// Entries of /proc/self/fd that are sockets, and threads of this process.
int sockets() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    char target[64] = {};
    const std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (::readlink(path.c_str(), target, sizeof target - 1) > 0 && std::string_view(target).rfind("socket:", 0) == 0) {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}
int threads() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n;
}

// A stopped postmaster: its backends go on, new connections and cancel requests wait unanswered.
using StoppedPostmaster = platform::testing::Paused;

// Opens `n` connections of the pool at once, so that many sit idle afterwards.
void warm(Database& db, int n) {
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) {
    ts.emplace_back([&] { (void)db.GetAll(base::Context(), "SELECT pg_sleep(0.1)"); });
  }
  for (auto& t : ts) t.join();
}

std::int64_t sessions(Database& admin, const std::string& app) {
  auto r =
      admin.GetAll(base::Context(), "SELECT count(*) AS n FROM pg_stat_activity WHERE application_name = ?", {app});
  return r.ok() ? *r->front().Get("n")->AsInt() : -1;
}

class PairTest : public ::testing::Test {
 protected:
  static std::shared_ptr<Database> open(const std::string& link, std::size_t max_open,
                                        milliseconds grace = milliseconds(10000)) {
    Options o;
    o.link = link;
    o.name = "pair";
    o.max_open = max_open;
    o.statement_timeout = milliseconds(5000);
    o.cancel_grace = grace;
    return Database::Open(o);
  }
  base::Context ctx_;
};

// The cancel of a statement that answered first reaches the server late, while another caller's
// statement runs: it must not be that statement's connection.
TEST_F(PairTest, LateCancelNeverHitsAnotherCallersStatement) {
  auto db = open(dsn(primaryPort()), 2);
  warm(*db, 2);
  ASSERT_EQ(db->GetStats().idle, 2U);
  StoppedPostmaster pm({postmasterPid("primary")});
  // Past its deadline at 100 ms; its cancel waits in PQcancel for the stopped postmaster while the
  // statement answers at 400 ms.
  auto first = db->GetAll(ctx_.WithDeadline(Clock::now() + milliseconds(100)), "SELECT pg_sleep(0.4) IS NULL AS x");
  ASSERT_TRUE(first.ok()) << first.error().Text();
  // The postmaster resumes and delivers the late cancel while the next statement runs.
  const base::Context resume = WithSentHook(ctx_, [&] { pm.Resume(); });
  auto second = db->GetAll(resume, "SELECT pg_sleep(0.5) IS NULL AS x");
  EXPECT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ(db->GetStats().open, 1U) << "the connection that had a cancel sent was lent again";
}

// Eight statements time out with the postmaster stopped: the cancels take two threads and two sockets
// at most, every statement ends within its bound, and the pool's connections are closed.
TEST_F(PairTest, CancelsAgainstAStoppedPostmasterAreBounded) {
  constexpr int kStatements = 8;
  auto db = open(dsn(primaryPort()), kStatements, milliseconds(1500));
  warm(*db, kStatements);
  ASSERT_EQ(db->GetStats().idle, static_cast<std::size_t>(kStatements));
  const int threads0 = threads();
  const int sockets0 = sockets();
  {
    StoppedPostmaster pm({postmasterPid("primary")});
    std::vector<base::Error> errors(kStatements);
    std::vector<Clock::duration> took(kStatements);
    std::vector<std::thread> ts;
    for (int i = 0; i < kStatements; ++i) {
      ts.emplace_back([&, i] {
        const auto started = Clock::now();
        auto r = db->GetAll(ctx_.WithDeadline(started + milliseconds(100)), "SELECT pg_sleep(4)");
        took[i] = Clock::now() - started;
        if (!r.ok()) errors[i] = r.error();
      });
    }
    for (auto& t : ts) t.join();
    int not_sent = 0;
    int not_answered = 0;
    for (int i = 0; i < kStatements; ++i) {
      ASSERT_TRUE(errors[i]) << "statement " << i << " succeeded";
      EXPECT_EQ(errors[i].Outcome(), base::Outcome::kUnknown) << errors[i].Text();
      // The deadline, then the queue's 1 s or the grace's 1.5 s, and some slack for a busy machine.
      EXPECT_LT(took[i], milliseconds(100 + 1500 + 1000)) << errors[i].Text();
      if (errors[i].Text().find("its cancel was not sent") != std::string::npos) ++not_sent;
      if (errors[i].Text().find("the cancel was not answered") != std::string::npos) ++not_answered;
    }
    const auto longest = *std::max_element(took.begin(), took.end());
    std::printf("stopped postmaster: %d statements ended within %lld ms, %d more threads, %d more sockets\n",
                kStatements, static_cast<long long>(std::chrono::duration_cast<milliseconds>(longest).count()),
                threads() - threads0, sockets() - (sockets0 - kStatements));
    // Two cancels are stuck in PQcancel; the other six were dropped unsent.
    EXPECT_EQ(not_answered, 2);
    EXPECT_EQ(not_sent, kStatements - 2);
    EXPECT_LE(threads() - threads0, 2) << "cancel threads";
    EXPECT_LE(sockets() - (sockets0 - kStatements), 2) << "sockets beside the two stuck cancels";
    EXPECT_EQ(db->GetStats().open, 0U);
  }
  // Resumed: the pool connects again.
  auto again = db->GetAll(ctx_, "SELECT 1 AS one");
  ASSERT_TRUE(again.ok()) << again.error().Text();
}

// The standby listed first: the driver's read-write target takes the primary.
TEST_F(PairTest, MultiHostLinkWritesThroughThePrimary) {
  auto db = open("postgresql://postgres@127.0.0.1:" + std::to_string(standbyPort()) +
                     ",127.0.0.1:" + std::to_string(primaryPort()) + "/postgres",
                 2);
  auto r = db->GetAll(ctx_, "SELECT NOT pg_is_in_recovery() AS primary");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(*r->front().Get("primary"), Value(true));
}

// A server that refuses writes as read-only: the statement is not done, and every connection of that
// server is dropped (the link chose "any" itself, so the fresh one reaches the same standby).
TEST_F(PairTest, ReadOnlyRefusalDropsTheServersConnections) {
  auto db = open(dsn(standbyPort(), "target_session_attrs=any&application_name=pg_readonly"), 4);
  auto admin = open(dsn(standbyPort(), "target_session_attrs=any"), 1);
  warm(*db, 3);
  ASSERT_EQ(sessions(*admin, "pg_readonly"), 3);
  auto w = db->Exec(ctx_, "CREATE TABLE never_made (id bigint)");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().Details().sqlstate, "25006") << w.error().Text();
  EXPECT_EQ(w.error().Outcome(), base::Outcome::kNotDone);
  EXPECT_TRUE(Eventually([&] { return sessions(*admin, "pg_readonly") == 0; }))
      << sessions(*admin, "pg_readonly") << " connections of the read-only server left";
  EXPECT_EQ(db->GetStats().open, 0U);
}

// The primary stops under a statement and the standby is promoted: the statement in flight is
// uncertain, those during the gap are not done, and the first one after the promotion succeeds on the
// new primary without a restart of the pool. Leaves a fresh pair behind.
TEST_F(PairTest, PrimaryStoppedAndStandbyPromoted) {
  struct Restore {
    ~Restore() { EXPECT_TRUE(pgScript("pair " + pairDir() + " " + std::to_string(primaryPort()))); }
  } restore;
  const std::string link = "postgresql://postgres@127.0.0.1:" + std::to_string(primaryPort()) +
                           ",127.0.0.1:" + std::to_string(standbyPort()) + "/postgres?application_name=pg_failover";
  auto db = open(link, 4);
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE failover_items (id bigint PRIMARY KEY)").ok());
  // A pair just made may not stream yet; a standby that never received the table would be promoted
  // without it, which is replication's lag, not the pool's failover.
  auto standby = open(dsn(standbyPort(), "target_session_attrs=any"), 1);
  ASSERT_TRUE(Eventually([&] {
    auto seen = standby->GetAll(ctx_, "SELECT (to_regclass('failover_items') IS NOT NULL)::text AS seen");
    return seen.ok() && !seen->empty() && *seen->front().Get("seen") == Value("true");
  })) << "the standby never received the table";
  warm(*db, 3);

  base::Error in_flight;
  std::atomic<bool> sent{false};
  std::thread t([&] {
    const base::Context hooked = WithSentHook(ctx_, [&] { sent = true; });
    auto r = db->Exec(hooked, "INSERT INTO failover_items SELECT 1 FROM pg_sleep(3)");
    if (!r.ok()) in_flight = r.error();
  });
  ASSERT_TRUE(Eventually([&] { return sent.load(); }));
  const auto stopped_at = Clock::now();
  ASSERT_TRUE(pgScript("stop " + pairDir() + "/primary"));
  t.join();
  ASSERT_TRUE(in_flight) << "the insert in flight succeeded";
  EXPECT_EQ(in_flight.Outcome(), base::Outcome::kUnknown) << in_flight.Text();

  // Nothing takes writes until the promotion.
  auto gap = db->Exec(ctx_, "INSERT INTO failover_items VALUES (2)");
  ASSERT_FALSE(gap.ok());
  EXPECT_EQ(gap.error().Outcome(), base::Outcome::kNotDone) << gap.error().Text();
  EXPECT_EQ(gap.error().Kind(), base::ErrorKind::kUnavailable) << gap.error().Text();

  ASSERT_TRUE(pgScript("promote " + pairDir() + "/standby"));
  const auto promoted_at = Clock::now();
  auto after = db->Exec(ctx_, "INSERT INTO failover_items VALUES (3)");
  ASSERT_TRUE(after.ok()) << after.error().Text();
  const auto served_at = Clock::now();
  auto rows =
      open(dsn(standbyPort()), 1)->GetAll(ctx_, "SELECT array_agg(id ORDER BY id)::text AS ids FROM failover_items");
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  EXPECT_EQ(*rows->front().Get("ids"), Value("{3}"));
  std::printf("failover: primary stopped to promoted %lld ms, promoted to first write %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(promoted_at - stopped_at).count()),
              static_cast<long long>(std::chrono::duration_cast<milliseconds>(served_at - promoted_at).count()));
}

}  // namespace
}  // namespace platform::pg
