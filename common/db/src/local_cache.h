#pragma once

// The first level of the result cache, in this process: no size limit, expired entries swept as it is
// written. Every entry belongs to the group of its prefix ("sql:tenantId-<id>:<table>" or
// "sql:<table>"), so a write drops its table's entries at a cost that follows their number, not
// everything cached in the process.
//
// It follows the rule of the Redis level: a read stores what it read only while the prefix's
// generation is still the one it noted before reading the database. This process's writes raise its
// copy of their prefixes' generations (to what Redis answered to their INCR) before they drop the
// entries, so rows read before a write of this process are never kept after it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/pg/database.h"

namespace common::db::internal {

// The stored bytes and, once a read has decoded them, the rows, so that a hit does not parse.
struct Cached {
  std::string bytes;
  std::shared_ptr<const platform::pg::Rows> rows;
};

// The prefix of an entry key: the key without its last two parts (kind and digest hold no colon; a
// quoted table may). "" for a key without three parts after "sql:".
std::string_view prefixOf(std::string_view key);

std::optional<Cached> getLocal(std::string_view key);
// Stores under key for cache.localTTL, unless this process has seen a write of the key's prefix
// raise its generation past `generation` (nullopt: stored whatever the generation).
void storeLocal(std::string_view key, Cached value, std::optional<std::uint64_t> generation);
// After a write of this process: the prefix's generation is at least `generation` (nullopt: not
// known, the entries go all the same), and its entries are dropped.
void dropLocal(std::string_view prefix, std::optional<std::uint64_t> generation);
// Every entry whose key the predicate accepts.
void removeLocalIf(const std::function<bool(std::string_view)>& pred);

}  // namespace common::db::internal
