#include "common/utils/lock.h"

#include <chrono>
#include <string>
#include <thread>

#include <fmt/format.h>

#include <algorithm>

#include "common/redis/redis.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/redis/script.h"

namespace common::utils {

using platform::base::Context;
using platform::base::Error;

namespace {

constexpr int kAttempts = 4;
constexpr std::chrono::seconds kWait{1};
// The work under the lock ends this long before the lock's expiry, so that the lock never lapses while
// its holder still counts; an expiry too short for it keeps half of itself as the margin.
constexpr std::chrono::seconds kMargin{10};

std::chrono::steady_clock::duration marginOf(std::chrono::seconds expiry) {
  return std::min<std::chrono::steady_clock::duration>(kMargin, expiry / 2);
}

// The caller's deadline ends the waits for the lock early, with the context's own error instead of
// "锁重试次数耗尽"; nothing was taken.
Error deadlineBeforeTheLock(std::string_view key) {
  return Error::Plain(fmt::format("lock {}: context deadline exceeded while waiting for the lock", key))
      .With({.kind = platform::base::ErrorKind::kTimeout,
             .retryable = false,
             .outcome = platform::base::Outcome::kNotDone});
}

// Deletes the key only while it still holds this holder's token.
const platform::redis::Script& releaseScript() {
  static const platform::redis::Script s(
      R"(if redis.call("GET", KEYS[1]) == ARGV[1] then return redis.call("DEL", KEYS[1]) end return 0)");
  return s;
}

platform::base::Result<platform::redis::Reply> release(platform::redis::Client& client, std::string_view key,
                                                       std::string_view token) {
  // The work may have used up the caller's deadline; the release still deserves its own full timeout.
  return releaseScript().Run(client, Context::Background(), {key}, {token});
}

class Held {
 public:
  Held(platform::redis::Client& client, const Context& ctx, std::string_view key, std::string token)
      : client_(client), ctx_(ctx), key_(key), token_(std::move(token)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  // Runs on every way out of the work, unwinding included, so it must not throw.
  ~Held() {
    try {
      auto r = release(client_, key_, token_);
      if (!r.ok()) {
        platform::log::Error(ctx_, "redis client Del error: {}", r.error());
      } else if (r->type == platform::redis::Reply::Type::kInteger && r->integer == 0) {
        platform::log::Warning(ctx_, "lock {} expired before its holder released it", key_);
      }
    } catch (const std::exception& e) {
      platform::log::Error(ctx_, "redis client Del error: {}", e.what());
    }
  }

 private:
  platform::redis::Client& client_;
  const Context& ctx_;
  std::string_view key_;
  std::string token_;
};

}  // namespace

LockResult Lock(const Context& ctx, std::string_view key, std::int64_t expiry, const LockWork& work) {
  return Lock(common::redis::Default(), ctx, key, expiry, work);
}

LockResult Lock(platform::redis::Client& client, const Context& ctx, std::string_view key, std::int64_t expiry,
                const LockWork& work) {
  static const auto attempts = platform::metrics::CounterOf("lock_attempts_total", "Tries to take a lock.");
  static const auto waits = platform::metrics::CounterOf("lock_waits_total", "Waits for a lock another holder had.");
  static const auto exhausted =
      platform::metrics::CounterOf("lock_exhausted_total", "Locks given up after every attempt found them taken.");
  std::string token = platform::crypto::RandomHex(16);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    attempts.Inc();
    const auto asked = std::chrono::steady_clock::now();
    // With acknowledged writes, a lock that the replicas do not hold is no lock after a failover: the
    // shortfall (outcome done) is a store failure, and the key is released below.
    auto set = client.SetNX(ctx, key, token, std::chrono::seconds(expiry), common::redis::WriteAcks());
    if (!set.ok()) {
      // A command whose reply was given up on may still run: a server that stalls carries on with what
      // it had received once it resumes, and the lock would stay taken by nobody until it expires. The
      // release, sent behind it, takes this holder's token back (the whole script: a cached one may be
      // unknown by then, and this release gets no second try).
      if (set.error().Outcome() != platform::base::Outcome::kNotDone)
        (void)client.Do(Context::Background(), {"EVAL", releaseScript().Text(), "1", key, token});
      return {false, set.error()};
    }
    if (*set) {
      Held held(client, ctx, key, std::move(token));
      // The lock's life counts from before the SET went out: the earliest it can have begun.
      const std::chrono::seconds life(expiry);
      Error err = work(ctx.WithDeadline(asked + life - marginOf(life)));
      return {err.IsNil(), std::move(err)};
    }
    waits.Inc();
    // The wait looks at the context often: its deadline (or a late one, a shut-down's) ends it.
    const auto wake = std::chrono::steady_clock::now() + kWait;
    for (auto now = std::chrono::steady_clock::now(); now < wake; now = std::chrono::steady_clock::now()) {
      if (ctx.Expired()) return {false, deadlineBeforeTheLock(key)};
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(wake - now, std::chrono::milliseconds(50)));
    }
    if (ctx.Expired()) return {false, deadlineBeforeTheLock(key)};
  }
  exhausted.Inc();
  return {false, Error::Plain("锁重试次数耗尽")};
}

}  // namespace common::utils
