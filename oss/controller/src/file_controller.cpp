/*
 * Passes the upload request and its context straight to the file service and returns that
 * service's reply unchanged.
 */
#include "oss/controller/file_controller.h"

#include "oss/service/file_service.h"

namespace oss::controller {

platform::http::Reply<dto::UploadFileRes> File::UploadFile(const platform::base::Context& ctx,
                                                           const dto::UploadFileReq& req) const {
  return service::file.UploadFile(ctx, req);
}

}  // namespace oss::controller
