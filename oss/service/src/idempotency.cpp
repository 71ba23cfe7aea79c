/*
 * Keeps one record per idempotency key in Redis, stored as a holder's token on the first line and
 * JSON after it. A key is claimed by a write that succeeds only if no record exists, and later
 * changes go through a Lua script that first checks that the caller's token still leads the stored
 * value. Record::Value and Record::Parse are the two halves of that format, so the token must not
 * contain a newline. The lifetime of a record comes from LifeOf, which reads the setting that
 * CheckSettings loads.
 */
#include "oss/service/idempotency.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/redis/redis.h"
#include "platform/config/config.h"
#include "platform/config/settings.h"
#include "platform/crypto/sha256.h"
#include "platform/redis/script.h"

namespace oss::service::idempotency {
namespace {

namespace base = platform::base;
using Json = platform::record::Json;

// Hashes an eight-byte big-endian length before the bytes, so field borders count: "ab" then "c"
// gives a different digest from "a" then "bc".
void lengthPrefixed(platform::crypto::Sha256& h, std::string_view s) {
  std::string len(8, '\0');
  auto n = static_cast<std::uint64_t>(s.size());
  for (int i = 7; i >= 0; --i) {
    len[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  h.Update(len);
  h.Update(s);
}

// Plain global with no lock, so CheckSettings has to finish before other threads start computing
// lifetimes.
std::chrono::milliseconds gTTL = kDefaultTTL;

// KEYS[1] the record; ARGV[1] the holder's token, ARGV[2] the new value ("" deletes), ARGV[3] its
// life in ms. Answers nil when the record is gone or another holder's.
constexpr char kReplace[] = R"(local v = redis.call('GET', KEYS[1])
if not v or string.sub(v, 1, #ARGV[1] + 1) ~= ARGV[1] .. '\n' then return false end
if ARGV[2] == '' then redis.call('DEL', KEYS[1]) else redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3]) end
return 1)";

const platform::redis::Script& replaceScript() {
  static const platform::redis::Script s(kReplace);
  return s;
}
// A nil reply means the condition failed, not that Redis did: SET with NX found a key, or the
// script returned false, which Redis sends as nil.
base::Result<bool> applied(base::Result<platform::redis::Reply> r) {
  if (!r) return r.error();
  return !r->IsNil();
}

}  // namespace

// The tenant stays readable in the key, while user id, user name and client key are only in the
// digest.
std::string RecordKey(std::uint64_t tenantId, std::uint64_t userId, std::string_view userName, std::string_view key) {
  platform::crypto::Sha256 h;
  lengthPrefixed(h, std::to_string(userId));
  lengthPrefixed(h, userName);
  lengthPrefixed(h, key);
  return fmt::format("idem:{}:{}", tenantId, h.HexDigest());
}

// With the length in front, no name's result can be the beginning of a different name's result:
// "a.txt" starts with seven zero bytes and a 5.
std::string NamePrefix(std::string_view fileName) {
  std::string out(8, '\0');
  auto n = static_cast<std::uint64_t>(fileName.size());
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
  out.append(fileName);
  return out;
}

std::string Record::Value() const {
  Json j{{"state", state}, {"holderExpiry", holderExpiry}};
  // Bucket and size are stored only along with an object key; without one they read back as empty
  // and 0.
  if (!objectKey.empty()) {
    j["bucket"] = bucket;
    j["objectKey"] = objectKey;
    j["size"] = size;
  }
  if (!fingerprint.empty()) {
    j["fingerprint"] = fingerprint;
    j["fileName"] = fileName;
  }
  if (charged > 0) j["charged"] = charged;
  if (response) j["response"] = *response;
  // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, so such a file name
  // does not read back byte for byte.
  return token + "\n" + j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Record> Record::Parse(std::string_view value) {
  const auto nl = value.find('\n');
  if (nl == std::string_view::npos || nl == 0) return std::nullopt;
  auto j = Json::parse(value.substr(nl + 1), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Record r;
  r.token = std::string(value.substr(0, nl));
  // A missing state or a field of the wrong type throws and rejects the whole record; other absent
  // fields take their defaults.
  try {
    r.state = j.at("state").get<std::string>();
    if (r.state != kInProgress && r.state != kDone && r.state != kUnknown) return std::nullopt;
    r.holderExpiry = j.value("holderExpiry", std::int64_t{0});
    r.bucket = j.value("bucket", std::string());
    r.objectKey = j.value("objectKey", std::string());
    r.size = j.value("size", std::int64_t{0});
    r.fingerprint = j.value("fingerprint", std::string());
    r.fileName = j.value("fileName", std::string());
    r.charged = j.value("charged", std::int64_t{0});
    if (auto it = j.find("response"); it != j.end() && it->is_object()) r.response = *it;
  } catch (const Json::exception&) {
    return std::nullopt;
  }
  // A finished record is useless without the response to repeat, so it counts as unreadable.
  if (r.state == kDone && !r.response) return std::nullopt;
  return r;
}

base::Error CheckSettings() {
  // Read into a local first, so a rejected setting leaves gTTL unchanged.
  std::chrono::milliseconds ttl = kDefaultTTL;
  platform::config::SettingsReader r(platform::config::Default().Get("oss"), "oss");
  r.Duration("idempotencyTTL", kMinTTL, kMaxTTL, ttl);
  if (r.Err()) return r.Err();
  gTTL = ttl;
  return {};
}

std::chrono::milliseconds TTL() { return gTTL; }

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds LifeOf(const Record& r, std::int64_t nowMs) {
  std::chrono::milliseconds life = TTL();
  if (r.state == Record::kInProgress) {
    // An unfinished record outlives its holder by at least a minute: with holderExpiry 600000 ms
    // ahead, life is at least 660000 ms.
    life = std::max(life, std::chrono::milliseconds(r.holderExpiry + 60000 - nowMs));
  }
  // Redis refuses a PX of zero or less.
  return std::max(life, std::chrono::milliseconds(1));
}

base::Result<std::optional<Record>> Load(const base::Context& ctx, const std::string& key) {
  auto v = common::redis::Default().Get(ctx, key);
  if (!v) return v.error();
  if (v->empty()) return std::optional<Record>();
  auto r = Record::Parse(*v);
  // Reported as an error because an empty result would look like an unused key.
  if (!r)
    return base::Error::New("Idempotency-Key: the stored record cannot be read").WithOutcome(base::Outcome::kNotDone);
  return r;
}

// Yields true if the key was claimed and false if a record already exists, which is left
// untouched.
base::Result<bool> Take(const base::Context& ctx, const std::string& key, const Record& r) {
  const std::string px = std::to_string(LifeOf(r, NowMs()).count());
  const std::string value = r.Value();
  return applied(common::redis::Default().Do(ctx, {"SET", key, value, "PX", px, "NX"}, common::redis::WriteAcks()));
}

base::Result<bool> Replace(const base::Context& ctx, const std::string& key, std::string_view token,
                           const Record* next) {
  // An empty value makes the script delete. Value() always contains a newline, so a real record
  // cannot trigger that.
  const std::string value = next != nullptr ? next->Value() : std::string();
  const std::string px = next != nullptr ? std::to_string(LifeOf(*next, NowMs()).count()) : "0";
  return applied(
      replaceScript().Run(common::redis::Default(), ctx, {key}, {token, value, px}, common::redis::WriteAcks()));
}

Charged ReplaceWithUsage(const base::Context& ctx, const std::string& key, std::string_view token, const Record& next,
                         const std::string& usageKey, const std::string& usage, std::chrono::seconds usageExpiry) {
  using Reply = platform::redis::Reply;
  const std::string value = next.Value();
  const std::string px = std::to_string(LifeOf(next, NowMs()).count());
  const std::string ex = std::to_string(usageExpiry.count());
  const platform::redis::Acks acks = common::redis::WriteAcks();
  const std::string replicas = std::to_string(acks.replicas);
  const std::string wait = std::to_string(acks.timeout.count());
  // The script goes in full: a NOSCRIPT inside the transaction would not stop the SET beside it.
  std::vector<std::vector<std::string_view>> commands{
      {"MULTI"}, {"EVAL", kReplace, "1", key, token, value, px}, {"SET", usageKey, usage, "EX", ex}, {"EXEC"}};
  // WAIT follows EXEC because inside a transaction it would not block.
  if (acks.replicas > 0) commands.push_back({"WAIT", replicas, wait});
  Charged out;
  auto sent = common::redis::Default().SendPipeline(ctx, commands);
  if (!sent) {
    out.err = sent.error();
    return out;
  }
  auto replies = sent->Wait();
  if (!replies) {
    out.err = replies.error();
    return out;
  }
  const auto& all = replies->elements;
  // Replies come in command order: MULTI, EVAL, SET, EXEC at index 3, then WAIT if sent.
  const Reply* exec = all.size() >= 4 ? &all[3] : nullptr;
  if (exec == nullptr || exec->type != Reply::Type::kArray || exec->elements.size() != 2) {
    // Refused before it ran (an error reply queued, or the transaction discarded): nothing changed.
    std::string said = exec != nullptr && exec->type == Reply::Type::kError ? exec->str : "no transaction reply";
    for (const Reply& r : all) {
      if (r.type == Reply::Type::kError) said = r.str;
    }
    out.err = base::Error::New("redis: MULTI/EXEC: " + said).WithOutcome(base::Outcome::kNotDone);
    return out;
  }
  // Redis does not roll back a transaction when one command fails, so each result is judged
  // separately.
  const Reply& script = exec->elements[0];
  const Reply& set = exec->elements[1];
  out.usage = set.type == Reply::Type::kStatus;
  out.record = script.type == Reply::Type::kInteger;
  if (!out.usage || script.type == Reply::Type::kError) {
    out.err = base::Error::New("redis: MULTI/EXEC: " + (set.type == Reply::Type::kError ? set.str : script.str))
                  .WithOutcome(out.usage || out.record ? base::Outcome::kDone : base::Outcome::kNotDone);
    return out;
  }
  // The script answered nil, yet the usage SET beside it took effect, hence kDone.
  if (!out.record) {
    out.err = base::Error::New("Idempotency-Key: the record was taken over by a retry of this upload")
                  .WithOutcome(base::Outcome::kDone);
    return out;
  }
  if (acks.replicas > 0) {
    const Reply* w = all.size() >= 5 ? &all[4] : nullptr;
    // Too few acknowledgements undo nothing: both flags stay true beside the error, as when 1 of 2
    // replicas answers.
    if (w == nullptr || w->type != Reply::Type::kInteger || w->integer < acks.replicas) {
      const long long got = w != nullptr && w->type == Reply::Type::kInteger ? w->integer : 0;
      out.err = base::Error::New(fmt::format("redis WAIT: {} of {} replicas acknowledged", got, acks.replicas))
                    .WithOutcome(base::Outcome::kDone);
    }
  }
  return out;
}

}  // namespace oss::service::idempotency
