#include "oss/service/tenant_oss_total_service.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/beans/module_tenant.h"
#include "common/db/db.h"
#include "common/redis/redis.h"
#include "oss/dao/tenant_oss_total.h"
#include "oss/model/dto/file.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/record/record.h"
#include "platform/redis/scan.h"

namespace oss::service {
namespace {

namespace base = platform::base;

constexpr std::string_view kUsagePattern = "oss:total:*";

constexpr std::string_view kFlushRuns = "usage_flush_runs_total";
constexpr std::string_view kFlushRunsHelp = "Flushes of the running totals into their rows.";
constexpr std::string_view kFlushFailures = "usage_flush_failures_total";
constexpr std::string_view kFlushFailuresHelp = "Flushes of the running totals that failed.";
constexpr std::string_view kBatchFailures = "usage_flush_batch_failures_total";
constexpr std::string_view kBatchFailuresHelp = "Upsert statements of the usage flush that failed, by database group.";
constexpr std::string_view kFlushDuration = "usage_flush_duration_seconds";
constexpr std::string_view kFlushDurationHelp = "Duration of the flushes of the running totals.";

// Values read per MGET, and rows per upsert statement: 1,000 rows of 8 parameters stay far below the
// 65,535 parameters a statement may carry.
constexpr std::size_t kReadBatch = 1000;
constexpr std::size_t kRowBatch = 1000;

base::Result<std::vector<dto::UpdateUsedOssReq>> readTotals(const base::Context& ctx, platform::redis::Client& kv,
                                                            const std::vector<std::string>& keys) {
  std::vector<dto::UpdateUsedOssReq> totals;
  totals.reserve(keys.size());
  for (std::size_t at = 0; at < keys.size(); at += kReadBatch) {
    const std::size_t n = std::min(kReadBatch, keys.size() - at);
    std::vector<std::string_view> cmd{"MGET"};
    for (std::size_t i = at; i < at + n; ++i) cmd.emplace_back(keys[i]);
    auto reply = kv.Do(ctx, std::move(cmd));
    if (!reply) return reply.error();
    if (reply->type != platform::redis::Reply::Type::kArray || reply->elements.size() != n) {
      return base::Error::New("redis: MGET: unexpected reply");
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto& value = reply->elements[i];
      // Lapsed between the listing and the read: nothing to copy.
      if (value.IsNil() || value.str.empty()) continue;
      const std::string& key = keys[at + i];
      auto json = platform::record::Json::parse(value.str, nullptr, false);
      if (json.is_discarded() || !json.is_object()) {
        return base::Error::New(key + ": usage value is not a JSON object");
      }
      dto::UpdateUsedOssReq total;
      if (auto e = platform::record::Decode(json, total, "")) return e;
      totals.push_back(std::move(total));
    }
  }
  return totals;
}

// One flush: every usage key's value into its tenant's row, in the group the tenant's quota check reads.
base::Error flushTotals(const base::Context& ctx) {
  common::beans::User admin;
  admin.UserName = "admin";
  // Rows of many tenants under one identity without a tenant: the write path keeps each row's own.
  const base::Context flush = common::db::AsSystemJob(ctx.WithValue("user", admin));

  auto& kv = common::redis::Default();
  // By SCAN: a listing that does not hold the server for the whole key space at once.
  auto keys = platform::redis::ScanAll(kv, flush, kUsagePattern);
  if (!keys) return keys.error();
  auto totals = readTotals(flush, kv, *keys);
  if (!totals) return totals.error();

  // One row per tenant in a statement (the database refuses an upsert that touches a row twice); two
  // keys naming one tenant: the value listed last wins. A value without a tenant has no row to go to
  // (the write path would refuse the whole statement): it is left out, and said so once per flush.
  std::map<std::uint64_t, std::size_t> lastOf;
  std::size_t withoutTenant = 0;
  for (std::size_t i = 0; i < totals->size(); ++i) {
    if ((*totals)[i].TenantId == 0) {
      ++withoutTenant;
      continue;
    }
    lastOf[(*totals)[i].TenantId] = i;
  }
  if (withoutTenant > 0) {
    platform::log::Warning(flush, "usage flush: {} usage value(s) of tenant 0 left out (no tenant has their row)",
                           withoutTenant);
  }
  std::map<std::string, std::vector<dto::UpdateUsedOssReq>> byGroup;
  for (std::size_t i = 0; i < totals->size(); ++i) {
    const std::uint64_t tenant = (*totals)[i].TenantId;
    if (tenant == 0 || lastOf[tenant] != i) continue;
    byGroup[common::db::GroupOf(tenant)].push_back(std::move((*totals)[i]));
  }

  // A batch that fails does not keep the others from their rows; the first failure is the run's.
  base::Error first;
  for (const auto& [group, rows] : byGroup) {
    for (std::size_t at = 0; at < rows.size(); at += kRowBatch) {
      const std::vector<dto::UpdateUsedOssReq> batch(
          rows.begin() + static_cast<std::ptrdiff_t>(at),
          rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), at + kRowBatch)));
      auto saved = dao::tenantOssTotal.SaveOrUpdate(flush, batch, group);
      if (saved) continue;
      platform::metrics::CounterOf(kBatchFailures, kBatchFailuresHelp, {{"db", group}}).Inc();
      if (!first) first = saved.error();
    }
  }
  return first;
}

}  // namespace

void TenantOssTotal::InitMetrics() const {
  (void)platform::metrics::CounterOf(kFlushRuns, kFlushRunsHelp);
  (void)platform::metrics::CounterOf(kFlushFailures, kFlushFailuresHelp);
  (void)platform::metrics::HistogramOf(kFlushDuration, kFlushDurationHelp);
  (void)platform::metrics::CounterOf(kBatchFailures, kBatchFailuresHelp, {{"db", "default"}});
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
