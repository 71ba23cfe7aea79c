#pragma once

// The layer's hooks and their parts: request flags, the tenant rewrite and digest of reads, the
// two-level result cache and its invalidation, and the identifier generator. Exposed for tests,
// benchmarks and fuzzing; services use db.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/pg/model.h"

namespace common::db {

inline constexpr std::string_view kCacheFlagPrefix = "cache-";
inline constexpr std::string_view kNoTenantFlagPrefix = "tenantId-";
// Request flags live this long, counted from when they are set.
inline constexpr std::chrono::seconds kFlagLifetime{1};

// The flag key of ctx: prefix and the 32 hexadecimal digits of the trace id; "" when ctx has no span or
// its trace id is all zero.
std::string getTraceID(const platform::base::Context& ctx, std::string_view prefix);
// Sets the flag of the prefix for ctx's trace, logging when there is no trace.
void setFlag(const platform::base::Context& ctx, std::string_view prefix);
bool flagSet(const platform::base::Context& ctx, std::string_view prefix);

// The statement with the tenant condition inserted: before the first trailing clause (" ORDER BY ",
// " GROUP BY ", " HAVING ", " LIMIT ", " FOR UPDATE", any letter case) or at the end, as
// " AND tenant_id = ?" after the parenthesised WHERE condition, or as " WHERE tenant_id = ?". The
// caller appends the tenant id as the last argument.
std::string tenantRewrite(std::string_view sql);
// 32 hexadecimal digits of MD5 over the database group, the whole statement and the arguments, each
// written as its type and length before its bytes, so that two reads share an entry only when they are
// the same statement with the same arguments on the same database (reads that differ in columns,
// order, grouping or limit never share one).
std::string cacheDigest(std::string_view group, std::string_view sql, const std::vector<platform::pg::Value>& args);
std::string_view resultKind(platform::pg::SelectType type);
// "sql:<table>" for tenant 0, else "sql:tenantId-<id>:<table>"; with pattern, that and ":*".
std::string getCacheKey(std::uint64_t tenant, std::string_view table, bool pattern);
// The full entry key of a read: prefix, kind and digest.
std::string entryKey(std::string_view group, std::uint64_t tenant, std::string_view table,
                     platform::pg::SelectType type, std::string_view sql, const std::vector<platform::pg::Value>& args);

inline constexpr std::chrono::seconds kDefaultRedisTTL{300};
// How long a prefix's generation lives after its last write: longer than any read.
inline constexpr std::chrono::minutes kGenerationLife{10};

// How a write finds its table's entries in Redis (cache.invalidation).
enum class InvalidationMode {
  kScan,   // every key of the pattern, by SCAN: whoever stored them
  kIndex,  // the keys of the prefix's index: only those this layer stored
};
InvalidationMode invalidationMode();

// The process result cache, then Redis (a Redis hit is copied into the process cache). A failed GET
// is a miss.
std::optional<std::string> getFromCache(const platform::base::Context& ctx, std::string_view key);
// Both levels, whatever the generation; Redis's error is returned. Empty bytes store nothing. A
// tenant's entry key also goes into the index of its prefix.
platform::base::Error setToCache(const platform::base::Context& ctx, std::string_view key, std::string_view bytes);
// Every key matching the pattern ("*" any run of characters) from the process cache and from Redis
// (SCAN MATCH ... COUNT 1000, de-duplicated, deleted in batches with UNLINK).
platform::base::Error deleteCacheByPattern(const platform::base::Context& ctx, std::string_view pattern);
bool matchPattern(std::string_view key, std::string_view pattern);
// What a write does after its commit, for each tenant (0 is skipped): the generation of the table's
// prefix bumped, its entries dropped from Redis as the mode says and from this process.
platform::base::Error invalidateTables(const platform::base::Context& ctx, const std::vector<std::uint64_t>& tenants,
                                       std::string_view table);
// Drops every entry of the process result cache and this process's generations (tests, benchmarks).
void clearLocalCache();

platform::base::Result<platform::pg::Rows> selectHook(const platform::base::Context& ctx,
                                                      platform::pg::SelectInput& in);
platform::base::Result<platform::pg::ExecResult> insertHook(const platform::base::Context& ctx,
                                                            platform::pg::InsertInput& in);
platform::base::Result<platform::pg::ExecResult> updateHook(const platform::base::Context& ctx,
                                                            platform::pg::UpdateInput& in);
platform::base::Result<platform::pg::ExecResult> deleteHook(const platform::base::Context& ctx,
                                                            platform::pg::DeleteInput& in);
platform::pg::HookSet hookSet();

inline constexpr int kMaxNode = 1023;
inline constexpr std::int64_t kIdEpochMs = 1288834974657;

// The node number from APP_NODE's text (null when unset): unset, empty, non-numeric or 0 give 1;
// negative or above 1023 is an error.
platform::base::Result<int> nodeFromEnv(const char* value);

// Identifiers of 41 bits of milliseconds since kIdEpochMs, 10 bits of node and 12 bits of sequence,
// unique and increasing within the process. Thread-safe.
class IdGenerator {
 public:
  explicit IdGenerator(int node);
  std::int64_t Next();
  int node() const { return node_; }

  // The process's generator, made on first use from APP_NODE.
  static platform::base::Result<IdGenerator*> Instance();

 private:
  std::int64_t nowMs() const;

  const int node_;
  const std::int64_t wall_ms_at_start_;
  const std::chrono::steady_clock::time_point steady_at_start_;
  std::mutex mu_;
  std::int64_t last_ms_ = -1;
  std::int64_t seq_ = 0;
};

// Logs a warning when APP_NODE is unset: instances that share a database need distinct node numbers.
// For the entry point, at start-up.
void WarnIfNodeUnset();

}  // namespace common::db
