// The usage flush against real Redis and PostgreSQL: every live total lands in its tenant's row in
// one upsert, as the system user, with the tenant named in the value.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "oss/service/tenant_oss_total_service.h"
#include "platform/base/context.h"
#include "platform/config/config.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/redis/client.h"
#include "service.h"

namespace {

using namespace std::string_literals;

using oss::testing::Env;
using oss::testing::Shell;

using platform::metrics::CounterValue;

// Its own Redis database, so the live totals of other suites on the shared server stay out of it.
constexpr int kRedisDb = 7;

// Each test seeds usage values in Redis through kv_, runs UpdateUsedOssSize, and reads the rows
// back with psql, so the checks do not go through the service's own database code. Redis keys are
// cleared around each test, but rows in oss_flush stay from test to test and run to run. Tests
// therefore take fresh ids from tenant() and restrict their queries to those ids.
class Flush : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string admin = Env("OSS_TEST_PG_DSN");
    dsn_ = admin.substr(0, admin.rfind('/') + 1) + "oss_flush";
    Shell("psql -X -q '" + admin + "' -c 'CREATE DATABASE oss_flush' 2>/dev/null");
    Shell("psql -X -q '" + dsn_ + "' -f '" + Env("OSS_SOURCE_DIR") + "/oss/sql/schema.sql'");
    configure(dsn_);
  }
  // The Redis section goes in together with the link, so the service reads the same server and
  // database number that kv_ writes to.
  static void configure(const std::string& link) {
    platform::config::Default().SetTree(
        {{"redis", {{"default", {{"address", Env("OSS_TEST_REDIS_ADDR")}, {"db", kRedisDb}}}}},
         {"database", {{"default", {{"link", link}}}}}});
  }
  // Clearing here as well as in TearDown removes keys left by a run that died before its own
  // cleanup.
  void SetUp() override {
    platform::redis::Options o;
    o.address = Env("OSS_TEST_REDIS_ADDR");
    o.db = kRedisDb;
    kv_ = std::make_unique<platform::redis::Client>(o);
    clear();
  }
  void TearDown() override { clear(); }
  // A fatal assertion returns only from this helper. When it fires during SetUp, gtest skips the
  // test body, so no test runs on top of stale totals.
  void clear() {
    auto keys = kv_->Keys(ctx_, "oss:total:*");
    ASSERT_TRUE(keys);
    for (const auto& k : *keys) (void)kv_->Del(ctx_, k);
  }
  // Set returns an error that is true on failure, hence ASSERT_FALSE. The ten-minute expiry
  // outlasts a test, yet lets keys of a killed run disappear by themselves.
  void put(const std::string& key, const std::string& value) {
    ASSERT_FALSE(kv_->Set(ctx_, key, value, std::chrono::seconds(600)));
  }
  // Builds the JSON by hand: usage(7, 100, 1000) gives tenantId 7, usedOssSize 100 and
  // totalOssSize 1000, with bob as creator and updater.
  static std::string usage(std::uint64_t tenant, std::int64_t used, std::int64_t total) {
    return R"({"tenantId":)" + std::to_string(tenant) + R"(,"usedOssSize":)" + std::to_string(used) +
           R"(,"totalOssSize":)" + std::to_string(total) + R"(,"creator":"bob","updater":"bob"})";
  }
  // With -At psql prints bare values, one row per line, so results compare directly with strings.
  // Error output is merged in, so a failed statement shows up in the mismatch. The statement sits
  // inside shell double quotes: single quotes are fine, but double quotes, dollar signs and
  // backticks would be interpreted by the shell.
  static std::string sql(const std::string& statement) {
    return Shell("psql -X -q -At '" + dsn_ + "' -c \"" + statement + "\" 2>&1");
  }
  // The random start keeps a run away from rows of earlier runs: a draw of 1234567 gives 234567 *
  // 10 + 5000000 = 7345670. Later calls count up by one, so ids taken in sequence are ascending,
  // which the ordered comparisons rely on.
  static std::uint64_t tenant() {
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
  // This depends on gtest running the suite in definition order, which holds unless shuffling is
  // turned on.
  configure("postgresql://postgres@127.0.0.1:1/none?connect_timeout=1");
  // False means no error. EXPECT rather than ASSERT lets the next line restore the real link even
  // when this fails.
  EXPECT_FALSE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  configure(dsn_);
}

TEST_F(Flush, ThreeTenantsInOneUpsertRowsUpdatedInPlace) {
  const auto a = tenant(), b = tenant(), c = tenant();
  // Only tenant a has a row beforehand, so the flush must update one row and insert two. The fixed
  // id and the 2020 timestamp make a replaced row recognisable.
  sql("INSERT INTO tenant_oss_total (id, tenant_id, creator, created_at, used_oss_size, total_oss_size) VALUES (" +
      std::to_string(a) + ", " + std::to_string(a) + ", 'old', '2020-01-02 03:04:05+00', 1, 2)");
  put("oss:total:tenantId-" + std::to_string(a), usage(a, 100, 1000));
  put("oss:total:tenantId-" + std::to_string(b), usage(b, 200, 2000));
  put("oss:total:tenantId-" + std::to_string(c), usage(c, 300, 3000));
  // Counters are cumulative across the process, so the test compares differences, not absolute
  // values.
  const double runs = CounterValue("usage_flush_runs_total"), failures = CounterValue("usage_flush_failures_total");
  ASSERT_FALSE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  EXPECT_EQ(CounterValue("usage_flush_runs_total") - runs, 1);
  EXPECT_EQ(CounterValue("usage_flush_failures_total") - failures, 0);
  // The trailing space matches the sample without labels, where the value follows the name
  // directly.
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
  // xmin is the transaction that wrote a row version, so separately committed statements would
  // give more than one value. The cast to text is needed because xid has no ordering for DISTINCT
  // to sort by.
  EXPECT_EQ(sql("SELECT count(DISTINCT xmin::text) FROM tenant_oss_total WHERE tenant_id IN (" + in + ")"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM tenant_oss_total WHERE tenant_id IN (" + in + ") AND id <> 0 AND updater <> ''"),
            "3");
}

TEST_F(Flush, TheTenantComesFromTheValueAndEachTenantOnce) {
  const auto named = tenant(), other = tenant();
  // Both values name the same tenant, one under another tenant's key. PostgreSQL rejects an ON
  // CONFLICT DO UPDATE that touches one row twice, so the duplicate has to be dropped before the
  // statement.
  put("oss:total:tenantId-" + std::to_string(other), usage(named, 7, 70));
  put("oss:total:tenantId-" + std::to_string(named), usage(named, 8, 80));
  ASSERT_FALSE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  EXPECT_EQ(sql("SELECT count(*) FROM tenant_oss_total WHERE tenant_id = " + std::to_string(other)), "0");
  const auto row = sql("SELECT used_oss_size FROM tenant_oss_total WHERE tenant_id = " + std::to_string(named));
  // Redis returns keys in no fixed order, so either value may win.
  EXPECT_TRUE(row == "7" || row == "8") << row;
}

TEST_F(Flush, AnUndecodableValueWritesNothing) {
  const auto good = tenant(), bad = tenant();
  put("oss:total:tenantId-" + std::to_string(good), usage(good, 1, 10));
  // The tenant id is a string, not a number, and the closing brace is missing.
  put("oss:total:tenantId-" + std::to_string(bad), "{\"tenantId\": \"many\"");
  const double runs = CounterValue("usage_flush_runs_total"), failures = CounterValue("usage_flush_failures_total");
  EXPECT_TRUE(oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background()));
  // A failed run counts as a run and as a failure, and the good tenant's total is held back too.
  EXPECT_EQ(CounterValue("usage_flush_runs_total") - runs, 1);
  EXPECT_EQ(CounterValue("usage_flush_failures_total") - failures, 1);
  EXPECT_EQ(sql("SELECT count(*) FROM tenant_oss_total WHERE tenant_id IN (" + std::to_string(good) + "," +
                std::to_string(bad) + ")"),
            "0");
}

// A usage value of tenant 0 (none can be written since uploads refuse such callers, but one left from
// before must not stop the others): left out, said once, and every other tenant still written.
TEST_F(Flush, ATenantZeroValueIsLeftOutAndTheOthersWritten) {
  const auto a = tenant(), b = tenant();
  put("oss:total:tenantId-0", usage(0, 5, 50));
  put("oss:total:tenantId-" + std::to_string(a), usage(a, 1, 10));
  // The key carries b but the value says tenant 0, so the value alone must decide. With the key
  // above, that makes the 2 in the expected warning.
  put("oss:total:tenantId-x" + std::to_string(b), usage(0, 6, 60));
  put("oss:total:tenantId-" + std::to_string(b), usage(b, 2, 20));
  std::vector<std::string> warnings;
  std::mutex mu;
  platform::log::SetSinkForTesting([&](platform::log::Level level, std::string_view line) {
    std::lock_guard lock(mu);
    if (level == platform::log::Level::kWarning) warnings.emplace_back(line);
  });
  const auto err = oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background());
  // The sink refers to the local vector and mutex, so it is removed before any assertion can
  // return from the test.
  platform::log::SetSinkForTesting(nullptr);
  EXPECT_FALSE(err) << err.Text();
  // Tenant 0 is in the list so that a row written for it would appear at the front of the result.
  EXPECT_EQ(sql("SELECT string_agg(tenant_id || ':' || used_oss_size, ',' ORDER BY tenant_id) FROM tenant_oss_total "
                "WHERE tenant_id IN (0, " +
                std::to_string(a) + ", " + std::to_string(b) + ")"),
            std::to_string(a) + ":1," + std::to_string(b) + ":2");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("usage flush: 2 usage value(s) of tenant 0 left out"), std::string::npos) << warnings[0];
}

// Each total goes into the group the tenant's quota check reads: a tenant with a database of its own
// has its row there and none in the default one. A group that cannot be written fails its batch only:
// counted by group, the others written, and the run returns that failure.
TEST_F(Flush, EachTotalIntoItsTenantsGroup) {
  const std::string admin = Env("OSS_TEST_PG_DSN");
  const std::string ownDsn = admin.substr(0, admin.rfind('/') + 1) + "oss_flush_own";
  Shell("psql -X -q '" + admin + "' -c 'CREATE DATABASE oss_flush_own' 2>/dev/null");
  Shell("psql -X -q '" + ownDsn + "' -f '" + Env("OSS_SOURCE_DIR") + "/oss/sql/schema.sql' 2>/dev/null");
  auto ownSql = [&](const std::string& statement) {
    return Shell("psql -X -q -At '" + ownDsn + "' -c \"" + statement + "\" 2>&1");
  };
  const auto own = tenant(), shared = tenant(), broken = tenant();
  // Own and broken get groups named after their ids, while shared has none and falls back to
  // default.
  platform::config::Default().SetTree(
      {{"redis", {{"default", {{"address", Env("OSS_TEST_REDIS_ADDR")}, {"db", kRedisDb}}}}},
       {"database",
        {{"default", {{"link", dsn_}}},
         {"tenant-" + std::to_string(own), {{"link", ownDsn}}},
         {"tenant-" + std::to_string(broken),
          {{"link", "postgresql://postgres@127.0.0.1:1/none?connect_timeout=1"}}}}}});
  put("oss:total:tenantId-" + std::to_string(own), usage(own, 11, 110));
  put("oss:total:tenantId-" + std::to_string(shared), usage(shared, 22, 220));
  put("oss:total:tenantId-" + std::to_string(broken), usage(broken, 33, 330));
  auto failed = [](const std::string& group) {
    return platform::metrics::CounterOf("usage_flush_batch_failures_total", "", {{"db", group}}).Value();
  };
  const std::string brokenGroup = "tenant-" + std::to_string(broken);
  const double before = failed(brokenGroup), beforeDefault = failed("default");
  const auto err = oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background());
  // Restored before the ASSERT, whose early return would otherwise leave the tenant groups
  // configured for later tests.
  configure(dsn_);
  ASSERT_TRUE(err);
  EXPECT_EQ(failed(brokenGroup) - before, 1);
  EXPECT_EQ(failed("default") - beforeDefault, 0);
  EXPECT_NE(platform::metrics::Scrape().find("usage_flush_batch_failures_total{db=\"" + brokenGroup + "\"} "),
            std::string::npos);

  const std::string three = std::to_string(own) + "," + std::to_string(shared) + "," + std::to_string(broken);
  // All three ids are looked up in both databases, so a total written to the wrong one, or to
  // both, would change a string.
  EXPECT_EQ(ownSql("SELECT string_agg(tenant_id || ':' || used_oss_size, ',') FROM tenant_oss_total WHERE tenant_id "
                   "IN (" +
                   three + ")"),
            std::to_string(own) + ":11");
  EXPECT_EQ(sql("SELECT string_agg(tenant_id || ':' || used_oss_size, ',') FROM tenant_oss_total WHERE tenant_id IN (" +
                three + ")"),
            std::to_string(shared) + ":22");
}

// Ten thousand live tenants in one pass: ten statements of 1,000 rows, every row written.
TEST_F(Flush, TenThousandTenantsInBatches) {
  constexpr int kTenants = 10000;
  const std::uint64_t first = 900000000 + std::random_device{}() % 1000000 * 100000;
  for (int at = 0; at < kTenants; at += 1000) {
    // MSET sets no expiry, unlike put, so these keys go only when clear() runs.
    std::vector<std::string> cmd{"MSET"};
    for (int i = at; i < at + 1000; ++i) {
      const auto t = first + static_cast<std::uint64_t>(i);
      cmd.push_back("oss:total:tenantId-" + std::to_string(t));
      cmd.push_back(usage(t, i, 1000000));
    }
    // The views point into cmd, which outlives the call.
    ASSERT_TRUE(kv_->Do(ctx_, std::vector<std::string_view>(cmd.begin(), cmd.end())));
  }
  const auto err = oss::service::tenantOssTotal.UpdateUsedOssSize(platform::base::Context::Background());
  EXPECT_FALSE(err) << err.Text();
  const std::string range =
      "tenant_id BETWEEN " + std::to_string(first) + " AND " + std::to_string(first + kTenants - 1);
  // Used sizes run from 0 to 9999, so the expected string is 10000 rows, a sum of 10000 * 9999 / 2
  // = 49995000, and 10 distinct transactions, one per batch.
  EXPECT_EQ(sql("SELECT count(*) || ' ' || sum(used_oss_size) || ' ' || count(DISTINCT xmin::text) FROM "
                "tenant_oss_total WHERE " +
                range),
            std::to_string(kTenants) + " " + std::to_string(std::int64_t{kTenants} * (kTenants - 1) / 2) + " 10");
  // The checks above are EXPECTs, so this cleanup runs even after a mismatch and the table does
  // not grow by ten thousand rows each run.
  sql("DELETE FROM tenant_oss_total WHERE " + range);
}

}  // namespace
