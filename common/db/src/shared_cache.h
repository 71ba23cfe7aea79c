#pragma once

// The Redis level of the result cache. Beside the entries "sql:tenantId-<id>:<table>:<kind>:<digest>"
// (and "sql:<table>:..." for reads without a tenant) it keeps, per prefix:
//   "sqlgen:<prefix without sql:>"   the prefix's generation, INCRed by every write of the table after
//                                    its commit and before its drop; missing counts as 0. A read that
//                                    missed notes it, in the round trip of its GET, before it reads the
//                                    database, and its rows are stored only while the generation is
//                                    still that one, so rows read before a write never outlive it.
//   "sqlkeys:<prefix without sql:>"  for a tenant's prefix, a sorted set of the entry keys stored under
//                                    it, each scored by its expiry time (server milliseconds); what a
//                                    write drops in the index mode, and what writers of earlier builds
//                                    drop in every mode.
// These names lie outside every invalidation pattern "sql:...:*".

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "local_cache.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace common::db::internal {

std::string generationKeyOf(std::string_view prefix);
std::string indexKeyOf(std::string_view prefix);

// A read's look into both levels. On a miss, `generation` is the prefix's generation as Redis had it
// (nullopt when Redis could not be asked).
struct Lookup {
  std::optional<Cached> hit;
  std::optional<std::uint64_t> generation;
};
Lookup lookup(const platform::base::Context& ctx, std::string_view key);

// Stores the bytes in Redis (SET EX, and the key into its tenant prefix's index) only while the
// prefix's generation equals `generation`, and then in this process; nullopt stores in both levels
// unconditionally. False when the generation had moved on (nothing stored); an error when Redis
// failed or refused (a lifetime that is not positive).
platform::base::Result<bool> storeShared(const platform::base::Context& ctx, std::string_view key,
                                         std::string_view bytes, std::optional<std::uint64_t> generation);

}  // namespace common::db::internal
