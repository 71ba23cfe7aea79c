#include "shared_cache.h"

#include <mutex>

#include "common/redis/redis.h"

namespace common::db::internal {

namespace pb = platform::base;
namespace pr = platform::redis;

namespace {

constexpr std::string_view kTenantPrefix = "sql:tenantId-";

// A Lua script run by its SHA-1 (loaded on first use); when the server no longer knows it (a restart,
// SCRIPT FLUSH) it is sent in full once, which loads it again.
class Script {
 public:
  explicit Script(std::string text) : text_(std::move(text)) {}

  pb::Result<pr::Reply> Run(const pb::Context& ctx, const std::vector<std::string_view>& keys,
                            const std::vector<std::string_view>& args) {
    pr::Client& client = redis::Default();
    std::string sha;
    {
      std::lock_guard lock(mu_);
      if (sha_.empty()) {
        auto r = client.Do(ctx, {"SCRIPT", "LOAD", text_});
        if (!r.ok()) return r.error();
        if (r->type != pr::Reply::Type::kString) return pb::Error::New("redis: SCRIPT LOAD: unexpected reply");
        sha_ = std::move(r->str);
      }
      sha = sha_;
    }
    const std::string nkeys = std::to_string(keys.size());
    std::vector<std::string_view> argv;
    argv.reserve(3 + keys.size() + args.size());
    argv.insert(argv.end(), {"EVALSHA", sha, nkeys});
    argv.insert(argv.end(), keys.begin(), keys.end());
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = client.Do(ctx, argv);
    if (r.ok() || r.error().Text().find("NOSCRIPT") == std::string::npos) return r;
    argv[0] = "EVAL";
    argv[1] = text_;
    return client.Do(ctx, argv);
  }

 private:
  const std::string text_;
  std::mutex mu_;
  std::string sha_;
};

// The server's clock in milliseconds, so that every instance scores expiry alike. Redis before 7
// replicates scripts verbatim unless told otherwise, and refuses writes after TIME then.
constexpr std::string_view kNow = R"(
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)";

// KEYS: entry, index. ARGV: bytes, lifetime in seconds. SET first: a lifetime the server refuses
// fails the call before the index changes.
Script& storeScript() {
  static Script s(std::string(kNow) + R"(
local ttl = tonumber(ARGV[2])
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('ZADD', KEYS[2], now + ttl * 1000, KEYS[1])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. now)
if redis.call('PTTL', KEYS[2]) < ttl * 1000 then redis.call('PEXPIRE', KEYS[2], ttl * 1000) end
return 1
)");
  return s;
}

// KEYS: indexes. Unlinks their members a thousand at a time (unpack's stack), then the indexes.
Script& dropScript() {
  static Script s(R"(
local n = 0
for i = 1, #KEYS do
  local keys = redis.call('ZRANGE', KEYS[i], 0, -1)
  for j = 1, #keys, 1000 do
    n = n + redis.call('UNLINK', unpack(keys, j, math.min(j + 999, #keys)))
  end
  redis.call('UNLINK', KEYS[i])
end
return n
)");
  return s;
}

}  // namespace

std::string_view tenantPrefixOf(std::string_view key) {
  if (!key.starts_with(kTenantPrefix)) return {};
  const std::size_t digest = key.rfind(':');
  if (digest == std::string_view::npos || digest == 0) return {};
  const std::size_t kind = key.rfind(':', digest - 1);
  if (kind == std::string_view::npos || kind < kTenantPrefix.size()) return {};
  return key.substr(0, kind);
}

std::string indexKeyOf(std::string_view prefix) {
  // "sql:" becomes "sqlkeys:": the index never matches a pattern of the entries.
  std::string out = "sqlkeys:";
  out.append(prefix.substr(4));
  return out;
}

pb::Error storeShared(const pb::Context& ctx, std::string_view key, std::string_view bytes, std::chrono::seconds ttl) {
  const std::string_view prefix = tenantPrefixOf(key);
  if (prefix.empty()) return redis::Default().Set(ctx, key, bytes, ttl);
  const std::string index = indexKeyOf(prefix);
  const std::string seconds = std::to_string(ttl.count());
  auto r = storeScript().Run(ctx, {key, index}, {bytes, seconds});
  return r.ok() ? pb::Error() : r.error();
}

pb::Error dropShared(const pb::Context& ctx, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return {};
  std::vector<std::string> indexes;
  indexes.reserve(prefixes.size());
  for (const std::string& p : prefixes) indexes.push_back(indexKeyOf(p));
  const std::vector<std::string_view> keys(indexes.begin(), indexes.end());
  auto r = dropScript().Run(ctx, keys, {});
  return r.ok() ? pb::Error() : r.error();
}

}  // namespace common::db::internal
