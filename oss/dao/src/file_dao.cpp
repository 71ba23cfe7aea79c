/*
 * Stores and looks up file rows through a model opened on the caller's context, converting between
 * entity and database row at the edges. InsertOnce is built on Insert and recognises a duplicate
 * purely by the SQLSTATE in the returned error, so Insert has to pass database errors on
 * unchanged. A lookup that finds nothing is a success holding an empty optional, distinct from a
 * failed query.
 */
#include "oss/dao/file_dao.h"

#include "common/db/db.h"
#include "oss/model/entity/file.h"

namespace oss::dao {

platform::base::Result<std::int64_t> File::Insert(const platform::base::Context& ctx, const dto::UploadFile& in) const {
  entity::File row;
  row.SQLBaseDO.TenantId = in.TenantId;
  row.FileURL = in.FileURL;
  row.FileSize = in.FileSize;
  auto model = common::db::DB(ctx).Model(ctx, std::string(entity::kFileTable));
  auto id = model.Data(platform::pg::ToRow(row)).InsertAndGetId();
  if (!id) return id.error();
  // An id of 0 is turned into an error, so no caller, InsertOnce included, can take it for a
  // written row.
  if (*id == 0) return platform::base::Error::New("file: the new row's id was not reported back");
  return *id;
}

platform::base::Result<bool> File::InsertOnce(const platform::base::Context& ctx, const dto::UploadFile& in) const {
  auto id = Insert(ctx, in);
  if (id) return true;
  // unique_violation: the row is there already; nothing was written.
  if (id.error().Details().sqlstate == "23505") return false;
  return id.error();
}

platform::base::Result<std::optional<entity::File>> File::GetByFileURL(const platform::base::Context& ctx,
                                                                       std::uint64_t tenantId,
                                                                       const std::string& fileURL) const {
  auto model = common::db::DB(ctx).Model(ctx, std::string(entity::kFileTable));
  auto row = model.Where("tenant_id", tenantId).Where("file_url", fileURL).One();
  if (!row) return row.error();
  if (!*row) return std::optional<entity::File>();
  entity::File out;
  if (auto e = platform::pg::FromRow(**row, out)) return e;
  return std::optional<entity::File>(std::move(out));
}

}  // namespace oss::dao
