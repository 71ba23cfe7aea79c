// The usage flush against real Redis and PostgreSQL: every live total lands in its tenant's row in
// one upsert, as the system user, with the tenant named in the value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "oss/service/tenant_oss_total_service.h"
#include "platform/base/context.h"
#include "platform/config/config.h"
#include "platform/metrics/metrics.h"
#include "platform/redis/client.h"
#include "service.h"

namespace {

using namespace std::string_literals;

using oss::testing::Env;
using oss::testing::Shell;

// Counters keep growing over the whole test process, so the tests compare the difference between
// two readings, not the value itself.
double counter(const char* name) { return platform::metrics::CounterOf(name, "").Value(); }

// Its own Redis database, so the live totals of other suites on the shared server stay out of it.
constexpr int kRedisDb = 7;

// The database is set up once for the suite, while usage keys are cleared before and after each
// test. Rows are not cleared, which is why each test takes fresh tenant ids.
class Flush : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string admin = Env("OSS_TEST_PG_DSN");
    // Replaces what follows the last slash: a DSN ending in /postgres becomes one ending in
    // /oss_flush. The database name must therefore be the last part of the DSN.
    dsn_ = admin.substr(0, admin.rfind('/') + 1) + "oss_flush";
    // PostgreSQL has no IF NOT EXISTS for CREATE DATABASE, so on a later run this fails because
    // the database is there, and the message is discarded.
    Shell("psql -X -q '" + admin + "' -c 'CREATE DATABASE oss_flush' 2>/dev/null");
    Shell("psql -X -q '" + dsn_ + "' -f '" + Env("OSS_SOURCE_DIR") + "/oss/sql/schema.sql'");
    configure(dsn_);
  }
  static void configure(const std::string& link) {
    // Sets the process-wide configuration that the flush runs with, so the service code uses the
    // same Redis database as the fixture's own client.
    platform::config::Default().SetTree(
        {{"redis", {{"default", {{"address", Env("OSS_TEST_REDIS_ADDR")}, {"db", kRedisDb}}}}},
         {"database", {{"default", {{"link", link}}}}}});
  }
  void SetUp() override {
    platform::redis::Options o;
    o.address = Env("OSS_TEST_REDIS_ADDR");
    o.db = kRedisDb;
    kv_ = std::make_unique<platform::redis::Client>(o);
    clear();
  }
  void TearDown() override { clear(); }
  void clear() {
    // The pattern is the one the flush scans for, so no leftover total can join the next test's
    // upsert.
    auto keys = kv_->Keys(ctx_, "oss:total:*");
    ASSERT_TRUE(keys);
    for (const auto& k : *keys) (void)kv_->Del(ctx_, k);
  }
  void put(const std::string& key, const std::string& value) {
    // Set returns an error that is true on failure, so ASSERT_FALSE means the write worked; the
    // same reading applies to the flush calls below.
    ASSERT_FALSE(kv_->Set(ctx_, key, value, std::chrono::seconds(600)));
  }
  // Builds the JSON that the flush decodes into UpdateUsedOssReq, so the names must match that
  // record's fields.
  static std::string usage(std::uint64_t tenant, std::int64_t used, std::int64_t total) {
    return R"({"tenantId":)" + std::to_string(tenant) + R"(,"usedOssSize":)" + std::to_string(used) +
           R"(,"totalOssSize":)" + std::to_string(total) + R"(,"creator":"bob","updater":"bob"})";
  }
  static std::string sql(const std::string& statement) {
    // -At prints bare values without headers or padding, and 2>&1 puts a database error into the
    // compared text. The statement stands inside double quotes in the shell, so it must not
    // contain any itself.
    return Shell("psql -X -q -At '" + dsn_ + "' -c \"" + statement + "\" 2>&1");
  }
  static std::uint64_t tenant() {
    // The remainder is taken before the multiplication: a draw of 1234567 gives 234567 * 10 +
    // 5000000 = 7345670, then 7345671 and so on. Starts lie ten apart, and this suite takes seven
    // ids, so runs with different draws do not meet each other's rows.
    static std::uint64_t next = 5000000 + std::random_device{}() % 1000000 * 10;
    return next++;
  }

  static inline std::string dsn_;
  platform::base::Context ctx_;
  std::unique_ptr<platform::redis::Client> kv_;
};

// First of the suite: the database group is not opened yet, so the unreachable link is what a
// statement would meet.
TEST_F(Flush, NoKeysNoStatement) {
  // Success with a link that cannot connect shows that the flush returned before its upsert. The
  // working link is put back afterwards for the tests that do write.
  configure("postgresql://postgres@127.0.0.1:1/none?connect_timeout=1");
  EXPECT_FALSE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  configure(dsn_);
}

TEST_F(Flush, ThreeTenantsInOneUpsertRowsUpdatedInPlace) {
  // The ids ascend in this order, so ORDER BY tenant_id below yields a, b, c.
  const auto a = tenant(), b = tenant(), c = tenant();
  // Only tenant a has a row beforehand, so one flush has to cover both an update and two inserts.
  sql("INSERT INTO tenant_oss_total (id, tenant_id, creator, created_at, used_oss_size, total_oss_size) VALUES (" +
      std::to_string(a) + ", " + std::to_string(a) + ", 'old', '2020-01-02 03:04:05+00', 1, 2)");
  put("oss:total:tenantId-" + std::to_string(a), usage(a, 100, 1000));
  put("oss:total:tenantId-" + std::to_string(b), usage(b, 200, 2000));
  put("oss:total:tenantId-" + std::to_string(c), usage(c, 300, 3000));
  const double runs = counter("usage_flush_runs_total"), failures = counter("usage_flush_failures_total");
  ASSERT_FALSE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  EXPECT_EQ(counter("usage_flush_runs_total") - runs, 1);
  EXPECT_EQ(counter("usage_flush_failures_total") - failures, 0);
  // The space after the name matches a sample line without labels.
  EXPECT_NE(platform::metrics::Scrape().find("usage_flush_duration_seconds_count "), std::string::npos);

  const std::string in = std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c);
  EXPECT_EQ(sql("SELECT tenant_id || ':' || used_oss_size || ':' || total_oss_size FROM tenant_oss_total WHERE "
                "tenant_id IN (" +
                in + ") ORDER BY tenant_id"),
            std::to_string(a) + ":100:1000\n" + std::to_string(b) + ":200:2000\n" + std::to_string(c) + ":300:3000");
  // The existing row is the same row, its creation time kept; all three written by one statement.
  EXPECT_EQ(sql("SELECT id || ' ' || (created_at = '2020-01-02 03:04:05+00') FROM tenant_oss_total WHERE tenant_id = " +
                std::to_string(a)),
            std::to_string(a) + " true");
  // xmin is the transaction that wrote the row version; an updated row gets a new one just as an
  // inserted row does. One distinct value thus means one transaction for all three.
  EXPECT_EQ(sql("SELECT count(DISTINCT xmin::text) FROM tenant_oss_total WHERE tenant_id IN (" + in + ")"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM tenant_oss_total WHERE tenant_id IN (" + in + ") AND id <> 0 AND updater <> ''"),
            "3");
}

TEST_F(Flush, TheTenantComesFromTheValueAndEachTenantOnce) {
  const auto named = tenant(), other = tenant();
  // Key and value disagree on purpose: both values name the same tenant, so the tenant in the
  // first key must get no row.
  put("oss:total:tenantId-" + std::to_string(other), usage(named, 7, 70));
  put("oss:total:tenantId-" + std::to_string(named), usage(named, 8, 80));
  ASSERT_FALSE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  EXPECT_EQ(sql("SELECT count(*) FROM tenant_oss_total WHERE tenant_id = " + std::to_string(other)), "0");
  const auto row = sql("SELECT used_oss_size FROM tenant_oss_total WHERE tenant_id = " + std::to_string(named));
  // SCAN promises no order, so either value may be listed last and win. What matters is that a
  // single row results, not an upsert refused for touching it twice.
  EXPECT_TRUE(row == "7" || row == "8") << row;
}

TEST_F(Flush, AnUndecodableValueWritesNothing) {
  const auto good = tenant(), bad = tenant();
  put("oss:total:tenantId-" + std::to_string(good), usage(good, 1, 10));
  // The closing brace is missing, so the text already fails to parse, before the wrong type of
  // tenantId could matter.
  put("oss:total:tenantId-" + std::to_string(bad), "{\"tenantId\": \"many\"");
  const double runs = counter("usage_flush_runs_total"), failures = counter("usage_flush_failures_total");
  EXPECT_TRUE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  // A failed flush raises both counters, since runs counts attempts and not successes.
  EXPECT_EQ(counter("usage_flush_runs_total") - runs, 1);
  EXPECT_EQ(counter("usage_flush_failures_total") - failures, 1);
  // The good tenant has no row either: all values are decoded before the single upsert, so one bad
  // value stops the flush whichever key is read first.
  EXPECT_EQ(sql("SELECT count(*) FROM tenant_oss_total WHERE tenant_id IN (" + std::to_string(good) + "," +
                std::to_string(bad) + ")"),
            "0");
}

}  // namespace
