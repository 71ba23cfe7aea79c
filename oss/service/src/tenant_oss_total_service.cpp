#include "oss/service/tenant_oss_total_service.h"

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/beans/module_tenant.h"
#include "common/db/db.h"
#include "common/redis/redis.h"
#include "oss/dao/tenant_oss_total.h"
#include "oss/model/dto/file.h"
#include "platform/metrics/metrics.h"
#include "platform/record/record.h"

namespace oss::service {
namespace {

namespace base = platform::base;

constexpr std::string_view kUsagePattern = "oss:total:*";

constexpr std::string_view kFlushRuns = "usage_flush_runs_total";
constexpr std::string_view kFlushRunsHelp = "Flushes of the running totals into their rows.";
constexpr std::string_view kFlushFailures = "usage_flush_failures_total";
constexpr std::string_view kFlushFailuresHelp = "Flushes of the running totals that failed.";
constexpr std::string_view kFlushDuration = "usage_flush_duration_seconds";
constexpr std::string_view kFlushDurationHelp = "Duration of the flushes of the running totals.";

// Every key matching the pattern, by SCAN: a listing that does not hold the server for the whole
// keyspace at once. SCAN may name a key twice; the later place counts.
base::Result<std::vector<std::string>> listKeys(const base::Context& ctx, platform::redis::Client& kv) {
  std::vector<std::string> keys;
  std::string cursor = "0";
  do {
    auto reply = kv.Do(ctx, {"SCAN", cursor, "MATCH", kUsagePattern, "COUNT", "1000"});
    if (!reply) return reply.error();
    const auto& r = *reply;
    if (r.elements.size() != 2 || r.elements[1].type != platform::redis::Reply::Type::kArray) {
      return base::Error::New("redis: SCAN: unexpected reply");
    }
    cursor = r.elements[0].str;
    for (const auto& k : r.elements[1].elements) keys.push_back(k.str);
  } while (cursor != "0");
  std::vector<std::string> unique;
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < keys.size(); ++i) last[keys[i]] = i;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (last[keys[i]] == i) unique.push_back(keys[i]);
  }
  return unique;
}

// One flush: every usage key's value into its tenant's row.
base::Error flushTotals(const base::Context& ctx) {
  common::beans::User admin;
  admin.UserName = "admin";
  // Rows of many tenants under one identity without a tenant: the write path keeps each row's own.
  const base::Context flush = common::db::AsSystemJob(ctx.WithValue("user", admin));

  auto& kv = common::redis::Default();
  auto keys = listKeys(flush, kv);
  if (!keys) return keys.error();

  std::vector<dto::UpdateUsedOssReq> totals;
  for (const auto& key : *keys) {
    auto value = kv.Get(flush, key);
    if (!value) return value.error();
    // Lapsed between the listing and the read: nothing to copy.
    if (value->empty()) continue;
    auto json = platform::record::Json::parse(*value, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
      return base::Error::New(key + ": usage value is not a JSON object");
    }
    dto::UpdateUsedOssReq total;
    if (auto e = platform::record::Decode(json, total, "")) return e;
    totals.push_back(std::move(total));
  }
  // One row per tenant in the statement (the database refuses an upsert that touches a row twice);
  // two keys naming one tenant: the value listed last wins.
  std::map<std::uint64_t, std::size_t> lastOf;
  for (std::size_t i = 0; i < totals.size(); ++i) lastOf[totals[i].TenantId] = i;
  std::vector<dto::UpdateUsedOssReq> rows;
  for (std::size_t i = 0; i < totals.size(); ++i) {
    if (lastOf[totals[i].TenantId] == i) rows.push_back(std::move(totals[i]));
  }
  if (rows.empty()) return {};
  auto saved = dao::tenantOssTotal.SaveOrUpdate(flush, rows);
  return saved ? base::Error() : saved.error();
}

}  // namespace

void TenantOssTotal::InitMetrics() const {
  (void)platform::metrics::CounterOf(kFlushRuns, kFlushRunsHelp);
  (void)platform::metrics::CounterOf(kFlushFailures, kFlushFailuresHelp);
  (void)platform::metrics::HistogramOf(kFlushDuration, kFlushDurationHelp);
}

base::Error TenantOssTotal::UpdateUsedOssSize(const base::Context& ctx) const {
  static const auto runs = platform::metrics::CounterOf(kFlushRuns, kFlushRunsHelp);
  static const auto failures = platform::metrics::CounterOf(kFlushFailures, kFlushFailuresHelp);
  static const auto duration = platform::metrics::HistogramOf(kFlushDuration, kFlushDurationHelp);
  const auto started = std::chrono::steady_clock::now();
  base::Error e = flushTotals(ctx);
  runs.Inc();
  if (e) failures.Inc();
  duration.ObserveSince(started);
  return e;
}

}  // namespace oss::service
