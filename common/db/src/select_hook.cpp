#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <unordered_set>

#include "caller.h"
#include "common/db/hooks.h"
#include "common/redis/redis.h"
#include "common/utils/user_info.h"
#include "local_cache.h"
#include "platform/base/text.h"
#include "platform/cache/cache.h"
#include "platform/config/config.h"
#include "platform/crypto/md5.h"
#include "platform/log/log.h"
#include "platform/pg/database.h"
#include "platform/trace/trace.h"
#include "shared_cache.h"

namespace common::db {

namespace pb = platform::base;
namespace pg = platform::pg;

namespace {

platform::cache::Cache<bool>& flags() {
  static platform::cache::Cache<bool> c;
  return c;
}

using internal::Cached;
platform::cache::Cache<Cached>& results() {
  static platform::cache::Cache<Cached> c;
  return c;
}

constexpr std::array<std::string_view, 5> kTrailing = {" ORDER BY ", " GROUP BY ", " HAVING ", " LIMIT ",
                                                       " FOR UPDATE"};

// Position of the first occurrence of `word` in `s` at or after `from`, any letter case.
std::size_t findIgnoreCase(std::string_view s, std::string_view word, std::size_t from = 0) {
  if (word.size() > s.size()) return std::string_view::npos;
  for (std::size_t i = from; i + word.size() <= s.size(); ++i) {
    if (pb::EqualsIgnoreCase(s.substr(i, word.size()), word)) return i;
  }
  return std::string_view::npos;
}

std::chrono::seconds ttlSetting(std::string_view key, std::int64_t fallback) {
  return std::chrono::seconds(platform::config::Default().Get(key, fallback).Int());
}

// Redis's MATCH is a glob: the pattern's other special characters stand for themselves, as in
// matchPattern.
std::string redisGlob(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string getTraceID(const pb::Context& ctx, std::string_view prefix) {
  const platform::trace::SpanContext sc = platform::trace::SpanFromContext(ctx)->GetContext();
  bool zero = true;
  for (std::uint8_t b : sc.trace_id) zero = zero && b == 0;
  if (zero) return {};
  return std::string(prefix) + sc.TraceIdHex();
}

void setFlag(const pb::Context& ctx, std::string_view prefix) {
  const std::string key = getTraceID(ctx, prefix);
  if (key.empty()) {
    platform::log::Error(ctx, "[DB] GetTraceID error: traceID is empty");
    return;
  }
  flags().Set(key, true, kFlagLifetime);
}

bool flagSet(const pb::Context& ctx, std::string_view prefix) {
  const std::string key = getTraceID(ctx, prefix);
  return !key.empty() && flags().Get(key).value_or(false);
}

std::string tenantRewrite(std::string_view sql) {
  std::size_t at = sql.size();
  for (std::string_view k : kTrailing) at = std::min(at, findIgnoreCase(sql, k));
  constexpr std::string_view kWhere = " WHERE ";
  const std::size_t where = findIgnoreCase(sql, kWhere);
  std::string out;
  out.reserve(sql.size() + 32);
  // A WHERE after the first trailing clause belongs to something else (a sub-select's): not ours.
  if (where != std::string_view::npos && where + kWhere.size() <= at) {
    const std::size_t cond = where + kWhere.size();
    out.append(sql.substr(0, cond));
    out += '(';
    out.append(sql.substr(cond, at - cond));
    out += ") AND tenant_id = ?";
  } else {
    out.append(sql.substr(0, at));
    out += " WHERE tenant_id = ?";
  }
  out.append(sql.substr(at));
  return out;
}

std::string cacheDigest(std::string_view sql, const std::vector<pg::Value>& args) {
  std::string text;
  text.reserve(sql.size() + 1 + 8 * args.size());
  text.append(sql);
  text += ':';
  text += pg::ArgsText(args);
  return platform::crypto::Md5Hex(text);
}

std::string_view resultKind(pg::SelectType type) {
  switch (type) {
    case pg::SelectType::kAll:
    case pg::SelectType::kOne: return "default";
    case pg::SelectType::kCount: return "count";
    case pg::SelectType::kValue: return "value";
    case pg::SelectType::kArray: return "array";
  }
  return "unknown";
}

std::string getCacheKey(std::uint64_t tenant, std::string_view table, bool pattern) {
  std::string prefix = tenant == 0 ? fmt::format("sql:{}", table) : fmt::format("sql:tenantId-{}:{}", tenant, table);
  if (pattern) prefix += ":*";
  return prefix;
}

std::string entryKey(std::uint64_t tenant, std::string_view table, pg::SelectType type, std::string_view sql,
                     const std::vector<pg::Value>& args) {
  return fmt::format("{}:{}:{}", getCacheKey(tenant, table, false), resultKind(type), cacheDigest(sql, args));
}

std::optional<std::string> getFromCache(const pb::Context& ctx, std::string_view key) {
  if (auto v = results().Get(key); v && !v->bytes.empty()) return std::move(v->bytes);
  const std::uint64_t drops = internal::localDrops(key);
  auto r = redis::Default().Get(ctx, key);
  if (!r.ok() || r->empty()) return std::nullopt;
  internal::storeLocalSince(key, Cached{*r, nullptr}, drops);
  return std::move(*r);
}

pb::Error setToCache(const pb::Context& ctx, std::string_view key, std::string_view bytes) {
  if (bytes.empty()) return {};
  internal::storeLocal(key, Cached{std::string(bytes), nullptr});
  auto stored = internal::storeShared(ctx, key, bytes, ttlSetting("cache.redisTTL", 300));
  if (!stored.ok()) return stored.error();
  // A write of the table is in progress: the rows may predate it, so neither level keeps them.
  if (!*stored) results().Remove(key);
  return {};
}

namespace {

// getFromCache for the select hook: a local entry already decoded is used as it is.
std::optional<pg::Rows> cachedRows(const pb::Context& ctx, std::string_view key) {
  if (auto v = results().Get(key); v && v->rows && !v->rows->empty()) return *v->rows;
  const std::uint64_t drops = internal::localDrops(key);
  auto bytes = getFromCache(ctx, key);
  if (!bytes) return std::nullopt;
  auto rows = pg::RowsFromJson(*bytes);
  if (!rows.ok() || rows->empty()) return std::nullopt;
  // Keep the decoded rows beside the bytes for the next hit in this process.
  internal::storeLocalSince(key, Cached{std::move(*bytes), std::make_shared<const pg::Rows>(*rows)}, drops);
  return std::move(*rows);
}

}  // namespace

bool matchPattern(std::string_view key, std::string_view pattern) {
  // Greedy match with one back-track point per star: linear in practice, never exponential.
  std::size_t k = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (k < key.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = k;
    } else if (p < pattern.size() && pattern[p] == key[k]) {
      ++p;
      ++k;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      k = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

void clearLocalCache() { results().Clear(); }

void awaitWriteMarks() { internal::awaitLiftedMarks(); }

pb::Error deleteCacheByPattern(const pb::Context& ctx, std::string_view pattern) {
  results().RemoveIf([pattern](std::string_view k) { return matchPattern(k, pattern); });
  // SCAN walks the key space a page at a time instead of blocking the server for all of it as KEYS
  // would; it may return a key twice, so keys are deleted once each.
  const std::string glob = redisGlob(pattern);
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    auto r = redis::Default().Do(ctx, {"SCAN", cursor, "MATCH", glob, "COUNT", "1000"});
    if (!r.ok()) return r.error();
    if (r->type != platform::redis::Reply::Type::kArray || r->elements.size() != 2 ||
        r->elements[1].type != platform::redis::Reply::Type::kArray) {
      return pb::Error::New("redis: SCAN: unexpected reply");
    }
    cursor = r->elements[0].str;
    std::vector<std::string_view> del{"UNLINK"};
    for (const auto& e : r->elements[1].elements) {
      if (seen.insert(e.str).second) del.push_back(e.str);
    }
    if (del.size() > 1) {
      if (auto d = redis::Default().Do(ctx, del); !d.ok()) return d.error();
    }
  } while (cursor != "0");
  return {};
}

namespace {

std::vector<std::string> tenantPrefixes(const std::vector<std::uint64_t>& tenants, std::string_view table) {
  std::vector<std::string> prefixes;
  prefixes.reserve(tenants.size());
  for (std::uint64_t t : tenants) {
    if (t != 0) prefixes.push_back(getCacheKey(t, table, false));  // reads without a tenant only expire
  }
  return prefixes;
}

}  // namespace

void internal::storeLocal(std::string_view key, Cached value) {
  results().Set(key, std::move(value), ttlSetting("cache.localTTL", 60), internal::tenantPrefixOf(key));
}

namespace {

// Drop counts by a hash of the group: bounded, and two groups sharing a count only cost a miss.
std::atomic<std::uint64_t>& dropCount(std::string_view group) {
  static std::array<std::atomic<std::uint64_t>, 4096> counts{};
  return counts[std::hash<std::string_view>{}(group) % counts.size()];
}

}  // namespace

void internal::dropLocal(const std::vector<std::string>& prefixes) {
  for (const std::string& p : prefixes) {
    // Counted before the entries go: a store whose check comes after this sees the drop, and one whose
    // check came before it had stored already, so the removal below takes its entry.
    dropCount(p).fetch_add(1);
    results().RemoveGroup(p);
  }
}

std::uint64_t internal::localDrops(std::string_view key) {
  const std::string_view group = internal::tenantPrefixOf(key);
  return group.empty() ? 0 : dropCount(group).load();
}

void internal::storeLocalSince(std::string_view key, Cached value, std::uint64_t drops) {
  internal::storeLocal(key, std::move(value));
  if (localDrops(key) != drops) results().Remove(key);
}

pb::Error invalidateTables(const pb::Context& ctx, const std::vector<std::uint64_t>& tenants, std::string_view table) {
  const std::vector<std::string> prefixes = tenantPrefixes(tenants, table);
  internal::dropLocal(prefixes);
  return internal::dropShared(ctx, prefixes);
}

pb::Result<pg::ExecResult> invalidatingWrite(
    const pb::Context& ctx, const std::vector<std::uint64_t>& tenants, std::string_view table,
    const std::function<pb::Result<pg::ExecResult>(const pb::Context&)>& statement) {
  std::vector<std::string> prefixes = tenantPrefixes(tenants, table);
  if (prefixes.empty()) return statement(ctx);
  internal::SharedWrite shared(prefixes);
  auto r = statement(pg::WithSentHook(ctx, [&shared, &ctx] { shared.Begin(ctx); }));
  pb::Error e = shared.Finish(ctx);
  if (!r.ok()) return r.error();
  internal::dropLocal(prefixes);
  if (e) return e;
  return r;
}

pb::Result<pg::Rows> selectHook(const pb::Context& ctx, pg::SelectInput& in) {
  std::uint64_t tenant = 0;
  if (!flagSet(ctx, kNoTenantFlagPrefix)) {
    auto user = internal::callerOf(ctx);
    if (!user.ok()) return user.error();
    tenant = user->TenantId;
    in.sql = tenantRewrite(in.sql);
    in.args.emplace_back(tenant);
  }
  if (!flagSet(ctx, kCacheFlagPrefix)) return in.Next(ctx);

  const std::string key = entryKey(tenant, in.table, in.type, in.sql, in.args);
  if (auto rows = cachedRows(ctx, key)) return std::move(*rows);
  auto rows = in.Next(ctx);
  if (!rows.ok()) return rows.error();
  if (!rows->empty()) {
    if (pb::Error e = setToCache(ctx, key, pg::RowsToJson(*rows))) return e;
  }
  return rows;
}

}  // namespace common::db
