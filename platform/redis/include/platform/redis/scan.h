#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/redis/client.h"

namespace platform::redis {

// The key space a page at a time (SCAN cursor MATCH glob COUNT count), instead of blocking the server
// for all of it as KEYS does. `page` gets each page's keys that no earlier page gave (SCAN may return
// a key twice), and may be empty; its error, or the first failed SCAN, ends the walk and is returned.
// A key that exists for the whole walk is given once; one made or removed meanwhile may or may not be.
base::Error Scan(Client& client, const base::Context& ctx, std::string_view glob,
                 const std::function<base::Error(const std::vector<std::string>& keys)>& page,
                 std::size_t count = 1000);

// Every key matching the glob, each once, in no particular order.
base::Result<std::vector<std::string>> ScanAll(Client& client, const base::Context& ctx, std::string_view glob,
                                               std::size_t count = 1000);

// A pattern in which only "*" is a wildcard (any run of characters), as a SCAN glob: the glob's other
// special characters (? [ ] \) escaped, so that they stand for themselves.
std::string StarGlob(std::string_view pattern);

}  // namespace platform::redis
