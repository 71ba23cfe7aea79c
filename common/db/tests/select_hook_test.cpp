/*
 * Checks how tenant scoping and cache naming work for SELECT statements, from the text helpers up
 * to the hook that runs them. The first tests feed literal statements, keys and patterns to the
 * helpers and compare the results exactly, so spacing and letter case count. The last test sends a
 * statement through selectHook with a recording function in place of the database, and reads back
 * the SQL and arguments that would have run. Its steps depend on their order, because the
 * no-tenant flag set midway applies to later calls of the same trace until it expires.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/beans/module_tenant.h"
#include "common/db/db.h"
#include "common/db/hooks.h"
#include "platform/crypto/md5.h"
#include "platform/log/log.h"
#include "platform/trace/trace.h"

namespace common::db {
namespace {

namespace pb = platform::base;
namespace pg = platform::pg;

struct RewriteCase {
  const char* name;
  std::string sql;
  std::string want;
};

// The existing condition goes into parentheses because AND binds tighter than OR: a = 1 OR b = 2
// AND tenant_id = ? would return other tenants' rows with a = 1. The new condition lands after the
// old one but before any trailing clause, so its placeholder follows those of the WHERE. Keywords
// are found in either case and keep their spelling.
TEST(SelectHookTest, TenantRewrite) {
  const std::vector<RewriteCase> cases = {
      {"no WHERE: at the end", R"(SELECT * FROM "file")", R"(SELECT * FROM "file" WHERE tenant_id = ?)"},
      {"no WHERE: before the first trailing clause", R"(SELECT * FROM "file" ORDER BY "id" LIMIT 1)",
       R"(SELECT * FROM "file" WHERE tenant_id = ? ORDER BY "id" LIMIT 1)"},
      {"OR is parenthesised", R"(SELECT * FROM "t" WHERE a = 1 OR b = 2)",
       R"(SELECT * FROM "t" WHERE (a = 1 OR b = 2) AND tenant_id = ?)"},
      {"GROUP BY with ORDER BY: before GROUP BY",
       R"(SELECT "a",COUNT(1) FROM "t" WHERE "b"=? GROUP BY "a" ORDER BY "a")",
       R"(SELECT "a",COUNT(1) FROM "t" WHERE ("b"=?) AND tenant_id = ? GROUP BY "a" ORDER BY "a")"},
      {"ORDER BY before GROUP BY in the text: the earliest wins",
       R"(SELECT * FROM "t" WHERE x=? ORDER BY y GROUP BY z)",
       R"(SELECT * FROM "t" WHERE (x=?) AND tenant_id = ? ORDER BY y GROUP BY z)"},
      {"lower-case keywords", R"(select * from "t" where a=? order by b limit 5)",
       R"(select * from "t" where (a=?) AND tenant_id = ? order by b limit 5)"},
      {"HAVING", R"(SELECT a FROM t WHERE b=? GROUP BY a HAVING COUNT(1) > 1)",
       R"(SELECT a FROM t WHERE (b=?) AND tenant_id = ? GROUP BY a HAVING COUNT(1) > 1)"},
      {"FOR UPDATE", R"(SELECT * FROM "t" WHERE "id"=? LIMIT 1 FOR UPDATE)",
       R"(SELECT * FROM "t" WHERE ("id"=?) AND tenant_id = ? LIMIT 1 FOR UPDATE)"},
      {"FOR UPDATE alone", R"(SELECT * FROM "t" FOR UPDATE)", R"(SELECT * FROM "t" WHERE tenant_id = ? FOR UPDATE)"},
      {"the builder's soft-delete form",
       R"(SELECT * FROM "file" WHERE ("tenant_id"=?) AND "deleted_at" IS NULL LIMIT 1)",
       R"(SELECT * FROM "file" WHERE (("tenant_id"=?) AND "deleted_at" IS NULL) AND tenant_id = ? LIMIT 1)"},
      {"offset without limit: the builder's LIMIT ALL keeps the condition before it",
       R"(SELECT * FROM "file" WHERE ("a"=?) AND "deleted_at" IS NULL LIMIT ALL OFFSET 20)",
       R"(SELECT * FROM "file" WHERE (("a"=?) AND "deleted_at" IS NULL) AND tenant_id = ? LIMIT ALL OFFSET 20)"},
      {"empty statement", "", " WHERE tenant_id = ?"},
  };
  for (const RewriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tenantRewrite(c.sql), c.want);
  }
}

TEST(SelectHookTest, CacheKeysAndDigests) {
  // Tenant 0 leaves out the tenant segment altogether instead of writing tenantId-0.
  EXPECT_EQ(getCacheKey(0, R"("file")", false), R"(sql:"file")");
  EXPECT_EQ(getCacheKey(42, R"("file")", false), R"(sql:tenantId-42:"file")");
  // With the last argument true the result ends in ":*", the pattern form that the MatchPattern
  // test applies to whole entry keys.
  EXPECT_EQ(getCacheKey(42, R"("file")", true), R"(sql:tenantId-42:"file":*)");

  const std::string key = entryKey("default", 42, R"("t")", pg::SelectType::kCount, "SELECT COUNT(1) FROM \"t\"", {});
  // The last 32 characters are the lower-case hex digest; what precedes them is the getCacheKey
  // prefix plus the result kind, which is why a table's pattern covers its entries.
  EXPECT_EQ(key.substr(0, key.size() - 32), R"(sql:tenantId-42:"t":count:)");
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", key.size() - 32), std::string::npos);

  // Pairs that a text join of the arguments would mistake for one another: each gets its own digest.
  const std::string q = R"(SELECT * FROM "t" WHERE (a=? AND b=?) AND tenant_id = ?)";
  struct DigestCase {
    const char* name;
    std::string group_a, group_b;
    std::vector<pg::Value> a, b;
  };
  // Joined by blanks, {"a b", "c"} and {"a", "b c"} both read "a b c". A shared digest would let
  // one query be answered with the other's cached rows, so boundaries, types and the group must
  // all count.
  const std::vector<DigestCase> apart = {
      {"a blank moved between arguments", "default", "default", {"a b", "c"}, {"a", "b c"}},
      {"null and its text form", "default", "default", {nullptr}, {"<nil>"}},
      {"a number and its text", "default", "default", {7}, {"7"}},
      {"the text of a list", "default", "default", {"x", "y"}, {"[x y]"}},
      {"one argument or two", "default", "default", {"a,b"}, {"a", "b"}},
      {"another database group", "default", "tenant-42", {1}, {1}},
      {"a group's name running into the statement", "", "default", {1}, {1}},
  };
  for (const DigestCase& c : apart) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(cacheDigest(c.group_a, q, c.a), cacheDigest(c.group_b, q, c.b));
  }
  // Equal input must give an equal digest; a digest that varied from call to call would pass every
  // inequality here yet never find an entry again.
  EXPECT_EQ(cacheDigest("default", q, {"a b", "c"}), cacheDigest("default", q, {"a b", "c"}));

  // Reads of one condition that differ in columns, order, grouping or limit get entries of their own.
  const std::string where = R"( WHERE ("a"=?) AND tenant_id = ?)";
  const std::vector<std::string> variants = {
      R"(SELECT * FROM "t")" + where,
      R"(SELECT * FROM "t")" + where + " LIMIT 1",
      R"(SELECT "id" FROM "t")" + where,
      R"(SELECT * FROM "t")" + where + R"( ORDER BY "id" DESC)",
      R"(SELECT "a" FROM "t")" + where + R"( GROUP BY "a")",
  };
  std::set<std::string> digests;
  for (const std::string& v : variants) digests.insert(cacheDigest("default", v, {1, 42}));
  // The set drops duplicates, so its size equals the number of statements only when no two share a
  // digest.
  EXPECT_EQ(digests.size(), variants.size());
  // Arguments count: another tenant, another entry.
  EXPECT_NE(cacheDigest("default", variants[0], {1, 42}), cacheDigest("default", variants[0], {1, 43}));

  EXPECT_EQ(resultKind(pg::SelectType::kAll), "default");
  // kAll and kOne share a kind, so only the digest can separate their entries, as it does above
  // for the same statement with and without LIMIT 1.
  EXPECT_EQ(resultKind(pg::SelectType::kOne), "default");
  EXPECT_EQ(resultKind(pg::SelectType::kCount), "count");
  EXPECT_EQ(resultKind(pg::SelectType::kValue), "value");
  EXPECT_EQ(resultKind(pg::SelectType::kArray), "array");
}

TEST(SelectHookTest, MatchPattern) {
  struct Case {
    const char* key;
    const char* pattern;
    bool want;
  };
  // Only * is a wildcard; ? stands for itself and the pattern must cover the whole key. The quote
  // and colon that close a segment keep tenant 7 from matching tenant 70, and "file" from matching
  // "file_x". The last case has many stars and no possible match, which would make a matcher that
  // retries every star's position extremely slow.
  const std::vector<Case> cases = {
      {R"(sql:tenantId-7:"file":default:abc)", R"(sql:tenantId-7:"file":*)", true},
      {R"(sql:tenantId-7:"file_x":default:abc)", R"(sql:tenantId-7:"file":*)", false},
      {R"(sql:tenantId-70:"file":default:abc)", R"(sql:tenantId-7:"file":*)", false},
      {R"(sql:"file":default:abc)", R"(sql:tenantId-7:"file":*)", false},
      {"abc", "abc", true},
      {"abc", "ab", false},
      {"", "*", true},
      {"a?c", "a?c", true},
      {"abc", "a?c", false},
      {"axxbyyc", "a*b*c", true},
      {"axxbyy", "a*b*c", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*c", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " ~ " + c.pattern);
    EXPECT_EQ(matchPattern(c.key, c.pattern), c.want);
  }
}

// Only the first byte of the trace id is set, so distinct values give distinct traces and 0 gives
// an all-zero id. The span id is non-zero either way, leaving the trace id as the only difference.
pb::Context withTrace(const pb::Context& ctx, std::uint8_t first) {
  platform::trace::SpanContext sc;
  sc.trace_id[0] = first;
  sc.span_id[0] = 1;
  return platform::trace::ContextWithSpan(ctx, std::make_shared<platform::trace::Span>(sc));
}

// Starts from an empty context, so a test needing both user and trace must wrap this in withTrace,
// not the reverse.
pb::Context withUser(std::uint64_t tenant, std::string name = "alice") {
  beans::User u;
  u.TenantId = tenant;
  u.UserName = std::move(name);
  return pb::Context().WithValue("user", u);
}

TEST(SelectHookTest, TraceKeys) {
  EXPECT_EQ(getTraceID(pb::Context(), "cache-"), "");
  EXPECT_EQ(getTraceID(withTrace(pb::Context(), 0), "cache-"), "");  // all-zero trace id
  // Sixteen bytes print as 32 hex digits: 01 for the first byte, then 30 zeros.
  EXPECT_EQ(getTraceID(withTrace(pb::Context(), 1), "cache-"), "cache-01" + std::string(30, '0'));
}

TEST(SelectHookTest, HookScopesToTheTenantUnlessFlagged) {
  std::vector<std::string> logged;
  platform::log::SetSinkForTesting([&](platform::log::Level, std::string_view line) { logged.emplace_back(line); });
  struct Seen {
    std::string sql;
    std::vector<pg::Value> args;
  } seen;
  // Builds a new input for each run, so nothing an earlier run may have changed carries over.
  auto input = [&] {
    pg::SelectInput in;
    in.table = R"("file")";
    in.sql = R"(SELECT * FROM "file" WHERE "a"=? OR "b"=?)";
    in.args = {1, 2};
    // Stands in for the step that would execute the statement: it records what it is given and
    // succeeds with no rows.
    in.next = [&](const pb::Context&, const std::string& sql, const std::vector<pg::Value>& args) {
      seen = {sql, args};
      return pb::Result<pg::Rows>(pg::Rows{});
    };
    return in;
  };

  const pb::Context ctx = withTrace(withUser(7), 0x22);
  pg::SelectInput in = input();
  ASSERT_TRUE(selectHook(ctx, in).ok());
  EXPECT_EQ(seen.sql, R"(SELECT * FROM "file" WHERE ("a"=? OR "b"=?) AND tenant_id = ?)");
  // The tenant id is appended last, matching its placeholder behind those for "a" and "b".
  EXPECT_EQ(seen.args, (std::vector<pg::Value>{1, 2, std::uint64_t{7}}));

  // A caller that cannot be resolved: the statement does not run.
  seen = {};
  in = input();
  EXPECT_FALSE(selectHook(withTrace(pb::Context(), 0x22), in).ok());
  // seen was cleared before the call, so an empty statement shows that next was never reached.
  EXPECT_EQ(seen.sql, "");

  // The no-tenant flag of this trace: the statement runs as written, for 1 s.
  model m(pg::Model(pg::TableInfo{"file", {"a", "b"}, ""}));
  // Neither the model nor a new context is handed to the hook afterwards; the flag is found again
  // through the trace id in ctx.
  m.NoTenantId(ctx);
  in = input();
  ASSERT_TRUE(selectHook(ctx, in).ok());
  EXPECT_EQ(seen.sql, R"(SELECT * FROM "file" WHERE "a"=? OR "b"=?)");
  // Another trace does not see it.
  in = input();
  ASSERT_TRUE(selectHook(withTrace(withUser(7), 0x33), in).ok());
  // Three arguments mean the tenant id was added to the original two, so the flag did not apply.
  EXPECT_EQ(seen.args.size(), 3u);
  // Outlasts the flag's 1 s lifetime by 100 ms; the same context is then scoped to its tenant
  // again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  in = input();
  ASSERT_TRUE(selectHook(ctx, in).ok());
  EXPECT_EQ(seen.args.size(), 3u);

  // Without a trace the flag is refused with one error line, and the model works on.
  EXPECT_TRUE(logged.empty());
  m.NoTenantId(withUser(7));
  // Stops the test unless there is exactly one line, since logged[0] is read next.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("[DB] GetTraceID error: traceID is empty"), std::string::npos) << logged[0];
  platform::log::SetSinkForTesting(nullptr);
}

}  // namespace
}  // namespace common::db
