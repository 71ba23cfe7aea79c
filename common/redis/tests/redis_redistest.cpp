/*
 * Checks against a running Redis that the default and token connections take their settings from
 * one group yet use different databases.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/redis/redis.h"
#include "platform/testing/env.h"

namespace common::redis {
namespace {

using platform::base::Context;

TEST(Connections, DefaultAndTokenFromTheConfiguration) {
  const std::string addr = platform::testing::RedisAddress();
  platform::config::Default().SetTree(
      {{"redis", {{"default", {{"address", addr}, {"db", 0}, {"readTimeout", "2s"}}}}}});
  Context ctx;
  // The pid keeps parallel runs apart, and the 30 s expiry removes keys that a failed assertion
  // leaves behind.
  const std::string key = "common-redis-test:" + std::to_string(::getpid());

  ASSERT_FALSE(Default().Set(ctx, key, "zero", std::chrono::seconds(30)));
  EXPECT_EQ(*Default().Get(ctx, key), "zero");
  EXPECT_EQ(&Default(), &Default());  // opened once

  // The token connection reads database 1, where the login service writes.
  platform::redis::Options db1 = OptionsFrom(platform::config::Default().Get("redis.default"));
  db1.db = 1;
  // Stands in for the login service. The same key holds "zero" in database 0, so reading "one"
  // proves which database Token uses.
  platform::redis::Client writer(db1);
  ASSERT_FALSE(writer.Set(ctx, key, "one", std::chrono::seconds(30)));
  EXPECT_EQ(*Token().Get(ctx, key), "one");
  EXPECT_EQ(Token().options().db, 1);
  EXPECT_EQ(Token().options().command_timeout, std::chrono::seconds(2));
  (void)writer.Del(ctx, key);
  (void)Default().Del(ctx, key);
}

TEST(Connections, UnconfiguredGroupFailsClearly) {
  // An empty group gives an empty address, so the call must fail by itself.
  platform::redis::Client c(OptionsFrom(platform::config::Value()));
  auto r = c.Get(Context(), "k");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("redis"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace common::redis
