#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/pg/database.h"
#include "platform/testing/env.h"

namespace platform::pg {
namespace {

std::string dsn() { return platform::testing::PgDsn(); }

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.link = dsn();
    o.name = "test";
    o.max_open = 4;
    o.statement_timeout = std::chrono::seconds(5);
    db_ = Database::Open(o);
    ASSERT_TRUE(db_->Exec(ctx_, "DROP TABLE IF EXISTS pg_items").ok());
    auto r = db_->Exec(ctx_,
                       "CREATE TABLE pg_items (id bigint PRIMARY KEY, name text UNIQUE, n bigint, "
                       "created_at timestamptz, updated_at timestamptz, deleted_at timestamptz)");
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  void TearDown() override { (void)db_->Exec(ctx_, "DROP TABLE IF EXISTS pg_items"); }

  base::Context ctx_;
  std::shared_ptr<Database> db_;
};

TEST_F(DatabaseTest, ModelWritesAndReadsBack) {
  Model m = db_->NewModel("pg_items");
  auto ins = m.Data(Rows{Row{{"id", 1}, {"name", "a"}, {"n", 10}}, Row{{"id", 2}, {"name", "b"}}}).Insert();
  ASSERT_TRUE(ins.ok()) << ins.error().Text();
  EXPECT_EQ(ins->rows_affected, 2);
  EXPECT_EQ(ins->last_insert_id, 2);

  auto one = db_->NewModel("pg_items").Where("name", "a").One();
  ASSERT_TRUE(one.ok()) << one.error().Text();
  ASSERT_TRUE(one->has_value());
  EXPECT_EQ(*(*one)->Get("n"), Value(10));
  EXPECT_NE((*one)->Get("created_at")->AsString(), nullptr);

  auto count = db_->NewModel("pg_items").Count();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 2);

  // Soft delete: the row stays, reads skip it unless unscoped.
  auto del = db_->NewModel("pg_items").Where("id", 1).Delete();
  ASSERT_TRUE(del.ok()) << del.error().Text();
  EXPECT_EQ(del->rows_affected, 1);
  EXPECT_EQ(*db_->NewModel("pg_items").Count(), 1);
  EXPECT_EQ(*db_->NewModel("pg_items").Unscoped().Count(), 2);

  // A row whose first selected column is null still exists.
  ASSERT_TRUE(db_->NewModel("pg_items").Data(Row{{"id", 3}}).Insert().ok());
  EXPECT_TRUE(*db_->NewModel("pg_items").Fields({"name"}).Where("id", 3).Exist());
  EXPECT_FALSE(*db_->NewModel("pg_items").Where("id", 4).Exist());

  auto none = db_->NewModel("pg_items").Where("name", "nobody").One();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(DatabaseTest, RefusalCarriesSqlstateAndIsDefinite) {
  ASSERT_TRUE(db_->NewModel("pg_items").Data(Row{{"id", 1}, {"name", "a"}}).Insert().ok());
  auto dup = db_->NewModel("pg_items").Data(Row{{"id", 1}, {"name", "z"}}).Insert();
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().Details().sqlstate, "23505");
  EXPECT_EQ(dup.error().Outcome(), base::Outcome::kNotDone);
  EXPECT_NE(dup.error().Text().find("duplicate key value violates unique constraint"), std::string::npos)
      << dup.error().Text();

  auto missing = db_->NewModel("pg_nothing_here").All();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), R"(pg: test: table "pg_nothing_here" does not exist)");

  // An id past 2^63-1 never reaches the server.
  auto big = db_->NewModel("pg_items").Where("id", std::uint64_t{1} << 63).All();
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().Text(), "pg: argument 9223372036854775808 is out of range: PostgreSQL integers end at 2^63-1");
}

TEST_F(DatabaseTest, TransactionCommitsRollsBackAndRethrows) {
  base::Error ok = db_->Transaction(ctx_, [&](const base::Context& tx) {
    return db_->NewModel("pg_items").Ctx(tx).Data(Row{{"id", 1}, {"name", "kept"}}).Insert().error();
  });
  EXPECT_FALSE(ok) << ok.Text();

  base::Error failed = db_->Transaction(ctx_, [&](const base::Context& tx) {
    EXPECT_TRUE(db_->NewModel("pg_items").Ctx(tx).Data(Row{{"id", 2}, {"name", "gone"}}).Insert().ok());
    return base::Error::New("changed my mind").WithOutcome(base::Outcome::kDone);
  });
  EXPECT_EQ(failed.Text(), "changed my mind");
  EXPECT_EQ(failed.Outcome(), base::Outcome::kNotDone) << "a rolled-back transaction left nothing";

  EXPECT_THROW(db_->Transaction(
                   ctx_,
                   [&](const base::Context& tx) -> base::Error {
                     EXPECT_TRUE(db_->NewModel("pg_items").Ctx(tx).Data(Row{{"id", 3}, {"name", "x"}}).Insert().ok());
                     throw std::runtime_error("boom");
                   }),
               std::runtime_error);

  auto names = db_->NewModel("pg_items").Order("id").Array("name");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(*names, (std::vector<Value>{"kept"}));
  // The pool got its connections back, none left inside a transaction block.
  auto plain = db_->GetAll(ctx_, "SELECT 1 AS one");
  ASSERT_TRUE(plain.ok());
}

// The hook runs while the server works on the statement, once, and not for what the statement never
// sent.
TEST_F(DatabaseTest, SentHookRunsOnceWhileTheStatementRuns) {
  int calls = 0;
  std::chrono::steady_clock::time_point at;
  const base::Context hooked = WithSentHook(ctx_, [&] {
    ++calls;
    at = std::chrono::steady_clock::now();
  });
  const auto started = std::chrono::steady_clock::now();
  auto slow = db_->GetAll(hooked, "SELECT pg_sleep(0.3) IS NULL AS x");
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.ok()) << slow.error().Text();
  EXPECT_EQ(calls, 1);
  // Called once the statement was sent: the server's sleep lies between the call and the result (a
  // bound from the start would count the wait for a connection too).
  EXPECT_GE(at, started);
  EXPECT_GE(ended - at, std::chrono::milliseconds(250)) << "not called until the statement was done";
  ASSERT_TRUE(db_->GetAll(hooked, "SELECT 1 AS one").ok());
  EXPECT_EQ(calls, 1) << "a second statement under the same context";

  // Inside a transaction the first statement calls it, not BEGIN; a statement refused before it is
  // sent does not.
  int tx_calls = 0;
  base::Error e = db_->Transaction(ctx_, [&](const base::Context& tx) {
    const base::Context h = WithSentHook(tx, [&] { ++tx_calls; });
    EXPECT_FALSE(db_->GetAll(h, "SELECT ? AS big", {std::uint64_t{1} << 63}).ok());
    EXPECT_EQ(tx_calls, 0);
    return db_->NewModel("pg_items").Ctx(h).Data(Row{{"id", 1}, {"name", "in-tx"}}).Insert().error();
  });
  EXPECT_FALSE(e) << e.Text();
  EXPECT_EQ(tx_calls, 1);
}

// A statement past its deadline: the server's answer to the cancel says what happened to it, and the
// connection, which had a cancel sent, is closed whatever the answer.
TEST_F(DatabaseTest, CancelledStatementOutcomeFollowsTheServersAnswer) {
  using std::chrono::milliseconds;
  using Clock = base::Context::Clock;
  struct Case {
    const char* name;
    bool stop_backend;     // the backend never answers (SIGSTOP)
    milliseconds late;     // the owner's stop (a late deadline), 0: none
    bool uncertain;        // the outcome: unknown, or not done
    const char* text;      // in the error's text
    milliseconds at_most;  // the call's length
  };
  const Case cases[] = {
      {"answered", false, milliseconds(0), false, "canceling statement due to user request", milliseconds(2000)},
      {"no answer within the grace", true, milliseconds(0), true, "the cancel was not answered", milliseconds(2000)},
      {"grace ended by the stop", true, milliseconds(500), true, "the cancel was not answered", milliseconds(1500)},
      {"cut off by the stop", false, milliseconds(150), true, "context deadline exceeded while the statement ran",
       milliseconds(1000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = db_->options();
    o.max_open = 1;
    o.cancel_grace = milliseconds(800);
    auto db = Database::Open(o);
    auto pid = db->GetAll(ctx_, "SELECT pg_backend_pid() AS pid");
    ASSERT_TRUE(pid.ok()) << pid.error().Text();
    const pid_t backend = static_cast<pid_t>(*pid->front().Get("pid")->AsInt());
    // The owner's stop comes while the statement runs, as a shut-down's does.
    auto late = std::make_shared<base::LateDeadline>();
    const milliseconds fixed = c.late.count() > 0 && !c.stop_backend ? milliseconds(10000) : milliseconds(150);
    base::Context ctx = WithSentHook(ctx_.WithDeadline(Clock::now() + fixed).WithLateDeadline(late), [&] {
      if (c.stop_backend) ::kill(backend, SIGSTOP);
      if (c.late.count() > 0) late->Set(Clock::now() + c.late);
    });
    const auto started = Clock::now();
    // A stopped backend may still run its statement once it resumes (it may not have read it yet), so
    // only the cases whose backend runs on write.
    auto r = c.stop_backend ? db->Exec(ctx, "SELECT pg_sleep(3)")
                            : db->Exec(ctx, "INSERT INTO pg_items (id, name) SELECT 1, 'late' FROM pg_sleep(3)");
    const auto took = Clock::now() - started;
    if (c.stop_backend) ::kill(backend, SIGCONT);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Kind(), base::ErrorKind::kTimeout) << r.error().Text();
    EXPECT_EQ(r.error().Outcome(), c.uncertain ? base::Outcome::kUnknown : base::Outcome::kNotDone) << r.error().Text();
    EXPECT_NE(r.error().Text().find(c.text), std::string::npos) << r.error().Text();
    if (!c.uncertain) {
      EXPECT_EQ(r.error().Details().sqlstate, "57014");
    }
    EXPECT_LE(took, c.at_most);
    EXPECT_EQ(db->GetStats().open, 0U) << "a connection that had a cancel sent went back to the pool";
    auto after = db->GetAll(ctx_, "SELECT 2 AS two");
    ASSERT_TRUE(after.ok()) << after.error().Text();
    EXPECT_EQ(*after->front().Get("two"), Value(2));
  }
  // The cancelled inserts left nothing.
  auto rows = db_->GetAll(ctx_, "SELECT count(*) AS n FROM pg_items");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->front().Get("n"), Value(0));
}

TEST_F(DatabaseTest, TextWithANulByteIsRefusedNotCut) {
  auto r = db_->Exec(ctx_, "INSERT INTO pg_items (id, name) VALUES (?, ?)", {1, std::string("al\0ice", 6)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "pg: text parameter $2 holds a NUL byte");
  EXPECT_EQ(r.error().Outcome(), base::Outcome::kNotDone);
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(*db_->NewModel("pg_items").Count(), 0);
}

TEST_F(DatabaseTest, ConnectionKilledUnderAStatementIsUncertainAndReplaced) {
  auto pid = db_->GetAll(ctx_, "SELECT pg_backend_pid() AS pid");
  ASSERT_TRUE(pid.ok());
  // Another session ends ours while it runs a statement.
  Options o = db_->options();
  auto killer = Database::Open(o);
  std::thread t([&] {
    // Until the statement runs (it may wait for its connection first on a busy machine).
    for (int i = 0; i < 400; ++i) {
      auto killed = killer->GetAll(ctx_,
                                   "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                   "WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(3)%'");
      if (killed.ok() && !killed->empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = db_->GetAll(ctx_, "SELECT pg_sleep(3) AS s");
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kUnavailable) << r.error().Text();
  auto again = db_->GetAll(ctx_, "SELECT 3 AS three");
  ASSERT_TRUE(again.ok()) << again.error().Text();
}

TEST(DatabaseConfigTest, BadLinksAndUnreachableServers) {
  EXPECT_FALSE(CheckLink("postgresql://user:secret@127.0.0.1:5432/db"));
  base::Error bad = CheckLink("postgresql://user:s3cret@[::1/db");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Text().find("s3cret"), std::string::npos);
  EXPECT_TRUE(CheckLink("not a link"));

  Options o;
  o.link = "postgresql://postgres:hunter2@127.0.0.1:1/postgres";
  o.name = "down";
  auto db = Database::Open(o);
  auto r = db->GetAll(base::Context(), "SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Kind(), base::ErrorKind::kUnavailable);
  EXPECT_EQ(r.error().Outcome(), base::Outcome::kNotDone) << "nothing reached a server";
  EXPECT_EQ(r.error().Text().find("hunter2"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace platform::pg
