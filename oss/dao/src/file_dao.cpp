/*
 * Copies the upload's tenant, address and size into an entity, inserts it as a row and returns the
 * generated id.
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
  // An insert that succeeds but yields 0 counts as failure, so 0 never reaches the caller as an
  // id.
  if (*id == 0) return platform::base::Error::New("file: the new row's id was not reported back");
  return *id;
}

}  // namespace oss::dao
