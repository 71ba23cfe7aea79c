#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace oss::service {

// The flush of the running totals into "tenant_oss_total".
struct TenantOssTotal {
  // Copies every usage key's value into its tenant's row, in one upsert, as the system user "admin"
  // with no tenant; each row keeps the tenant of its own value. No usage keys: nothing is written.
  // Each run counts in usage_flush_runs_total, a failed one also in usage_flush_failures_total, and
  // its duration in usage_flush_duration_seconds.
  platform::base::Error UpdateUsedOssSize(const platform::base::Context& ctx) const;
  // Makes those metrics, so a scrape shows them at zero before the first run.
  void InitMetrics() const;
};

inline constexpr TenantOssTotal tenantOssTotal{};

}  // namespace oss::service
