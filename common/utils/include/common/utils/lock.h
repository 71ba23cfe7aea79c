#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/redis/client.h"

namespace common::utils {

using LockWork = std::function<platform::base::Error(const platform::base::Context&)>;

struct LockResult {
  bool done = false;            // the lock was taken and the work returned no error
  platform::base::Error error;  // the store's, the work's, or "锁重试次数耗尽"
};

// Runs work(ctx) while holding the lock key, shared by every process using the same Redis (the default
// connection). Up to 4 attempts of SET key <token> EX expiry NX, 1 s apart (and 1 s after the last);
// a store error returns at once. The token is 128 random bits unique to this holder, and the release
// deletes the key only while it still holds that token, so a holder whose work outlived the expiry
// never frees a lock that a later holder has taken. The release runs on every way out, an exception of
// the work included (it goes on to the caller afterwards); a failed release is logged and does not
// change the result. Blocks the calling thread during the waits.
LockResult Lock(const platform::base::Context& ctx, std::string_view key, std::int64_t expiry, const LockWork& work);
// The same on a given connection.
LockResult Lock(platform::redis::Client& client, const platform::base::Context& ctx, std::string_view key,
                std::int64_t expiry, const LockWork& work);

}  // namespace common::utils
