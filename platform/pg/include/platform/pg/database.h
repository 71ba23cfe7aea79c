#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/pool.h"
#include "platform/base/result.h"
#include "platform/pg/model.h"
#include "platform/pg/value.h"

namespace platform::pg {

// How a Database reaches its server. Filling it from the configuration is the caller's job.
struct Options {
  // A libpq connection URI, postgresql://user:pass@host:port/db?... It holds the password: it is never
  // logged nor put in an error text.
  std::string link;
  // Names the database in error texts ("default", "tenant-42").
  std::string name = "default";
  std::size_t max_open = 32;                  // connections open at once; callers beyond wait
  std::chrono::milliseconds max_idle{0};      // an idle connection older than this is closed; 0: no limit
  std::chrono::milliseconds max_lifetime{0};  // a connection older than this is closed; 0: no limit
  // Bounds every statement (and the wait for a connection); the context's deadline shortens it.
  std::chrono::milliseconds statement_timeout{30000};
  std::chrono::milliseconds connect_timeout{5000};
  // A statement past its deadline is cancelled, and its connection waits this long for the server's
  // answer: a cancelled statement (SQLSTATE 57014) or a refused one did not take effect, while one
  // without an answer may have. The context's late deadline (a shut-down) ends the wait sooner.
  std::chrono::milliseconds cancel_grace{10000};
};

// Whether a link parses as libpq connection settings; the error never repeats the link.
base::Error CheckLink(std::string_view link);

// A context under which the next statement sent to a server (not a transaction's BEGIN, COMMIT or
// ROLLBACK) calls `fn` once it has gone out, while the server works on it: for work a caller wants
// done beside the statement rather than before it. Called at most once, on the statement's thread.
base::Context WithSentHook(const base::Context& ctx, std::function<void()> fn);

// One database: a bounded pool of libpq connections, statements with parameters, transactions bound
// to a context, and the column lists of its tables (read once per table).
//
// Thread-safe: one Database is shared by every task of the process. Connections are opened on first
// need; one that broke (server restarted, I/O error) or had a cancel sent is closed instead of reused,
// and an idle one is checked before it is lent, so a restarted server is used again without a restart
// of the process.
//
// Several servers: the link may be a libpq multi-host URI (postgresql://h1:5432,h2:5432/db). Unless
// it sets target_session_attrs itself, "read-write" is added, so connections go only to the server
// that takes writes. When a server is seen going away (shut down, crashed, connection failure) or
// refuses a write as read-only (SQLSTATE 25006), every connection of that server is dropped (idle ones
// at the next lend, lent ones when they come back) and new ones find the server that took over.
//
// Cancels: a statement past its deadline has a cancel sent on one of the process's two canceller
// threads (a queue of 16; one not started within 1 s is dropped unsent), then waits up to
// cancel_grace for the answer. Its connection is closed afterwards, whatever the answer.
//
// Errors read "pg: <what>" and carry properties: a statement the server refused has its SQLSTATE and
// did not take effect (not done); one that left and got no answer (connection lost, cancel not
// answered, session ended by a shutting-down server) has the outcome unknown (it may have taken effect).
class Database : public Executor, public std::enable_shared_from_this<Database> {
 public:
  static std::shared_ptr<Database> Open(Options options);
  ~Database() override;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Raw statements with "?" placeholders; they pass no hook.
  base::Result<Rows> Query(const base::Context& ctx, const Statement& st) override;
  base::Result<ExecResult> Exec(const base::Context& ctx, const Statement& st) override;
  base::Result<ExecResult> ExecAll(const base::Context& ctx, const std::vector<Statement>& sts) override;
  base::Result<std::shared_ptr<const TableInfo>> Table(const base::Context& ctx, std::string_view table) override;
  std::string Schema() const override;

  base::Result<Rows> GetAll(const base::Context& ctx, std::string_view sql, std::vector<Value> args = {});
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view sql, std::vector<Value> args = {});

  // Begins a transaction, runs fn with a context bound to it (statements of this Database under that
  // context join it), commits when fn returns no error, rolls back when it returns one or throws (the
  // exception goes on after the rollback). Inside a transaction of this Database, fn joins it.
  base::Error Transaction(const base::Context& ctx, const std::function<base::Error(const base::Context&)>& fn);

  // A model over the table, without hooks.
  Model NewModel(std::string table);

  const Options& options() const { return options_; }
  struct Stats {
    std::size_t open = 0;
    std::size_t idle = 0;
  };
  Stats GetStats() const;
  // Ends the database's use for good (a process shutting down): statements fail from then on, idle
  // connections close now and those in use once their statement is done. Idempotent.
  base::PoolClosed Close();

 private:
  explicit Database(Options options);
  int scrape_id_ = 0;
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::pg
