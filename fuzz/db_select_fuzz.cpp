// The read path's text handling: the tenant rewrite, the cache digest and key, the pattern match of
// invalidation, and the placeholder numbering the driver applies last. Input: the statement text, a
// newline, then arguments separated by 0x1f (decimal integers become integers, the rest text).

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/db/hooks.h"
#include "platform/pg/model.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = in.find('\n');
  const std::string_view sql = in.substr(0, nl);
  std::vector<platform::pg::Value> args;
  if (nl != std::string_view::npos) {
    std::string_view rest = in.substr(nl + 1);
    while (true) {
      const std::size_t sep = rest.find('\x1f');
      const std::string_view a = rest.substr(0, sep);
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), i);
      if (!a.empty() && ec == std::errc() && p == a.data() + a.size()) {
        args.emplace_back(i);
      } else {
        args.emplace_back(std::string(a));
      }
      if (sep == std::string_view::npos) break;
      rest.remove_prefix(sep + 1);
    }
  }

  const std::string rewritten = common::db::tenantRewrite(sql);
  // Exactly one placeholder more, and the tenant condition is there.
  check(std::count(rewritten.begin(), rewritten.end(), '?') == std::count(sql.begin(), sql.end(), '?') + 1);
  check(rewritten.find("tenant_id = ?") != std::string::npos);
  check(rewritten.size() > sql.size());

  std::vector<platform::pg::Value> with_tenant = args;
  with_tenant.emplace_back(std::uint64_t{42});
  const std::string digest = common::db::cacheDigest("default", rewritten, with_tenant);
  check(digest.size() == 32 && digest.find_first_not_of("0123456789abcdef") == std::string::npos);
  check(digest == common::db::cacheDigest("default", rewritten, with_tenant));

  // Any table text: its entries match its own invalidation pattern.
  const std::string table = std::string(sql.substr(0, std::min<std::size_t>(sql.size(), 24)));
  const std::string key =
      common::db::entryKey("default", 42, table, platform::pg::SelectType::kAll, rewritten, with_tenant);
  check(common::db::matchPattern(key, common::db::getCacheKey(42, table, true)));
  (void)common::db::matchPattern(sql, table);

  (void)platform::pg::NumberPlaceholders(rewritten, with_tenant.size());
  return 0;
}
