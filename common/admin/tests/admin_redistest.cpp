// Readiness against a real Redis that stops and comes back.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/admin/admin.h"
#include "platform/http/testing/client.h"
#include "platform/redis/client.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process.h"

namespace admin = common::admin;
namespace pt = platform::http::testing;
using namespace std::chrono_literals;
using platform::testing::Eventually;

namespace {

TEST(AdminRedis, ReadinessFollowsRedisDownAndBack) {
  platform::testing::ScriptServer redis("redis.sh");
  ASSERT_TRUE(redis.Start());
  platform::redis::Client client({.address = redis.Address(), .connect_timeout = 200ms, .command_timeout = 500ms});
  // The check borrows the local client by reference, so admin::Stop has to run before the client
  // goes out of scope.
  admin::AddCheck("redis", [&client](const platform::base::Context& ctx) { return client.Do(ctx, {"PING"}).error(); });
  ASSERT_FALSE(admin::Start({.address = "127.0.0.1:0", .interval = 100ms, .check_timeout = 300ms}));
  const auto port = admin::Port();
  auto status = [port] { return pt::Request(port, "GET", "/readyz").status; };

  EXPECT_TRUE(Eventually([&] { return status() == 200; }));
  ASSERT_TRUE(redis.Stop());
  // One client spans the whole outage. It is built once, before the stop, so the return to 200
  // further down shows that it reaches the restarted server without being rebuilt.
  EXPECT_TRUE(Eventually([&] { return status() == 503; }));
  EXPECT_NE(pt::Request(port, "GET", "/readyz").body.find(R"("failed":["redis"])"), std::string::npos);
  // The scrape is taken while Redis is still down, so the gauge must read 0. Once the server is
  // started again a passing round would change it.
  auto metrics = pt::Request(port, "GET", "/metrics").body;
  EXPECT_NE(metrics.find(R"(readiness_check_up{check="redis"} 0)"), std::string::npos);
  EXPECT_NE(metrics.find(R"(redis_call_errors_total{op="PING"})"), std::string::npos);
  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(Eventually([&] { return status() == 200; }));
  admin::Stop();
}

}  // namespace
