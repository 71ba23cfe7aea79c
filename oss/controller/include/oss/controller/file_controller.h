#pragma once

#include <tuple>

#include "oss/model/dto/file.h"
#include "platform/base/context.h"
#include "platform/http/controller.h"

namespace oss::controller {

// Published under the group "/file", named after this type.
struct File {
  platform::http::Reply<dto::UploadFileRes> UploadFile(const platform::base::Context& ctx,
                                                       const dto::UploadFileReq& req) const;

  static constexpr auto kHandlers = std::tuple{&File::UploadFile};
};

inline File file{};

}  // namespace oss::controller
