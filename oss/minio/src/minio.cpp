#include "oss/minio/minio.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "oss/minio/bucket_checks.h"
#include "oss/minio/object_store.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"
#include "platform/log/log.h"
#include "platform/sniff/sniff.h"

namespace oss::minio {
namespace {

namespace log = platform::log;
using Clock = std::chrono::system_clock;

constexpr char kNoClient[] = "对象存储未配置: 没有 MinIO 客户端";

std::atomic<Client*> gInstalled{nullptr};

// The installed client's store; null without one.
ObjectStore* store() {
  const Client* c = gInstalled.load(std::memory_order_acquire);
  return c != nullptr ? c->Store() : nullptr;
}
PartSettings partSettings;

struct PartPool {
  std::mutex mu;
  std::vector<std::string> idle;
  int users = 0;
};
PartPool& partPool() {
  static PartPool pool;
  return pool;
}

// A store allows this many parts in one multipart upload.
constexpr std::int64_t kMaxParts = 10000;
// Undoing a write runs on its own bound: the request's deadline may be what ended the write.
constexpr std::chrono::seconds kUndoBudget{10};
// Replaced only by CheckSettings, before the first upload.
std::unique_ptr<BucketChecks> checks = std::make_unique<BucketChecks>();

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
base::Error nothingStored(const base::Error& e) { return e.WithOutcome(base::Outcome::kNotDone); }

bool serverBusy(const base::Error& e) {
  const auto status = e.Details().http_status;
  return status && (*status == 500 || *status == 503);
}

void pause(int attempt) {
  thread_local std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ms(10 * attempt, 60 * attempt);
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(rng)));
}

// Keeps the public-read policy in force: written only when the policy read (`have`, made beside the
// bucket check) shows another one or none, so that uploads of one tenant do not all rewrite the
// bucket's metadata at once.
base::Error ensurePolicy(const base::Context& ctx, std::string_view bucket,
                         base::Result<std::optional<std::string>> have) {
  const std::string want = BucketPolicy(bucket);
  base::Error last;
  for (int attempt = 1; attempt <= kPolicyAttempts; ++attempt) {
    if (attempt > 1) have = store()->GetBucketPolicy(ctx, bucket);
    if (have && *have && SamePolicy(**have, want)) return {};
    // A failed read is no reason to fail the upload: the write below says what the store thinks.
    last = store()->SetBucketPolicy(ctx, bucket, want);
    if (!last || !serverBusy(last)) return last;
    if (attempt < kPolicyAttempts) pause(attempt);
  }
  return last;
}

base::Error withOutcome(const base::Error& e, bool uncertain) {
  return e.WithOutcome(uncertain ? base::Outcome::kUnknown : base::Outcome::kNotDone);
}

base::Error abortFailed(const base::Context& ctx, std::string_view bucket, std::string_view key, const std::string& id,
                        const base::Error& e, bool completing, std::int64_t size, bool& partsLeft);

// The caller's word before the object's last step; its refusal stored nothing.
base::Error beforeLast(const WriteHooks* hooks) {
  if (hooks == nullptr || !hooks->beforeLast) return {};
  base::Error e = hooks->beforeLast();
  return e ? nothingStored(e) : e;
}

// Sends `content` as a multipart upload of parts of the configured size, several in flight, and
// completes it. On any failure the upload is aborted, so no parts stay behind; the error then says
// whether the object may exist (uncertain) or certainly does not.
base::Error putMultipart(const base::Context& ctx, std::string_view bucket, std::string_view key,
                         std::string_view content, const PutOptions& put, bool& partsLeft, const WriteHooks* hooks) {
  const auto part = static_cast<std::size_t>(partSettings.partSize);
  const std::size_t count = (content.size() + part - 1) / part;
  if (count > static_cast<std::size_t>(kMaxParts)) {
    return base::Error::New(
        fmt::format("file of {} bytes needs more than {} parts of {} bytes", content.size(), kMaxParts, part));
  }
  auto id = store()->CreateMultipartUpload(ctx, bucket, key, put);
  if (!id) return id.error();

  std::vector<std::string> etags(count);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  base::Error first;
  auto send = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t i = next.fetch_add(1);
      if (i >= count) return;
      auto etag = store()->UploadPart(ctx, bucket, key, *id, static_cast<int>(i + 1), content.substr(i * part, part));
      if (!etag) {
        std::lock_guard lock(mu);
        if (!first) first = etag.error();
        failed = true;
        return;
      }
      etags[i] = std::move(*etag);
    }
  };
  {
    const std::size_t senders = std::min<std::size_t>(count, static_cast<std::size_t>(partSettings.partConcurrency));
    std::vector<std::jthread> others;
    for (std::size_t t = 1; t < senders; ++t) others.emplace_back(send);
    send();
  }
  base::Error e = first;
  if (!e) e = beforeLast(hooks);
  bool completing = false;
  if (!e) {
    completing = true;
    e = store()->CompleteMultipartUpload(ctx, bucket, key, *id, etags);
    if (!e) return {};
  }
  return abortFailed(ctx, bucket, key, *id, e, completing, static_cast<std::int64_t>(content.size()), partsLeft);
}

// An abort the store refused or never answered (each call already tried again by the client) is sent
// again after these pauses, doubling, within the undo's budget: a gateway that sheds load or restarts
// for a moment would otherwise keep the parts for good, and nothing else would drop them.
constexpr int kAbortCalls = 4;
constexpr std::chrono::milliseconds kAbortPause{250};

base::Error abortWithRetries(const base::Context& ctx, const base::Context& undo, std::string_view bucket,
                             std::string_view key, const std::string& id) {
  auto pause = kAbortPause;
  for (int call = 1;; ++call) {
    base::Error aborted = store()->AbortMultipartUpload(undo, bucket, key, id);
    if (!aborted || aborted.Details().s3_code == "NoSuchUpload" || call == kAbortCalls) return aborted;
    if (auto deadline = undo.Deadline(); deadline && base::Context::Clock::now() + pause >= *deadline) return aborted;
    log::Warning(ctx, "中止分片上传失败, {} ms 后重试 (第 {} 次) bucket={} key=/{} uploadId={}: {}", pause.count(),
                 call, bucket, key, id, aborted);
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

// The parts of a multipart upload that will not be completed are dropped; the error then says whether
// the object may exist (uncertain) or certainly does not. `completing`: e is the completion's own.
// `partsLeft` is set when the parts could not be dropped: they stay in the store, charged.
base::Error abortFailed(const base::Context& ctx, std::string_view bucket, std::string_view key, const std::string& id,
                        const base::Error& e, bool completing, std::int64_t size, bool& partsLeft) {
  const base::Context undo = base::Context::Background().WithDeadline(base::Context::Clock::now() + kUndoBudget);
  base::Error aborted = abortWithRetries(ctx, undo, bucket, key, id);
  if (!aborted) return withOutcome(e, false);  // the upload still existed: no object was made of it
  if (aborted.Details().s3_code == "NoSuchUpload") {
    // Gone already: aborted, or completed by the call whose reply said otherwise.
    if (!completing || e.Outcome() == base::Outcome::kNotDone) return withOutcome(e, false);
    log::Error(ctx, "分片上传结果不确定, 对象可能已存在 bucket={} key=/{} size={} uploadId={}: {}", bucket, key, size,
               id, e);
    return withOutcome(e, true);
  }
  log::Error(ctx, "中止分片上传失败, 分片可能仍在存储中 bucket={} key=/{} size={} uploadId={}: {}", bucket, key, size,
             id, aborted);
  partsLeft = true;
  return withOutcome(e, true);
}

// A multipart upload of a file that is still arriving: the parts given are sent first, then the rest
// is read part by part, each part read only once a slot of partConcurrency + 1 is free, so that no
// more than that many parts are held. `created` says whether the upload was begun (nothing was read
// from the file before that).
base::Error streamMultipart(const base::Context& ctx, std::string_view bucket, std::string_view key, FileParts& file,
                            const PutOptions& put, std::int64_t& total, bool& created, bool& partsLeft,
                            const WriteHooks* hooks) {
  created = false;
  auto id = store()->CreateMultipartUpload(ctx, bucket, key, put);
  if (!id) return id.error();
  created = true;
  const auto partSize = static_cast<std::size_t>(partSettings.partSize);
  const int conc = partSettings.partConcurrency;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<int, std::string>> queue;
  int free = conc + 1;
  bool closed = false;
  bool failed = false;
  base::Error first;
  std::vector<std::string> etags;
  auto send = [&] {
    std::unique_lock lock(mu);
    while (true) {
      cv.wait(lock, [&] { return failed || closed || !queue.empty(); });
      if (failed || queue.empty()) return;
      auto [number, data] = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      auto etag = store()->UploadPart(ctx, bucket, key, *id, number, data);
      const auto sent = static_cast<std::int64_t>(data.size());
      GivePartBuffer(std::move(data));
      if (file.release) file.release(sent);
      lock.lock();
      ++free;
      if (!etag) {
        if (!first) first = etag.error();
        failed = true;
      } else {
        etags[static_cast<std::size_t>(number - 1)] = std::move(*etag);
      }
      cv.notify_all();
    }
  };
  int parts = 0;
  // Takes a slot for one more part; false once a part has failed.
  auto slot = [&] {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return failed || free > 0; });
    if (failed) return false;
    --free;
    return true;
  };
  auto enqueue = [&](std::string data) {
    std::lock_guard lock(mu);
    ++parts;
    etags.resize(static_cast<std::size_t>(parts));
    queue.emplace_back(parts, std::move(data));
    cv.notify_all();
  };
  auto giveSlot = [&] {
    std::lock_guard lock(mu);
    ++free;
    cv.notify_all();
  };

  base::Error readError;
  total = 0;
  {
    std::vector<std::jthread> senders;
    for (int t = 0; t < conc; ++t) senders.emplace_back(send);
    for (auto& p : file.parts) {
      if (!slot()) break;
      total += static_cast<std::int64_t>(p.size());
      enqueue(std::move(p));
    }
    file.parts.clear();
    std::string carry = std::move(file.pending);
    bool ended = file.ended;
    while (!ended && !readError) {
      if (!slot()) break;
      std::string buf = TakePartBuffer(partSize);
      buf.append(carry);
      carry.clear();
      while (buf.size() < partSize) {
        auto more = file.next(partSize - buf.size());
        if (!more) {
          readError = more.error();
          break;
        }
        if (more->empty()) {
          ended = true;
          break;
        }
        if (file.hold) {
          if (auto e = file.hold(static_cast<std::int64_t>(more->size()))) {
            readError = e;
            break;
          }
        }
        buf.append(*more);
      }
      if (readError || buf.empty()) {
        if (file.release) file.release(static_cast<std::int64_t>(buf.size()));
        giveSlot();
        break;
      }
      if (parts + 1 > kMaxParts) {
        readError = base::Error::New(fmt::format("file needs more than {} parts of {} bytes", kMaxParts, partSize));
        giveSlot();
        break;
      }
      total += static_cast<std::int64_t>(buf.size());
      enqueue(std::move(buf));
    }
    {
      std::lock_guard lock(mu);
      closed = true;
      if (readError) failed = true;  // the parts not yet sent are not sent
      cv.notify_all();
    }
  }
  base::Error e = readError ? readError : first;
  if (!e) e = beforeLast(hooks);
  bool completing = false;
  if (!e) {
    completing = true;
    e = store()->CompleteMultipartUpload(ctx, bucket, key, *id, etags);
    if (!e) return {};
  }
  return abortFailed(ctx, bucket, key, *id, e, completing, total, partsLeft);
}

// The bucket check and the policy read, sent at once on two connections: the policy read stands for
// the bucket's before its answer is needed, and an upload waits for one round trip instead of two.
struct BucketState {
  base::Result<bool> exists;
  base::Result<std::optional<std::string>> policy;
};

BucketState readBucket(const base::Context& ctx, std::string_view bucket) {
  std::future<base::Result<std::optional<std::string>>> policy;
  try {
    policy = std::async(std::launch::async, [&ctx, bucket] { return store()->GetBucketPolicy(ctx, bucket); });
  } catch (const std::system_error&) {
    // No thread to be had: the two reads one after the other.
    base::Result<bool> exists = store()->BucketExists(ctx, bucket);
    return BucketState{std::move(exists), store()->GetBucketPolicy(ctx, bucket)};
  }
  base::Result<bool> exists = store()->BucketExists(ctx, bucket);
  return BucketState{std::move(exists), policy.get()};
}

// Steps 2 and 3 of the path: the bucket is there (made when it was missing). `state` is what
// readBucket found.
base::Error ensureBucket(const base::Context& ctx, const std::string& bucket, const BucketState& state) {
  if (!state.exists) {
    log::Error(ctx, "检查桶是否存在失败: {}", state.exists.error());
    return nothingStored(state.exists.error());
  }
  if (!*state.exists) {
    if (auto e = store()->MakeBucket(ctx, bucket, Config().Region)) {
      log::Error(ctx, "创建桶失败: {}", e);
      return nothingStored(e);
    }
    log::Info(ctx, "成功创建 MinIO 桶: {}", bucket);
  }
  return {};
}

bool noSuchBucket(const base::Error& e) { return e && e.Details().s3_code == "NoSuchBucket"; }

base::Error beforeObject(const WriteHooks* hooks, const Stored& out) {
  if (hooks == nullptr || !hooks->beforeObject) return {};
  base::Error e = hooks->beforeObject(out);
  return e ? nothingStored(e) : e;
}

}  // namespace

base::Error CheckSettings() {
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  PartSettings s;
  platform::config::SettingsReader r(platform::config::Default().Get("oss"), "oss");
  r.Size("partSize", 5 * kMiB, kMiB * 5 * 1024, s.partSize);
  r.Integer("partConcurrency", 1, 64, s.partConcurrency);
  std::chrono::milliseconds interval{0};
  r.Duration("bucketCheckInterval", std::chrono::milliseconds(0), kMaxBucketCheckInterval, interval);
  if (r.Err()) return r.Err();
  if (interval.count() > 0 && interval < kMinBucketCheckInterval) {
    return base::Error::New(
        fmt::format("oss.bucketCheckInterval: {} ms is neither 0 nor in [1s, 10m]", interval.count()));
  }
  std::int64_t maxBody = 8388608;
  platform::config::SettingsReader server(platform::config::Default().Get("server"), "server");
  server.Size("clientMaxBodySize", 0, std::int64_t{64} << 30, maxBody);
  if (server.Err()) return server.Err();
  if (maxBody > kMaxParts * s.partSize) {
    return base::Error::New(fmt::format(
        "server.clientMaxBodySize ({} bytes) is larger than 10000 parts of oss.partSize ({} bytes): a file that "
        "large could not be stored; raise oss.partSize or lower server.clientMaxBodySize",
        maxBody, s.partSize));
  }
  partSettings = s;
  checks = std::make_unique<BucketChecks>(interval);
  return {};
}

const PartSettings& Parts() { return partSettings; }

std::string TakePartBuffer(std::size_t capacity) {
  if (capacity == static_cast<std::size_t>(partSettings.partSize)) {
    PartPool& pool = partPool();
    std::lock_guard lock(pool.mu);
    if (!pool.idle.empty()) {
      std::string b = std::move(pool.idle.back());
      pool.idle.pop_back();
      return b;
    }
  }
  std::string b;
  b.reserve(capacity);
  return b;
}

void GivePartBuffer(std::string&& buffer) {
  std::string b = std::move(buffer);
  if (b.capacity() != static_cast<std::size_t>(partSettings.partSize)) return;
  b.clear();
  PartPool& pool = partPool();
  std::lock_guard lock(pool.mu);
  if (pool.users > 0 && pool.idle.size() < static_cast<std::size_t>(partSettings.partConcurrency) + 1) {
    pool.idle.push_back(std::move(b));
  }
  // Otherwise freed here, after the lock is let go.
}

PartBufferUse::PartBufferUse() {
  PartPool& pool = partPool();
  std::lock_guard lock(pool.mu);
  ++pool.users;
}

PartBufferUse::~PartBufferUse() {
  std::vector<std::string> drop;
  PartPool& pool = partPool();
  std::lock_guard lock(pool.mu);
  if (--pool.users == 0) drop.swap(pool.idle);
}

Client::Client() {
  const auto section = platform::config::Default().Get("minio");
  if (section.IsNil()) return;
  config_.Endpoint = section.Get("endpoint").String();
  config_.AccessKey = section.Get("accessKey").String();
  config_.SecretKey = section.Get("secretKey").String();
  config_.Secure = section.Get("secure").Bool();
  config_.Region = section.Get("region").String();
  auto made = NewS3Store(config_);
  if (!made) {
    log::Error("初始化 MinIO 客户端失败: {}", made.error());
    return;
  }
  store_ = std::move(*made);
}

Client::~Client() { Uninstall(this); }

void Install(Client* client) { gInstalled.store(client, std::memory_order_release); }

void Uninstall(Client* client) {
  Client* expected = client;
  gInstalled.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

bool HasClient() { return store() != nullptr; }

void Close() {
  ObjectStore* s = store();
  if (s == nullptr) return;
  log::Info("closed the object store client ({} idle connection(s) closed)", s->Close());
}

const entity::IoConfig& Config() {
  static const entity::IoConfig none;
  const Client* c = gInstalled.load(std::memory_order_acquire);
  return c != nullptr ? c->Config() : none;
}

base::Error Ready(const base::Context& ctx) {
  if (store() == nullptr) return base::Error::New(kNoClient);
  return store()->ListBuckets(ctx);
}

namespace {

// What every write does before the object's own bytes go out: the bucket (made when missing), its
// policy, the type sniffed from the first bytes and the key.
struct Prepared {
  Stored out;
  bool skipped = false;  // the bucket's check was skipped (checked within oss.bucketCheckInterval)
  bool attach = false;
  PutOptions Put() const {
    return PutOptions{.content_type = out.ContentType, .content_disposition = attach ? "attachment" : ""};
  }
  // The key keeps its leading "/" in the row and the address; the store gets it without, so that
  // prefix + key names the object.
  std::string_view Key() const { return std::string_view(out.Key).substr(1); }
};

base::Result<Prepared> prepare(const base::Context& ctx, std::string_view fileName, std::string_view head) {
  if (store() == nullptr) return base::Error::New(kNoClient);
  auto bucket = GetBucketName(ctx);
  if (!bucket) {
    log::Error(ctx, "获取桶名称失败: {}", bucket.error());
    return nothingStored(bucket.error());
  }
  // Within the interval of its last check, a bucket is taken as there with its policy, and the upload
  // is the PUT alone; a bucket found gone then runs the whole path once more.
  Prepared p;
  const auto checkedAt = BucketChecks::Clock::now();
  p.skipped = checks->Fresh(*bucket, checkedAt);
  std::optional<BucketState> state;
  if (!p.skipped) {
    state = readBucket(ctx, *bucket);
    if (auto e = ensureBucket(ctx, *bucket, *state)) return e;
  }
  head = head.substr(0, platform::sniff::kHeadBytes);
  if (head.empty()) {
    auto e = base::Error::New("EOF");
    log::Error(ctx, "读取文件头失败: {}", e);
    return nothingStored(e);
  }
  p.out.FileName = std::string(fileName);
  const std::string ext = Extension(p.out.FileName);
  p.out.Key = ObjectKey(now(), KeyExtension(ext));
  p.out.FileFormat = ext.empty() ? "" : ext.substr(1);
  p.out.ContentType = platform::sniff::ContentType(head);
  p.out.Bucket = *bucket;

  if (state) {
    if (auto e = ensurePolicy(ctx, *bucket, std::move(state->policy))) {
      log::Error(ctx, "设置存储桶权限失败: {}", e);
      return nothingStored(e);
    }
    checks->Checked(*bucket, checkedAt);
  }
  // Served from the store's own origin, HTML and XML would run their scripts there: such objects go
  // out as downloads unless the operator's front-ends take care of it.
  const std::string_view essence = platform::sniff::Essence(head);
  const bool active = essence == "text/html" || essence == "text/xml";
  p.attach = active && platform::config::Default().Get("oss.activeContentAsAttachment", true).Bool();
  return p;
}

// Runs `write`; when the bucket was taken as there and the store says it is gone, the whole path runs
// again (one time) before the upload fails, as long as `again` says the bytes are still here.
base::Error writeChecked(const base::Context& ctx, const Prepared& p, const std::function<base::Error()>& write,
                         const std::function<bool()>& again) {
  const std::string& bucket = p.out.Bucket;
  base::Error e = write();
  if (p.skipped && noSuchBucket(e) && again()) {
    // Deleted behind the service since its last check.
    log::Warning(ctx, "桶已不存在, 重新检查后再上传: {}: {}", bucket, e);
    checks->Drop(bucket);
    const auto againAt = BucketChecks::Clock::now();
    BucketState state = readBucket(ctx, bucket);
    if (auto made = ensureBucket(ctx, bucket, state)) return made;
    if (auto set = ensurePolicy(ctx, bucket, std::move(state.policy))) {
      log::Error(ctx, "设置存储桶权限失败: {}", set);
      return nothingStored(set);
    }
    checks->Checked(bucket, againAt);
    e = write();
  }
  if (e) {
    if (noSuchBucket(e)) checks->Drop(bucket);
    log::Error(ctx, "上传图片失败: {}", e);
  }
  return e;
}

}  // namespace

base::Result<Stored> uploadFile(const base::Context& ctx, const platform::http::UploadFile& file, Stored* attempted,
                                const WriteHooks* hooks) {
  // The content is the request's own buffer: reading it cannot fail, and it needs no seek back.
  const std::string_view content = file.Content();
  auto p = prepare(ctx, file.Filename(), content);
  if (!p) return p.error();
  const PutOptions put = p->Put();
  if (attempted != nullptr) *attempted = p->out;
  if (auto e = beforeObject(hooks, p->out)) return e;
  const std::string_view bucket = p->out.Bucket;
  const std::string_view key = p->Key();
  // A file of one part goes as one PUT; a larger one as a multipart upload with parts in flight.
  bool partsLeft = false;
  auto write = [&]() -> base::Error {
    if (static_cast<std::int64_t>(content.size()) > partSettings.partSize) {
      return putMultipart(ctx, bucket, key, content, put, partsLeft, hooks);
    }
    if (auto e = beforeLast(hooks)) return e;
    return store()->PutObject(ctx, bucket, key, content, put);
  };
  if (auto e = writeChecked(ctx, *p, write, [] { return true; })) {
    if (attempted != nullptr) attempted->PartsLeft = partsLeft;
    return e;
  }
  return p->out;
}

base::Result<Stored> uploadParts(const base::Context& ctx, std::string_view fileName, FileParts& file,
                                 std::int64_t* written, Stored* attempted, const WriteHooks* hooks) {
  auto p = prepare(ctx, fileName, file.parts.empty() ? std::string_view() : std::string_view(file.parts.front()));
  if (!p) return p.error();
  const PutOptions put = p->Put();
  if (attempted != nullptr) *attempted = p->out;
  if (auto e = beforeObject(hooks, p->out)) return e;
  const std::string_view bucket = p->out.Bucket;
  const std::string_view key = p->Key();
  std::int64_t total = file.total;
  bool begun = false;  // bytes of the file have gone to the store (or been dropped): no second try
  bool partsLeft = false;
  auto write = [&]() -> base::Error {
    if (file.ended && file.total <= partSettings.partSize) {
      const std::string_view content = file.parts.empty() ? std::string_view() : std::string_view(file.parts.front());
      if (auto e = beforeLast(hooks)) return e;
      return store()->PutObject(ctx, bucket, key, content, put);
    }
    bool created = false;
    base::Error e = streamMultipart(ctx, bucket, key, file, put, total, created, partsLeft, hooks);
    begun = begun || created;
    return e;
  };
  if (auto e = writeChecked(ctx, *p, write, [&] { return !begun; })) {
    if (attempted != nullptr) attempted->PartsLeft = partsLeft;
    return e;
  }
  if (written != nullptr) *written = total;
  return p->out;
}

base::Result<std::optional<std::int64_t>> HeadObject(const base::Context& ctx, std::string_view bucket,
                                                     std::string_view key) {
  if (store() == nullptr) return base::Error::New(kNoClient);
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return store()->HeadObject(ctx, bucket, key);
}

base::Error DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view key) {
  if (store() == nullptr) return base::Error::New(kNoClient);
  if (!key.empty() && key.front() == '/') key.remove_prefix(1);
  return store()->DeleteObject(ctx, bucket, key);
}

namespace testing {
void SetClock(std::function<Clock::time_point()> fn) {
  std::lock_guard lock(clockMu);
  clockFn = std::move(fn);
}
}  // namespace testing

}  // namespace oss::minio
