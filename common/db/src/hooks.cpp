#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "caller.h"
#include "common/db/db.h"
#include "common/db/hooks.h"
#include "common/utils/user_info.h"
#include "invalidation.h"
#include "platform/log/log.h"

namespace common::db {

namespace pb = platform::base;
namespace pg = platform::pg;

namespace {

constexpr std::string_view kId = "id";
constexpr std::string_view kTenantId = "tenant_id";
constexpr std::string_view kCreator = "creator";
constexpr std::string_view kUpdater = "updater";

pb::Error userInfoEmpty() { return pb::Error::New("user info cannot be empty"); }
pb::Error tenantEmpty() { return pb::Error::New("tenantId cannot be empty"); }

// A refusal before the statement went out wrote nothing. Callers that undo their own side effects (an
// upload's stored object) must be able to tell, even when the cause, a Redis read of the caller, was
// itself an uncertain call.
pb::Error nothingWritten(const pb::Error& e) { return pb::Error::Wrap(e, {}).WithOutcome(pb::Outcome::kNotDone); }

// A row's own tenant id (system jobs): a non-negative integer, else nullopt.
std::optional<std::uint64_t> tenantOf(const pg::Value& v) {
  if (const auto* u = std::get_if<std::uint64_t>(&v.storage())) return *u;
  if (auto i = v.AsInt(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

// The largest tenant id the tables' bigint columns hold.
constexpr std::uint64_t kMaxTenant = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

pb::Error tenantOutOfRange(std::uint64_t tenant) {
  return pb::Error::New(fmt::format("tenantId {} is out of range [1, {}]", tenant, kMaxTenant));
}

pb::Error stampUpdater(pg::Row& row, const std::string& user) {
  if (pg::Value* v = row.Find(kUpdater)) {
    if (user.empty()) return userInfoEmpty();
    *v = user;
  }
  return {};
}

// The statement's outcome, then the invalidation of the written tenants' cached results of the table:
// now, or after the transaction's commit.
pb::Result<pg::ExecResult> afterStatement(const pb::Context& ctx, pb::Result<pg::ExecResult> r,
                                          const std::vector<std::uint64_t>& tenants, std::string_view table) {
  if (!r.ok()) return r;
  std::vector<std::string> prefixes;
  for (std::uint64_t t : tenants) {
    if (t != 0) prefixes.push_back(getCacheKey(t, table, false));  // reads without a tenant only expire
  }
  if (pb::Error e = internal::afterWrite(ctx, prefixes)) return e;
  return r;
}

}  // namespace

pb::Error CheckWriter(const beans::User& user) {
  if (user.TenantId == 0) return tenantEmpty();
  if (user.TenantId > kMaxTenant) return tenantOutOfRange(user.TenantId);
  if (user.UserName.find('\0') != std::string::npos) return userInfoEmpty();
  return {};
}

pb::Result<int> nodeFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return 1;
  const std::size_t n = std::strlen(value);
  long long node = 0;
  auto [p, ec] = std::from_chars(value, value + n, node);
  if (ec == std::errc::result_out_of_range) {
    return pb::Error::New(fmt::format("Node number must be between 0 and {}", kMaxNode));
  }
  if (ec != std::errc() || p != value + n) return 1;  // not a number
  if (node < 0 || node > kMaxNode) return pb::Error::New(fmt::format("Node number must be between 0 and {}", kMaxNode));
  return node == 0 ? 1 : static_cast<int>(node);
}

IdGenerator::IdGenerator(int node)
    : node_(node),
      wall_ms_at_start_(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
              .count()),
      steady_at_start_(std::chrono::steady_clock::now()) {}

std::int64_t IdGenerator::nowMs() const {
  // Milliseconds run on the monotonic clock from the wall time at creation: a wall clock set back
  // never makes an identifier repeat.
  return wall_ms_at_start_ +
         std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - steady_at_start_)
             .count();
}

std::int64_t IdGenerator::Next() {
  std::lock_guard lock(mu_);
  std::int64_t ms = nowMs();
  if (ms == last_ms_) {
    if (++seq_ > 4095) {
      while ((ms = nowMs()) <= last_ms_) std::this_thread::yield();
      seq_ = 0;
    }
  } else {
    seq_ = 0;
  }
  last_ms_ = ms;
  return ((ms - kIdEpochMs) << 22) | (static_cast<std::int64_t>(node_) << 12) | seq_;
}

pb::Result<IdGenerator*> IdGenerator::Instance() {
  // APP_NODE is read once: the outcome, a generator or the error, holds for the life of the process.
  static const pb::Result<int> node = nodeFromEnv(std::getenv("APP_NODE"));
  if (!node.ok()) return node.error();
  static IdGenerator gen(*node);
  return &gen;
}

void WarnIfNodeUnset() {
  if (std::getenv("APP_NODE") == nullptr) {
    platform::log::Warning(
        "[DB] APP_NODE is not set: identifiers use node 1; every instance sharing a database needs its own "
        "APP_NODE");
  }
}

pb::Result<pg::ExecResult> insertHook(const pb::Context& ctx, pg::InsertInput& in) {
  auto user = internal::callerOf(ctx);
  if (!user.ok()) return nothingWritten(user.error());
  auto gen = IdGenerator::Instance();
  if (!gen.ok()) return nothingWritten(gen.error());
  const bool system = IsSystemJob(ctx);
  std::set<std::uint64_t> tenants;
  for (pg::Row& row : in.rows) {
    if (pg::Value* v = row.Find(kId)) *v = (*gen)->Next();
    if (pg::Value* v = row.Find(kTenantId)) {
      if (system) {
        // A trusted job writes rows of many tenants: each keeps its own, and it must name one.
        auto t = tenantOf(*v);
        if (!t || *t == 0) return nothingWritten(tenantEmpty());
        if (*t > kMaxTenant) return nothingWritten(tenantOutOfRange(*t));
        tenants.insert(*t);
      } else {
        if (pb::Error e = CheckWriter(*user)) return nothingWritten(e);
        *v = user->TenantId;
      }
    }
    if (pg::Value* v = row.Find(kCreator)) {
      if (user->UserName.empty()) return nothingWritten(userInfoEmpty());
      *v = user->UserName;
    }
    if (pb::Error e = stampUpdater(row, user->UserName)) return nothingWritten(e);
  }
  const std::vector<std::uint64_t> written =
      system ? std::vector<std::uint64_t>(tenants.begin(), tenants.end()) : std::vector<std::uint64_t>{user->TenantId};
  return afterStatement(ctx, in.Next(ctx), written, in.table);
}

pb::Result<pg::ExecResult> updateHook(const pb::Context& ctx, pg::UpdateInput& in) {
  auto user = internal::callerOf(ctx);
  const std::string name = user.ok() ? user->UserName : std::string();
  if (auto* row = std::get_if<pg::Row>(&in.data)) {
    if (pb::Error e = stampUpdater(*row, name)) return nothingWritten(e);
  } else if (auto* rows = std::get_if<pg::Rows>(&in.data)) {
    for (pg::Row& r : *rows) {
      if (pb::Error e = stampUpdater(r, name)) return nothingWritten(e);
    }
  }
  auto r = in.Next(ctx);
  return afterStatement(ctx, std::move(r),
                        user.ok() ? std::vector<std::uint64_t>{user->TenantId} : std::vector<std::uint64_t>{},
                        in.table);
}

pb::Result<pg::ExecResult> deleteHook(const pb::Context& ctx, pg::DeleteInput& in) {
  auto r = in.Next(ctx);
  if (!r.ok()) return r;
  // A caller that cannot be resolved only means nothing is invalidated.
  auto user = internal::callerOf(ctx);
  return afterStatement(ctx, std::move(r),
                        user.ok() ? std::vector<std::uint64_t>{user->TenantId} : std::vector<std::uint64_t>{},
                        in.table);
}

pg::HookSet hookSet() {
  return pg::HookSet{.select = selectHook, .insert = insertHook, .update = updateHook, .del = deleteHook};
}

}  // namespace common::db
