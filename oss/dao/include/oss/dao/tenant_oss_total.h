#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "oss/model/dto/file.h"
#include "oss/model/entity/file.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace oss::dao {

// Rows of table "tenant_oss_total", one per tenant.
struct TenantOssTotal {
  // The tenant's row; nullopt when it has none. The read is scoped to the caller's tenant like every
  // read. A column that does not convert is an error.
  platform::base::Result<std::optional<entity::TenantOssTotal>> GetOneByTenantId(const platform::base::Context& ctx,
                                                                                 std::uint64_t tenantId) const;
  // Upserts the totals in one statement, "tenant_id" the conflict column: a new tenant gets a row, an
  // existing row takes the new sizes and updater and keeps its creation time. The rows affected. The
  // statement goes to `group` when one is named, else to the caller's group.
  platform::base::Result<std::int64_t> SaveOrUpdate(const platform::base::Context& ctx,
                                                    const std::vector<dto::UpdateUsedOssReq>& totals,
                                                    std::string_view group = {}) const;
};

inline constexpr TenantOssTotal tenantOssTotal{};

}  // namespace oss::dao
