#include <fmt/format.h>

#include <array>
#include <atomic>
#include <functional>
#include <limits>

#include "caller.h"
#include "common/db/hooks.h"
#include "common/utils/user_info.h"
#include "invalidation.h"
#include "local_cache.h"
#include "platform/base/text.h"
#include "platform/cache/cache.h"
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

namespace {

// One part of the digest's text: its type, its length and its bytes, so that no two different lists
// of parts read alike.
void appendPart(std::string& out, char type, std::string_view bytes) {
  out += type;
  out += std::to_string(bytes.size());
  out += ':';
  out.append(bytes);
}

}  // namespace

std::string cacheDigest(std::string_view group, std::string_view sql, const std::vector<pg::Value>& args) {
  std::string text;
  text.reserve(group.size() + sql.size() + 16 * args.size() + 16);
  appendPart(text, 'g', group);
  appendPart(text, 'q', sql);
  for (const pg::Value& a : args) {
    // null, bool, int64, uint64, double, text: in the order of the value's alternatives.
    static constexpr std::string_view kTypes = "nbiuds";
    const std::size_t t = a.storage().index();
    const std::string bytes = a.IsNull() ? std::string() : a.ToText();
    appendPart(text, t < kTypes.size() ? kTypes[t] : '?', bytes);
  }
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

std::string entryKey(std::string_view group, std::uint64_t tenant, std::string_view table, pg::SelectType type,
                     std::string_view sql, const std::vector<pg::Value>& args) {
  return fmt::format("{}:{}:{}", getCacheKey(tenant, table, false), resultKind(type), cacheDigest(group, sql, args));
}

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

  const std::string key = entryKey(internal::groupOf(ctx), tenant, in.table, in.type, in.sql, in.args);
  internal::Lookup found = internal::lookup(ctx, key);
  if (found.hit) {
    if (found.hit->rows && !found.hit->rows->empty()) return *found.hit->rows;
    auto rows = pg::RowsFromJson(found.hit->bytes);
    if (rows.ok() && !rows->empty()) {
      // The decoded rows beside the bytes, for the next hit in this process.
      internal::storeLocal(key, internal::Cached{std::move(found.hit->bytes), std::make_shared<const pg::Rows>(*rows)},
                           found.generation);
      return std::move(*rows);
    }
  }
  auto rows = in.Next(ctx);
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return rows;
  // Rows read inside a transaction that wrote the table may never commit.
  if (auto after = internal::afterCommitOf(ctx); after && after->Has(getCacheKey(tenant, in.table, false))) return rows;
  // Without a noted generation (Redis did not answer the look) nothing matches it: nothing is stored,
  // and a Redis still down is the storing error.
  auto stored = internal::storeShared(ctx, key, pg::RowsToJson(*rows),
                                      found.generation.value_or(std::numeric_limits<std::uint64_t>::max()));
  if (!stored.ok()) return stored.error();
  return rows;
}

}  // namespace common::db
