#include "local_cache.h"

#include <mutex>

#include "common/db/hooks.h"
#include "platform/cache/cache.h"
#include "platform/config/config.h"

namespace common::db {

namespace internal {

namespace {

platform::cache::Cache<Cached>& results() {
  static platform::cache::Cache<Cached> c;
  return c;
}

// This process's view of the generations of the prefixes it wrote, each kept as long as Redis keeps
// the generation key.
platform::cache::Cache<std::uint64_t>& generations() {
  static platform::cache::Cache<std::uint64_t> c;
  return c;
}
std::mutex& generationsRaise() {
  static std::mutex mu;
  return mu;
}

constexpr std::string_view kSql = "sql:";

bool newerThan(std::string_view prefix, std::uint64_t generation) {
  return generations().Get(prefix).value_or(0) > generation;
}

}  // namespace

std::string_view prefixOf(std::string_view key) {
  if (!key.starts_with(kSql)) return {};
  const std::size_t digest = key.rfind(':');
  if (digest == std::string_view::npos || digest == 0) return {};
  const std::size_t kind = key.rfind(':', digest - 1);
  if (kind == std::string_view::npos || kind <= kSql.size()) return {};
  return key.substr(0, kind);
}

std::optional<Cached> getLocal(std::string_view key) { return results().Get(key); }

void storeLocal(std::string_view key, Cached value, std::optional<std::uint64_t> generation) {
  const std::string_view prefix = prefixOf(key);
  if (generation && newerThan(prefix, *generation)) return;
  const std::chrono::seconds ttl(platform::config::Default().Get("cache.localTTL", 60).Int());
  results().Set(key, std::move(value), ttl, prefix);
  // A write that raised the generation after the look above drops its entries after raising it, so
  // it either takes this one or is seen here.
  if (generation && newerThan(prefix, *generation)) results().Remove(key);
}

void dropLocal(std::string_view prefix, std::optional<std::uint64_t> generation) {
  if (generation) {
    std::lock_guard lock(generationsRaise());
    if (generations().Get(prefix).value_or(0) < *generation) {
      generations().Set(prefix, *generation, kGenerationLife);
    }
  }
  results().RemoveGroup(prefix);
}

void removeLocalIf(const std::function<bool(std::string_view)>& pred) { results().RemoveIf(pred); }

}  // namespace internal

void clearLocalCache() {
  internal::results().Clear();
  internal::generations().Clear();
}

}  // namespace common::db
