#pragma once

// A small S3 client: the bucket and object operations the service uses, over platform/curl, signed with
// Signature Version 4 (header form, the payload's SHA-256 in x-amz-content-sha256), path-style addressing
// ("http://host:port/bucket/key"), static credentials.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::s3 {

// How a Client reaches its server. Filling it from the configuration is the caller's job.
struct Options {
  std::string endpoint;    // host:port of the server, no scheme ("127.0.0.1:9000", "[::1]:9000")
  std::string access_key;  // static credentials; the secret never appears in an error text or a log
  std::string secret_key;
  bool secure = false;  // https, with the certificate chain and host name checked
  std::string ca_file;  // PEM bundle to trust instead of the system's (https only); "" for the system's
  // The signing region and the LocationConstraint of new buckets. Empty signs as "us-east-1" and creates
  // buckets without a LocationConstraint, as does "us-east-1" itself.
  std::string region;
  // Bounds on every attempt of a call; the context's deadline bounds the whole call, retries included.
  std::chrono::milliseconds connect_timeout{3000};
  std::chrono::milliseconds request_timeout{30000};
  // Attempts of one call at most, the first one included. Retried: connection failures and time-outs,
  // and replies with status 500 or 503, after a back-off of retry_backoff * 2^n with full jitter.
  int max_attempts = 4;
  std::chrono::milliseconds retry_backoff{50};
  std::size_t max_idle_connections = 64;  // kept open for reuse; more calls at once still run
  // Acknowledge each answer's head at once, so that a server with Nagle's algorithm on (Ceph RGW
  // without tcp_nodelay) does not hold the body back for the delayed ACK; off only to show that stall.
  bool quick_ack = true;
};

// What PutObject stores beside the bytes.
struct PutObjectOptions {
  std::string content_type;         // "" sends none (the server's default, binary/octet-stream)
  std::string content_disposition;  // "" sends none; "attachment" makes browsers download the object
};

// One part of a multipart upload as CompleteMultipartUpload lists it.
struct CompletedPart {
  int number = 0;    // 1 to 10,000
  std::string etag;  // as UploadPart returned it, quotes included
};

// A multipart upload in progress, as ListMultipartUploads names it.
struct MultipartUpload {
  std::string key;
  std::string upload_id;
};

// Errors:
// - a reply of the server with a failure status reads "<Code>: <Message>" ("NoSuchBucket: The specified
//   bucket does not exist"), with details s3_code = <Code>, http_status, kind by status (kNotFound,
//   kPermission, kConflict, kInvalid, kUnavailable for 503, kInternal for other 5xx), retryable for 500
//   and 503; a reply without an error document (HEAD) gets the usual code for its status;
// - no reply: platform/curl's error (kTimeout, kUnavailable, ...), prefixed with the operation.
// Outcome() is kUnknown when some attempt may have reached the server and taken effect (the connection
// dropped or timed out after the request was sent, or a 5xx, on any attempt, not only the last); a 4xx
// refusal by the server and a failure to connect are kNotDone.
//
// Thread-safe: one Client serves every thread; connections to the server are pooled and reused.
class Client {
 public:
  // Checks the options (endpoint form, credentials present); no request is sent.
  static base::Result<std::shared_ptr<Client>> Create(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // HEAD bucket: true on 200, false on 404; any other status is an error.
  base::Result<bool> BucketExists(const base::Context& ctx, std::string_view bucket);
  // PUT bucket, with the region of the options as its LocationConstraint unless that is empty or
  // us-east-1. A bucket that exists already and is ours (BucketAlreadyOwnedByYou, or 200 as some servers
  // answer) is success; no object locking.
  base::Error MakeBucket(const base::Context& ctx, std::string_view bucket);
  // GET bucket?policy: the policy document as stored; "" when the bucket has none (NoSuchBucketPolicy).
  base::Result<std::string> GetBucketPolicy(const base::Context& ctx, std::string_view bucket);
  // PUT bucket?policy with the document as given.
  base::Error SetBucketPolicy(const base::Context& ctx, std::string_view bucket, std::string_view policy);
  // DELETE bucket?policy; a bucket without a policy is success (NoSuchBucketPolicy), as S3 answers 204.
  base::Error DeleteBucketPolicy(const base::Context& ctx, std::string_view bucket);
  // PUT object: the key exactly as given (a leading "/" becomes part of the key on servers that keep it).
  base::Error PutObject(const base::Context& ctx, std::string_view bucket, std::string_view key, std::string_view data,
                        const PutObjectOptions& options = {});
  // Multipart upload. Parts are 5 MiB at least (except the last) and 10,000 at most; any number of
  // UploadPart calls of one upload may run at once, from any threads. An upload that is neither
  // completed nor aborted keeps its parts on the server, so every way out of a failed upload aborts it.
  //
  // POST key?uploads with the content type and disposition the object will have: the upload id.
  // Not retried once it may have reached the server (a second try would make a second upload).
  base::Result<std::string> CreateMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                  std::string_view key, const PutObjectOptions& options = {});
  // PUT key?partNumber=n&uploadId=id: the part's ETag. Idempotent (a part sent again replaces itself).
  base::Result<std::string> UploadPart(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                       std::string_view upload_id, int part_number, std::string_view data);
  // POST key?uploadId=id with the parts in ascending order. A reply of 200 whose body is an <Error>
  // document (the server failed after it began to answer) is an error whose outcome is unknown
  // (Outcome() kUnknown), as is a reply lost after the request was sent. Not retried once it may have reached
  // the server.
  base::Error CompleteMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                      std::string_view upload_id, const std::vector<CompletedPart>& parts);
  // DELETE key?uploadId=id: the parts are gone. An upload the server does not know (already aborted,
  // or completed) is the error NoSuchUpload (kNotFound), so a caller can tell the two apart.
  base::Error AbortMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                   std::string_view upload_id);
  // GET bucket?uploads: the uploads in progress (up to the server's page of 1,000), optionally only
  // those whose key begins with prefix.
  base::Result<std::vector<MultipartUpload>> ListMultipartUploads(const base::Context& ctx, std::string_view bucket,
                                                                  std::string_view prefix = {});

  // HEAD object: its size (Content-Length) on 200, nullopt on 404; any other status is an error.
  base::Result<std::optional<std::int64_t>> HeadObject(const base::Context& ctx, std::string_view bucket,
                                                       std::string_view key);
  // DELETE object; a key that does not exist is success, as S3 answers 204 for it.
  base::Error DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view key);
  // GET /: the names of the buckets the credentials own (also a cheap signed check that the server
  // accepts the credentials).
  base::Result<std::vector<std::string>> ListBuckets(const base::Context& ctx);

  const Options& options() const;

  // Ends the client's use for good (a process shutting down): calls fail from then on, idle connections
  // close now and those in use when their call is done. Returns the idle connections closed.
  std::size_t Close();

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::s3
