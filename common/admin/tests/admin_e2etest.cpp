// Readiness against the real PostgreSQL and object store of the tests, each paused (SIGSTOP: the server
// neither answers nor refuses) and resumed.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/admin/admin.h"
#include "platform/http/testing/client.h"
#include "platform/pg/database.h"
#include "platform/s3/client.h"
#include "platform/testing/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/ports.h"
#include "platform/testing/process.h"

namespace admin = common::admin;
namespace pt = platform::http::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::testing::Eventually;
using platform::testing::Paused;
using platform::testing::PidFrom;
using platform::testing::WithChildren;
const auto env = platform::testing::Env;

namespace {

// Both clients get 300 ms timeouts, below the 400 ms a check may take, so a server that accepts
// but never answers shows up as an error from the client's own call.
class AdminDependencies : public ::testing::Test {
 protected:
  void SetUp() override {
    // A single attempt keeps the S3 check within its limit: two tries of 300 ms each would need
    // 600 ms, past the 400 ms check timeout.
    auto s3 = platform::s3::Client::Create({.endpoint = env("OSS_TEST_S3_ENDPOINT"),
                                            .access_key = env("OSS_TEST_S3_ACCESS_KEY"),
                                            .secret_key = env("OSS_TEST_S3_SECRET_KEY"),
                                            .region = env("OSS_TEST_S3_REGION"),
                                            .connect_timeout = 300ms,
                                            .request_timeout = 300ms,
                                            .max_attempts = 1});
    ASSERT_TRUE(s3.ok()) << s3.error().Text();
    s3_ = *s3;
    pg_ = platform::pg::Database::Open(
        {.link = env("OSS_TEST_PG_DSN"), .statement_timeout = 300ms, .connect_timeout = 300ms});
    // The lambda holds its own shared_ptr, so the check does not rely on the fixture's member. The
    // name comes back in the `failed` list and must match the name in the test's Case.
    admin::AddCheck("postgres",
                    [db = pg_](const platform::base::Context& ctx) { return db->GetAll(ctx, "SELECT 1").error(); });
    admin::AddCheck("s3", [s3 = s3_](const platform::base::Context& ctx) { return s3->ListBuckets(ctx).error(); });
    ASSERT_FALSE(admin::Start({.address = "127.0.0.1:0", .interval = 100ms, .check_timeout = 400ms}));
    port_ = admin::Port();
  }
  void TearDown() override { admin::Stop(); }

  pt::Reply ready() { return pt::Request(port_, "GET", "/readyz"); }

  std::shared_ptr<platform::s3::Client> s3_;
  std::shared_ptr<platform::pg::Database> pg_;
  std::uint16_t port_ = 0;
};

TEST_F(AdminDependencies, ReadinessNamesThePausedDependencyAndRecovers) {
  ASSERT_TRUE(Eventually([&] { return ready().status == 200; })) << ready().body;
  const fs::path state = env("OSS_TEST_STATE");
  struct Case {
    std::string name;
    std::vector<pid_t> pids;
  };
  // PostgreSQL serves each connection from a child process, so pausing the parent alone would
  // leave open connections answering. The list is built after the first 200, when the check has
  // already connected.
  for (const Case& c : {Case{"postgres", WithChildren(PidFrom(state / "pg" / "pg.pid"))},
                        Case{"s3", {PidFrom(state / "s3" / "run" / "client.rgw.a.pid")}}}) {
    // kill() gives pids below 1 a wider meaning (0 is the caller's own process group), so a bad
    // pid must end the test before a signal goes out.
    ASSERT_GT(c.pids.front(), 1) << c.name;
    {
      Paused paused(c.pids);
      // The whole body is compared, so the other dependency must still pass: in the second case it
      // is {"status":"not ready","failed":["s3"]}.
      EXPECT_TRUE(Eventually([&] {
        return ready().body == R"({"status":"not ready","failed":[")" + c.name + R"("]})";
      })) << c.name
          << ": " << ready().body;
      EXPECT_EQ(ready().status, 503);
    }
    // The wait also separates the cases: a dependency still failing here would add a second name
    // to the next expected body.
    EXPECT_TRUE(Eventually([&] { return ready().status == 200; })) << c.name << ": " << ready().body;
  }
  auto metrics = pt::Request(port_, "GET", "/metrics").body;
  EXPECT_NE(metrics.find(R"(s3_call_errors_total{op="ListBuckets"})"), std::string::npos);
  EXPECT_NE(metrics.find(R"(pg_call_errors_total{db="default",op="SELECT"})"), std::string::npos);
  EXPECT_NE(metrics.find(R"(pg_pool_connections_open{db="default"})"), std::string::npos);
}

}  // namespace
