#include "oss/minio/minio.h"

#include <mutex>
#include <random>
#include <thread>

#include "oss/minio/object_store.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/sniff/sniff.h"

namespace oss::minio {
namespace {

namespace log = platform::log;
using Clock = std::chrono::system_clock;

constexpr char kNoClient[] = "对象存储未配置: 没有 MinIO 客户端";

entity::IoConfig config;
std::unique_ptr<ObjectStore> store;

std::mutex clockMu;
std::function<Clock::time_point()> clockFn;

Clock::time_point now() {
  std::lock_guard lock(clockMu);
  return clockFn ? clockFn() : Clock::now();
}

// Policy puts that meet a concurrent change of the bucket's metadata fail with 500 or 503 on some
// servers; such a put is tried again, after a short random pause, this many times in all.
constexpr int kPolicyAttempts = 5;

// A failure before the object's own write stored nothing, whatever became of the request that failed.
base::Error nothingStored(const base::Error& e) { return e.With(base::ErrorDetails{.uncertain = false}); }

bool serverBusy(const base::Error& e) {
  const auto status = e.Details().http_status;
  return status && (*status == 500 || *status == 503);
}

void pause(int attempt) {
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ms(10 * attempt, 60 * attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

// Keeps the public-read policy in force: read first and write only when it differs, so that uploads
// of one tenant do not all rewrite the bucket's metadata at once.
base::Error ensurePolicy(const base::Context& ctx, std::string_view bucket) {
  const std::string want = BucketPolicy(bucket);
  base::Error last;
  for (int attempt = 1; attempt <= kPolicyAttempts; ++attempt) {
    auto have = store->GetBucketPolicy(ctx, bucket);
    if (have && *have && SamePolicy(**have, want)) return {};
    // A failed read is no reason to fail the upload: the write below says what the store thinks.
    last = store->SetBucketPolicy(ctx, bucket, want);
    if (!last || !serverBusy(last)) return last;
    if (attempt < kPolicyAttempts) pause(attempt);
  }
  return last;
}

}  // namespace

void Init() {
  const auto section = platform::config::Default().Get("minio");
  if (section.IsNil()) return;
  config.Endpoint = section.Get("endpoint").String();
  config.AccessKey = section.Get("accessKey").String();
  config.SecretKey = section.Get("secretKey").String();
  config.Secure = section.Get("secure").Bool();
  config.Region = section.Get("region").String();
  auto made = NewS3Store(config);
  if (!made) {
    log::Error("初始化 MinIO 客户端失败: {}", made.error());
    return;
  }
  store = std::move(*made);
}

bool HasClient() { return store != nullptr; }

void Close() {
  if (!store) return;
  log::Info("closed the object store client ({} idle connection(s) closed)", store->Close());
}

const entity::IoConfig& Config() { return config; }

base::Error Ready(const base::Context& ctx) {
  if (!store) return base::Error::New(kNoClient);
  return store->ListBuckets(ctx);
}

base::Result<Stored> uploadFile(const base::Context& ctx, const platform::http::UploadFile& file) {
  if (!store) return base::Error::New(kNoClient);
  auto bucket = GetBucketName(ctx);
  if (!bucket) {
    log::Error(ctx, "获取桶名称失败: {}", bucket.error());
    return nothingStored(bucket.error());
  }
  auto exists = store->BucketExists(ctx, *bucket);
  if (!exists) {
    log::Error(ctx, "检查桶是否存在失败: {}", exists.error());
    return nothingStored(exists.error());
  }
  if (!*exists) {
    if (auto e = store->MakeBucket(ctx, *bucket, config.Region)) {
      log::Error(ctx, "创建桶失败: {}", e);
      return nothingStored(e);
    }
    log::Info(ctx, "成功创建 MinIO 桶: {}", *bucket);
  }

  // The content is the request's own buffer: opening it cannot fail, and it closes with the handle.
  auto reader = file.Open();
  char head[platform::sniff::kHeadBytes];
  const std::size_t got = reader.Read(head, sizeof head);
  if (got == 0) {
    auto e = base::Error::New("EOF");
    log::Error(ctx, "读取文件头失败: {}", e);
    return nothingStored(e);
  }
  const std::string contentType = platform::sniff::ContentType(std::string_view(head, got));
  if (reader.Seek(0, platform::http::UploadFile::Reader::Whence::kSet) != 0) {
    auto e = base::Error::New("seek to the start failed");
    log::Error(ctx, "重置文件读取位置失败: {}", e);
    return nothingStored(e);
  }

  Stored out;
  out.FileName = file.Filename();
  const std::string ext = Extension(out.FileName);
  out.Key = ObjectKey(now(), KeyExtension(ext));
  out.FileFormat = ext.empty() ? "" : ext.substr(1);
  out.ContentType = contentType;
  out.Bucket = *bucket;

  if (auto e = ensurePolicy(ctx, *bucket)) {
    log::Error(ctx, "设置存储桶权限失败: {}", e);
    return nothingStored(e);
  }

  // Served from the store's own origin, HTML and XML would run their scripts there: such objects go
  // out as downloads unless the operator's front-ends take care of it.
  const std::string_view essence = platform::sniff::Essence(std::string_view(head, got));
  const bool active = essence == "text/html" || essence == "text/xml";
  const bool attach = active && platform::config::Default().Get("oss.activeContentAsAttachment", true).Bool();
  PutOptions put{.content_type = contentType, .content_disposition = attach ? "attachment" : ""};
  // The key keeps its leading "/" in the row and the address; the store gets it without, so that
  // prefix + key names the object.
  if (auto e = store->PutObject(ctx, *bucket, std::string_view(out.Key).substr(1), file.Content(), put)) {
    log::Error(ctx, "上传图片失败: {}", e);
    return e;
  }
  return out;
}

base::Error DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view key) {
  if (!store) return base::Error::New(kNoClient);
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return store->DeleteObject(ctx, bucket, key);
}

namespace testing {
void SetClock(std::function<Clock::time_point()> fn) {
  std::lock_guard lock(clockMu);
  clockFn = std::move(fn);
}
}  // namespace testing

}  // namespace oss::minio
