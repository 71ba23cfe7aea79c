#pragma once

// The Redis level of the result cache beside its entries: for every tenant's table an index of the
// entry keys stored under its prefix, so that a write drops them with one call whatever the size of
// the key space, instead of listing the key space for the prefix's pattern.
//
// Keys, beside the entries "sql:tenantId-<id>:<table>:<kind>:<digest>":
//   "sqlkeys:tenantId-<id>:<table>"  a sorted set of the entry keys, each scored by its expiry time
//                                    (server milliseconds), pruned of expired members as entries are
//                                    stored; it lives at least as long as its longest-lived member.
// Entries under the no-tenant prefix "sql:<table>" are never dropped by writes and get no index.
// Both names lie outside every invalidation pattern "sql:...:*".

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace common::db::internal {

// The prefix "sql:tenantId-<id>:<table>" of an entry key of a tenant ("" for any other key): the key
// without its last two parts (kind and digest hold no colon; a quoted table may).
std::string_view tenantPrefixOf(std::string_view key);
std::string indexKeyOf(std::string_view prefix);

// SET key bytes EX ttl, and for a tenant's entry the key into its prefix's index, in one call.
platform::base::Error storeShared(const platform::base::Context& ctx, std::string_view key, std::string_view bytes,
                                  std::chrono::seconds ttl);
// Unlinks every indexed entry of the tenant prefixes, and the indexes, in one call.
platform::base::Error dropShared(const platform::base::Context& ctx, const std::vector<std::string>& prefixes);

}  // namespace common::db::internal
