#pragma once

// The Redis level of the result cache beside its entries: for every tenant's table an index of the
// entry keys stored under its prefix, so that a write drops them with one call whatever the size of
// the key space, instead of listing the key space for the prefix's pattern.
//
// Keys, beside the entries "sql:tenantId-<id>:<table>:<kind>:<digest>":
//   "sqlkeys:tenantId-<id>:<table>"    a sorted set of the entry keys, each scored by its expiry time
//                                      (server milliseconds), pruned of expired members as entries are
//                                      stored; it lives at least as long as its longest-lived member.
//   "sqlwrites:tenantId-<id>:<table>"  a sorted set of the writes in progress on the table, each a token
//                                      scored by the end of its mark (its writer's clock, ms); while it
//                                      holds a live token, nothing is stored under the prefix.
// Entries under the no-tenant prefix "sql:<table>" are never dropped by writes and get no index.
// These names lie outside every invalidation pattern "sql:...:*".
//
// A write sends its mark, and asks whether the index exists, once its statement has gone out to
// PostgreSQL, in one write of plain commands, and reads the replies after the statement, so the round
// trip to Redis runs beside the statement's. Only when the index exists does it drop the entries, in a
// second call. Whether the mark lands before or after the statement commits makes no difference: what
// was stored before it is dropped, and nothing is stored after it until the mark is lifted. The mark
// is lifted in the background once the write is done (mostly by the next write's call); a mark that
// is never lifted (the process ended) ends by itself after kMarkLife, and a statement that outlasts
// half of it drops the entries again after it ends.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/redis/client.h"

namespace common::db::internal {

// The prefix "sql:tenantId-<id>:<table>" of an entry key of a tenant ("" for any other key): the key
// without its last two parts (kind and digest hold no colon; a quoted table may).
std::string_view tenantPrefixOf(std::string_view key);
std::string indexKeyOf(std::string_view prefix);
std::string writesKeyOf(std::string_view prefix);

inline constexpr std::chrono::milliseconds kMarkLife{10000};

// SET key bytes EX ttl, and for a tenant's entry the key into its prefix's index, in one call. False
// (stored nowhere) while a write of the prefix's table is in progress.
platform::base::Result<bool> storeShared(const platform::base::Context& ctx, std::string_view key,
                                         std::string_view bytes, std::chrono::seconds ttl);
// Unlinks every indexed entry of the tenant prefixes, and the indexes, in one call.
platform::base::Error dropShared(const platform::base::Context& ctx, const std::vector<std::string>& prefixes);

// A write's mark on one prefix, to be lifted.
struct Mark {
  std::string writes;  // the prefix's writes key
  std::string token;
};

// The Redis part of one write's invalidation: begun once its statement has gone out (nothing is sent
// for no prefixes), finished after the statement.
class SharedWrite {
 public:
  explicit SharedWrite(std::vector<std::string> prefixes);
  // Sends this write's mark (and earlier writes' lifts) without waiting for the replies.
  void Begin(const platform::base::Context& ctx);
  SharedWrite(const SharedWrite&) = delete;
  SharedWrite& operator=(const SharedWrite&) = delete;
  // Lifts the mark when Finish was never called (the statement threw).
  ~SharedWrite();
  // Reads the replies and drops the entries of the prefixes whose index exists; all of them when the
  // mark was never begun, could not be sent or failed, or when the statement outlasted half the mark. Lifts the mark in
  // the background. The error is the drop's.
  platform::base::Error Finish(const platform::base::Context& ctx);

 private:
  // Hands this write's marks, and unless they went through the ones it took along, to the lifts.
  void lift(bool taken_done);

  std::vector<std::string> prefixes_;
  std::string token_;
  std::vector<Mark> taken_;  // earlier writes' marks lifted by this write's commands
  std::chrono::steady_clock::time_point started_;
  std::optional<platform::redis::Client::Pending> pending_;
  bool begun_ = false;
  bool finished_ = false;
};

// Waits until every mark handed to the background so far has been lifted in Redis (tests, benchmarks).
void awaitLiftedMarks();
// Lifts what is queued (briefly) and ends the background lifting, so that nothing calls Redis after
// its pool is closed; no-op when no mark was ever queued. Later marks wait unlifted (they end by
// themselves).
void stopLifts();

}  // namespace common::db::internal
