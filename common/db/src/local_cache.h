#pragma once

// The first level of the result cache, in this process: no size limit, expired entries swept as it is
// written. A tenant's entry belongs to the group of its prefix "sql:tenantId-<id>:<table>" (the
// Redis level's index, kept by the cache itself), so a write drops its tables' entries at a cost that
// follows their number, not everything cached in the process; an entry that expires or is removed
// leaves its group with it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg/database.h"

namespace common::db::internal {

// The stored bytes and, once a read has decoded them, the rows, so that a hit does not parse.
struct Cached {
  std::string bytes;
  std::shared_ptr<const platform::pg::Rows> rows;
};

// Stores under key for cache.localTTL, in the group of its tenant prefix (none for other keys).
void storeLocal(std::string_view key, Cached value);
// Drops every entry of the tenant prefixes.
void dropLocal(const std::vector<std::string>& prefixes);

// How many drops the group of key has seen. Rows a read took from Redis may predate a write whose
// Redis drop came just after the read and whose local drop came before the read stores them here; the
// read notes this count before it reads and stores with storeLocalSince.
std::uint64_t localDrops(std::string_view key);
// storeLocal, then the entry taken back out when its group has been dropped since `drops` was read.
void storeLocalSince(std::string_view key, Cached value, std::uint64_t drops);

}  // namespace common::db::internal
