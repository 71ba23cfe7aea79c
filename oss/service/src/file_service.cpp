#include "oss/service/file_service.h"

#include <algorithm>
#include <limits>

#include "common/db/db.h"
#include "common/http/http.h"
#include "common/redis/redis.h"
#include "common/utils/lock.h"
#include "common/utils/user_info.h"
#include "oss/dao/file_dao.h"
#include "oss/dao/tenant_oss_total.h"
#include "oss/minio/minio.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/record/record.h"

namespace oss::service {
namespace {

namespace base = platform::base;
namespace log = platform::log;
using Reply = platform::http::Reply<dto::UploadFileRes>;

constexpr std::int64_t kLockExpiry = 60;
constexpr std::chrono::seconds kUsageExpiry{600};
// Undoing a failed upload (its object's delete, its capacity's give-back) has this much time of its own.
constexpr std::chrono::seconds kUndoBudget{10};
// Putting back a raised total runs while the lock is held: within the 10 s the lock outlives its work.
constexpr std::chrono::seconds kRestoreBudget{5};

// The capacity of a tenant with no stored usage: oss.capacitySize MiB, read at each use.
std::int64_t defaultCapacity() {
  const std::int64_t mib = platform::config::Default().Get("oss.capacitySize").Int();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() >> 20;
  return std::clamp<std::int64_t>(mib, -kMax, kMax) * 1048576;
}

base::Result<dto::UpdateUsedOssReq> decodeUsage(std::string_view value) {
  auto json = platform::record::Json::parse(value, nullptr, false);
  if (json.is_discarded()) return base::Error::New("invalid character in usage value: not JSON");
  if (!json.is_object()) return base::Error::New("usage value is not a JSON object");
  dto::UpdateUsedOssReq usage;
  if (auto e = platform::record::Decode(json, usage, "")) return e;
  return usage;
}

std::string encodeUsage(const dto::UpdateUsedOssReq& usage) { return platform::record::Encode(usage).dump(); }

// A raised total whose write may have been applied although it failed (its reply was lost): still under
// the lock, the key is read again and put back as it was when it holds the raised value, so an upload
// that goes no further is not charged. When that cannot be known or done, the charge may stay, and the
// "uncertain" line names it (no object was made).
void restoreUsage(const base::Context& ctx, const std::string& usageKey, const std::string& before,
                  const std::string& raised, std::int64_t size, const base::Error& cause) {
  auto& kv = common::redis::Default();
  auto at = base::Context::Clock::now() + kRestoreBudget;
  if (auto drain = common::http::ShutdownDeadline()) at = std::min(at, *drain);
  const base::Context c = ctx.WithOwnDeadline(at);
  base::Error failed;
  auto now = kv.Get(c, usageKey);
  if (!now) {
    failed = now.error();
  } else if (*now == raised) {
    auto put = before.empty() ? kv.Do(c, {"DEL", usageKey}) : kv.Do(c, {"SET", usageKey, before, "KEEPTTL"});
    if (!put) failed = put.error();
  }
  if (!failed) return;
  auto bucket = minio::GetBucketName(ctx);
  log::Error(ctx, "上传结果不确定, 保留已计入的存储容量 {} 字节: bucket {} key {}: {}: {}", size,
             bucket ? *bucket : std::string(), "", cause, failed);
}

// The quota check, run under the tenant's lock: raises the running total by `size` or refuses.
base::Error checkQuota(const base::Context& ctx, const common::beans::User& user, std::int64_t size,
                       const std::string& usageKey, dto::UpdateUsedOssReq& usage) {
  auto& kv = common::redis::Default();
  auto value = kv.Get(ctx, usageKey);
  if (!value) {
    log::Error(ctx, "获取redis-租户存储容量总数失败: {}", value.error());
    return value.error();
  }
  const std::string& previous = *value;  // put back if the raised total is not acknowledged
  if (value->empty()) {
    auto row = dao::tenantOssTotal.GetOneByTenantId(ctx, user.TenantId);
    if (!row) {
      log::Error(ctx, "查询数据库-获取租户存储容量总数失败: {}", row.error());
      return row.error();
    }
    if (!*row || (*row)->SQLBaseDO.Id == 0) {
      usage = {.TenantId = user.TenantId, .UsedOssSize = 0, .TotalOssSize = defaultCapacity()};
    } else {
      const auto& r = **row;
      usage = {.TenantId = r.SQLBaseDO.TenantId, .UsedOssSize = r.UsedOssSize, .TotalOssSize = r.TotalOssSize};
    }
  } else {
    auto decoded = decodeUsage(*value);
    if (!decoded) {
      log::Error(ctx, "反序列化-redis获取租户存储容量总数失败: {}", decoded.error());
      return decoded.error();
    }
    usage = std::move(*decoded);
  }
  // A total past the largest size cannot fit any capacity either.
  std::int64_t total = 0;
  if (__builtin_add_overflow(usage.UsedOssSize, size, &total) || total > usage.TotalOssSize) {
    static const auto refused =
        platform::metrics::CounterOf("upload_refused_quota_total", "Uploads refused by the tenant's capacity.");
    refused.Inc();
    return base::Error::Plain("存储服务内存不足");
  }
  usage.UsedOssSize = total;
  usage.Creator = user.UserName;
  usage.Updater = user.UserName;
  const std::string raised = encodeUsage(usage);
  if (auto e = kv.Set(ctx, usageKey, raised, kUsageExpiry, common::redis::WriteAcks())) {
    log::Error(ctx, "修改redis-租户存储容量总数 超时时间10分钟失败: {}", e);
    // The master took the raised total but too few replicas have it (redis.default.waitReplicas), or
    // the SET may have run with its reply lost: the upload is refused, and with no object written its
    // charge goes back at once, still under the lock.
    if (e.Outcome() != base::Outcome::kNotDone) restoreUsage(ctx, usageKey, previous, raised, size, e);
    return e;
  }
  return {};
}

// The undo runs when the request's own time may be spent (an insert cut at its deadline): a fixed budget
// of its own, ending no later than the drain's end once a shut-down has begun.
base::Context undoContext(const base::Context& ctx) {
  auto at = base::Context::Clock::now() + kUndoBudget;
  if (auto drain = common::http::ShutdownDeadline()) at = std::min(at, *drain);
  return ctx.WithOwnDeadline(at);
}

// Lowers the running total again after an upload whose object is known to be absent, so failed uploads
// do not use up the capacity. A usage key that is gone stays gone: the next check starts from the row.
// The key keeps its remaining lifetime. On failure the charge stays, and the returned error says why.
base::Error giveBack(const base::Context& ctx, const std::string& lockKey, const std::string& usageKey,
                     std::int64_t size) {
  if (size <= 0) return {};
  auto& kv = common::redis::Default();
  auto res = common::utils::Lock(ctx, lockKey, kLockExpiry, [&](const base::Context& c) -> base::Error {
    auto value = kv.Get(c, usageKey);
    if (!value) return value.error();
    if (value->empty()) return {};
    auto usage = decodeUsage(*value);
    if (!usage) return usage.error();
    usage->UsedOssSize = std::max<std::int64_t>(0, usage->UsedOssSize - size);
    auto set = kv.Do(c, {"SET", usageKey, encodeUsage(*usage), "XX", "KEEPTTL"});
    return set ? base::Error() : set.error();
  });
  if (res.error) log::Error(ctx, "归还租户存储容量失败: {}", res.error);
  return res.error;
}

// What a failed upload leaves behind, and the undo that makes its records agree again: the capacity
// comes back only once the object is known to be absent; whatever cannot be made to agree is named in
// one "uncertain" line (bucket, key and size), which the operators' reconciliation reads.
struct Undo {
  base::Context ctx;
  std::string lockKey;
  std::string usageKey;
  std::int64_t size = 0;

  // The object was never stored: give the capacity back.
  void notStored(const std::string& bucket, const std::string& key) const {
    const base::Context undo = undoContext(ctx);
    if (base::Error e = giveBack(undo, lockKey, usageKey, size)) keptCharge(bucket, key, e);
  }

  // The object may exist: delete it, then give the capacity back; a failed delete keeps both.
  void removeThenGiveBack(const std::string& bucket, const std::string& key, const base::Error& cause) const {
    const base::Context undo = undoContext(ctx);
    if (base::Error removed = minio::DeleteObject(undo, bucket, key)) {
      log::Error(ctx, "删除未入库的对象失败 {}: {}", key, removed);
      keptCharge(bucket, key, cause);
      return;
    }
    if (base::Error e = giveBack(undo, lockKey, usageKey, size)) keptCharge(bucket, key, e);
  }

  // The write of `attempted` failed with `e`: undone as its outcome allows. Parts a failed abort left
  // in the store keep the charge.
  void failed(const minio::Stored& attempted, const base::Error& e) const {
    if (attempted.PartsLeft) {
      keptCharge(attempted.Bucket, attempted.Key, e);
    } else if (attempted.Key.empty() || e.Outcome() == base::Outcome::kNotDone) {
      notStored(attempted.Bucket, attempted.Key);
    } else {
      removeThenGiveBack(attempted.Bucket, attempted.Key, e);
    }
  }

  void keptCharge(const std::string& bucket, const std::string& key, const base::Error& cause) const {
    log::Error(ctx, "上传结果不确定, 保留已计入的存储容量 {} 字节: bucket {} key {}: {}", size, bucket, key, cause);
  }
};

// The text GetUserInfo gives when the request names no caller at all (no header, token or cookie, and
// no token field yet): a token may still come after the file.
constexpr std::string_view kNoToken = "token 解析失败: decrypt Token empty";

// The first window of a streamed file, read into parts of oss.partSize: `ended` says whether the
// content ended within it. Every byte is counted against the body budget before it is kept.
base::Error readWindow(const base::Context& ctx, const platform::http::UploadFile& upload, minio::FileParts& file) {
  const auto& settings = minio::Parts();
  const auto partSize = static_cast<std::size_t>(settings.partSize);
  const std::int64_t window = (settings.partConcurrency + 1) * settings.partSize;
  while (file.total < window) {
    if (file.parts.empty() || file.parts.back().size() == partSize) {
      // A part is made at its final size at once (the most the file can still be, for a small one):
      // growing it would hold the old and the new buffer together for a moment.
      const auto left = static_cast<std::size_t>(std::max<std::int64_t>(upload.MaxSize() - file.total, 0)) + 1;
      file.parts.push_back(minio::TakePartBuffer(std::min(partSize, left)));
    }
    std::string& part = file.parts.back();
    auto more = upload.Next(partSize - part.size());
    if (!more) return more.error();
    if (more->empty()) {
      if (part.empty()) file.parts.pop_back();
      file.ended = true;
      return {};
    }
    if (auto e = upload.Hold(static_cast<std::int64_t>(more->size()), ctx)) return e;
    part.append(*more);
    file.total += static_cast<std::int64_t>(more->size());
  }
  // One byte more tells whether the content goes on past the window.
  auto more = upload.Next(1);
  if (!more) return more.error();
  if (more->empty()) {
    file.ended = true;
    return {};
  }
  if (auto e = upload.Hold(1, ctx)) return e;
  file.pending.assign(*more);
  file.total += 1;
  return {};
}

// A body that could not be read is answered as the framework answers it (500, "Read from request
// Body failed"), once what the upload began has been undone.
[[noreturn]] void bodyFailed() { throw platform::http::BodyReadError(); }

// The first window of a streamed file and, when the file ended within it, the rest of the form (the
// fields after it must be well formed, as for a body held whole). A body that could not be read ends
// the request as bodyFailed says.
base::Error readFirstWindow(const base::Context& ctx, const platform::http::UploadFile& upload,
                            minio::FileParts& file) {
  base::Error e = readWindow(ctx, upload, file);
  if (!e && file.ended) e = upload.ReadRest();
  if (e && platform::http::IsBodyReadFailure(e)) bodyFailed();
  return e;
}

// The caller, refused before its bucket, lock, usage key or object exist when its row would be
// refused at the insert (a usage key of tenant 0 would fail every flush), or when there is no store to
// write to (so the running total is not raised for an upload that cannot be stored).
base::Result<common::beans::User> writer(const base::Context& ctx, base::Result<common::beans::User> user) {
  if (!user) {
    log::Error(ctx, "获取用户信息失败: {}", user.error());
    return user.error();
  }
  if (auto e = common::db::CheckWriter(*user)) {
    log::Error(ctx, "获取用户信息失败: {}", e);
    return e;
  }
  if (!minio::HasClient()) return base::Error::New("对象存储不可用: 没有配置 minio 或其客户端创建失败");
  return user;
}

// The caller, once resolved, travels with the upload: the bucket's name, the row's hooks and the
// answer's address read it from there instead of looking the login token up in Redis again (three
// round trips and token checks per upload otherwise).
base::Context withCaller(const base::Context& ctx, const common::beans::User& user) {
  return ctx.WithValue("user", user);
}

}  // namespace

std::string UsageKey(std::uint64_t tenantId) { return "oss:total:tenantId-" + std::to_string(tenantId); }
std::string LockKey(std::uint64_t tenantId) { return "oss:lock:tenantId-" + std::to_string(tenantId); }

namespace {

// The row of a stored object, and the answer. The undo is what a failed insert takes back.
Reply record(const base::Context& ctx, const dto::UpdateUsedOssReq& usage, const minio::Stored& stored,
             std::int64_t size, const Undo& undo) {
  auto id = dao::file.Insert(ctx, {.TenantId = usage.TenantId, .FileURL = stored.Key, .FileSize = size});
  if (!id) {
    switch (id.error().Outcome()) {
      case base::Outcome::kDone:
        // The row committed and a step after it failed (the data layer logged and counted it): object,
        // row and charge agree, and the upload stands.
        break;
      case base::Outcome::kNotDone:
        // No public object that no row accounts for.
        undo.removeThenGiveBack(stored.Bucket, stored.Key, id.error());
        return id.error();
      case base::Outcome::kUnknown:
        log::Error(ctx, "文件记录写入结果不确定, 保留对象与已计入的存储容量 {} 字节: bucket {} key {}: {}", size,
                   stored.Bucket, stored.Key, id.error());
        return id.error();
    }
  }

  static const auto uploads = platform::metrics::CounterOf("uploads_total", "Uploads stored with their row.");
  static const auto bytes =
      platform::metrics::CounterOf("upload_bytes_total", "Bytes of the uploads stored with their row.");
  uploads.Inc();
  bytes.Inc(static_cast<double>(size));

  dto::UploadFileRes res{.FileURL = stored.Key,
                         .FileSize = size,
                         .FileName = stored.FileName,
                         .FileFormat = stored.FileFormat,
                         .FileAddressPrefix = {}};
  auto prefix = minio::GetFileAddressPrefix(ctx);
  if (!prefix) return Reply(std::move(res), prefix.error());
  res.FileAddressPrefix = std::move(*prefix);
  return res;
}

}  // namespace

Reply File::UploadFile(const base::Context& incoming, const dto::UploadFileReq& req) const {
  if (!req.File) return base::Error::New("请选择要上传的文件: 请求中没有 file 字段");
  const platform::http::UploadFile& upload = *req.File;
  if (upload.Streamed()) return uploadStreamed(incoming, upload);
  const std::int64_t size = upload.Size();

  auto user = writer(incoming, common::utils::GetUserInfo(incoming));
  if (!user) return user.error();
  const base::Context ctx = withCaller(incoming, *user);

  const std::string usageKey = UsageKey(user->TenantId);
  const std::string lockKey = LockKey(user->TenantId);
  dto::UpdateUsedOssReq usage;
  auto locked = common::utils::Lock(
      ctx, lockKey, kLockExpiry, [&](const base::Context& c) { return checkQuota(c, *user, size, usageKey, usage); });
  if (locked.error) return locked.error;

  const Undo undo{ctx, lockKey, usageKey, size};
  minio::Stored attempted;
  auto stored = minio::uploadFile(ctx, upload, &attempted);
  if (!stored) {
    log::Error(ctx, "上传图片失败: {}", stored.error());
    undo.failed(attempted, stored.error());
    return stored.error();
  }

  return record(ctx, usage, *stored, size, undo);
}

// The upload of a file that arrives while it is written. A file whose part ends within the first
// window ((oss.partConcurrency + 1) x oss.partSize) is checked with its exact size and written as
// today; a larger one reserves the most it can be (its bound) before its first byte goes out, and the
// charge is settled to the exact size once it has been written.
Reply File::uploadStreamed(const base::Context& incoming, const platform::http::UploadFile& upload) const {
  const minio::PartBufferUse buffers;  // outlives the parts below
  minio::FileParts file;
  auto user = common::utils::GetUserInfo(incoming);
  if (!user && user.error().Text() == kNoToken) {
    // No caller named before the file: the file is held (one window at most) until the fields after it
    // are in.
    if (auto e = readFirstWindow(incoming, upload, file)) return e;
    if (file.ended) user = common::utils::GetUserInfo(incoming);
  }
  user = writer(incoming, std::move(user));
  if (!user) return user.error();
  const base::Context ctx = withCaller(incoming, *user);
  if (file.parts.empty() && !file.ended) {
    if (auto e = readFirstWindow(ctx, upload, file)) return e;
  }
  const bool exact = file.ended;
  std::int64_t charged = exact ? file.total : std::max(upload.MaxSize(), file.total);

  const std::string usageKey = UsageKey(user->TenantId);
  const std::string lockKey = LockKey(user->TenantId);
  dto::UpdateUsedOssReq usage;
  auto locked = common::utils::Lock(ctx, lockKey, kLockExpiry, [&](const base::Context& c) {
    return checkQuota(c, *user, charged, usageKey, usage);
  });
  if (locked.error) return locked.error;

  file.next = [&upload](std::size_t max) -> base::Result<std::string_view> {
    auto more = upload.Next(max);
    // The content's end: the rest of the form must be well formed before the upload is completed.
    if (more && more->empty()) {
      if (auto e = upload.ReadRest()) return e;
    }
    return more;
  };
  file.hold = [&upload, &ctx](std::int64_t n) { return upload.Hold(n, ctx); };
  file.release = [&upload](std::int64_t n) { upload.Release(n); };

  minio::Stored attempted;
  std::int64_t size = file.total;
  auto stored = minio::uploadParts(ctx, upload.Filename(), file, &size, &attempted);
  if (!stored) {
    const Undo undo{ctx, lockKey, usageKey, charged};
    log::Error(ctx, "上传图片失败: {}", stored.error());
    undo.failed(attempted, stored.error());
    if (platform::http::IsBodyReadFailure(stored.error())) bodyFailed();
    return stored.error();
  }

  // The body is in: what follows has the route's own time, as a request held whole has.
  auto request = platform::http::RequestFromContext(ctx);
  const base::Context after = request ? ctx.WithDeadline(base::Context::Clock::now() + request->HandlerTimeout()) : ctx;
  if (charged > size) {
    // Settled to the exact size; a settle that fails keeps the bound charged and says so.
    if (base::Error e = giveBack(undoContext(after), lockKey, usageKey, charged - size)) {
      log::Error(ctx, "上传结果不确定, 保留已计入的存储容量上限 {} 字节 (实际 {} 字节): bucket {} key {}: {}", charged,
                 size, stored->Bucket, stored->Key, e);
    } else {
      charged = size;
    }
  }
  return record(after, usage, *stored, size, Undo{ctx, lockKey, usageKey, charged});
}

}  // namespace oss::service
