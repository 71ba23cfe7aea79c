#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "oss/model/dto/file.h"
#include "platform/base/context.h"
#include "platform/http/controller.h"

namespace oss::service {

// The upload: quota check under the tenant's lock, object write, row insert.
struct File {
  platform::http::Reply<dto::UploadFileRes> UploadFile(const platform::base::Context& ctx,
                                                       const dto::UploadFileReq& req) const;

 private:
  platform::http::Reply<dto::UploadFileRes> uploadStreamed(const platform::base::Context& ctx,
                                                           const platform::http::UploadFile& upload,
                                                           const std::optional<std::string>& key,
                                                           std::int64_t started) const;
};

inline constexpr File file{};

// The key-value keys of a tenant.
std::string UsageKey(std::uint64_t tenantId);
std::string LockKey(std::uint64_t tenantId);

}  // namespace oss::service
