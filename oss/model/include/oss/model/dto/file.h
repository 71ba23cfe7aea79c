#pragma once

// The messages of the upload route and the records handed between the service's layers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/upload_file.h"
#include "platform/record/record.h"

namespace oss::dto {

// The upload's optional Idempotency-Key and the header of an answer given again.
inline constexpr platform::http::HeaderDoc kUploadRequestHeaders[] = {
    {.name = "Idempotency-Key",
     .description =
         "One new key per file, sent again with every retry of that file (for up to oss.idempotencyTTL): a retry is "
         "stored and charged once. A token of printable ASCII without space, '\"', ',' or '\\', or the same as a "
         "structured-field string (\"abc\" is the key abc); 1 to 255 characters. Scoped to the caller (tenant, user "
         "id and name). Refusals (code 50): \"Idempotency-Key: empty\", \"Idempotency-Key: longer than 255 "
         "characters\", \"Idempotency-Key: not a string\", \"Idempotency-Key: sent 2 times\"; \"Idempotency-Key in use "
         "by a request in progress\" (try later, same key); \"Idempotency-Key already used for another file\"."}};
inline constexpr platform::http::HeaderDoc kUploadResponseHeaders[] = {
    {.name = "Idempotent-Replayed",
     .description = "\"true\" when the answer is that of an earlier attempt with the same Idempotency-Key and the "
                    "same file, sent again: nothing more was stored or charged. Absent on every other answer."}};

// POST "/file/uploadFile" (the controller's group adds "/file").
struct UploadFileReq {
  static constexpr platform::http::RouteMeta kMeta{.path = "/uploadFile",
                                                   .method = "post",
                                                   .tag = "存储管理",
                                                   .summary = "上传文件",
                                                   .description = "上传文件",
                                                   .request_headers = kUploadRequestHeaders,
                                                   .response_headers = kUploadResponseHeaders};
  // The file is read as it arrives: at most one window of it is held (see the upload service).
  static constexpr bool kStreamBody = true;

  std::optional<platform::http::UploadFile> File;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Field(self.File, {.json = "file", .file = true});
  }
};

struct UploadFileRes {
  std::string FileURL;
  std::int64_t FileSize = 0;
  std::string FileName;
  std::string FileFormat;
  std::string FileAddressPrefix;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Field(self.FileURL, {.json = "fileURL", .description = "上传地址"});
    v.Field(self.FileSize, {.json = "fileSize", .description = "文件大小"});
    v.Field(self.FileName, {.json = "fileName", .description = "文件名称"});
    v.Field(self.FileFormat, {.json = "fileFormat", .description = "文件格式"});
    v.Field(self.FileAddressPrefix, {.json = "fileAddressPrefix"});
  }
};

// What the upload service hands to the file store for one new "file" row.
struct UploadFile {
  std::uint64_t TenantId = 0;
  std::string FileURL;
  std::int64_t FileSize = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Field(self.TenantId, {.json = "tenantId"});
    v.Field(self.FileURL, {.json = "fileURL"});
    v.Field(self.FileSize, {.json = "fileSize"});
  }
};

// One tenant's usage as kept under its usage key and flushed into "tenant_oss_total". The route
// metadata and the required rule are declared for the family's other services; no route of this
// service is bound to the record.
struct UpdateUsedOssReq {
  static constexpr platform::http::RouteMeta kMeta{.path = "/GetOneByTenantId",
                                                   .method = "get",
                                                   .tag = "租户存储总量管理",
                                                   .summary = "更新使用存储总量",
                                                   .description = "更新使用存储总量"};
  static constexpr std::string_view kTenantIdRequired = "租户id不能为空";

  std::uint64_t TenantId = 0;
  std::int64_t UsedOssSize = 0;
  std::int64_t TotalOssSize = 0;
  std::string Creator;
  std::string Updater;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Field(self.TenantId, {.json = "tenantId", .required = true});
    v.Field(self.UsedOssSize, {.json = "usedOssSize"});
    v.Field(self.TotalOssSize, {.json = "totalOssSize"});
    v.Field(self.Creator, {.json = "creator"});
    v.Field(self.Updater, {.json = "updater"});
  }
};

}  // namespace oss::dto
