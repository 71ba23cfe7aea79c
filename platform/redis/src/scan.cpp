/*
 * Walks the keys matching a glob with repeated SCAN calls and hands the new ones to a callback
 * page by page; ScanAll is the same walk with a callback that gathers them.
 */
#include "platform/redis/scan.h"

#include <unordered_set>

namespace platform::redis {

base::Error Scan(Client& client, const base::Context& ctx, std::string_view glob,
                 const std::function<base::Error(const std::vector<std::string>& keys)>& page, std::size_t count) {
  // Redis refuses COUNT 0, so 0 is sent as 1.
  const std::string count_text = std::to_string(count == 0 ? 1 : count);
  // SCAN may return a key more than once, so the keys handed out are remembered for the whole
  // walk; memory grows with the distinct matches.
  std::unordered_set<std::string> seen;
  std::vector<std::string> fresh;
  std::string cursor = "0";
  // Cursor "0" both starts and ends the walk, hence the test after the body.
  do {
    auto r = client.Do(ctx, {"SCAN", cursor, "MATCH", glob, "COUNT", count_text});
    if (!r.ok()) return r.error();
    if (r->type != Reply::Type::kArray || r->elements.size() != 2 || r->elements[1].type != Reply::Type::kArray) {
      return base::Error::New("redis: SCAN: unexpected reply").WithKind(base::ErrorKind::kProtocol);
    }
    cursor = std::move(r->elements[0].str);
    fresh.clear();
    for (Reply& e : r->elements[1].elements) {
      if (seen.insert(e.str).second) fresh.push_back(std::move(e.str));
    }
    // An empty page is passed on too, and an error from the callback ends the walk.
    if (base::Error e = page(fresh)) return e;
  } while (cursor != "0");
  return {};
}

base::Result<std::vector<std::string>> ScanAll(Client& client, const base::Context& ctx, std::string_view glob,
                                               std::size_t count) {
  std::vector<std::string> all;
  base::Error e = Scan(
      client, ctx, glob,
      [&all](const std::vector<std::string>& keys) {
        all.insert(all.end(), keys.begin(), keys.end());
        return base::Error();
      },
      count);
  if (e) return e;
  return all;
}

// Leaves * as the only wildcard: a?b* becomes a\?b*.
std::string StarGlob(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (char c : pattern) {
    if (c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace platform::redis
