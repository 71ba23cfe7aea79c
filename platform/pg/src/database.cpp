/*
 * Runs SQL statements on pooled libpq connections, with transactions, metrics and a cache of table
 * columns on top. Query and Exec both go through run, which measures, and runStatement, which
 * numbers the placeholders, picks a connection and may send the statement a second time. A
 * transaction travels in the context: Transaction binds a leased connection to it, and statements
 * given that context find the connection through txOf instead of the pool. The pool's hooks decide
 * which connections may be lent again.
 */
#include "platform/pg/database.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <algorithm>
#include <atomic>

#include "canceller.h"
#include "connection.h"
#include "platform/base/pool.h"
#include "platform/metrics/metrics.h"

namespace platform::pg {

using internal::Clock;
using internal::Connection;
using ConnPool = base::Pool<Connection>;

namespace {

// The transaction a context is bound to, with the ones it was nested in (of other databases).
struct TxState {
  TxState(const Database* d, ConnPool::Lease l, std::shared_ptr<TxState> o)
      : db(d), lease(std::move(l)), outer(std::move(o)) {}
  const Database* db;
  ConnPool::Lease lease;
  std::mutex mu;  // a transaction's statements run one at a time, whichever task sends them
  std::shared_ptr<TxState> outer;
};
const base::ContextKey kTxKey{"pg.transaction"};
const base::ContextKey kSentKey{"pg.sent"};

// WithSentHook's function, spent by the first statement that goes out.
struct SentHook {
  std::function<void()> fn;
  std::atomic<bool> spent{false};
};

// Walks from the innermost transaction outwards. With a transaction on database A and one on B
// opened inside it, a lookup for A passes B's entry and finds A's through outer; a database with
// no entry gives null and its statements use the pool.
std::shared_ptr<TxState> txOf(const base::Context& ctx, const Database* db) {
  const auto* tx = ctx.GetAs<std::shared_ptr<TxState>>(kTxKey);
  for (std::shared_ptr<TxState> t = tx != nullptr ? *tx : nullptr; t; t = t->outer) {
    if (t->db == db) return t;
  }
  return nullptr;
}

std::string dbnameOf(const std::string& link) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(link.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  std::string name;
  if (opts == nullptr) return name;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "dbname" && o->val != nullptr) name = o->val;
  }
  // A second pass, because the user stands in only when no dbname was found anywhere in the option
  // list, whichever comes first. "user=app" alone gives "app", the default PostgreSQL itself
  // applies.
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "user" && o->val != nullptr && name.empty()) name = o->val;
  }
  PQconninfoFree(opts);
  return name;
}

// A failure before anything reached the server: the same statement may go out on a fresh connection.
bool sendFailed(const base::Error& e) {
  // The outcome alone is not enough: a statement the server refused is also kNotDone, but it
  // carries a SQLSTATE and would fail the same way again.
  const base::ErrorDetails d = e.Details();
  return d.kind == base::ErrorKind::kUnavailable && d.sqlstate.empty() && d.outcome == base::Outcome::kNotDone;
}

// A server that takes no writes refused the statement: it changed nothing, and a fresh connection
// goes to a server that takes them.
bool refusedReadOnly(const base::Error& e) { return e.Details().sqlstate == "25006"; }

// The link with target_session_attrs=read-write added when it does not choose its own: of several
// hosts (a primary and its standbys) only one that takes writes is used, and after a failover the
// new connections find the promoted one.
std::string readWriteLink(const std::string& link) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(link.c_str(), &err);
  if (err != nullptr) PQfreemem(err);
  // A link that can't be parsed goes on unchanged, so opening a connection reports the failure.
  if (opts == nullptr) return link;
  bool set = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::string_view(o->keyword) == "target_session_attrs" && o->val != nullptr && *o->val != '\0') set = true;
  }
  PQconninfoFree(opts);
  if (set) return link;
  const bool uri = link.rfind("postgresql://", 0) == 0 || link.rfind("postgres://", 0) == 0;
  if (!uri) return link + " target_session_attrs=read-write";
  return link + (link.find('?') == std::string::npos ? "?" : "&") + "target_session_attrs=read-write";
}

// The statement's first keyword as a label (SELECT, INSERT, ...): never its text.
std::string operationOf(std::string_view sql) {
  // Leading blanks and parentheses are skipped, so "(select 1)" counts as SELECT. Reading stops at
  // the first non-letter or after 16 letters, and text that starts otherwise, such as a "--"
  // comment, becomes OTHER.
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\n' || sql[i] == '\t' || sql[i] == '(')) ++i;
  std::string op;
  for (; i < sql.size() && op.size() < 16; ++i) {
    char c = sql[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    op += c;
  }
  return op.empty() ? "OTHER" : op;
}

// The handles of one kind of statement's metrics, looked up once per kind.
struct OpMetrics {
  metrics::Counter calls;
  metrics::Counter errors;
  metrics::Histogram duration;
};

}  // namespace

base::Context WithSentHook(const base::Context& ctx, std::function<void()> fn) {
  // Shared, so every statement run under the returned context sees the same spent flag.
  auto hook = std::make_shared<SentHook>();
  hook->fn = std::move(fn);
  return ctx.With(kSentKey, std::move(hook));
}

base::Error CheckLink(std::string_view link) {
  if (link.empty()) return base::Error::New("the link is empty");
  char* err = nullptr;
  // Parsing only checks the syntax; no connection is made. The string copy supplies the
  // terminating NUL that a string_view does not promise.
  PQconninfoOption* opts = PQconninfoParse(std::string(link).c_str(), &err);
  // libpq's message may quote a piece of the link, password included: it is not passed on.
  if (err != nullptr) PQfreemem(err);
  if (opts == nullptr) return base::Error::New("the link is not a valid PostgreSQL connection URI");
  PQconninfoFree(opts);
  return {};
}

struct Database::Impl {
  // One ServerBook is made per Database, while the canceller is the process's. A connection that
  // is broken, inside a transaction or stale fails the reusable hook, so that an open transaction
  // can't leak into the next caller's statements.
  Impl(const Options& o, std::string schema_name)
      : pool(base::PoolOptions{.name = "pg: " + o.name,
                               .max_size = o.max_open,
                               .max_idle = o.max_idle,
                               .max_lifetime = o.max_lifetime},
             ConnPool::Hooks{
                 .open =
                     [link = readWriteLink(o.link), name = o.name,
                      settings = internal::ConnectionSettings{.canceller = internal::Canceller::Shared(),
                                                              .servers = std::make_shared<internal::ServerBook>(),
                                                              .cancel_grace = o.cancel_grace}](
                         const base::CallDeadline& deadline) {
                       // The settings are copied, but the pointers in them are shared: when one
                       // connection reports its server gone, all others to that server opened
                       // earlier turn stale.
                       return Connection::Open(link, name, deadline, settings);
                     },
                 .healthy = [](Connection& c) { return c.Healthy(); },
                 .reusable = [](Connection& c) { return !c.broken() && !c.InTransaction() && !c.Stale(); },
             }),
        schema(std::move(schema_name)) {}

  // The reference stays valid after the lock is released, because std::map does not move its nodes
  // and no entry is erased. The labels have to be built before op is moved into the map.
  const OpMetrics& MetricsOf(const std::string& db, std::string op) {
    std::lock_guard lock(metrics_mu);
    if (auto it = op_metrics.find(op); it != op_metrics.end()) return it->second;
    const metrics::Labels labels{{"db", db}, {"op", op}};
    return op_metrics
        .emplace(std::move(op),
                 OpMetrics{metrics::CounterOf("pg_calls_total", "PostgreSQL statements by database and kind.", labels),
                           metrics::CounterOf("pg_call_errors_total", "PostgreSQL statements that failed.", labels),
                           metrics::HistogramOf("pg_call_duration_seconds", "PostgreSQL statement latency.", labels)})
        .first->second;
  }

  ConnPool pool;
  std::string schema;
  std::mutex metrics_mu;
  std::map<std::string, OpMetrics, std::less<>> op_metrics;  // by operationOf's label
  std::mutex tables_mu;
  // Filled by Table and kept as long as the Database lives, so a column added later does not show
  // in an entry already made.
  std::map<std::string, std::shared_ptr<const TableInfo>, std::less<>> tables;
};

std::shared_ptr<Database> Database::Open(Options options) {
  return std::shared_ptr<Database>(new Database(std::move(options)));
}

// impl_ is built from options_, so options_ has to be declared before it in the class.
Database::Database(Options options)
    : options_(std::move(options)), impl_(std::make_unique<Impl>(options_, dbnameOf(options_.link))) {
  metrics::Labels db{{"db", options_.name}};
  auto inUse = metrics::GaugeOf("pg_pool_connections_in_use", "PostgreSQL connections lent to a statement.", db);
  auto open = metrics::GaugeOf("pg_pool_connections_open", "PostgreSQL connections open (idle and lent).", db);
  scrape_id_ = metrics::OnScrape([this, inUse, open] {
    auto s = GetStats();
    open.Set(static_cast<double>(s.open));
    // The min keeps the difference from going below zero: 5 open and 2 idle give 3 in use, and an
    // idle count above the open count gives 0.
    inUse.Set(static_cast<double>(s.open - std::min(s.open, s.idle)));
  });
}

// The scrape callback holds a bare this and reads the pool, so it is removed here, before the
// members are destroyed.
Database::~Database() { metrics::RemoveOnScrape(scrape_id_); }

std::string Database::Schema() const { return impl_->schema; }

base::PoolClosed Database::Close() { return impl_->pool.Close(); }

Database::Stats Database::GetStats() const {
  auto s = impl_->pool.GetStats();
  return Stats{s.open, s.idle};
}

namespace {

base::Result<internal::Outcome> runOn(Connection& c, const std::string& text, const std::vector<Value>& args,
                                      const base::CallDeadline& deadline, const std::function<void()>& sent) {
  return c.Run(text, args, deadline, sent);
}

// Runs one numbered statement: inside the context's transaction of this database, or on a pooled
// connection. A statement that never left (an idle connection that died under it) is sent once more
// on a fresh connection, and so is one that a server turned read-only refused (its connections are
// dropped, so the fresh one reaches the server that took over).
base::Result<internal::Outcome> runStatement(const Database& db, ConnPool& pool, const base::Context& ctx,
                                             const Statement& st, std::chrono::milliseconds timeout) {
  auto text = NumberPlaceholders(st.text, st.args.size());
  if (!text.ok()) return text.error().WithOutcome(base::Outcome::kNotDone);
  const base::CallDeadline deadline = ctx.CallDeadlineFor(timeout);
  // Checked before a connection is taken, so work that is already late neither occupies one nor
  // sends anything.
  if (Clock::now() >= deadline.At()) {
    return base::Error::New(fmt::format("pg: {}: context deadline exceeded", db.options().name))
        .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .outcome = base::Outcome::kNotDone});
  }
  std::function<void()> sent;
  if (const auto* hook = ctx.GetAs<std::shared_ptr<SentHook>>(kSentKey); hook != nullptr && *hook) {
    sent = [h = *hook] {
      // The exchange lets exactly one statement call fn, even when several tasks share the context
      // or a statement is sent twice.
      if (!h->spent.exchange(true)) h->fn();
    };
  }
  // No second attempt here: a fresh connection would not hold the transaction's earlier work.
  if (auto tx = txOf(ctx, &db)) {
    std::lock_guard lock(tx->mu);
    return runOn(*tx->lease, *text, st.args, deadline, sent);
  }
  // At most two rounds under one deadline: a failure in round 0 that qualifies goes round again,
  // and round 1 returns whatever it gets. A broken connection is discarded before the lease ends,
  // so the second round can't be handed the same one.
  for (int attempt = 0;; ++attempt) {
    auto lease = pool.Acquire(deadline);
    if (!lease.ok()) return lease.error().WithOutcome(base::Outcome::kNotDone);
    auto out = runOn(**lease, *text, st.args, deadline, sent);
    if ((*lease)->broken()) lease->Discard();
    if (!out.ok() && attempt == 0 && (sendFailed(out.error()) || refusedReadOnly(out.error()))) continue;
    return out;
  }
}

base::Result<internal::Outcome> run(const Database& db, ConnPool& pool, const OpMetrics& m, const base::Context& ctx,
                                    const Statement& st, std::chrono::milliseconds timeout) {
  // The time measured includes numbering, the wait for a pooled connection or for the
  // transaction's lock, and a second attempt. A statement sent twice still counts as one call.
  const auto started = Clock::now();
  auto out = runStatement(db, pool, ctx, st, timeout);
  m.calls.Inc();
  if (!out.ok()) m.errors.Inc();
  m.duration.ObserveSince(started);
  return out;
}

}  // namespace

base::Result<Rows> Database::Query(const base::Context& ctx, const Statement& st) {
  auto out = run(*this, impl_->pool, impl_->MetricsOf(options_.name, operationOf(st.text)), ctx, st,
                 options_.statement_timeout);
  if (!out.ok()) return out.error();
  return std::move(out->rows);
}

base::Result<ExecResult> Database::Exec(const base::Context& ctx, const Statement& st) {
  auto out = run(*this, impl_->pool, impl_->MetricsOf(options_.name, operationOf(st.text)), ctx, st,
                 options_.statement_timeout);
  if (!out.ok()) return out.error();
  ExecResult r;
  r.rows_affected = out->affected;
  // The id is the first entry of the last returned row: an INSERT with RETURNING id that yields 7
  // and then 8 reports 8. No rows, or a value that is not an integer, leaves 0.
  if (!out->rows.empty() && !out->rows.back().empty()) {
    r.last_insert_id = out->rows.back().begin()->second.AsInt().value_or(0);
  }
  return r;
}

base::Result<ExecResult> Database::ExecAll(const base::Context& ctx, const std::vector<Statement>& sts) {
  // A single statement is atomic by itself, so it is spared the BEGIN and COMMIT round trips.
  if (sts.size() == 1) return Exec(ctx, sts.front());
  ExecResult total;
  base::Error err = Transaction(ctx, [&](const base::Context& tctx) -> base::Error {
    for (const Statement& st : sts) {
      auto r = Exec(tctx, st);
      if (!r.ok()) return r.error();
      total.rows_affected += r->rows_affected;
      // Zero means no id and must not wipe an earlier one: statements with 2, 0 and 1 affected
      // rows and ids 5, 0 and 0 total 3 rows and id 5.
      if (r->last_insert_id != 0) total.last_insert_id = r->last_insert_id;
    }
    return {};
  });
  if (err) return err;
  return total;
}

base::Result<Rows> Database::GetAll(const base::Context& ctx, std::string_view sql, std::vector<Value> args) {
  return Query(ctx, Statement{std::string(sql), std::move(args)});
}

base::Result<ExecResult> Database::Exec(const base::Context& ctx, std::string_view sql, std::vector<Value> args) {
  return Exec(ctx, Statement{std::string(sql), std::move(args)});
}

base::Error Database::Transaction(const base::Context& ctx,
                                  const std::function<base::Error(const base::Context&)>& fn) {
  // A nested call on the same database joins the running transaction, without a savepoint. Its
  // error undoes nothing by itself; the outer work has to return an error too for a rollback.
  if (txOf(ctx, this)) return fn(ctx);
  const base::CallDeadline deadline = ctx.CallDeadlineFor(options_.statement_timeout);
  auto lease = impl_->pool.Acquire(deadline);
  if (!lease.ok()) return lease.error().WithOutcome(base::Outcome::kNotDone);
  if (auto begin = (*lease)->Run("BEGIN", {}, deadline); !begin.ok()) {
    if ((*lease)->broken()) lease->Discard();
    // Whatever Run could tell about BEGIN, no work was sent yet, so nothing was changed.
    return begin.error().WithOutcome(base::Outcome::kNotDone);
  }
  const auto* outer = ctx.GetAs<std::shared_ptr<TxState>>(kTxKey);
  auto tx = std::make_shared<TxState>(this, std::move(*lease), outer != nullptr ? *outer : nullptr);
  // Only statements given this context belong to the transaction; one sent with the original ctx
  // would run on another connection and commit by itself.
  const base::Context tctx = ctx.With(kTxKey, tx);
  auto rollback = [&] {
    std::lock_guard lock(tx->mu);
    // The rollback gets a time limit of its own, counted from now, since the caller's deadline may
    // be the very reason the work failed. If it fails, the connection is discarded, as the
    // transaction may still be open on it.
    auto r = tx->lease->Run("ROLLBACK", {}, Clock::now() + options_.statement_timeout);
    if (!r.ok() || tx->lease->broken()) tx->lease.Discard();
  };
  base::Error err;
  try {
    // tx->mu must not be held here: the statements inside fn lock it one by one in runStatement,
    // and would deadlock.
    err = fn(tctx);
  } catch (...) {
    rollback();
    throw;
  }
  if (err) {
    // Rolled back, or its connection dropped, which the server rolls back: whatever the work's own
    // statements said, nothing of the transaction stands.
    rollback();
    return err.WithOutcome(base::Outcome::kNotDone);
  }
  std::lock_guard lock(tx->mu);
  auto commit = tx->lease->Run("COMMIT", {}, ctx.CallDeadlineFor(options_.statement_timeout));
  if (tx->lease->broken()) tx->lease.Discard();
  // Passed on with its outcome untouched, unlike the other failures here: once COMMIT has left, a
  // lost answer means the transaction may stand, and calling it not done would invite a repeat.
  if (!commit.ok()) return commit.error();
  return {};
}

base::Result<std::shared_ptr<const TableInfo>> Database::Table(const base::Context& ctx, std::string_view table) {
  {
    std::lock_guard lock(impl_->tables_mu);
    if (auto it = impl_->tables.find(table); it != impl_->tables.end()) return it->second;
  }
  // Only a primary key of a single column is marked; with one over two columns pk is false for
  // both and primary_key is not set. to_regclass gives NULL for an unknown table, so that case
  // shows up as no rows rather than as an SQL error.
  static constexpr std::string_view kColumns =
      "SELECT a.attname::text AS name, EXISTS(SELECT 1 FROM pg_index i WHERE i.indrelid = a.attrelid AND "
      "i.indisprimary AND i.indnatts = 1 AND a.attnum = i.indkey[0]) AS pk FROM pg_attribute a WHERE a.attrelid = "
      "to_regclass(?) AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";
  auto rows = Query(ctx, Statement{std::string(kColumns), {Value(QuoteIdent(table))}});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) {
    // Not cached, so a table created later is found by the next call.
    return base::Error::New(fmt::format("pg: {}: table {} does not exist", options_.name, QuoteIdent(table)))
        .With({.kind = base::ErrorKind::kNotFound});
  }
  TableInfo info;
  info.name = std::string(table);
  for (const Row& r : *rows) {
    const Value* name = r.Get("name");
    const Value* pk = r.Get("pk");
    if (name == nullptr || name->AsString() == nullptr) continue;
    info.columns.push_back(*name->AsString());
    if (pk != nullptr && pk->AsBool() != nullptr && *pk->AsBool()) info.primary_key = *name->AsString();
  }
  std::lock_guard lock(impl_->tables_mu);
  // The lock was not held during the query, so two callers may both have asked. emplace keeps the
  // first entry, and both return that same object.
  return impl_->tables.emplace(std::string(table), std::make_shared<const TableInfo>(std::move(info))).first->second;
}

// shared_from_this needs a Database already owned by a shared_ptr, which Open provides.
Model Database::NewModel(std::string table) { return Model(shared_from_this(), std::move(table)); }

}  // namespace platform::pg
