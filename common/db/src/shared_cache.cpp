#include "shared_cache.h"

#include <charconv>

#include "common/db/hooks.h"
#include "common/redis/redis.h"
#include "platform/config/config.h"
#include "platform/redis/script.h"

namespace common::db {

namespace pb = platform::base;
namespace pr = platform::redis;

namespace internal {

namespace {

constexpr std::string_view kTenantPrefix = "sql:tenantId-";

// KEYS: entry, generation, and for a tenant's prefix its index. ARGV: bytes, lifetime in seconds, the
// generation the read noted ("" stores whatever the generation). SET first: a lifetime the server
// refuses fails the call before the index changes. The index is scored with the server's clock, so
// every instance scores expiry alike; Redis before 7 replicates scripts verbatim unless told
// otherwise, and refuses writes after TIME then.
const pr::Script& storeScript() {
  static const pr::Script s(R"(
if ARGV[3] ~= '' and (redis.call('GET', KEYS[2]) or '0') ~= ARGV[3] then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
if #KEYS < 3 then return 1 end
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
local ttl = tonumber(ARGV[2]) * 1000
redis.call('ZADD', KEYS[3], now + ttl, KEYS[1])
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', '(' .. now)
if redis.call('PTTL', KEYS[3]) < ttl then redis.call('PEXPIRE', KEYS[3], ttl) end
return 1
)");
  return s;
}

std::optional<std::uint64_t> generationOf(const pr::Reply& r) {
  if (r.IsNil() || r.str.empty()) return 0;
  std::uint64_t g = 0;
  auto [p, ec] = std::from_chars(r.str.data(), r.str.data() + r.str.size(), g);
  if (ec != std::errc() || p != r.str.data() + r.str.size()) return std::nullopt;
  return g;
}

}  // namespace

// "sql:" becomes "sqlgen:" or "sqlkeys:": neither matches a pattern of the entries.
std::string generationKeyOf(std::string_view prefix) { return "sqlgen:" + std::string(prefix.substr(4)); }
std::string indexKeyOf(std::string_view prefix) { return "sqlkeys:" + std::string(prefix.substr(4)); }

Lookup lookup(const pb::Context& ctx, std::string_view key) {
  if (auto v = getLocal(key); v && !v->bytes.empty()) return Lookup{std::move(v), std::nullopt};
  const std::string_view prefix = prefixOf(key);
  if (prefix.empty()) {
    auto r = redis::Default().Get(ctx, key);
    if (!r.ok() || r->empty()) return {};
    Cached c{std::move(*r), nullptr};
    storeLocal(key, c, std::nullopt);
    return Lookup{std::move(c), std::nullopt};
  }
  // The entry and its prefix's generation in one round trip.
  const std::string gen_key = generationKeyOf(prefix);
  auto r = redis::Default().Do(ctx, {"MGET", key, gen_key});
  if (!r.ok() || r->type != pr::Reply::Type::kArray || r->elements.size() != 2) return {};
  const std::optional<std::uint64_t> generation = generationOf(r->elements[1]);
  if (r->elements[0].type == pr::Reply::Type::kString && !r->elements[0].str.empty()) {
    Cached c{std::move(r->elements[0].str), nullptr};
    // Rows a write of this process dropped in Redis just after this GET are not kept here.
    storeLocal(key, c, generation.value_or(0));
    return Lookup{std::move(c), generation};
  }
  return Lookup{std::nullopt, generation};
}

pb::Result<bool> storeShared(const pb::Context& ctx, std::string_view key, std::string_view bytes,
                             std::optional<std::uint64_t> generation) {
  const std::string_view prefix = prefixOf(key);
  const std::string seconds =
      std::to_string(platform::config::Default().Get("cache.redisTTL", kDefaultRedisTTL.count()).Int());
  pb::Result<pr::Reply> r = pb::Error();
  if (prefix.empty()) {
    r = redis::Default().Do(ctx, {"SET", key, bytes, "EX", seconds});
  } else {
    const std::string gen_key = generationKeyOf(prefix);
    const std::string index = indexKeyOf(prefix);
    const std::string noted = generation ? std::to_string(*generation) : std::string();
    std::vector<std::string_view> keys{key, gen_key};
    if (prefix.starts_with(kTenantPrefix)) keys.push_back(index);
    r = storeScript().Run(redis::Default(), ctx, keys, {bytes, seconds, noted});
  }
  if (!r.ok()) return r.error();
  if (r->type == pr::Reply::Type::kInteger && r->integer == 0) return false;
  storeLocal(key, Cached{std::string(bytes), nullptr}, generation);
  return true;
}

}  // namespace internal

std::optional<std::string> getFromCache(const pb::Context& ctx, std::string_view key) {
  internal::Lookup l = internal::lookup(ctx, key);
  if (!l.hit) return std::nullopt;
  return std::move(l.hit->bytes);
}

pb::Error setToCache(const pb::Context& ctx, std::string_view key, std::string_view bytes) {
  if (bytes.empty()) return {};
  auto r = internal::storeShared(ctx, key, bytes, std::nullopt);
  return r.ok() ? pb::Error() : r.error();
}

}  // namespace common::db
