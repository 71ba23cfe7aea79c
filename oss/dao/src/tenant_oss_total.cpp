/*
 * Reads one tenant's storage totals and writes a batch of totals as an upsert. Both directions go
 * through the same entity, so its column mapping decides what is read and what is stored. Errors
 * from the query or the conversion are handed back to the caller as they are.
 */
#include "oss/dao/tenant_oss_total.h"

#include "common/db/db.h"

namespace oss::dao {

namespace base = platform::base;

base::Result<std::optional<entity::TenantOssTotal>> TenantOssTotal::GetOneByTenantId(const base::Context& ctx,
                                                                                     std::uint64_t tenantId) const {
  auto model = common::db::DB(ctx).Model(ctx, std::string(entity::kTenantOssTotalTable));
  auto row = model.Where(entity::TenantOssTotalCol().TenantId, tenantId).One();
  if (!row) return row.error();
  if (!*row) return std::optional<entity::TenantOssTotal>();
  entity::TenantOssTotal out;
  if (auto e = platform::pg::FromRow(**row, out)) return e;
  return std::optional<entity::TenantOssTotal>(std::move(out));
}

base::Result<std::int64_t> TenantOssTotal::SaveOrUpdate(const base::Context& ctx,
                                                        const std::vector<dto::UpdateUsedOssReq>& totals,
                                                        std::string_view group) const {
  std::vector<entity::TenantOssTotal> rows;
  rows.reserve(totals.size());
  for (const auto& t : totals) {
    entity::TenantOssTotal row;
    row.SQLBaseDO.TenantId = t.TenantId;
    row.SQLBaseDO.Creator = t.Creator;
    row.SQLBaseDO.Updater = t.Updater;
    // The sizes are absolute, not increments: a row holding 500 used that is saved with 700 ends
    // at 700, not 1200.
    row.UsedOssSize = t.UsedOssSize;
    row.TotalOssSize = t.TotalOssSize;
    rows.push_back(std::move(row));
  }
  auto model = common::db::DB(ctx, group).Model(ctx, std::string(entity::kTenantOssTotalTable));
  const std::string conflict = entity::TenantOssTotalCol().TenantId;
  // A tenant may appear only once in the batch, as nothing above merges duplicates and PostgreSQL
  // refuses an upsert that would update the same row twice.
  auto saved = model.Data(platform::pg::ToRows(rows)).OnConflict({conflict}).Save();
  if (!saved) return saved.error();
  return saved->rows_affected;
}

}  // namespace oss::dao
