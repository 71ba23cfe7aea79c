/*
 * Removes the cached results of written tables from Redis and from this process. A hook's write
 * enters at afterWrite, which either queues its prefixes on the transaction found in the context
 * or passes them to afterCommit; that one runs invalidatePrefixes and reports a failure without
 * putting the write in doubt. The way Redis keys are found depends on a process-wide mode, set by
 * CheckSettings or on first use.
 */
#include "invalidation.h"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <fmt/format.h>

#include "common/db/db.h"
#include "common/db/hooks.h"
#include "common/redis/redis.h"
#include "local_cache.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/redis/scan.h"
#include "platform/redis/script.h"
#include "shared_cache.h"

namespace common::db {

namespace pb = platform::base;
namespace pr = platform::redis;

namespace {

const pb::ContextKey kAfterCommitKey{"db.after-commit"};

// The mode read by CheckSettings; until then (tests, benchmarks) read on first use.
std::atomic<int> gMode{-1};

// KEYS: the generations, then as many indexes. ARGV[1]: "1" to unlink the indexes' members too. Each
// generation is INCRed and lives 10 minutes more; the new values are returned in order.
const pr::Script& bumpScript() {
  // With two prefixes KEYS holds generations at 1 and 2 and indexes at 3 and 4. Members go in
  // slices of 1000 because unpack is bounded by Lua's stack: 2500 keys take three UNLINKs. ARGV[2]
  // is the generations' life in milliseconds.
  static const pr::Script s(R"(
local n = #KEYS / 2
local out = {}
for i = 1, n do
  out[i] = redis.call('INCR', KEYS[i])
  redis.call('PEXPIRE', KEYS[i], ARGV[2])
end
for i = n + 1, #KEYS do
  if ARGV[1] == '1' then
    local keys = redis.call('ZRANGE', KEYS[i], 0, -1)
    for j = 1, #keys, 1000 do
      redis.call('UNLINK', unpack(keys, j, math.min(j + 999, #keys)))
    end
  end
  redis.call('UNLINK', KEYS[i])
end
return out
)");
  return s;
}

// An empty batch is skipped because UNLINK without a key is an error in Redis. The views in del
// point into keys, which outlives the call.
pb::Error unlinkPattern(const pb::Context& ctx, std::string_view pattern) {
  return pr::Scan(redis::Default(), ctx, pr::StarGlob(pattern), [&ctx](const std::vector<std::string>& keys) {
    if (keys.empty()) return pb::Error();
    std::vector<std::string_view> del{"UNLINK"};
    del.insert(del.end(), keys.begin(), keys.end());
    return redis::Default().Do(ctx, del).error();
  });
}

// The row stands whatever came of its invalidation.
pb::Error committed(const pb::Error& e) { return e.WithOutcome(pb::Outcome::kDone); }

}  // namespace

// An absent setting means "scan". An unknown one is an error and leaves the mode as it was.
pb::Error CheckSettings() {
  const platform::config::Value v = platform::config::Default().Get("cache.invalidation");
  const std::string mode = v.IsEmpty() ? std::string("scan") : v.String();
  if (mode == "scan") {
    gMode = static_cast<int>(InvalidationMode::kScan);
  } else if (mode == "index") {
    gMode = static_cast<int>(InvalidationMode::kIndex);
  } else {
    return pb::Error::New(fmt::format("cache.invalidation: \"{}\" is neither \"scan\" nor \"index\"", mode))
        .WithKind(pb::ErrorKind::kInvalid);
  }
  return {};
}

// A bad setting met on first use falls back to scan, which finds keys by name and needs no index.
// The fallback is stored, so the setting is not read again.
InvalidationMode invalidationMode() {
  if (gMode.load() < 0 && CheckSettings()) gMode = static_cast<int>(InvalidationMode::kScan);
  return static_cast<InvalidationMode>(gMode.load());
}

// The local entries go first and stay gone even if Redis then fails. No generation is raised.
pb::Error deleteCacheByPattern(const pb::Context& ctx, std::string_view pattern) {
  internal::removeLocalIf([pattern](std::string_view k) { return matchPattern(k, pattern); });
  return unlinkPattern(ctx, pattern);
}

// Acts at once, even inside a transaction, and returns a failure without logging or counting it.
// Tenant 0 is skipped; if no other tenant is named, Redis is not called.
pb::Error invalidateTables(const pb::Context& ctx, const std::vector<std::uint64_t>& tenants, std::string_view table) {
  std::vector<std::string> prefixes;
  for (std::uint64_t t : tenants) {
    if (t != 0) prefixes.push_back(getCacheKey(t, table, false));
  }
  return internal::invalidatePrefixes(ctx, prefixes);
}

namespace internal {

// Takes mu itself, so it must not be called with mu held; afterWrite, which holds it, searches the
// list directly.
bool AfterCommit::Has(std::string_view prefix) {
  std::lock_guard lock(mu);
  return std::find(prefixes.begin(), prefixes.end(), prefix) != prefixes.end();
}

pb::Context withAfterCommit(const pb::Context& ctx, std::shared_ptr<AfterCommit> after) {
  return ctx.With(kAfterCommitKey, std::move(after));
}

// Null means no transaction of this layer is open, which Database::Transaction also uses to
// recognise a nested one.
std::shared_ptr<AfterCommit> afterCommitOf(const pb::Context& ctx) {
  const auto* a = ctx.GetAs<std::shared_ptr<AfterCommit>>(kAfterCommitKey);
  return a != nullptr ? *a : nullptr;
}

// Generations rise before any entry is dropped. The other way round, a read begun before the write
// could store its old rows after the drop and still find its generation unchanged.
pb::Error invalidatePrefixes(const pb::Context& ctx, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return {};
  const bool index = invalidationMode() == InvalidationMode::kIndex;
  std::vector<std::string> keys;
  keys.reserve(2 * prefixes.size());
  // Two loops, since the script splits KEYS in the middle: prefixes A and B give gen A, gen B,
  // index A, index B. The replies then line up with prefixes, elements[1] being B's generation.
  for (const std::string& p : prefixes) keys.push_back(generationKeyOf(p));
  for (const std::string& p : prefixes) keys.push_back(indexKeyOf(p));
  const std::string life = std::to_string(std::chrono::milliseconds(kGenerationLife).count());
  auto bumped = bumpScript().Run(redis::Default(), ctx, std::vector<std::string_view>(keys.begin(), keys.end()),
                                 {index ? "1" : "0", life});
  // This process's entries go whatever Redis answered; the generation it learnt keeps reads that
  // began before the write from storing here.
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    std::optional<std::uint64_t> g;
    if (bumped.ok() && bumped->type == pr::Reply::Type::kArray && i < bumped->elements.size()) {
      g = static_cast<std::uint64_t>(bumped->elements[i].integer);
    }
    dropLocal(prefixes[i], g);
  }
  if (!bumped.ok()) return bumped.error();
  if (index) return {};
  for (const std::string& p : prefixes) {
    // The colon before the star ends the table name, so a drop for table "order" leaves the
    // entries of "orders" alone. The first failure ends the loop, with all generations already
    // raised.
    if (pb::Error e = unlinkPattern(ctx, p + ":*")) return e;
  }
  return {};
}

pb::Error afterCommit(const pb::Context& ctx, const std::vector<std::string>& prefixes) {
  static const auto failures = platform::metrics::CounterOf("db_invalidation_failures_total",
                                                            "Cache invalidations after a committed write that failed.");
  pb::Error e = invalidatePrefixes(ctx, prefixes);
  if (!e) return {};
  failures.Inc();
  std::string keys;
  for (const std::string& p : prefixes) keys += (keys.empty() ? "" : ",") + p + ":*";
  platform::log::Error(ctx, "[DB] invalidation after commit failed, key {}: {}", keys, e);
  // Marked done so that a caller does not undo or repeat a write that has already been committed.
  return committed(e);
}

// Inside a transaction each prefix is queued once, so three inserts into one table cause one
// invalidation. Success is returned at that point; a later failure comes out of
// Database::Transaction.
pb::Error afterWrite(const pb::Context& ctx, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return {};
  if (auto after = afterCommitOf(ctx)) {
    std::lock_guard lock(after->mu);
    for (const std::string& p : prefixes) {
      if (std::find(after->prefixes.begin(), after->prefixes.end(), p) == after->prefixes.end()) {
        after->prefixes.push_back(p);
      }
    }
    return {};
  }
  return afterCommit(ctx, prefixes);
}

}  // namespace internal

}  // namespace common::db
