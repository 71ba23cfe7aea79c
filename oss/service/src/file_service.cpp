#include "oss/service/file_service.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <optional>

#include "common/db/db.h"
#include "common/http/http.h"
#include "common/redis/redis.h"
#include "common/utils/lock.h"
#include "common/utils/user_info.h"
#include "oss/dao/file_dao.h"
#include "oss/dao/tenant_oss_total.h"
#include "oss/minio/minio.h"
#include "oss/service/idempotency.h"
#include "platform/base/text.h"
#include "platform/config/config.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/sha256.h"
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

// How an upload with an Idempotency-Key writes its charge: in place of the usage key's SET, with the
// record's mark of it in one step; and before a raised total that may have been applied is put back,
// the record is told (false: it could not be, and the charge stays).
struct ChargeHook {
  std::function<base::Error(const base::Context&, const std::string& usageKey, const std::string& raised,
                            std::int64_t size)>
      write;
  std::function<bool(const base::Context&)> beforeRestore;
};

// The quota check, run under the tenant's lock: raises the running total by `size` or refuses.
base::Error checkQuota(const base::Context& ctx, const common::beans::User& user, std::int64_t size,
                       const std::string& usageKey, dto::UpdateUsedOssReq& usage, const ChargeHook* hook = nullptr) {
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
  base::Error e = hook != nullptr ? hook->write(ctx, usageKey, raised, size)
                                  : kv.Set(ctx, usageKey, raised, kUsageExpiry, common::redis::WriteAcks());
  if (e) {
    log::Error(ctx, "修改redis-租户存储容量总数 超时时间10分钟失败: {}", e);
    // The master took the raised total but too few replicas have it (redis.default.waitReplicas), or
    // the SET may have run with its reply lost: the upload is refused, and with no object written its
    // charge goes back at once, still under the lock.
    if (e.Outcome() != base::Outcome::kNotDone) {
      if (hook == nullptr || hook->beforeRestore(ctx)) {
        restoreUsage(ctx, usageKey, previous, raised, size, e);
      } else {
        log::Error(ctx, "上传结果不确定, 保留已计入的存储容量 {} 字节: bucket {} key {}: {}", size, "", "", e);
      }
    }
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

namespace idem = idempotency;

// The holder of an upload's Idempotency-Key record: every write it makes is a compare-and-set on its
// token, and once one finds another token (a retry took the record over after the holder expiry) it
// changes nothing more, here or anywhere: the retry settles what this request left.
class Holder {
 public:
  Holder(std::string key, idem::Record record) : key_(std::move(key)), rec_(std::move(record)) {}

  const idem::Record& Rec() const { return rec_; }
  const std::string& Key() const { return key_; }
  bool Lost() const { return lost_; }

  // The record as it now is.
  base::Error Write(const base::Context& ctx) { return applied(ctx, idem::Replace(ctx, key_, rec_.token, &rec_)); }

  // Before the object's first request.
  base::Error Object(const base::Context& ctx, const minio::Stored& s, std::int64_t size) {
    rec_.bucket = s.Bucket;
    rec_.objectKey = s.Key;
    rec_.size = size;
    objectMaybe_ = true;
    return Write(ctx);
  }
  // Before the object's last step.
  base::Error Fingerprint(const base::Context& ctx, std::string fingerprint, std::string fileName) {
    rec_.fingerprint = std::move(fingerprint);
    rec_.fileName = std::move(fileName);
    return Write(ctx);
  }
  // The usage key's SET and the record's mark of the charge, in one transaction. A holder that lost its
  // record has its SET run all the same: its own raised total is then put back (beforeRestore).
  base::Error Charge(const base::Context& ctx, const std::string& usageKey, const std::string& raised,
                     std::int64_t size) {
    idem::Record next = rec_;
    next.charged = size;
    idem::Charged c = idem::ReplaceWithUsage(ctx, key_, rec_.token, next, usageKey, raised, kUsageExpiry);
    if (c.record) rec_ = std::move(next);
    if (c.usage && !c.record && !c.err.IsNil() && c.err.Outcome() == base::Outcome::kDone) {
      lost_ = true;
      log::Warning(ctx, "幂等记录已被另一请求接管, 本请求不再改动任何数据: {}", key_);
    }
    return c.err;
  }
  // Before a raised total that may stand is put back: a holder that lost its record puts back its
  // own; one that holds it first writes that nothing is charged.
  bool BeforeRestore(const base::Context& ctx) {
    if (lost_ || Recharge(ctx, 0)) return true;
    return lost_;
  }
  // The charge that stays once a give-back is made, written before it: a crash between the two keeps
  // the charge rather than giving it back twice. False when the record could not be written.
  bool Recharge(const base::Context& ctx, std::int64_t remaining) {
    const std::int64_t before = rec_.charged;
    rec_.charged = remaining;
    if (Write(ctx)) {
      rec_.charged = before;
      return false;
    }
    return true;
  }
  // Left for the next retry to settle.
  void Unknown(const base::Context& ctx) {
    finished_ = true;
    rec_.state = std::string(idem::Record::kUnknown);
    if (base::Error e = Write(ctx); e && !lost_) log::Error(ctx, "幂等记录写入失败 {}: {}", key_, e);
  }
  void Restore(std::int64_t charged) { rec_.charged = charged; }
  // Nothing of an earlier attempt stands: the record starts again as this request's alone.
  base::Error Restart(const base::Context& ctx) {
    idem::Record fresh;
    fresh.state = std::string(idem::Record::kInProgress);
    fresh.token = rec_.token;
    fresh.holderExpiry = rec_.holderExpiry;
    rec_ = std::move(fresh);
    return Write(ctx);
  }
  void ObjectGone() { objectMaybe_ = false; }
  void Kept() { kept_ = true; }

  // The upload stands: its answer, written before the answer's first byte goes out.
  void Done(const base::Context& ctx, const Reply& out) {
    rec_.state = std::string(idem::Record::kDone);
    rec_.response = envelope(out);
    finished_ = true;
    if (base::Error e = Write(ctx); e && !lost_) log::Error(ctx, "幂等记录写入失败 {}: {}", key_, e);
  }
  // The upload failed: the record goes when nothing of it is left (not done), else it says unknown
  // for a retry to settle.
  void Failed(const base::Context& ctx) {
    if (finished_ || lost_) return;
    finished_ = true;
    base::Error e;
    if (!objectMaybe_ && rec_.charged == 0 && !kept_) {
      e = applied(ctx, idem::Replace(ctx, key_, rec_.token, nullptr));
    } else {
      rec_.state = std::string(idem::Record::kUnknown);
      e = Write(ctx);
    }
    if (e && !lost_) log::Error(ctx, "幂等记录写入失败 {}: {}", key_, e);
  }

  // What a holder that lost its record answers: a retry took it over and settles what this one left.
  static base::Error TakenOver() {
    return base::Error::New("Idempotency-Key: the record was taken over by a retry of this upload")
        .WithOutcome(base::Outcome::kNotDone);
  }

  // The envelope as the front writes it for this answer.
  static platform::record::Json envelope(const Reply& out) {
    platform::record::Json j = platform::record::Json::object();
    j["code"] = out.err ? out.err.Code().value_or(50) : 0;
    j["message"] = out.err ? out.err.Text() : std::string("OK");
    j["data"] = out.res ? platform::record::Encode(*out.res) : platform::record::Json(nullptr);
    return j;
  }

 private:
  base::Error applied(const base::Context& ctx, const base::Result<bool>& r) {
    if (!r) return r.error();
    if (*r) return {};
    lost_ = true;
    log::Warning(ctx, "幂等记录已被另一请求接管, 本请求不再改动任何数据: {}", key_);
    return TakenOver();
  }

  std::string key_;
  idem::Record rec_;
  bool lost_ = false;
  bool objectMaybe_ = false;  // the object may exist (its first request may have gone out)
  bool kept_ = false;         // a charge stays that the record may not show
  bool finished_ = false;
};

// What a failed upload leaves behind, and the undo that makes its records agree again: the capacity
// comes back only once the object is known to be absent; whatever cannot be made to agree is named in
// one "uncertain" line (bucket, key and size), which the operators' reconciliation reads.
struct Undo {
  base::Context ctx;
  std::string lockKey;
  std::string usageKey;
  std::int64_t size = 0;
  // With an Idempotency-Key: the record is told first, and a holder that lost it undoes nothing.
  Holder* holder = nullptr;

  // The object was never stored: give the capacity back.
  void notStored(const std::string& bucket, const std::string& key) const {
    const base::Context undo = undoContext(ctx);
    if (!recordGiveBack(undo, bucket, key)) return;
    if (base::Error e = giveBack(undo, lockKey, usageKey, size)) keptUnlessRecorded(undo, bucket, key, e);
  }

  // The object may exist: delete it, then give the capacity back; a failed delete keeps both.
  void removeThenGiveBack(const std::string& bucket, const std::string& key, const base::Error& cause) const {
    const base::Context undo = undoContext(ctx);
    // A holder that lost its record leaves the object to the retry that settles it.
    if (holder != nullptr && (holder->Lost() || holder->Write(undo))) {
      if (!holder->Lost()) keptCharge(bucket, key, cause);
      return;
    }
    if (base::Error removed = minio::DeleteObject(undo, bucket, key)) {
      log::Error(ctx, "删除未入库的对象失败 {}: {}", key, removed);
      keptCharge(bucket, key, cause);
      return;
    }
    if (!recordGiveBack(undo, bucket, key)) return;
    if (base::Error e = giveBack(undo, lockKey, usageKey, size)) keptUnlessRecorded(undo, bucket, key, e);
  }

  // With a record: the object is known absent and nothing is charged, written before the give-back.
  // False when the give-back must not go on (the record was lost, or could not be written: the
  // charge then stays).
  bool recordGiveBack(const base::Context& undo, const std::string& bucket, const std::string& key) const {
    if (holder == nullptr) return true;
    holder->ObjectGone();
    if (holder->Lost()) return false;
    if (holder->Recharge(undo, 0)) return true;
    if (!holder->Lost()) keptCharge(bucket, key, base::Error::New("the record of the charge could not be written"));
    return false;
  }

  // A give-back that failed after the record was told of it: the record shows the charge again, and
  // the retry that settles it gives it back; without a record (or one that cannot be written) it stays.
  void keptUnlessRecorded(const base::Context& undo, const std::string& bucket, const std::string& key,
                          const base::Error& e) const {
    if (holder != nullptr && !holder->Lost() && holder->Recharge(undo, size)) return;
    keptCharge(bucket, key, e);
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
    if (holder != nullptr) holder->Kept();
    log::Error(ctx, "上传结果不确定, 保留已计入的存储容量 {} 字节: bucket {} key {}: {}", size, bucket, key, cause);
  }
};

// The text GetUserInfo gives when the request names no caller at all (no header, token or cookie, and
// no token field yet): a token may still come after the file.
constexpr std::string_view kNoToken = "token 解析失败: decrypt Token empty";

// The first window of a streamed file, read into parts of oss.partSize: `ended` says whether the
// content ended within it. Every byte is counted against the body budget before it is kept.
base::Error readWindow(const base::Context& ctx, const platform::http::UploadFile& upload, minio::FileParts& file,
                       platform::crypto::Sha256* hash) {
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
    if (hash != nullptr) hash->Update(*more);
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
  if (hash != nullptr) hash->Update(*more);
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
base::Error readFirstWindow(const base::Context& ctx, const platform::http::UploadFile& upload, minio::FileParts& file,
                            platform::crypto::Sha256* hash) {
  base::Error e = readWindow(ctx, upload, file, hash);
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

// The answer for a stored file with its row.
Reply answer(const base::Context& ctx, const std::string& key, std::int64_t size, const std::string& fileName,
             const std::string& fileFormat) {
  dto::UploadFileRes res{
      .FileURL = key, .FileSize = size, .FileName = fileName, .FileFormat = fileFormat, .FileAddressPrefix = {}};
  auto prefix = minio::GetFileAddressPrefix(ctx);
  if (!prefix) return Reply(std::move(res), prefix.error());
  res.FileAddressPrefix = std::move(*prefix);
  return res;
}

// The row of a stored object, and the answer. The undo is what a failed insert takes back.
Reply record(const base::Context& ctx, const dto::UpdateUsedOssReq& usage, const minio::Stored& stored,
             std::int64_t size, const Undo& undo) {
  if (undo.holder != nullptr && undo.holder->Lost()) {
    // The retry that took the record over settles the object: its row is the retry's to write.
    return Holder::TakenOver();
  }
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

  Reply out = answer(ctx, stored.Key, size, stored.FileName, stored.FileFormat);
  if (undo.holder != nullptr) undo.holder->Done(undoContext(ctx), out);
  return out;
}

// What a request with an Idempotency-Key finds: it runs under its own in-progress record (holder), or
// the key's upload is done (its record).
struct Begun {
  std::optional<Holder> holder;
  idem::Record done;
};

base::Error inProgress() {
  static const auto conflicts = platform::metrics::CounterOf("idempotency_conflicts_total",
                                                             "Uploads refused for their Idempotency-Key, by reason.",
                                                             {{"reason", "in_progress"}});
  conflicts.Inc();
  return base::Error::Plain("Idempotency-Key in use by a request in progress").WithOutcome(base::Outcome::kNotDone);
}

idem::Record freshRecord(std::int64_t holderExpiry) {
  idem::Record r;
  r.state = std::string(idem::Record::kInProgress);
  r.token = platform::crypto::RandomHex(16);
  r.holderExpiry = holderExpiry;
  return r;
}

// A record taken over (its holder gone, or its outcome unknown), settled before the body is read:
// the first attempt's row, or its object (whose row is written now), makes it done with that file's
// answer; with neither, its charge (when the record shows one) goes back and the request runs afresh
// under the record. A step that fails leaves the record unknown, for the next retry.
base::Result<Begun> settle(const base::Context& ctx, const common::beans::User& user, Holder h) {
  const idem::Record first = h.Rec();
  auto leave = [&](const base::Error& e) -> base::Error {
    log::Error(ctx, "幂等记录结算失败 {}: {}", h.Key(), e);
    h.Unknown(undoContext(ctx));
    return e;
  };
  if (!first.objectKey.empty()) {
    std::optional<std::int64_t> size;
    auto row = dao::file.GetByFileURL(ctx, user.TenantId, first.objectKey);
    if (!row) return leave(row.error());
    if (*row) {
      size = (*row)->FileSize;
    } else {
      auto head = minio::HeadObject(ctx, first.bucket, first.objectKey);
      if (!head) return leave(head.error());
      if (*head) {
        auto wrote =
            dao::file.InsertOnce(ctx, {.TenantId = user.TenantId, .FileURL = first.objectKey, .FileSize = **head});
        if (!wrote) return leave(wrote.error());
        size = **head;
      }
    }
    if (size) {
      const std::string ext = minio::Extension(first.fileName);
      const Reply out = answer(ctx, first.objectKey, *size, first.fileName, ext.empty() ? "" : ext.substr(1));
      h.Done(undoContext(ctx), out);
      return Begun{std::nullopt, h.Rec()};
    }
  }
  if (first.charged > 0) {
    if (!h.Recharge(ctx, 0))
      return h.Lost() ? inProgress() : leave(base::Error::New("the record could not be written"));
    if (base::Error e = giveBack(undoContext(ctx), LockKey(user.TenantId), UsageKey(user.TenantId), first.charged)) {
      h.Restore(first.charged);
      return leave(e);
    }
  }
  if (base::Error e = h.Restart(ctx)) return h.Lost() ? inProgress() : e;
  return Begun{std::move(h), {}};
}

// The record of the key: taken when absent (SET NX), refused while its holder runs, taken over and
// settled when its holder is gone or its outcome unknown.
base::Result<Begun> begin(const base::Context& ctx, const common::beans::User& user, const std::string& key,
                          std::int64_t holderExpiry) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto found = idem::Load(ctx, key);
    if (!found) {
      log::Error(ctx, "读取幂等记录失败 {}: {}", key, found.error());
      return found.error();
    }
    if (!*found) {
      idem::Record r = freshRecord(holderExpiry);
      auto taken = idem::Take(ctx, key, r);
      if (!taken) {
        log::Error(ctx, "写入幂等记录失败 {}: {}", key, taken.error());
        // A record that may stand is taken back (best effort): the request goes no further.
        if (taken.error().Outcome() != base::Outcome::kNotDone)
          (void)idem::Replace(undoContext(ctx), key, r.token, nullptr);
        return taken.error().WithOutcome(base::Outcome::kNotDone);
      }
      if (*taken) return Begun{Holder(key, std::move(r)), {}};
      continue;  // another request took it in between
    }
    idem::Record& r = **found;
    if (r.state == idem::Record::kDone) return Begun{std::nullopt, std::move(r)};
    if (r.state == idem::Record::kInProgress && r.holderExpiry > idem::NowMs()) return inProgress();
    idem::Record next = r;
    next.state = std::string(idem::Record::kInProgress);
    next.token = platform::crypto::RandomHex(16);
    next.holderExpiry = holderExpiry;
    auto swapped = idem::Replace(ctx, key, r.token, &next);
    if (!swapped) {
      log::Error(ctx, "接管幂等记录失败 {}: {}", key, swapped.error());
      return swapped.error();
    }
    if (!*swapped) return inProgress();  // another retry took it over first
    log::Info(ctx, "接管幂等记录 {} (state {})", key, r.state);
    return settle(ctx, user, Holder(key, std::move(next)));
  }
  return inProgress();
}

// A done key: the body is read and hashed; the same file gets the first answer again, another one a
// refusal. Nothing is stored or charged either way.
Reply replay(const base::Context& ctx, const platform::http::UploadFile& upload, minio::FileParts& file,
             platform::crypto::Sha256& hash, const idem::Record& rec) {
  if (!file.ended) {
    constexpr std::size_t kChunk = std::size_t{64} * 1024;
    for (;;) {
      auto more = upload.Next(kChunk);
      if (!more) {
        if (platform::http::IsBodyReadFailure(more.error())) bodyFailed();
        return more.error();
      }
      if (more->empty()) break;
      hash.Update(*more);
    }
    if (base::Error e = upload.ReadRest()) {
      if (platform::http::IsBodyReadFailure(e)) bodyFailed();
      return e;
    }
  }
  if (!platform::crypto::ConstantTimeEqual(hash.HexDigest(), rec.fingerprint)) {
    static const auto conflicts = platform::metrics::CounterOf("idempotency_conflicts_total",
                                                               "Uploads refused for their Idempotency-Key, by reason.",
                                                               {{"reason", "other_file"}});
    conflicts.Inc();
    return base::Error::Plain("Idempotency-Key already used for another file").WithOutcome(base::Outcome::kNotDone);
  }
  static const auto replays = platform::metrics::CounterOf("idempotent_replays_total",
                                                           "Uploads answered again from their Idempotency-Key record.");
  replays.Inc();
  if (auto request = platform::http::RequestFromContext(ctx)) {
    request->GetResponse().Header().Set(idem::kReplayedHeader, "true");
  }
  const platform::record::Json& env = *rec.response;
  std::optional<dto::UploadFileRes> res;
  if (auto data = env.find("data"); data != env.end() && data->is_object()) {
    dto::UploadFileRes r;
    if (base::Error e = platform::record::Decode(*data, r, "")) return e;
    res = std::move(r);
  }
  const int code = env.value("code", 0);
  base::Error err;
  if (code != 0) err = base::Error::Plain(env.value("message", std::string()), code);
  return Reply(std::move(res), std::move(err));
}

// The request's Idempotency-Key, checked before anything else is done.
base::Result<std::optional<std::string>> idempotencyKey(const base::Context& ctx) {
  auto request = platform::http::RequestFromContext(ctx);
  if (!request) return std::optional<std::string>();
  std::vector<std::string_view> fields;
  for (const auto& [name, value] : request->Header().All()) {
    if (base::EqualsIgnoreCase(name, idem::kHeader)) fields.emplace_back(value);
  }
  return idem::ParseKey(fields);
}

// Whatever way a holder's request ends without standing, its record says so (Holder::Failed).
class FinishRecord {
 public:
  FinishRecord(Holder* holder, const base::Context& ctx) : holder_(holder), ctx_(ctx) {}
  FinishRecord(const FinishRecord&) = delete;
  FinishRecord& operator=(const FinishRecord&) = delete;
  ~FinishRecord() {
    if (holder_ == nullptr) return;
    try {
      holder_->Failed(undoContext(ctx_));
    } catch (const std::exception& e) {
      log::Error(ctx_, "幂等记录写入失败 {}: {}", holder_->Key(), e.what());
    }
  }

 private:
  Holder* holder_;
  const base::Context& ctx_;
};

}  // namespace

Reply File::UploadFile(const base::Context& incoming, const dto::UploadFileReq& req) const {
  const std::int64_t started = idem::NowMs();
  auto key = idempotencyKey(incoming);
  if (!key) return key.error();
  if (!req.File) return base::Error::New("请选择要上传的文件: 请求中没有 file 字段");
  const platform::http::UploadFile& upload = *req.File;
  if (upload.Streamed()) return uploadStreamed(incoming, upload, *key, started);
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
Reply File::uploadStreamed(const base::Context& incoming, const platform::http::UploadFile& upload,
                           const std::optional<std::string>& key, std::int64_t started) const {
  const minio::PartBufferUse buffers;  // outlives the parts below
  minio::FileParts file;
  // With a key, the file's fingerprint is taken as its bytes arrive.
  std::optional<platform::crypto::Sha256> hash;
  if (key) {
    hash.emplace();
    hash->Update(idem::NamePrefix(upload.Filename()));
  }
  platform::crypto::Sha256* hasher = hash ? &*hash : nullptr;
  auto user = common::utils::GetUserInfo(incoming);
  if (!user && user.error().Text() == kNoToken) {
    // No caller named before the file: the file is held (one window at most) until the fields after it
    // are in.
    if (auto e = readFirstWindow(incoming, upload, file, hasher)) return e;
    if (file.ended) user = common::utils::GetUserInfo(incoming);
  }
  user = writer(incoming, std::move(user));
  if (!user) return user.error();
  const base::Context ctx = withCaller(incoming, *user);

  std::optional<Holder> holder;
  if (key) {
    auto request = platform::http::RequestFromContext(ctx);
    const std::int64_t handlerMs = request ? request->HandlerTimeout().count() : 0;
    // The latest a holder can still be writing: the route's time, the undo's 10 s, and 10 s more.
    const std::int64_t holderExpiry = started + handlerMs + 2 * kUndoBudget.count() * 1000;
    auto begun = begin(ctx, *user, idem::RecordKey(user->TenantId, user->Id, user->UserName, *key), holderExpiry);
    if (!begun) return begun.error();
    if (!begun->holder) return replay(ctx, upload, file, *hash, begun->done);
    holder.emplace(std::move(*begun->holder));
  }
  Holder* const h = holder ? &*holder : nullptr;
  const FinishRecord finish{h, ctx};

  if (file.parts.empty() && !file.ended) {
    if (auto e = readFirstWindow(ctx, upload, file, hasher)) return e;
  }
  const bool exact = file.ended;
  std::int64_t charged = exact ? file.total : std::max(upload.MaxSize(), file.total);

  const std::string usageKey = UsageKey(user->TenantId);
  const std::string lockKey = LockKey(user->TenantId);
  dto::UpdateUsedOssReq usage;
  ChargeHook chargeHook;
  if (h != nullptr) {
    chargeHook.write = [h](const base::Context& c, const std::string& k, const std::string& raised, std::int64_t n) {
      return h->Charge(c, k, raised, n);
    };
    chargeHook.beforeRestore = [h](const base::Context& c) { return h->BeforeRestore(c); };
  }
  auto locked = common::utils::Lock(ctx, lockKey, kLockExpiry, [&](const base::Context& c) {
    return checkQuota(c, *user, charged, usageKey, usage, h != nullptr ? &chargeHook : nullptr);
  });
  if (locked.error) return locked.error;

  file.next = [&upload, hasher](std::size_t max) -> base::Result<std::string_view> {
    auto more = upload.Next(max);
    if (more && hasher != nullptr) hasher->Update(*more);
    // The content's end: the rest of the form must be well formed before the upload is completed.
    if (more && more->empty()) {
      if (auto e = upload.ReadRest()) return e;
    }
    return more;
  };
  file.hold = [&upload, &ctx](std::int64_t n) { return upload.Hold(n, ctx); };
  file.release = [&upload](std::int64_t n) { upload.Release(n); };

  minio::WriteHooks hooks;
  std::string fingerprint;
  if (h != nullptr) {
    hooks.beforeObject = [&](const minio::Stored& s) { return h->Object(ctx, s, charged); };
    hooks.beforeLast = [&]() {
      if (fingerprint.empty()) fingerprint = hash->HexDigest();
      return h->Fingerprint(ctx, fingerprint, upload.Filename());
    };
  }

  minio::Stored attempted;
  std::int64_t size = file.total;
  auto stored = minio::uploadParts(ctx, upload.Filename(), file, &size, &attempted, h != nullptr ? &hooks : nullptr);
  if (!stored) {
    const Undo undo{ctx, lockKey, usageKey, charged, h};
    log::Error(ctx, "上传图片失败: {}", stored.error());
    undo.failed(attempted, stored.error());
    if (platform::http::IsBodyReadFailure(stored.error())) bodyFailed();
    return stored.error();
  }

  // The body is in: what follows has the route's own time, as a request held whole has.
  auto request = platform::http::RequestFromContext(ctx);
  const base::Context after = request ? ctx.WithDeadline(base::Context::Clock::now() + request->HandlerTimeout()) : ctx;
  if (charged > size) {
    // Settled to the exact size; a settle that fails keeps the bound charged and says so. The record
    // learns the exact charge first.
    base::Error e;
    if (h != nullptr && !h->Recharge(undoContext(after), size)) {
      e = base::Error::New("the record of the charge could not be written");
    } else {
      e = giveBack(undoContext(after), lockKey, usageKey, charged - size);
      if (e && h != nullptr) h->Kept();
    }
    if (e) {
      log::Error(ctx, "上传结果不确定, 保留已计入的存储容量上限 {} 字节 (实际 {} 字节): bucket {} key {}: {}", charged,
                 size, stored->Bucket, stored->Key, e);
    } else {
      charged = size;
    }
  }
  return record(after, usage, *stored, size, Undo{ctx, lockKey, usageKey, charged, h});
}

}  // namespace oss::service
