/*
 * Chooses a database group for a caller and hands out the handle, models and transactions that run
 * on it. DB resolves the caller from the context, maps the tenant to a group and asks the current
 * Groups for its pool; a failure is kept in the Database and comes out of its first call. Model
 * passes the caller and group on to the hooks through the context, and Transaction gathers the
 * cache prefixes they report and drops them after the commit. The current Groups is one
 * process-wide pointer, so a Groups should be installed before the first DB call.
 */
#include "common/db/db.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "caller.h"
#include "common/db/hooks.h"
#include "common/utils/user_info.h"
#include "invalidation.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"
#include "platform/http/request.h"
#include "platform/log/log.h"

namespace common::db {

namespace pb = platform::base;
namespace pg = platform::pg;

namespace {

const pb::ContextKey kSystemJobKey{"db.system-job"};
const pb::ContextKey kCallerKey{"db.caller"};
const pb::ContextKey kGroupKey{"db.group"};

// Runs nothing: the model of a group that could not be opened fails with the group's error.
class FailedExecutor : public pg::Executor {
 public:
  explicit FailedExecutor(pb::Error e) : e_(std::move(e)) {}
  pb::Result<pg::Rows> Query(const pb::Context&, const pg::Statement&) override { return e_; }
  pb::Result<pg::ExecResult> Exec(const pb::Context&, const pg::Statement&) override { return e_; }
  pb::Result<pg::ExecResult> ExecAll(const pb::Context&, const std::vector<pg::Statement>&) override { return e_; }
  pb::Result<std::shared_ptr<const pg::TableInfo>> Table(const pb::Context&, std::string_view) override { return e_; }
  // An error cannot be returned here, so the schema is empty and the group's error shows at the
  // first Query, Exec, ExecAll or Table.
  std::string Schema() const override { return {}; }

 private:
  pb::Error e_;
};

// Reads the settings without connecting, which lets CheckGroups and Groups::Open share it. Group
// "tenant-7" is read from "database.tenant-7"; a missing section or link is an error, while the
// pool settings may be left out.
pb::Result<pg::Options> optionsOf(const std::string& group) {
  const std::string key = "database." + group;
  const platform::config::Value v = platform::config::Default().Get(key);
  if (v.IsEmpty()) {
    return pb::Error::New(fmt::format("database group \"{}\" is not configured ({} is missing)", group, key))
        .WithKind(pb::ErrorKind::kInvalid);
  }
  pg::Options o;
  o.name = group;
  o.link = v.Get("link").String();
  if (o.link.empty()) {
    return pb::Error::New(fmt::format("database group \"{}\": {}.link is missing", group, key))
        .WithKind(pb::ErrorKind::kInvalid);
  }
  if (pb::Error e = pg::CheckLink(o.link)) {
    return pb::Error::New(fmt::format("database group \"{}\": {}.link: {}", group, key, e.Text()))
        .WithKind(pb::ErrorKind::kInvalid);
  }
  // Checked as the Redis layer checks its settings: a value that cannot be read or lies out of bounds
  // fails the group's first use with an error naming the key.
  platform::config::SettingsReader r(v, key);
  std::int64_t open = 0;  // 0 keeps the default
  r.Integer("maxOpen", 0, 10000, open);
  if (open > 0) o.max_open = static_cast<std::size_t>(open);
  constexpr std::chrono::milliseconds kDay = std::chrono::hours(24);
  r.Duration("maxIdle", std::chrono::milliseconds(0), kDay, o.max_idle);
  r.Duration("maxLifetime", std::chrono::milliseconds(0), kDay, o.max_lifetime);
  // Zero is accepted for the two settings above but lies out of bounds here: the shortest timeout
  // is 1 ms.
  r.Duration("statementTimeout", std::chrono::milliseconds(1), kDay, o.statement_timeout);
  if (r.Err()) {
    // One bad setting a line, each naming its group.
    std::string text;
    const std::string lines = r.Err().Text();
    // Cuts the reader's text at each newline and prefixes every piece. For the last piece find
    // gives npos, so substr takes all that is left and the empty rest ends the loop.
    for (std::string_view rest = lines; !rest.empty();) {
      const auto end = rest.find('\n');
      text += fmt::format("{}database group \"{}\": {}", text.empty() ? "" : "\n", group, rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return pb::Error::New(std::move(text)).WithKind(pb::ErrorKind::kInvalid);
  }
  return o;
}

// Not owned: whoever installs a Groups keeps it alive. The release store in Install pairs with the
// acquire load in current(), so a thread that sees the pointer also sees the finished object.
std::atomic<Groups*> gInstalled{nullptr};

Groups& current() {
  if (Groups* g = gInstalled.load(std::memory_order_acquire)) return *g;
  // Never destroyed: a tool's or a test's statement late in the process's end finds a live pool.
  static Groups* const fallback = new Groups();
  return *fallback;
}

// A caller that cannot be resolved is no error at this point: the statement goes to the default
// group, and insertHook is what refuses it later.
std::string checkSchemaConfig(const pb::Result<beans::User>& user) {
  if (!user.ok()) return "default";
  return GroupOf(user->TenantId);
}

}  // namespace

// Tenant 7 gets "tenant-7" when "database.tenant-7" holds settings, else "default". The
// configuration is read on each call, so nothing here remembers the choice.
std::string GroupOf(std::uint64_t tenant) {
  std::string name = "tenant-" + std::to_string(tenant);
  if (platform::config::Default().Get("database." + name).IsEmpty()) return "default";
  return name;
}

namespace internal {

pb::Context withCaller(const pb::Context& ctx, Caller caller) { return ctx.With(kCallerKey, std::move(caller)); }

// An attached outcome is returned even when it is an error, so a failed resolution is not tried
// again by the hooks.
pb::Result<beans::User> callerOf(const pb::Context& ctx) {
  if (const Caller* c = ctx.GetAs<Caller>(kCallerKey); c != nullptr && *c) return **c;
  return utils::GetUserInfo(ctx);
}

// A false only makes the hooks resolve the caller again, but a wrong true would give them another
// caller's tenant and user name. Any further input GetUserInfo comes to read has to be compared
// here too.
bool sameCaller(const pb::Context& a, const pb::Context& b) {
  return a.Value("user") == b.Value("user") && a.Value("token") == b.Value("token") &&
         platform::http::RequestFromContext(a) == platform::http::RequestFromContext(b);
}

pb::Context withGroup(const pb::Context& ctx, std::string group) { return ctx.With(kGroupKey, std::move(group)); }

// The view points into the string held by the context and must not outlive it.
std::string_view groupOf(const pb::Context& ctx) {
  const auto* g = ctx.GetAs<std::string>(kGroupKey);
  return g != nullptr ? std::string_view(*g) : std::string_view();
}

}  // namespace internal

// Collects the errors of all groups, one after another on their own lines, instead of stopping at
// the first. "default" is checked even when the section is absent, since every tenant without its
// own group falls back to it.
pb::Error CheckGroups() {
  std::vector<std::string> lines;
  const platform::config::Value section = platform::config::Default().Get("database");
  std::vector<std::string> groups{"default"};
  if (section.Json().is_object()) {
    for (const auto& [name, v] : section.Json().items()) {
      // An empty tenant group sends its tenant to the default group: nothing of its own to check.
      if (name != "default" && !section.Get(name).IsEmpty()) groups.push_back(name);
    }
  }
  for (const std::string& group : groups) {
    if (auto o = optionsOf(group); !o.ok()) lines.push_back(o.error().Text());
  }
  if (lines.empty()) return {};
  std::string text = lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) text += "\n" + lines[i];
  return pb::Error::New(std::move(text)).WithKind(pb::ErrorKind::kInvalid);
}

// mu guards both the map and the flag. closed is never reset, so a Groups that was closed opens no
// further group.
struct Groups::State {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<pg::Database>, std::less<>> open;
  bool closed = false;
};

Groups::Groups() : state_(std::make_unique<State>()) {}

Groups::~Groups() { Uninstall(this); }

// The lock is held across the opening, so two threads asking for the same new group share one
// pool. A failure is not stored: the next call reads the settings again.
pb::Result<std::shared_ptr<pg::Database>> Groups::Open(const std::string& group) {
  State& h = *state_;
  std::lock_guard lock(h.mu);
  // Looked up before the closed flag: after Close, a group opened earlier still yields its pool,
  // and only a group not yet opened gets the shutdown error.
  if (auto it = h.open.find(group); it != h.open.end()) return it->second;
  if (h.closed) {
    return pb::Error::New(fmt::format("database group \"{}\": closed (the process is shutting down)", group))
        .WithKind(pb::ErrorKind::kUnavailable, false);
  }
  auto o = optionsOf(group);
  if (!o.ok()) return o.error();
  auto db = pg::Database::Open(std::move(*o));
  h.open.emplace(group, db);
  return db;
}

// Works on a copy of the map so that the mutex is not held while pools close. The flag is set
// under the same lock as the copy is taken, so no pool can be added that the copy lacks.
void Groups::Close() {
  std::map<std::string, std::shared_ptr<pg::Database>, std::less<>> open;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    open = state_->open;
  }
  for (const auto& [name, db] : open) {
    const pb::PoolClosed c = db->Close();
    platform::log::Info("closed database group {} ({} idle connection(s) closed, {} in use closed on return)", name,
                        c.idle, c.lent);
  }
}

void Install(Groups* groups) { gInstalled.store(groups, std::memory_order_release); }

// Clears the pointer only if it still is this one. When B was installed over A, destroying A
// leaves B in place.
void Uninstall(Groups* groups) {
  Groups* expected = groups;
  gInstalled.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

void Close() { current().Close(); }

// Naming a group skips the caller altogether: caller_ stays null, and the hooks of its models
// resolve the caller from their own context.
Database DB(const pb::Context& ctx, std::string_view group) {
  Database d;
  if (group.empty()) {
    d.caller_ = std::make_shared<const pb::Result<beans::User>>(internal::callerOf(ctx));
    d.caller_ctx_ = ctx;  // keeps what sameCaller compares alive, so its addresses are not reused
    d.group_ = checkSchemaConfig(*d.caller_);
  } else {
    d.group_ = std::string(group);
  }
  auto h = current().Open(d.group_);
  if (h.ok()) {
    d.handle_ = std::move(*h);
  } else {
    // Nothing reached a database: callers that undo their own side effects (an upload's stored
    // object) may do so.
    d.open_error_ = h.error().WithOutcome(pb::Outcome::kNotDone);
  }
  return d;
}

// Goes straight to the pool, without the hooks that Model attaches: no ids, tenant or user names
// are stamped and no cached results are dropped. A write made this way needs its own call of
// invalidateTables.
pb::Result<ExecResult> Database::Exec(const pb::Context& ctx, std::string_view sql, std::vector<Value> args) const {
  if (!handle_) return open_error_;
  return handle_->Exec(ctx, sql, std::move(args));
}

pb::Result<Rows> Database::GetAll(const pb::Context& ctx, std::string_view sql, std::vector<Value> args) const {
  if (!handle_) return open_error_;
  return handle_->GetAll(ctx, sql, std::move(args));
}

model Database::Model(const pb::Context& ctx, std::string table) const {
  std::shared_ptr<pg::Executor> exec =
      handle_ ? std::shared_ptr<pg::Executor>(handle_) : std::make_shared<FailedExecutor>(open_error_);
  pg::Model m(std::move(exec), std::move(table));
  // The resolved caller travels along only if ctx would resolve to the same one. With another
  // request or token the context goes on without it, and callerOf resolves afresh in the hook.
  m.Ctx(internal::withGroup(
            caller_ && internal::sameCaller(ctx, caller_ctx_) ? internal::withCaller(ctx, caller_) : ctx, group_))
      .OmitNil()
      .Hook(hookSet());
  return model(std::move(m));
}

// Statements inside fn must use the context it is given: through it the hooks find the AfterCommit
// list. With the outer context they would drop the caches at once, before the commit.
pb::Error Database::Transaction(const pb::Context& ctx, const std::function<pb::Error(const pb::Context&)>& fn) const {
  if (!handle_) return open_error_;
  // A transaction inside one of the layer's: the outer one drops the caches after its own commit.
  if (internal::afterCommitOf(ctx)) return handle_->Transaction(ctx, fn);
  auto after = std::make_shared<internal::AfterCommit>();
  // Tells an error of fn, which means a rollback, from an error of the commit after fn succeeded;
  // the returned error alone does not separate them.
  bool fn_ok = false;
  pb::Error e = handle_->Transaction(internal::withAfterCommit(ctx, after), [&](const pb::Context& tx) {
    pb::Error fe = fn(tx);
    fn_ok = fe.IsNil();
    return fe;
  });
  // Rolled back: nothing was written, and the caches stay as they are. A commit that failed with an
  // outcome not known may have written: its drop costs only misses.
  if (!fn_ok || (e && e.Outcome() == pb::Outcome::kNotDone)) return e;
  std::vector<std::string> prefixes;
  {
    std::lock_guard lock(after->mu);
    prefixes = std::move(after->prefixes);
  }
  pb::Error inv = internal::afterCommit(ctx, prefixes);
  // The commit's own error comes first. An invalidation error alone is marked done, so the caller
  // can tell that the rows stand.
  return e ? e : inv;
}

pg::Model& model::Cache(const pb::Context& ctx) {
  setFlag(ctx, kCacheFlagPrefix);
  return *this;
}

modelCache model::NoTenantId(const pb::Context& ctx) {
  setFlag(ctx, kNoTenantFlagPrefix);
  return modelCache(*this);
}

// Under this mark insertHook keeps each row's own tenant_id and refuses a row whose value is 0 or
// no valid id. The caller must still resolve, as creator and updater are taken from it.
pb::Context AsSystemJob(const pb::Context& ctx) { return ctx.With(kSystemJobKey, true); }

bool IsSystemJob(const pb::Context& ctx) {
  const bool* v = ctx.GetAs<bool>(kSystemJobKey);
  return v != nullptr && *v;
}

}  // namespace common::db
