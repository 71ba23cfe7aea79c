// The object store over the platform's S3 client.
#include "oss/minio/object_store.h"
#include "platform/s3/client.h"

namespace oss::minio {
namespace {

// Stateless apart from the client: errors go back as the client gave them, with their outcome
// untouched, which the upload's undo reads to choose between giving capacity back and deleting
// first. What is translated here is the put options, the policy's empty text and the numbering of
// parts.
class S3Store final : public ObjectStore {
 public:
  explicit S3Store(std::shared_ptr<platform::s3::Client> client) : client_(std::move(client)) {}

  base::Result<bool> BucketExists(const base::Context& ctx, std::string_view bucket) override {
    return client_->BucketExists(ctx, bucket);
  }
  // The client was made with the settings' region, which it also gives new buckets.
  base::Error MakeBucket(const base::Context& ctx, std::string_view bucket, std::string_view) override {
    return client_->MakeBucket(ctx, bucket);
  }
  // Three answers: the client's error, nullopt when the client gives an empty text, or the
  // policy's text. A caller can so tell a bucket without a policy from a failed read.
  base::Result<std::optional<std::string>> GetBucketPolicy(const base::Context& ctx, std::string_view bucket) override {
    auto policy = client_->GetBucketPolicy(ctx, bucket);
    if (!policy) return policy.error();
    if (policy->empty()) return std::optional<std::string>();
    return std::optional<std::string>(std::move(*policy));
  }
  base::Error SetBucketPolicy(const base::Context& ctx, std::string_view bucket, std::string_view policy) override {
    return client_->SetBucketPolicy(ctx, bucket, policy);
  }
  base::Error PutObject(const base::Context& ctx, std::string_view bucket, std::string_view key, std::string_view body,
                        const PutOptions& options) override {
    platform::s3::PutObjectOptions o;
    o.content_type = std::string(options.content_type);
    o.content_disposition = std::string(options.content_disposition);
    return client_->PutObject(ctx, bucket, key, body, o);
  }
  // Content type and disposition are given here because the later part and completion calls take
  // no options.
  base::Result<std::string> CreateMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                  std::string_view key, const PutOptions& options) override {
    platform::s3::PutObjectOptions o;
    o.content_type = std::string(options.content_type);
    o.content_disposition = std::string(options.content_disposition);
    return client_->CreateMultipartUpload(ctx, bucket, key, o);
  }
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                       std::string_view uploadId, int partNumber, std::string_view data) override {
    return client_->UploadPart(ctx, bucket, key, uploadId, partNumber, data);
  }
  // The position in `etags` is the part number less one: {"a", "b"} becomes part 1 with "a" and
  // part 2 with "b". The caller must therefore have numbered its parts from 1 without gaps and
  // pass the etags in that order, even if the parts finished in another.
  base::Error CompleteMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                      std::string_view uploadId, const std::vector<std::string>& etags) override {
    std::vector<platform::s3::CompletedPart> parts;
    parts.reserve(etags.size());
    for (std::size_t i = 0; i < etags.size(); ++i) parts.push_back({static_cast<int>(i + 1), etags[i]});
    return client_->CompleteMultipartUpload(ctx, bucket, key, uploadId, parts);
  }
  base::Error AbortMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                   std::string_view uploadId) override {
    return client_->AbortMultipartUpload(ctx, bucket, key, uploadId);
  }
  // The optional keeps "no size to report" apart from a failed request, which is the Result's
  // error.
  base::Result<std::optional<std::int64_t>> HeadObject(const base::Context& ctx, std::string_view bucket,
                                                       std::string_view key) override {
    return client_->HeadObject(ctx, bucket, key);
  }
  base::Error DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view key) override {
    return client_->DeleteObject(ctx, bucket, key);
  }
  // The listing itself is dropped; only the call's error is passed on.
  base::Error ListBuckets(const base::Context& ctx) override { return client_->ListBuckets(ctx).error(); }
  std::size_t Close() override { return client_->Close(); }

 private:
  // Dereferenced without a check in every method, so it must not be null; NewS3Store builds the
  // store only after Create has succeeded.
  std::shared_ptr<platform::s3::Client> client_;
};

}  // namespace

base::Result<std::unique_ptr<ObjectStore>> NewS3Store(const entity::IoConfig& config) {
  platform::s3::Options o;
  o.endpoint = config.Endpoint;
  o.access_key = config.AccessKey;
  o.secret_key = config.SecretKey;
  o.secure = config.Secure;
  // The one place a region takes effect: MakeBucket ignores the region it is passed.
  o.region = config.Region;
  auto client = platform::s3::Client::Create(std::move(o));
  if (!client) return client.error();
  // Converted to the interface's pointer by hand, since S3Store is local to this source and
  // callers hold only an ObjectStore.
  return std::unique_ptr<ObjectStore>(std::make_unique<S3Store>(std::move(*client)));
}

}  // namespace oss::minio
