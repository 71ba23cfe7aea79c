#pragma once

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace oss::service {

// The flush of the running totals into "tenant_oss_total".
struct TenantOssTotal {
  // Copies every usage key's value into its tenant's row, in one upsert, as the system user "admin"
  // with no tenant; each row keeps the tenant of its own value. No usage keys: nothing is written.
  platform::base::Error UpdateUsedOssSize(const platform::base::Context& ctx) const;
};

inline constexpr TenantOssTotal tenantOssTotal{};

}  // namespace oss::service
