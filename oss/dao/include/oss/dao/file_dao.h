#pragma once

#include <cstdint>
#include <optional>

#include "oss/model/dto/file.h"
#include "oss/model/entity/file.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace oss::dao {

// The file store: rows of table "file".
struct File {
  // Inserts one row for an uploaded file; the write hooks fill its id, tenant, creator and updater.
  // The new row's id as the database reports it back through the primary key.
  platform::base::Result<std::int64_t> Insert(const platform::base::Context& ctx, const dto::UploadFile& in) const;
  // The same, where a row of that tenant and file URL already there counts as written (the unique
  // index on (tenant_id, file_url) refused the second): true when this call wrote it.
  platform::base::Result<bool> InsertOnce(const platform::base::Context& ctx, const dto::UploadFile& in) const;
  // The row of an object key in the tenant's group, if any.
  platform::base::Result<std::optional<entity::File>> GetByFileURL(const platform::base::Context& ctx,
                                                                   std::uint64_t tenantId,
                                                                   const std::string& fileURL) const;
};

inline constexpr File file{};

}  // namespace oss::dao
