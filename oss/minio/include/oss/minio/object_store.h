#pragma once

// The object-store operations the writer uses, over the platform's S3 client. One instance per process,
// shared by every request; implementations are thread-safe.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oss/model/entity/io_config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace oss::minio {

namespace base = platform::base;

struct PutOptions {
  std::string_view content_type;
  std::string_view content_disposition;  // "" for none
};

class ObjectStore {
 public:
  virtual ~ObjectStore() = default;
  virtual base::Result<bool> BucketExists(const base::Context& ctx, std::string_view bucket) = 0;
  // Creates the bucket in `region` ("" or us-east-1: no location constraint), without object locking.
  virtual base::Error MakeBucket(const base::Context& ctx, std::string_view bucket, std::string_view region) = 0;
  // The bucket's policy document; nullopt when it has none.
  virtual base::Result<std::optional<std::string>> GetBucketPolicy(const base::Context& ctx,
                                                                   std::string_view bucket) = 0;
  virtual base::Error SetBucketPolicy(const base::Context& ctx, std::string_view bucket, std::string_view policy) = 0;
  // key is the key as stored (no leading "/").
  virtual base::Error PutObject(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                std::string_view body, const PutOptions& options) = 0;
  // Multipart upload (keys as for PutObject): the upload id; each part's ETag; the parts joined; the
  // parts dropped. Errors and outcomes as the platform's S3 client gives them.
  virtual base::Result<std::string> CreateMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                          std::string_view key, const PutOptions& options) = 0;
  virtual base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                               std::string_view uploadId, int partNumber, std::string_view data) = 0;
  // parts: the ETags in part order, part 1 first.
  virtual base::Error CompleteMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                              std::string_view uploadId, const std::vector<std::string>& etags) = 0;
  virtual base::Error AbortMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                           std::string_view uploadId) = 0;
  // The object's size, nullopt when there is none (keys as for PutObject).
  virtual base::Result<std::optional<std::int64_t>> HeadObject(const base::Context& ctx, std::string_view bucket,
                                                               std::string_view key) = 0;
  virtual base::Error DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view key) = 0;
  // A signed ListBuckets: the store answers and takes the credentials.
  virtual base::Error ListBuckets(const base::Context& ctx) = 0;
  // Ends the store's use (a process shutting down): calls fail from then on, idle connections close
  // now. Returns the idle connections closed.
  virtual std::size_t Close() = 0;
};

// A client for the settings; an error when they cannot make one (no endpoint, a bad address).
base::Result<std::unique_ptr<ObjectStore>> NewS3Store(const entity::IoConfig& config);

}  // namespace oss::minio
