#pragma once

// Uploads sent again with the same Idempotency-Key: the header's key, and the record in Redis that lets
// a retry find what the first attempt did.
//
// The record lives at RecordKey(...) in the database of redis.default. Its value is the holder's token,
// a line feed, and a JSON object (Record::ToJson) with the members
//   "state"        "in_progress", "done" or "unknown"
//   "holderExpiry" Unix milliseconds after which an in-progress holder counts as gone
//   "bucket", "objectKey", "size"   written before the object's first request ("size": the bytes charged)
//   "fingerprint", "fileName"        written before the object's last step (PutObject or the completion)
//   "charged"      bytes charged to the tenant, written in one script with the usage key's SET
//   "response"     the envelope {"code","message","data"} of a done upload
// so that every write of a holder is a compare-and-set on the token at the value's front.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/record/record.h"

namespace oss::service::idempotency {

inline constexpr std::string_view kHeader = "Idempotency-Key";
inline constexpr std::string_view kReplayedHeader = "Idempotent-Replayed";
inline constexpr std::size_t kMaxKeyLength = 255;

// The key of the request's Idempotency-Key fields (every field of that name, in arrival order): nullopt
// when there is none. A value beginning with '"' is a structured-field String without parameters
// (printable ASCII, the escapes \" and \\ only); any other value is the key as it stands (%x21-7E but
// '"', ',' and '\'). Either holds 1 to 255 characters. Refusals: "Idempotency-Key: empty",
// "Idempotency-Key: longer than 255 characters", "Idempotency-Key: not a string",
// "Idempotency-Key: sent N times". Pure.
platform::base::Result<std::optional<std::string>> ParseKey(const std::vector<std::string_view>& fields);

// "idem:<tenantId>:<digest>", the digest the hex SHA-256 of the user's Id in decimal, its UserName and
// the key, each preceded by its length as 8 bytes big-endian: the key itself never reaches Redis.
std::string RecordKey(std::uint64_t tenantId, std::uint64_t userId, std::string_view userName, std::string_view key);

// The state a record holds.
struct Record {
  std::string state;  // kInProgress, kDone, kUnknown
  std::string token;
  std::int64_t holderExpiry = 0;  // Unix ms
  std::string bucket;
  std::string objectKey;  // empty: the object was never asked for
  std::int64_t size = 0;
  std::string fingerprint;  // empty: the object's last step never went out
  std::string fileName;
  std::int64_t charged = 0;  // 0: nothing charged
  std::optional<platform::record::Json> response;

  static constexpr std::string_view kInProgress = "in_progress";
  static constexpr std::string_view kDone = "done";
  static constexpr std::string_view kUnknown = "unknown";

  // The stored value: token, "\n", the JSON members above.
  std::string Value() const;
  // nullopt for a value that is not a record (then it is left alone and the request refused).
  static std::optional<Record> Parse(std::string_view value);
};

// The fingerprint of a file: SHA-256 over its name as sent (with its length as 8 bytes big-endian
// before it) and then its bytes, so that it can be computed while the bytes stream.
std::string NamePrefix(std::string_view fileName);

// oss.idempotencyTTL: how long a record lives after its last write (ms or a duration, 1 min to 7 d,
// default 24 h). CheckSettings refuses a value outside, naming the key; TTL reads it as checked.
inline constexpr std::chrono::milliseconds kMinTTL{60000};
inline constexpr std::chrono::milliseconds kMaxTTL{7LL * 24 * 3600 * 1000};
inline constexpr std::chrono::milliseconds kDefaultTTL{24LL * 3600 * 1000};
platform::base::Error CheckSettings();
std::chrono::milliseconds TTL();

// The record's life from a write of it: TTL(), and for an in-progress one never less than its holder
// expiry plus 1 min.
std::chrono::milliseconds LifeOf(const Record& r, std::int64_t nowMs);

// The record's reads and writes in redis.default. Every write is followed by WAIT when
// redis.default.waitReplicas is above 0 (its shortfall fails the call, outcome done). A write that
// finds another token in front (or no record) changes nothing and answers false.
platform::base::Result<std::optional<Record>> Load(const platform::base::Context& ctx, const std::string& key);
// SET NX: false when a record exists.
platform::base::Result<bool> Take(const platform::base::Context& ctx, const std::string& key, const Record& r);
// Compare-and-set on `token`: the record becomes `next`, or is deleted when next is null.
platform::base::Result<bool> Replace(const platform::base::Context& ctx, const std::string& key, std::string_view token,
                                     const Record* next);
// The record's mark of a charge and the usage key's SET (value, expiry in seconds) in one MULTI/EXEC
// (then WAIT as above): the record's write inside is the compare-and-set script, so that a holder that
// lost its token marks nothing, while the usage key's SET runs either way. What ran, when known, and
// the failure: a transport failure leaves both unknown (err's outcome says so); too few replicas
// acknowledging leaves both done; a lost token is err with record false and usage true.
struct Charged {
  bool record = false;
  bool usage = false;
  platform::base::Error err;
};
Charged ReplaceWithUsage(const platform::base::Context& ctx, const std::string& key, std::string_view token,
                         const Record& next, const std::string& usageKey, const std::string& usage,
                         std::chrono::seconds usageExpiry);

std::int64_t NowMs();

}  // namespace oss::service::idempotency
