#pragma once

#include <cstdint>

#include "oss/model/dto/file.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace oss::dao {

// The file store: rows of table "file".
struct File {
  // Inserts one row for an uploaded file; the write hooks fill its id, tenant, creator and updater.
  // The new row's id as the database reports it back through the primary key.
  platform::base::Result<std::int64_t> Insert(const platform::base::Context& ctx, const dto::UploadFile& in) const;
};

inline constexpr File file{};

}  // namespace oss::dao
