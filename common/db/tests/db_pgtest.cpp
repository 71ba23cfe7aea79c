// The data-access layer against the real PostgreSQL and Redis of the test fixtures.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/beans/module_tenant.h"
#include "common/db/db.h"
#include "common/db/hooks.h"
#include "common/redis/redis.h"
#include "platform/config/config.h"
#include "platform/testing/env.h"
#include "platform/trace/trace.h"

#include "../src/caller.h"
#include "common/utils/lock.h"
#include "platform/testing/process.h"

namespace common::db {
namespace {

namespace pb = platform::base;
namespace pg = platform::pg;
const auto env = platform::testing::EnvOr;

const std::string kPort = env("OSS_TEST_PG_PORT", "15432");
const std::string kServer = "postgresql://postgres@127.0.0.1:" + kPort;
const std::string kDefaultLink = kServer + "/oss_db_test";
const std::string kTenantLink = kServer + "/oss_db_tenant42";
// A Redis database of its own, emptied by each test; the redis suites use others.
constexpr int kRedisDb = 5;

pb::Context withTrace(const pb::Context& ctx) {
  platform::trace::SpanContext sc;
  sc.trace_id = platform::trace::NewTraceId();
  sc.span_id = platform::trace::NewSpanId();
  return platform::trace::ContextWithSpan(ctx, std::make_shared<platform::trace::Span>(sc));
}

pb::Context caller(std::uint64_t tenant, std::string name = "alice") {
  beans::User u;
  u.TenantId = tenant;
  u.UserName = std::move(name);
  return withTrace(pb::Context().WithValue("user", u));
}

std::string config(bool with_tenant42, std::string_view extra = "") {
  std::string c = "redis:\n  default:\n    address: \"" + env("OSS_TEST_REDIS_ADDR", "127.0.0.1:16379") +
                  "\"\n    db: " + std::to_string(kRedisDb) +
                  // Two connections: no write holds one across its statement, so they are enough.
                  "\n    maxActive: 2\ndatabase:\n  default:\n    link: \"" + kDefaultLink +
                  "\"\n    maxOpen: 8\n    statementTimeout: 5s\n";
  if (with_tenant42) c += "  tenant-42:\n    link: \"" + kTenantLink + "\"\n";
  c += "  broken:\n    link: \"postgresql://u:hunter2@[::1/x\"\n";
  c += extra;
  return c;
}

void setConfig(bool with_tenant42, std::string_view extra = "") {
  ASSERT_FALSE(platform::config::Default().SetContent(config(with_tenant42, extra)));
}

// Statements of the DDL file, one at a time (a parameterised statement holds one command).
std::vector<std::string> ddl() {
  const std::string text =
      platform::testing::ReadFile(env("OSS_SOURCE_DIR", OSS_SOURCE_DIR_FALLBACK) + "/oss/sql/schema.sql");
  std::vector<std::string> out;
  std::string cur;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("--", 0) == 0) continue;
    cur += line + "\n";
    if (!line.empty() && line.back() == ';') {
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

class DbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pg::Options o;
    o.link = kServer + "/postgres";
    o.name = "bootstrap";
    auto boot = pg::Database::Open(o);
    for (const char* db : {"oss_db_test", "oss_db_tenant42"}) {
      auto exists = boot->GetAll(pb::Context(), "SELECT 1 FROM pg_database WHERE datname = ?", {db});
      ASSERT_TRUE(exists.ok()) << exists.error().Text();
      if (exists->empty()) {
        ASSERT_TRUE(boot->Exec(pb::Context(), std::string("CREATE DATABASE ") + db).ok());
      }
      pg::Options t;
      t.link = kServer + "/" + db;
      t.name = db;
      auto tdb = pg::Database::Open(t);
      const auto statements = ddl();
      ASSERT_FALSE(statements.empty());
      for (const std::string& st : statements) {
        auto r = tdb->Exec(pb::Context(), st);
        ASSERT_TRUE(r.ok()) << r.error().Text();
      }
      for (const char* extra : {"CREATE TABLE IF NOT EXISTS file_x (id bigint PRIMARY KEY, tenant_id bigint, "
                                "creator text, updater text)",
                                "CREATE TABLE IF NOT EXISTS no_tenant (id bigint PRIMARY KEY, name text)"}) {
        ASSERT_TRUE(tdb->Exec(pb::Context(), extra).ok());
      }
    }
  }

  void SetUp() override {
    setConfig(false);
    for (const char* link : {"oss_db_test", "oss_db_tenant42"}) {
      pg::Options o;
      o.link = kServer + "/" + link;
      auto d = pg::Database::Open(o);
      ASSERT_TRUE(d->Exec(pb::Context(), "TRUNCATE file, tenant_oss_total, file_x, no_tenant").ok());
    }
    ASSERT_TRUE(redis::Default().Do(pb::Context(), {"FLUSHDB"}).ok());
    clearLocalCache();
  }

  static pb::Result<std::int64_t> insertFile(const pb::Context& ctx, std::string url, std::int64_t size,
                                             std::string_view group = {}) {
    return DB(ctx, group)
        .Model(ctx, "file")
        .Data(Row{{"id", 0},
                  {"tenant_id", 0},
                  {"creator", ""},
                  {"updater", ""},
                  {"file_url", std::move(url)},
                  {"file_size", size}})
        .InsertAndGetId();
  }

  static std::int64_t rawCount(std::string_view link_db, std::string_view sql) {
    pg::Options o;
    o.link = kServer + "/" + std::string(link_db);
    auto d = pg::Database::Open(o);
    auto r = d->GetAll(pb::Context(), sql);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() && !r->empty() ? r->front().begin()->second.AsInt().value_or(-1) : -1;
  }
};

TEST_F(DbTest, GroupChoiceFollowsTheTenantAndTheConfiguration) {
  const pb::Context t42 = caller(42);
  // Without database.tenant-42: default.
  EXPECT_EQ(DB(t42).Group(), "default");
  ASSERT_TRUE(insertFile(t42, "/in-default", 1).ok());
  EXPECT_EQ(rawCount("oss_db_test", "SELECT COUNT(1) FROM file WHERE tenant_id = 42"), 1);

  // The group appears with a configuration edit: no restart needed.
  setConfig(true);
  EXPECT_EQ(DB(t42).Group(), "tenant-42");
  ASSERT_TRUE(insertFile(t42, "/in-tenant", 1).ok());
  EXPECT_EQ(rawCount("oss_db_tenant42", "SELECT COUNT(1) FROM file WHERE tenant_id = 42"), 1);
  EXPECT_EQ(rawCount("oss_db_test", "SELECT COUNT(1) FROM file"), 1);
  // Other tenants and callers without identity stay on default.
  EXPECT_EQ(DB(caller(7)).Group(), "default");
  EXPECT_EQ(DB(withTrace(pb::Context())).Group(), "default");
  EXPECT_EQ(DB(caller(0)).Group(), "default");
  // An explicit name wins and needs no caller; an empty one counts as none.
  EXPECT_EQ(DB(pb::Context(), "tenant-42").Group(), "tenant-42");
  EXPECT_EQ(DB(t42, "").Group(), "tenant-42");
  // Two handles of one group share one pool.
  EXPECT_EQ(DB(t42).Handle().get(), DB(t42).Handle().get());

  // Configuration errors name the group and never the password; nothing crashes.
  auto missing = DB(t42, "nope").Model(t42, "file").All();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), R"(database group "nope" is not configured (database.nope is missing))");
  // A group that cannot be opened wrote nothing, and says so.
  auto refused = DB(t42, "nope").Model(t42, "file").Data(Row{{"id", 0}, {"file_url", "/x"}}).Insert();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Outcome(), pb::Outcome::kNotDone);
  auto broken = DB(t42, "broken").GetAll(t42, "SELECT 1");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Text().find(R"(database group "broken": database.broken.link:)"), std::string::npos)
      << broken.error().Text();
  EXPECT_EQ(broken.error().Text().find("hunter2"), std::string::npos);
}

TEST_F(DbTest, InsertHookFillsAndRefuses) {
  // Filling: a supplied id is replaced, tenant, creator and updater come from the caller.
  const pb::Context ctx = caller(7, "alice");
  auto id = DB(ctx)
                .Model(ctx, "file")
                .Data(Row{{"id", 5},
                          {"tenant_id", 999},
                          {"creator", "mallory"},
                          {"updater", "x"},
                          {"file_url", "/a"},
                          {"file_size", 3}})
                .InsertAndGetId();
  ASSERT_TRUE(id.ok()) << id.error().Text();
  EXPECT_GT(*id, 5);
  auto row = DB(ctx).Model(ctx, "file").Where("id", *id).One();
  ASSERT_TRUE(row.ok()) << row.error().Text();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ(*(*row)->Get("tenant_id"), Value(7));
  EXPECT_EQ(*(*row)->Get("creator"), Value("alice"));
  EXPECT_EQ(*(*row)->Get("updater"), Value("alice"));
  EXPECT_NE((*row)->Get("created_at")->AsString(), nullptr);

  struct Refusal {
    const char* name;
    pb::Context ctx;
    std::string want;
  };
  const std::vector<Refusal> refusals = {
      {"caller without tenant, row with tenant_id", caller(0, "admin"), "tenantId cannot be empty"},
      {"caller without user name", caller(7, ""), "user info cannot be empty"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    auto res = insertFile(r.ctx, "/refused", 1);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Text(), r.want);
    // Refused before the statement: a definite failure, which an upload undoes.
    EXPECT_EQ(res.error().Outcome(), pb::Outcome::kNotDone);
  }
  // No caller at all: the identity's error, nothing written, and said to be definite.
  auto anonymous = insertFile(withTrace(pb::Context()), "/refused", 1);
  ASSERT_FALSE(anonymous.ok());
  EXPECT_EQ(anonymous.error().Outcome(), pb::Outcome::kNotDone) << anonymous.error().Text();
  EXPECT_EQ(rawCount("oss_db_test", "SELECT COUNT(1) FROM file WHERE file_url = '/refused'"), 0);

  // The caller DB resolved goes on to the hooks only for a model of the same caller.
  struct Crossed {
    const char* name;
    pb::Context handle;
    pb::Context model;
    std::int64_t tenant;
  };
  const std::vector<Crossed> crossed = {
      {"same context", ctx, ctx, 7},
      {"another request", ctx, caller(8, "bob"), 8},
      {"the same request with another user", ctx,
       ctx.WithValue("user",
                     [] {
                       beans::User u;
                       u.TenantId = 9;
                       u.UserName = "carol";
                       return u;
                     }()),
       9},
  };
  for (const Crossed& c : crossed) {
    SCOPED_TRACE(c.name);
    auto made = DB(c.handle)
                    .Model(c.model, "file")
                    .Data(Row{{"id", 0}, {"tenant_id", 0}, {"file_url", "/crossed"}, {"file_size", 1}})
                    .InsertAndGetId();
    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_EQ(rawCount("oss_db_test", "SELECT tenant_id FROM file WHERE id = " + std::to_string(*made)), c.tenant);
  }

  // Rows without a tenant column, by a caller without tenant: written, nothing invalidated.
  const pb::Context admin = caller(0, "admin");
  auto plain = DB(admin).Model(admin, "no_tenant").Data(Row{{"id", 1}, {"name", "n"}}).Insert();
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
}

TEST_F(DbTest, BatchIdsIncreaseAndSystemJobsKeepEachRowsTenant) {
  const pb::Context ctx = caller(7);
  Rows rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(Row{{"id", 0},
                       {"tenant_id", 0},
                       {"creator", ""},
                       {"updater", ""},
                       {"file_url", "/b" + std::to_string(i)},
                       {"file_size", i}});
  }
  auto r = DB(ctx).Model(ctx, "file").Data(rows).Insert();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->rows_affected, 3);
  auto ids = DB(ctx).Model(ctx, "file").Order("file_size").Array("id");
  ASSERT_TRUE(ids.ok());
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_LT(*(*ids)[0].AsInt(), *(*ids)[1].AsInt());
  EXPECT_LT(*(*ids)[1].AsInt(), *(*ids)[2].AsInt());
  EXPECT_EQ(r->last_insert_id, *(*ids)[2].AsInt());

  // The flush's identity: tenant 0, user admin. Refused as a plain caller, written as a system job.
  const pb::Context flush = caller(0, "admin");
  auto save = [&](const pb::Context& c, std::int64_t used) {
    return DB(c)
        .Model(c, "tenant_oss_total")
        .Data(Rows{Row{{"id", 0},
                       {"tenant_id", 101},
                       {"used_oss_size", used},
                       {"total_oss_size", 1000},
                       {"creator", "u1"},
                       {"updater", "u1"}},
                   Row{{"id", 0},
                       {"tenant_id", 102},
                       {"used_oss_size", used * 2},
                       {"total_oss_size", 1000},
                       {"creator", "u2"},
                       {"updater", "u2"}}})
        .OnConflict({"tenant_id"})
        .Save();
  };
  auto refused = save(flush, 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "tenantId cannot be empty");

  auto first = save(AsSystemJob(flush), 10);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_EQ(first->rows_affected, 2);
  const std::string q =
      "SELECT id, created_at::text AS c, updated_at::text AS u, used_oss_size AS n, creator "
      "FROM tenant_oss_total WHERE tenant_id = ?";
  auto before = DB(flush).GetAll(flush, q, {101});
  ASSERT_TRUE(before.ok() && before->size() == 1);
  EXPECT_EQ(*before->front().Get("creator"), Value("admin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));

  // The same tenants again: updated in place, id and created_at kept.
  auto second = save(AsSystemJob(flush), 20);
  ASSERT_TRUE(second.ok()) << second.error().Text();
  auto after = DB(flush).GetAll(flush, q, {101});
  ASSERT_TRUE(after.ok() && after->size() == 1);
  EXPECT_EQ(*after->front().Get("id"), *before->front().Get("id"));
  EXPECT_EQ(*after->front().Get("c"), *before->front().Get("c"));
  EXPECT_NE(*after->front().Get("u"), *before->front().Get("u"));
  EXPECT_EQ(*after->front().Get("n"), Value(20));
  EXPECT_EQ(rawCount("oss_db_test", "SELECT COUNT(1) FROM tenant_oss_total"), 2);
  EXPECT_EQ(rawCount("oss_db_test", "SELECT used_oss_size FROM tenant_oss_total WHERE tenant_id = 102"), 40);
}

TEST_F(DbTest, ReadsAreScopedToTheTenant) {
  ASSERT_TRUE(insertFile(caller(7), "/seven", 1).ok());
  ASSERT_TRUE(insertFile(caller(8), "/eight", 1).ok());
  const pb::Context seven = caller(7);
  // An OR condition cannot reach the other tenant's rows.
  auto rows = DB(seven).Model(seven, "file").Where("file_url", "/eight").WhereOr("file_size", 1).All();
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*rows->front().Get("file_url"), Value("/seven"));
  EXPECT_EQ(*DB(seven).Model(seven, "file").Count(), 1);

  // The no-tenant flag of this request: every tenant's rows.
  auto all = DB(seven).Model(seven, "file").NoTenantId(seven).Count();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all, 2);

  // A table without the tenant column: the database's error for the unknown column (another request:
  // the flag above holds for its trace for a second).
  const pb::Context next = caller(7);
  auto bad = DB(next).Model(next, "no_tenant").All();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Details().sqlstate, "42703") << bad.error().Text();
}

TEST_F(DbTest, CachedReadServedFromRedisAfterTheLocalEntryExpires) {
  setConfig(false, "cache:\n  localTTL: 1\n  redisTTL: 30\n");
  const pb::Context ctx = caller(7);
  ASSERT_TRUE(insertFile(ctx, "/cached", 1).ok());
  auto read = [&] { return DB(ctx).Model(ctx, "file").Cache(ctx).Where("file_url", "/cached").One(); };
  auto first = read();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(*(*first)->Get("file_size"), Value(1));

  // Raw statements pass no hook: the cached entry stays, and shows the old value.
  ASSERT_TRUE(DB(ctx).Exec(ctx, "UPDATE file SET file_size = 2 WHERE file_url = '/cached'").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // local entry gone, flag expired
  auto second = read();
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(*(*second)->Get("file_size"), Value(1));
  auto keys = redis::Default().Keys(ctx, "sql:tenantId-7:\"file\":default:*");
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(keys->size(), 1u);

  // One and All of one condition are two entries (the digest covers the whole statement).
  auto all = DB(ctx).Model(ctx, "file").Cache(ctx).Where("file_url", "/cached").All();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(*all->front().Get("file_size"), Value(2));
  // A count has its own kind; an empty result is never stored.
  ASSERT_TRUE(DB(ctx).Model(ctx, "file").Cache(ctx).Count().ok());
  ASSERT_TRUE(DB(ctx).Model(ctx, "file").Cache(ctx).Where("file_url", "/none").All().ok());
  auto count_keys = redis::Default().Keys(ctx, "sql:tenantId-7:\"file\":*");
  ASSERT_TRUE(count_keys.ok());
  EXPECT_EQ(count_keys->size(), 3u);

  // A write through the layer drops them, and the next read sees the database.
  ASSERT_TRUE(DB(ctx).Model(ctx, "file").Where("file_url", "/cached").Update(Row{{"file_size", 3}}).ok());
  auto third = read();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*(*third)->Get("file_size"), Value(3));
}

TEST_F(DbTest, InvalidationRemovesOnlyTheCallersEntriesOfTheTable) {
  const pb::Context ctx = caller(7);
  const std::vector<std::string> keep = {
      R"(sql:tenantId-7:"file_x":default:aaaa)",  // a table whose name begins the same
      R"(sql:"file":default:bbbb)",               // read with the no-tenant flag
      R"(sql:tenantId-8:"file":default:cccc)",    // another tenant
      R"(sql:tenantId-70:"file":count:dddd)",
  };
  const std::vector<std::string> drop = {R"(sql:tenantId-7:"file":default:eeee)",
                                         R"(sql:tenantId-7:"file":count:ffff)"};
  for (const auto* set : {&keep, &drop}) {
    for (const std::string& k : *set) ASSERT_FALSE(setToCache(ctx, k, R"([{"id":1}])"));
  }
  // Unrelated keys, so that the listing takes several SCAN pages.
  for (int i = 0; i < 3000; ++i) {
    ASSERT_FALSE(redis::Default().Set(ctx, "unrelated:" + std::to_string(i), "x", std::chrono::seconds(60)));
  }
  ASSERT_TRUE(insertFile(ctx, "/w", 1).ok());
  for (const std::string& k : keep) {
    SCOPED_TRACE(k);
    EXPECT_EQ(*redis::Default().Get(ctx, k), R"([{"id":1}])");
    EXPECT_TRUE(getFromCache(ctx, k).has_value());
  }
  for (const std::string& k : drop) {
    SCOPED_TRACE(k);
    EXPECT_EQ(*redis::Default().Get(ctx, k), "");
    EXPECT_FALSE(getFromCache(ctx, k).has_value());
  }

  // Update and delete by tenant 5 leave tenant 7's entries alone, also when they change its rows.
  const pb::Context five = caller(5);
  ASSERT_FALSE(setToCache(ctx, drop[0], R"([{"id":1}])"));
  ASSERT_TRUE(
      DB(five).Model(five, "file").Where("file_url", "/w").Update(Row{{"file_size", 9}, {"updater", "x"}}).ok());
  ASSERT_TRUE(DB(five).Model(five, "file").Where("file_url", "/w").Delete().ok());
  EXPECT_EQ(*redis::Default().Get(ctx, drop[0]), R"([{"id":1}])");
  EXPECT_EQ(rawCount("oss_db_test", "SELECT COUNT(1) FROM file WHERE deleted_at IS NOT NULL AND updater = 'alice'"), 1);
  // A soft delete by tenant 7 goes through the update hook and drops tenant 7's entries.
  ASSERT_TRUE(insertFile(ctx, "/v", 1).ok());
  ASSERT_FALSE(setToCache(ctx, drop[0], R"([{"id":1}])"));
  auto del = DB(ctx).Model(ctx, "file").Where("file_url", "/v").Delete();
  ASSERT_TRUE(del.ok()) << del.error().Text();
  EXPECT_EQ(del->rows_affected, 1);
  EXPECT_EQ(*redis::Default().Get(ctx, drop[0]), "");
  EXPECT_EQ(*DB(ctx).Model(ctx, "file").Where("file_url", "/v").Count(), 0);
  EXPECT_EQ(*DB(ctx).Model(ctx, "file").Unscoped().Where("file_url", "/v").Count(), 1);
}

// Another instance sharing Redis has a process cache of its own: here, one emptied before its reads.
TEST_F(DbTest, WriteDropsSharedEntriesForEveryInstanceWhateverTheKeySpace) {
  auto& r = redis::Default();
  const pb::Context ctx = caller(7);
  // 100,000 unrelated keys: the write must still find its table's entries (and only those).
  for (int first = 0; first < 100000; first += 5000) {
    std::vector<std::string> storage{"MSET"};
    for (int i = first; i < first + 5000; ++i) {
      storage.push_back("unrelated:" + std::to_string(i));
      storage.emplace_back("x");
    }
    ASSERT_TRUE(r.Do(ctx, std::vector<std::string_view>(storage.begin(), storage.end())).ok());
  }
  ASSERT_TRUE(insertFile(ctx, "/shared", 1).ok());
  ASSERT_TRUE(insertFile(caller(8), "/shared", 1).ok());
  auto one = [](const pb::Context& c) { return DB(c).Model(c, "file").Cache(c).Where("file_url", "/shared").One(); };
  auto sizeSeen = [&](const pb::Context& c) -> std::optional<Value> {
    auto row = one(c);
    if (!row.ok() || !row->has_value()) return std::nullopt;
    return *(*row)->Get("file_size");
  };
  ASSERT_EQ(sizeSeen(ctx), Value(1));
  ASSERT_TRUE(DB(ctx).Model(ctx, "file").Cache(ctx).Count().ok());
  const pb::Context eight = caller(8);
  ASSERT_EQ(sizeSeen(eight), Value(1));

  // The other instance reads tenant 7's entry from Redis; a raw write passes no hook and drops nothing.
  ASSERT_TRUE(DB(ctx).Exec(ctx, "UPDATE file SET file_size = 2 WHERE file_url = '/shared'").ok());
  clearLocalCache();
  EXPECT_EQ(sizeSeen(caller(7)), Value(1));

  // A write through the layer on this instance: once it returns, no instance gets the old rows from Redis.
  ASSERT_TRUE(DB(ctx).Model(ctx, "file").Where("file_url", "/shared").Update(Row{{"file_size", 3}}).ok());
  clearLocalCache();
  EXPECT_EQ(sizeSeen(caller(7)), Value(3));
  auto left = r.Keys(ctx, R"(sql:tenantId-7:"file":*)");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->size(), 1u) << "only the entry the read above stored again";
  // Tenant 8's entry stays (it shows the raw update's value only when it expires).
  EXPECT_EQ(sizeSeen(caller(8)), Value(1));
  EXPECT_EQ(*r.Get(ctx, "unrelated:99999"), "x");

  // The index outlives its longest-lived entry, and expired entries leave it as others are stored.
  setConfig(false, "cache:\n  redisTTL: 1\n");
  const std::string index = R"(sqlkeys:tenantId-7:"file")";
  ASSERT_FALSE(setToCache(ctx, R"(sql:tenantId-7:"file":default:short1)", "[1]"));
  auto pttl = r.Do(ctx, {"PTTL", index});
  ASSERT_TRUE(pttl.ok());
  EXPECT_GT(pttl->integer, 1000) << "the entry of the read above lives for 300 s";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_FALSE(setToCache(ctx, R"(sql:tenantId-7:"file":default:short2)", "[2]"));
  auto members = r.Do(ctx, {"ZRANGE", index, "0", "-1"});
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->elements.size(), 2u);
  for (const auto& m : members->elements) EXPECT_NE(m.str, R"(sql:tenantId-7:"file":default:short1)");

  // A server that forgot the scripts (restart, flush) gets them again.
  ASSERT_TRUE(r.Do(ctx, {"SCRIPT", "FLUSH"}).ok());
  ASSERT_FALSE(setToCache(ctx, R"(sql:tenantId-7:"file":count:again)", "[3]"));
  ASSERT_TRUE(insertFile(ctx, "/after-flush", 1).ok());
  left = r.Keys(ctx, R"(sql:tenantId-7:"file"*)");
  ASSERT_TRUE(left.ok());
  EXPECT_TRUE(left->empty()) << left->front();

  // A lifetime Redis refuses is the store's error; nothing is indexed.
  setConfig(false, "cache:\n  redisTTL: 0\n");
  EXPECT_TRUE(setToCache(ctx, R"(sql:tenantId-7:"file":default:never)", "[4]"));
  EXPECT_EQ(*r.Do(ctx, {"EXISTS", index}), platform::redis::Reply::Integer(0));
}

// Keys another writer stored under the layer's key layout, without the index (another service, an
// earlier build): a write removes them in the scan mode only.
TEST_F(DbTest, InvalidationModesAndKeysOfOtherWriters) {
  auto& r = redis::Default();
  const pb::Context ctx = caller(7);
  const std::string gen = R"(sqlgen:tenantId-7:"file")";
  struct Case {
    const char* mode;
    bool planted_removed;
  };
  for (const Case& c : {Case{"scan", true}, Case{"index", false}}) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(r.Do(ctx, {"FLUSHDB"}).ok());
    clearLocalCache();
    setConfig(false, std::string("cache:\n  invalidation: ") + c.mode + "\n");
    ASSERT_FALSE(CheckSettings());
    ASSERT_EQ(invalidationMode(), c.planted_removed ? InvalidationMode::kScan : InvalidationMode::kIndex);
    const std::vector<std::string> planted = {R"(sql:tenantId-7:"file":default:0123456789abcdef0123456789abcdef)",
                                              R"(sql:tenantId-7:"file":count:fedcba9876543210fedcba9876543210)"};
    const std::string url = std::string("/mode-") + c.mode;
    ASSERT_TRUE(insertFile(ctx, url, 1).ok());
    for (const std::string& k : planted) ASSERT_FALSE(r.Set(ctx, k, R"([{"id":1}])", std::chrono::seconds(60)));
    const pb::Context reader = caller(7);
    ASSERT_TRUE(DB(reader).Model(reader, "file").Cache(reader).Where("file_url", url).One().ok());
    auto own = r.Keys(ctx, R"(sql:tenantId-7:"file":default:*)");
    ASSERT_TRUE(own.ok());
    ASSERT_EQ(own->size(), 2u) << "the read's entry beside the planted one";
    EXPECT_EQ(*r.Do(ctx, {"ZCARD", R"(sqlkeys:tenantId-7:"file")"}), platform::redis::Reply::Integer(1))
        << "the store indexes its key in both modes";

    ASSERT_TRUE(insertFile(ctx, url + "-2", 2).ok());
    for (const std::string& k : planted) EXPECT_EQ(r.Get(ctx, k)->empty(), c.planted_removed) << k;
    auto left = r.Keys(ctx, R"(sql:tenantId-7:"file":*)");
    ASSERT_TRUE(left.ok());
    EXPECT_EQ(left->size(), c.planted_removed ? 0u : planted.size()) << "the read's own entry is gone in both";
    EXPECT_EQ(*r.Get(ctx, gen), "2") << "one bump per write";
    auto pttl = r.Do(ctx, {"PTTL", gen});
    ASSERT_TRUE(pttl.ok());
    EXPECT_GT(pttl->integer, 590000);
    EXPECT_LE(pttl->integer, 600000);
  }
  setConfig(false, "cache:\n  invalidation: keys\n");
  const pb::Error bad = CheckSettings();
  EXPECT_NE(bad.Text().find("cache.invalidation"), std::string::npos) << bad.Text();
  setConfig(false);
  ASSERT_FALSE(CheckSettings());
  EXPECT_EQ(invalidationMode(), InvalidationMode::kScan);
}

// A read misses, a write commits and drops while the read is in the database, then the read stores:
// the rows it read predate the write and must be kept in neither level.
TEST_F(DbTest, ReadThatBeganBeforeAWriteStoresNothing) {
  auto& r = redis::Default();
  const pb::Context ctx = caller(7);
  ASSERT_TRUE(insertFile(ctx, "/stale", 1).ok());
  const pb::Context reader = internal::withGroup(caller(7), "default");
  setFlag(reader, kCacheFlagPrefix);
  pg::SelectInput in;
  in.table = R"("file")";
  in.type = pg::SelectType::kOne;
  in.sql = R"(SELECT * FROM "file" WHERE ("file_url"=?) LIMIT 1)";
  in.args = {"/stale"};
  in.next = [&](const pb::Context& c, const std::string& sql, const std::vector<pg::Value>& args) {
    auto rows = DB(c).GetAll(c, sql, args);
    const pb::Context writer = caller(7);
    auto w = DB(writer).Model(writer, "file").Where("file_url", "/stale").Update(Row{{"file_size", 2}});
    EXPECT_TRUE(w.ok()) << w.error().Text();
    return rows;
  };
  auto rows = selectHook(reader, in);
  ASSERT_TRUE(rows.ok()) << rows.error().Text();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*rows->front().Get("file_size"), Value(1)) << "read before the write";
  EXPECT_TRUE(r.Keys(ctx, R"(sql:tenantId-7:"file":*)")->empty()) << "stored in Redis";
  const std::string key = entryKey("default", 7, in.table, in.type, in.sql, in.args);
  EXPECT_FALSE(getFromCache(ctx, key).has_value()) << "stored in this process";
  // The next read stores, and serves the new rows from both levels.
  for (int i = 0; i < 2; ++i) {
    const pb::Context again = caller(7);
    auto row = DB(again).Model(again, "file").Cache(again).Where("file_url", "/stale").One();
    ASSERT_TRUE(row.ok() && row->has_value());
    EXPECT_EQ(*(*row)->Get("file_size"), Value(2));
  }
  EXPECT_EQ(r.Keys(ctx, R"(sql:tenantId-7:"file":*)")->size(), 1u);
}

TEST_F(DbTest, TransactionRollsBackOnErrorAndOnException) {
  auto& r = redis::Default();
  const pb::Context ctx = caller(7);
  const Database db = DB(ctx);
  const std::string entry = R"(sql:tenantId-7:"file":default:0123456789abcdef0123456789abcdef)";
  const std::string gen = R"(sqlgen:tenantId-7:"file")";
  ASSERT_FALSE(setToCache(ctx, entry, R"([{"id":1}])"));
  // Rolled back: the generation and both levels of the cache stay as they were.
  pb::Error err = db.Transaction(ctx, [&](const pb::Context& tx) {
    EXPECT_TRUE(insertFile(tx, "/tx-error", 1).ok());
    return pb::Error::New("stop");
  });
  EXPECT_EQ(err.Text(), "stop");
  EXPECT_THROW(db.Transaction(ctx,
                              [&](const pb::Context& tx) -> pb::Error {
                                EXPECT_TRUE(insertFile(tx, "/tx-throw", 1).ok());
                                throw std::runtime_error("boom");
                              }),
               std::runtime_error);
  EXPECT_EQ(*r.Get(ctx, gen), "");
  EXPECT_EQ(*r.Get(ctx, entry), R"([{"id":1}])");
  EXPECT_EQ(getFromCache(ctx, entry), R"([{"id":1}])");
  // Committed: the drop comes after the commit, not with the statement.
  EXPECT_FALSE(db.Transaction(ctx, [&](const pb::Context& tx) {
    pb::Error e = insertFile(tx, "/tx-ok", 1).error();
    EXPECT_EQ(*r.Get(ctx, entry), R"([{"id":1}])") << "dropped before the commit";
    return e;
  }));
  EXPECT_EQ(*r.Get(ctx, gen), "1");
  EXPECT_EQ(*r.Get(ctx, entry), "");
  EXPECT_FALSE(getFromCache(ctx, entry).has_value());
  auto urls = DB(ctx).Model(ctx, "file").Array("file_url");
  ASSERT_TRUE(urls.ok());
  EXPECT_EQ(*urls, (std::vector<Value>{"/tx-ok"}));
}

TEST_F(DbTest, PostgresStoppedAndStartedAgain) {
  const std::string script = env("OSS_SOURCE_DIR", OSS_SOURCE_DIR_FALLBACK) + "/scripts/pg.sh";
  const std::string dir = env("OSS_TEST_STATE", "/tmp") + "/pg";
  const pb::Context ctx = caller(7);
  ASSERT_TRUE(insertFile(ctx, "/before", 1).ok());

  ASSERT_EQ(std::system(("bash " + script + " stop " + dir + " >/dev/null").c_str()), 0);
  const auto t0 = std::chrono::steady_clock::now();
  auto down_read = DB(ctx).Model(ctx, "file").All();
  auto down_write = insertFile(ctx, "/during", 1);
  ASSERT_FALSE(down_read.ok());
  ASSERT_FALSE(down_write.ok());
  EXPECT_EQ(down_read.error().Kind(), pb::ErrorKind::kUnavailable) << down_read.error().Text();
  EXPECT_NE(down_write.error().Text().find("pg: default:"), std::string::npos) << down_write.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));  // a hang guard only

  ASSERT_EQ(std::system(("bash " + script + " start " + dir + " " + kPort + " >/dev/null").c_str()), 0);
  auto up = insertFile(ctx, "/after", 1);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  auto urls = DB(ctx).Model(ctx, "file").Order("id").Array("file_url");
  ASSERT_TRUE(urls.ok()) << urls.error().Text();
  EXPECT_EQ(*urls, (std::vector<Value>{"/before", "/after"}));
}

// Writes waiting on a row lock hold no Redis connection: with two in the pool, the process's other
// Redis calls go through meanwhile.
TEST_F(DbTest, WritesWaitingOnARowLockLeaveRedisFree) {
  const pb::Context ctx = caller(7);
  ASSERT_TRUE(insertFile(ctx, "/locked", 1).ok());
  pg::Options o;
  o.link = kDefaultLink;
  auto holder = pg::Database::Open(o);
  std::atomic<bool> locked{false}, release{false};
  std::thread lock_holder([&] {
    pb::Error e = holder->Transaction(pb::Context(), [&](const pb::Context& tx) {
      auto r = holder->Exec(tx, "SELECT 1 FROM file WHERE file_url = '/locked' FOR UPDATE");
      locked = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return r.error();
    });
    EXPECT_FALSE(e) << e.Text();
  });
  while (!locked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::vector<std::thread> writers;
  for (int i = 0; i < 2; ++i) {
    writers.emplace_back([i] {
      const pb::Context w = caller(7);
      auto r = DB(w).Model(w, "file").Where("file_url", "/locked").Update(Row{{"file_size", 10 + i}});
      EXPECT_TRUE(r.ok()) << r.error().Text();
    });
  }
  for (int i = 0; i < 2000; ++i) {
    auto waiting =
        DB(ctx).GetAll(ctx, "SELECT pid FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'UPDATE%'");
    if (waiting.ok() && waiting->size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto& r = redis::Default();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(r.Set(ctx, "unrelated:" + std::to_string(i), "x", std::chrono::seconds(60)));
    auto got = r.Get(ctx, "unrelated:" + std::to_string(i));
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }
  const pb::Context other = caller(8);
  auto held = utils::Lock(other, "oss:lock:tenantId-8", 5, [](const pb::Context&) { return pb::Error(); });
  EXPECT_TRUE(held.done) << held.error.Text();
  release = true;
  lock_holder.join();
  for (std::thread& t : writers) t.join();
}

}  // namespace
}  // namespace common::db
