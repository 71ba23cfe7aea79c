// The data-access layer against references measured in the same run (scripts/bench.sh prints the
// ratios):
//   - the select rewrite plus digest against MD5 of the same text alone;
//   - a read served by the process result cache against the same read from PostgreSQL;
//   - an insert through the whole layer (caller identity, hooks, identifier, invalidation) against the
//     bare driver call of the same statement on one connection followed by the same Redis work done
//     directly (the generation bump, and SCAN/UNLINK or the index drop), with an empty Redis and with
//     100,000 unrelated keys in it, in both invalidation modes; the bare insert alone beside them;
//   - a write's drop of its table's entries from the process cache with 100,000 unrelated entries cached
//     against the same with none.
// Needs OSS_BENCH_PG_LINK (a database it may write to) and OSS_BENCH_REDIS_ADDR (an empty Redis it may
// flush).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/db/src/local_cache.h"
#include "../platform/http/src/internal.h"
#include "../platform/pg/src/connection.h"
#include "common/beans/module_tenant.h"
#include "common/db/db.h"
#include "common/db/hooks.h"
#include "common/redis/redis.h"
#include "platform/config/config.h"
#include "platform/crypto/md5.h"
#include "platform/http/request.h"
#include "platform/record/record.h"
#include "platform/redis/scan.h"
#include "platform/redis/script.h"
#include "platform/trace/trace.h"

namespace {

namespace pb = platform::base;
namespace pg = platform::pg;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "db_bench: %s is not set\n", name);
    std::exit(2);
  }
  return v;
}

const std::string kSelect =
    R"(SELECT * FROM "tenant_oss_total" WHERE ("tenant_id"=?) AND "deleted_at" IS NULL LIMIT 1)";

// A request's context as the framework makes it. With from_header the caller comes from the gateway's
// X-User-Info header of a trusted peer, and every lookup of the caller parses it, as in the service;
// otherwise it is the context value "user" that a handler may set.
pb::Context caller(bool from_header) {
  common::beans::User u;
  u.TenantId = 7;
  u.UserName = "bench";
  static std::shared_ptr<platform::http::Request> request = [&] {
    platform::http::Request::Init init;
    init.method = "POST";
    init.target = "/file/uploadFile";
    init.headers.Set("X-User-Info", platform::record::Encode(u).dump());
    init.remote_address = "127.0.0.1";
    return std::make_shared<platform::http::Request>(std::move(init));
  }();
  platform::trace::SpanContext sc;
  sc.trace_id = platform::trace::NewTraceId();
  sc.span_id = platform::trace::NewSpanId();
  const pb::Context base =
      from_header ? platform::http::internal::WithRequest(pb::Context(), request) : pb::Context().WithValue("user", u);
  return platform::trace::ContextWithSpan(base, std::make_shared<platform::trace::Span>(sc));
}

void setUp() {
  static bool done = false;
  if (done) return;
  done = true;
  const std::string link = env("OSS_BENCH_PG_LINK");
  const std::string config = "redis:\n  default:\n    address: \"" + env("OSS_BENCH_REDIS_ADDR") +
                             "\"\ngateway:\n  trustedAddresses: [\"127.0.0.1\"]\ndatabase:\n  default:\n    link: \"" +
                             link + "\"\n";
  if (auto e = platform::config::Default().SetContent(config)) {
    std::fprintf(stderr, "db_bench: %s\n", e.Text().c_str());
    std::exit(2);
  }
  std::ifstream in(std::string(OSS_SOURCE_DIR) + "/oss/sql/schema.sql");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string cur;
  for (std::string line; std::getline(ss, line);) {
    if (line.rfind("--", 0) == 0) continue;
    cur += line + "\n";
    if (!line.empty() && line.back() == ';') {
      auto r = common::db::DB(pb::Context()).Exec(pb::Context(), cur);
      if (!r.ok()) {
        std::fprintf(stderr, "db_bench: %s\n", r.error().Text().c_str());
        std::exit(2);
      }
      cur.clear();
    }
  }
  (void)common::db::DB(pb::Context()).Exec(pb::Context(), "TRUNCATE file, tenant_oss_total");
  (void)common::db::DB(pb::Context())
      .Exec(pb::Context(),
            "INSERT INTO tenant_oss_total (id, tenant_id, used_oss_size, total_oss_size) VALUES (1, 7, 1, 2)");
}

void BM_Md5OfText(benchmark::State& state) {
  const std::string text = kSelect + ":[7 7]";
  for (auto _ : state) benchmark::DoNotOptimize(platform::crypto::Md5Hex(text));
}
BENCHMARK(BM_Md5OfText);

void BM_RewriteAndDigest(benchmark::State& state) {
  const std::vector<pg::Value> base_args = {7};
  for (auto _ : state) {
    std::string sql = common::db::tenantRewrite(kSelect);
    std::vector<pg::Value> args = base_args;
    args.emplace_back(std::uint64_t{7});
    benchmark::DoNotOptimize(
        common::db::entryKey("default", 7, R"("tenant_oss_total")", pg::SelectType::kOne, sql, args));
  }
}
BENCHMARK(BM_RewriteAndDigest);

void BM_ReadFromPostgres(benchmark::State& state) {
  setUp();
  const pb::Context ctx = caller(false);
  for (auto _ : state) {
    auto r = common::db::DB(ctx).Model(ctx, "tenant_oss_total").Where("tenant_id", 7).One();
    if (!r.ok() || !r->has_value()) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadFromPostgres)->UseRealTime();

void BM_ReadFromLocalCache(benchmark::State& state) {
  setUp();
  const pb::Context ctx = caller(false);
  for (auto _ : state) {
    auto m = common::db::DB(ctx).Model(ctx, "tenant_oss_total");
    auto r = m.Cache(ctx).Where("tenant_id", 7).One();
    if (!r.ok() || !r->has_value()) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadFromLocalCache)->UseRealTime();

// Unrelated keys in Redis, made with MSET a thousand at a time.
void fillRedis(std::int64_t keys) {
  auto& r = common::redis::Default();
  (void)r.Do(pb::Context(), {"FLUSHDB"});
  std::vector<std::string> storage;
  for (std::int64_t first = 0; first < keys; first += 1000) {
    storage.clear();
    storage.emplace_back("MSET");
    for (std::int64_t i = first; i < std::min(keys, first + 1000); ++i) {
      storage.push_back("unrelated:" + std::to_string(i));
      storage.emplace_back("x");
    }
    std::vector<std::string_view> args(storage.begin(), storage.end());
    (void)r.Do(pb::Context(), args);
  }
}

const std::string kInsert =
    R"(INSERT INTO "file"("id","tenant_id","creator","updater","file_url","file_size","created_at","updated_at") VALUES(?,?,?,?,?,?,?,?) RETURNING "id")";

std::unique_ptr<pg::internal::Connection> bareConnection() {
  // No canceller: the bare statements run without a deadline to pass.
  auto conn = pg::internal::Connection::Open(env("OSS_BENCH_PG_LINK"), "bare",
                                             std::chrono::steady_clock::now() + std::chrono::seconds(5), {});
  if (!conn.ok()) return nullptr;
  return std::move(*conn);
}

pb::Error insertBare(pg::internal::Connection& conn, const std::string& text) {
  static std::int64_t id = std::int64_t{1} << 60;  // the benchmark runs its functions several times
  const std::vector<pg::Value> args = {
      ++id, 7, "bench", "bench", "/bench", 1, "2026-01-01 00:00:00+00", "2026-01-01 00:00:00+00"};
  auto r = conn.Run(text, args, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return r.ok() ? pb::Error() : r.error();
}

pb::Error insertThroughLayer(const pb::Context& ctx) {
  auto r =
      common::db::DB(ctx)
          .Model(ctx, "file")
          .Data(pg::Row{
              {"id", 0}, {"tenant_id", 0}, {"creator", ""}, {"updater", ""}, {"file_url", "/bench"}, {"file_size", 1}})
          .Insert();
  return r.ok() ? pb::Error() : r.error();
}

// Unrelated entries in the process cache: other tenants' entries of this table and others, spread over
// a thousand groups, as a busy instance holds them.
void fillLocal(std::int64_t entries) {
  common::db::clearLocalCache();
  for (std::int64_t i = 0; i < entries; ++i) {
    const std::string key = fmt::format(R"(sql:tenantId-{}:"{}":default:{:032x})", 100 + i % 500,
                                        i / 500 % 2 == 0 ? "file" : "tenant_oss_total", i);
    common::db::internal::storeLocal(key, {R"([{"id":1}])", nullptr}, std::nullopt);
  }
}

// A write's drop from the process cache, with one entry of its own to drop each time.
void BM_LocalDrop(benchmark::State& state) {
  fillLocal(state.range(0));
  const std::string prefix = common::db::getCacheKey(7, R"("file")", false);
  const std::string own = prefix + ":default:0123456789abcdef0123456789abcdef";
  std::uint64_t generation = 0;
  for (auto _ : state) {
    common::db::internal::storeLocal(own, {R"([{"id":1}])", nullptr}, generation);
    common::db::internal::dropLocal(prefix, ++generation);
  }
  common::db::clearLocalCache();
}
BENCHMARK(BM_LocalDrop)->Arg(0)->Arg(100000);

// The Redis work of a write done directly, as a hand-written client would do it after its insert: the
// generation bumped (INCR and PEXPIRE) and, in the scan mode, the pattern's keys found by SCAN and
// unlinked, or in the index mode the index's members and the index unlinked, in the same script.
const platform::redis::Script& referenceBump() {
  static const platform::redis::Script s(R"(
redis.call('INCR', KEYS[1])
redis.call('PEXPIRE', KEYS[1], 600000)
if ARGV[1] == '1' then
  local keys = redis.call('ZRANGE', KEYS[2], 0, -1)
  if #keys > 0 then redis.call('UNLINK', unpack(keys)) end
end
redis.call('UNLINK', KEYS[2])
return 1
)");
  return s;
}

pb::Error redisWorkDirect(bool index) {
  auto& r = common::redis::Default();
  const pb::Context ctx;
  auto b =
      referenceBump().Run(r, ctx, {R"(sqlgen:tenantId-7:"file")", R"(sqlkeys:tenantId-7:"file")"}, {index ? "1" : "0"});
  if (!b.ok()) return b.error();
  if (index) return {};
  return platform::redis::Scan(r, ctx, R"(sql:tenantId-7:"file":*)", [&](const std::vector<std::string>& keys) {
    if (keys.empty()) return pb::Error();
    std::vector<std::string_view> del{"UNLINK"};
    del.insert(del.end(), keys.begin(), keys.end());
    return r.Do(ctx, del).error();
  });
}

void setMode(bool index) {
  const std::string config = "redis:\n  default:\n    address: \"" + env("OSS_BENCH_REDIS_ADDR") +
                             "\"\ngateway:\n  trustedAddresses: [\"127.0.0.1\"]\ndatabase:\n  default:\n    link: \"" +
                             env("OSS_BENCH_PG_LINK") + "\"\ncache:\n  invalidation: " + (index ? "index" : "scan") +
                             "\n";
  (void)platform::config::Default().SetContent(config);
  (void)common::db::CheckSettings();
}

// Per iteration, in alternation so that the load of a shared machine falls on all sides alike: the
// bare insert alone; the bare insert followed by the same Redis work done directly (the reference);
// the insert through the layer. Arguments: unrelated keys in Redis, and 1 for the index mode.
// Counters: mean microseconds of each (bare_us, reference_us, layer_us).
void BM_WritePath(benchmark::State& state) {
  setUp();
  fillRedis(state.range(0));
  const bool index = state.range(1) != 0;
  setMode(index);
  auto conn = bareConnection();
  if (!conn) {
    state.SkipWithError("no connection");
    return;
  }
  const std::string text = *pg::NumberPlaceholders(kInsert, 8);
  const pb::Context ctx = caller(true);
  std::chrono::nanoseconds bare{0}, reference{0}, layer{0};
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (pb::Error e = insertBare(*conn, text)) state.SkipWithError(e.Text().c_str());
    const auto t1 = std::chrono::steady_clock::now();
    if (pb::Error e = insertBare(*conn, text)) state.SkipWithError(e.Text().c_str());
    if (pb::Error e = redisWorkDirect(index)) state.SkipWithError(e.Text().c_str());
    const auto t2 = std::chrono::steady_clock::now();
    if (pb::Error e = insertThroughLayer(ctx)) state.SkipWithError(e.Text().c_str());
    const auto t3 = std::chrono::steady_clock::now();
    bare += t1 - t0;
    reference += t2 - t1;
    layer += t3 - t2;
  }
  const double n = static_cast<double>(state.iterations());
  const auto us = [n](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / n / 1000; };
  state.counters["bare_us"] = us(bare);
  state.counters["reference_us"] = us(reference);
  state.counters["layer_us"] = us(layer);
  setMode(false);
}
BENCHMARK(BM_WritePath)->Args({0, 0})->Args({100000, 0})->Args({0, 1})->Args({100000, 1})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
