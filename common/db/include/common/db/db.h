#pragma once

// The data-access layer of the service family: every table access starts with DB(ctx), which picks
// the caller's database group, and goes on with Model, whose statements pass the layer's hooks (ids,
// tenant and audit columns on writes; the tenant condition and the result cache on reads).

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/beans/module_tenant.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/pg/database.h"
#include "platform/pg/model.h"
#include "platform/pg/record.h"
#include "platform/pg/value.h"

namespace common::db {

using platform::pg::ExecResult;
using platform::pg::Row;
using platform::pg::Rows;
using platform::pg::Value;

class modelCache;

// A query model with the request context bound, omit-nil on and the four hooks installed. Every
// chaining operation is the platform model's own and returns the platform model, which keeps the
// context, omit-nil and the hooks, so a chain started here runs through the hooks to its end.
class model : public platform::pg::Model {
 public:
  explicit model(platform::pg::Model m) : platform::pg::Model(std::move(m)) {}

  // Reads of this request's trace use the two-level result cache (for 1 s). Logs and goes on without
  // caching when the context has no valid trace.
  platform::pg::Model& Cache(const platform::base::Context& ctx);
  // Reads of this request's trace get no tenant condition (for 1 s).
  modelCache NoTenantId(const platform::base::Context& ctx);
};

class modelCache : public model {
 public:
  explicit modelCache(model m) : model(std::move(m)) {}
};

// The handle DB returns: bound to one database group, whose connection pool is shared by the process.
// Cheap to make and to copy. When the group cannot be opened (not configured, a bad link), every
// operation fails with that configuration error.
class Database {
 public:
  // Raw statements with "?" placeholders; they pass no hook (no tenant scoping, no audit columns, no
  // cache).
  platform::base::Result<ExecResult> Exec(const platform::base::Context& ctx, std::string_view sql,
                                          std::vector<Value> args = {}) const;
  platform::base::Result<Rows> GetAll(const platform::base::Context& ctx, std::string_view sql,
                                      std::vector<Value> args = {}) const;
  // A model over the table with the layer's hooks installed.
  model Model(const platform::base::Context& ctx, std::string table) const;
  // Runs fn in a transaction of this group: commit when it returns no error, roll back when it returns
  // one or throws (the exception goes on). Models made with the context fn receives join it.
  platform::base::Error Transaction(
      const platform::base::Context& ctx,
      const std::function<platform::base::Error(const platform::base::Context&)>& fn) const;

  // The platform handle of the group (null when it could not be opened) and the group's name.
  const std::shared_ptr<platform::pg::Database>& Handle() const { return handle_; }
  const std::string& Group() const { return group_; }

 private:
  friend Database DB(const platform::base::Context& ctx, std::string_view group);
  std::string group_;
  // The caller DB resolved to choose the group, and the context it came from: models made with a
  // context of the same caller hand it to their hooks instead of resolving it again.
  std::shared_ptr<const platform::base::Result<beans::User>> caller_;
  platform::base::Context caller_ctx_;
  std::shared_ptr<platform::pg::Database> handle_;
  platform::base::Error open_error_;
};

// The handle for the caller of ctx: the named group when `group` is not empty; otherwise
// "tenant-<id>" when database.tenant-<id> is configured and not empty, else "default". Never fails by
// itself; see Database.
Database DB(const platform::base::Context& ctx, std::string_view group = {});

// A context for a trusted system job (the usage flush) that writes rows of many tenants: under it the
// insert hook keeps each row's own tenant_id (a row without one, or with 0, is still refused) and fills
// creator and updater with the job's user name, and each written tenant's cached results of the table
// are dropped. The mark is a typed context value that only code can set, never a request.
platform::base::Context AsSystemJob(const platform::base::Context& ctx);

// The group that serves callers of the tenant, as DB chooses it: "tenant-<id>" when
// database.tenant-<id> is configured and not empty, else "default". Read at each call.
std::string GroupOf(std::uint64_t tenant);

// Why the caller cannot write rows of its own tenant, or no error: tenant 0 ("tenantId cannot be
// empty"), a tenant id the tables' bigint cannot hold ("tenantId N is out of range [1, 2^63-1]"), or a
// user name holding NUL ("user info cannot be empty"). The insert hook refuses these callers; a service
// checks them before it changes anything else on the caller's behalf.
platform::base::Error CheckWriter(const beans::User& user);

// The process's database groups: one handle per group, made on its first use (making one opens no
// connection). A group that cannot be opened is not remembered, so a later configuration edit that adds
// or mends it takes effect. The application owns one set for the life of the process; while it lives,
// DB and Close use it. Destroyed once no task uses it.
class Groups {
 public:
  Groups();
  ~Groups();
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  platform::base::Result<std::shared_ptr<platform::pg::Database>> Open(const std::string& group);
  // Closes every group's pool for good (the process is shutting down), one log line per group:
  // statements fail from then on, idle connections close now and those in use once their statement is
  // done; a group not opened yet cannot be opened any more.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes `groups` the set DB and Close use until Uninstall. Without an installed set (tests, tools) they
// use a set of their own, made on first use and kept for the process.
void Install(Groups* groups);
void Uninstall(Groups* groups);

// Closes the installed set's groups (see Groups::Close).
void Close();
// Checks the settings of every configured group, and that database.default is set, as each group's first
// use would; opens nothing. One bad setting a line, each naming its group; none when all are good.
platform::base::Error CheckGroups();
// Reads cache.invalidation ("scan", the default, or "index"; anything else is an error naming the key)
// for the writes from then on. For the entry point, at start-up.
platform::base::Error CheckSettings();
bool IsSystemJob(const platform::base::Context& ctx);

}  // namespace common::db
