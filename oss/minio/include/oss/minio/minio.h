#pragma once

// The object-store writer: one public-read bucket per tenant, objects under dated random keys, the
// content type sniffed from the first bytes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "oss/model/entity/io_config.h"
#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/http/upload_file.h"

namespace oss::minio {

namespace base = platform::base;

// The bounds of oss.bucketCheckInterval besides 0 (every upload checks the bucket and its policy).
inline constexpr std::chrono::milliseconds kMinBucketCheckInterval{1000};
inline constexpr std::chrono::milliseconds kMaxBucketCheckInterval{600000};

class ObjectStore;

// The object-store client from the section "minio": its settings and its store, whose connections are
// made as uploads need them (making the client opens none). Without the section, or when the store
// cannot be made (logged: "初始化 MinIO 客户端失败: %v"), there is no store and uploads fail. The
// application makes one at start-up, before any upload, and owns it for the life of the process; while
// it is installed the functions below use it.
class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const entity::IoConfig& Config() const { return config_; }
  ObjectStore* Store() const { return store_.get(); }

 private:
  entity::IoConfig config_;
  std::unique_ptr<ObjectStore> store_;
};

// Makes `client` the one the functions below use until Uninstall; without one they act as without a
// store.
void Install(Client* client);
void Uninstall(Client* client);

// How large files go to the store, from oss.partSize (bytes, default 8 MiB, 5 MiB to 5 GiB) and
// oss.partConcurrency (parts in flight, default 4, 1 to 64). A file larger than one part goes by
// multipart upload.
struct PartSettings {
  std::int64_t partSize = std::int64_t{8} << 20;
  int partConcurrency = 4;
};
// Reads and checks the part settings (and that server.clientMaxBodySize stays within 10,000 parts)
// and oss.bucketCheckInterval (0, or within the bounds above); an error names the keys. Called once
// at start-up, before the client is made.
base::Error CheckSettings();
const PartSettings& Parts();

// Buffers for the parts of streamed files, used again across parts and uploads: a fresh buffer of a
// part's size is mapped and faulted in page by page, a cost on every byte sent. A part's buffer is
// taken before it is filled and given back once the part is sent; at most one window's worth
// (oss.partConcurrency + 1 buffers) waits idle, and none once no upload is in progress (PartBufferUse),
// so that an idle process holds none of them.
// An empty buffer with room for `capacity` bytes (from the idle ones when it is oss.partSize).
std::string TakePartBuffer(std::size_t capacity);
void GivePartBuffer(std::string&& buffer);
// Held by an upload while it may take part buffers.
class PartBufferUse {
 public:
  PartBufferUse();
  ~PartBufferUse();
  PartBufferUse(const PartBufferUse&) = delete;
  PartBufferUse& operator=(const PartBufferUse&) = delete;
};

// Whether a client with a store is installed. Uploads fail without one.
bool HasClient();
// The installed client's settings (all empty without one, or without a "minio" section).
const entity::IoConfig& Config();
// The readiness check of the object store: a signed ListBuckets by the context's deadline. Without a
// client the store is not ready either.
base::Error Ready(const base::Context& ctx);

// Closes the client's connections for good (the process is shutting down) and logs it; uploads fail
// from then on. Nothing to do without a client.
void Close();

// What uploadFile stored.
struct Stored {
  std::string Key;         // the object key, beginning with "/"
  std::string FileName;    // the file name as the client sent it (without directories)
  std::string FileFormat;  // the extension without its "."
  std::string ContentType;
  // The bucket it went into, so that undoing the write needs no second look-up of the caller (which
  // fails in just the cases, a lost login record, that make the row insert fail).
  std::string Bucket;
  // A failed multipart upload whose abort failed too (after its tries): its parts stay in the store
  // and take room there, so the write's charge stays (the store's log line names the upload id).
  bool PartsLeft = false;
};

// What a caller is told of a write as it goes, each before the step it names; an error returned stops
// the write there (outcome not done; a multipart upload begun is aborted).
struct WriteHooks {
  // Before the object's first request, with the bucket and key it goes under.
  std::function<base::Error(const Stored&)> beforeObject;
  // Before the object's last step (its PutObject, or the completion of its multipart upload), once
  // every byte of the content has been read.
  std::function<base::Error()> beforeLast;
};

// Writes one uploaded file into the bucket of the caller of ctx. Errors are the object store's or the
// platform's, unchanged, each logged with its own message; a refusal by the store carries its HTTP
// status, and every error says its outcome (base::Error::Outcome): not done for a failure before the
// object's own write and for the store's 4xx refusal of it, unknown when the write may have stored it.
// When `attempted` is given, it receives the bucket and key once the object's write is about to go out,
// so that a write of unknown outcome can be undone.
base::Result<Stored> uploadFile(const base::Context& ctx, const platform::http::UploadFile& file,
                                Stored* attempted = nullptr, const WriteHooks* hooks = nullptr);
// A file whose content arrives while it is written (a streamed upload): the parts read so far, and
// the way to read the rest. The writer holds at most partConcurrency + 1 parts at once: the parts
// given here count among them.
struct FileParts {
  std::vector<std::string> parts;  // in order; each of partSize bytes but the last
  std::string pending;             // the beginning of the part after them (when not ended)
  bool ended = false;              // the content ends with them
  std::int64_t total = 0;          // bytes in parts and pending
  // More content, at most `max` bytes ("" at its end); an error ends the write (the upload is aborted).
  std::function<base::Result<std::string_view>(std::size_t max)> next;
  // Counts bytes the writer is about to hold against the server's body budget (may wait), and gives
  // back those of a part once it is sent.
  std::function<base::Error(std::int64_t)> hold;
  std::function<void(std::int64_t)> release;
};
// Writes a streamed file like uploadFile: a content that ended within one part as one PUT, a larger
// one as a multipart upload whose parts are sent while the rest is read. `written` receives the
// content's size once it is known. Errors and outcomes as uploadFile's; an error of `next` comes back
// with its text unchanged (outcome not done once the upload is aborted).
base::Result<Stored> uploadParts(const base::Context& ctx, std::string_view fileName, FileParts& file,
                                 std::int64_t* written, Stored* attempted = nullptr, const WriteHooks* hooks = nullptr);
// The size of an object that uploadFile wrote (key as it returned it), nullopt when there is none.
base::Result<std::optional<std::int64_t>> HeadObject(const base::Context& ctx, std::string_view bucket,
                                                     std::string_view key);
// Removes an object that uploadFile wrote (key as it returned it); best effort for the caller.
base::Error DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view key);

// "tenantid-<tenant id>" of the caller of ctx.
base::Result<std::string> GetBucketName(const base::Context& ctx);
// filePrefix + "/" + the bucket name.
base::Result<std::string> GetFileAddressPrefix(const base::Context& ctx);

// The pieces of an object key, exposed for tests.
// The last "." of the name and what follows; "" when the name has none.
std::string Extension(std::string_view fileName);
// The extension as the object key carries it, so that the file prefix followed by the key is an address
// that reaches the object: ASCII letters, digits and "-._~+", and well-formed UTF-8 other than the C1
// controls (U+0080 to U+009F), in their order; every other byte is left out. "" when nothing is left
// after the dot.
std::string KeyExtension(std::string_view extension);
// YYYY-MM-DD of `now` in the process time zone.
std::string UploadDate(std::chrono::system_clock::time_point now);
// The first 32 characters of a random version 4 UUID's canonical text (8-4-4-4-8 hexadecimal digits).
std::string RandomId();
// "/" + date + "/" + random id + extension.
std::string ObjectKey(std::chrono::system_clock::time_point now, std::string_view extension);
// The public-read policy document of a bucket, compact JSON in a fixed member order.
std::string BucketPolicy(std::string_view bucket);
// Whether two policy documents say the same (member order, white space and one-element lists written
// as their element do not count).
bool SamePolicy(std::string_view a, std::string_view b);

namespace testing {
// Replaces the clock the object keys are dated by; an empty function restores the system clock.
void SetClock(std::function<std::chrono::system_clock::time_point()> now);
}  // namespace testing

}  // namespace oss::minio
