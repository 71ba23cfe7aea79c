// Uploads through build/bin/oss while the Redis master behind the sentinels (scripts/redis.sh group) is
// killed: the sentinels promote the replica and the same process goes on. Each run prints its table
// (requests sent, answered, errors by text, time until uploads succeed again beside the sentinels' own
// detection time) and checks the ledger: no request unanswered, and with redis.default.waitReplicas 1
// no tenant's rows exceed its capacity (with 0 the excess is reported).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "nlohmann/json.hpp"
#include "platform/base/context.h"
#include "platform/http/testing/client.h"
#include "platform/redis/client.h"
#include "platform/redis/testing/sentinel_group.h"
#include "platform/testing/env.h"
#include "platform/testing/eventually.h"
#include "platform/testing/process.h"
#include "platform/testing/timing.h"
#include "service.h"

namespace {

namespace ht = platform::http::testing;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using oss::testing::Env;
using oss::testing::FreePort;
using oss::testing::OssProcess;
using oss::testing::Shell;
using platform::testing::Eventually;

constexpr std::int64_t kCapacity = 1048576;                // oss.capacitySize 1 (MiB)
constexpr std::size_t kFileSize = std::size_t{32} * 1024;  // 32 uploads fill a tenant

namespace group = platform::redis::testing;
const auto quote = platform::testing::ShellQuote;
std::string dsn() {
  const std::string admin = Env("OSS_TEST_PG_DSN");
  return admin.substr(0, admin.rfind('/') + 1) + "oss_failover";
}
std::string sql(const std::string& statement) {
  return Shell("psql -X -q -At " + quote(dsn()) + " -c " + quote(statement) + " 2>&1");
}

void makeDatabase() {
  static const bool made = [] {
    Shell("psql -X -q " + quote(Env("OSS_TEST_PG_DSN")) + " -c 'CREATE DATABASE oss_failover' 2>/dev/null");
    Shell("psql -X -q " + quote(dsn()) + " -f " + quote(Env("OSS_SOURCE_DIR") + "/oss/sql/schema.sql"));
    return true;
  }();
  (void)made;
}

// The primary and standby of the pgha fixture (scripts/pg.sh pair), as one multi-host link.
int pgPair() { return std::stoi(Env("OSS_TEST_PGHA_PORT")); }
std::string pairLink() {
  return "postgresql://postgres@127.0.0.1:" + std::to_string(pgPair()) + ",127.0.0.1:" + std::to_string(pgPair() + 1) +
         "/oss_failover?connect_timeout=2";
}
std::string pairSql(const std::string& statement) {
  return Shell("psql -X -q -At " + quote(pairLink() + "&target_session_attrs=read-write") + " -c " + quote(statement) +
               " 2>&1");
}

std::string configFor(std::uint16_t port, int waitReplicas, const std::string& link = dsn()) {
  const std::string sentinels = group::Address(2) + "," + group::Address(3) + "," + group::Address(4);
  std::string c = "server:\n  address: \"127.0.0.1:" + std::to_string(port) + "\"\n  name: oss-failover\n";
  c += "logger:\n  level: error\n";
  c += "redis:\n  default:\n    sentinels: \"" + sentinels + "\"\n    masterName: oss-master\n";
  c += "    sentinelPass: \"" + group::SentinelPass() + "\"\n    readTimeout: 5s\n";
  c += "    waitReplicas: " + std::to_string(waitReplicas) + "\n";
  c += "database:\n  default:\n    link: \"" + link + "\"\n";
  c += "gateway:\n  trustedAddresses: \"127.0.0.1\"\n";
  c += "minio:\n  endpoint: \"" + Env("OSS_TEST_S3_ENDPOINT") + "\"\n  accessKey: \"" + Env("OSS_TEST_S3_ACCESS_KEY") +
       "\"\n  secretKey: \"" + Env("OSS_TEST_S3_SECRET_KEY") + "\"\n  secure: false\n  region: \"" +
       Env("OSS_TEST_S3_REGION") + "\"\n";
  c += "filePrefix: \"http://" + Env("OSS_TEST_S3_ENDPOINT") + "\"\n";
  c += "oss:\n  capacitySize: 1\n  bucketCheckInterval: 60s\n";
  return c;
}

bool connectedReplicas(const std::string& master, int n) {
  platform::redis::Options o;
  o.address = master;
  o.command_timeout = std::chrono::milliseconds(500);
  platform::redis::Client c(o);
  auto r = c.Do(platform::base::Context::Background(), {"INFO", "replication"});
  return r.ok() && r->str.find("connected_slaves:" + std::to_string(n)) != std::string::npos &&
         r->str.find("state=online") != std::string::npos;
}

// Uploaders on threads of their own, each filling tenants of its own one after the other, until stopped.
class Uploaders {
 public:
  struct Tally {
    int sent = 0, stored = 0, full = 0, unanswered = 0;
    std::map<std::string, int> errors;
    Clock::time_point last_error{}, first_ok_after{};
  };

  Uploaders(std::uint16_t port, int threads, std::uint64_t firstTenant) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, t, firstTenant] {
        const std::string body =
            ht::MultipartBody({{"file", std::string(kFileSize, 'x'), "f.bin", "application/octet-stream"}}, "b-7f3a");
        std::uint64_t tenant = firstTenant + static_cast<std::uint64_t>(t) * 1000;
        while (!stop_.load()) {
          const std::string user =
              "X-User-Info: " + json{{"id", 1}, {"userName", "u"}, {"tenantId", tenant}}.dump() + "\r\n";
          const ht::Reply r =
              ht::Request(port, "POST", "/file/uploadFile", body, "multipart/form-data; boundary=b-7f3a", user);
          const auto now = Clock::now();
          const json env = json::parse(r.body, nullptr, false);
          std::lock_guard lock(mu_);
          ++tally_.sent;
          tenants_.insert({tenant, 0});
          if (r.status == 0) {
            ++tally_.unanswered;
            continue;
          }
          const int code = env.is_object() ? env.value("code", -1) : -1;
          const std::string message = env.is_object() ? env.value("message", std::string()) : r.body;
          if (code == 0) {
            ++tally_.stored;
            if (tally_.first_ok_after == Clock::time_point{}) tally_.first_ok_after = now;
          } else if (message == "存储服务内存不足") {
            ++tally_.full;
            ++tenant;  // full: the next tenant of this thread
          } else {
            ++tally_.errors[message];
            tally_.last_error = now;
            tally_.first_ok_after = {};
          }
        }
      });
    }
  }
  ~Uploaders() { Stop(); }
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  Tally Get() {
    std::lock_guard lock(mu_);
    return tally_;
  }
  std::vector<std::uint64_t> Tenants() {
    std::lock_guard lock(mu_);
    std::vector<std::uint64_t> out;
    for (const auto& [t, _] : tenants_) out.push_back(t);
    return out;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Tally tally_;
  std::map<std::uint64_t, int> tenants_;
  std::vector<std::thread> threads_;
};

void runFailover(int waitReplicas) {
  makeDatabase();
  const std::string before = group::MasterBySentinel();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(Eventually([&] { return connectedReplicas(before, 1); }, std::chrono::seconds(30)));
  const std::uint16_t port = FreePort();
  OssProcess proc(configFor(port, waitReplicas));
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Output();

  std::random_device rd;
  const std::uint64_t firstTenant = 5000000 + (static_cast<std::uint64_t>(rd()) % 400000) * 10000;
  Uploaders up(port, 4, firstTenant);
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > 40; })) << proc.Output();

  const std::string side = before == group::Address(0) ? "master" : "replica";
  const pid_t pid = platform::testing::PidFrom(group::GroupDir() + "/" + side + "/redis.pid");
  ASSERT_GT(pid, 0);
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  std::string after;
  ASSERT_TRUE(Eventually([&] { return (after = group::MasterBySentinel()) != before && !after.empty(); },
                         std::chrono::seconds(30)));
  const auto switched = Clock::now();
  // The killed server back, as the replica the sentinels make of it: the new master has one again.
  const std::string rejoin = "bash " + Env("OSS_SOURCE_DIR") + "/scripts/redis.sh rejoin " + group::GroupDir() + " " +
                             side + " " + after + " >/dev/null";
  ASSERT_EQ(std::system(rejoin.c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return connectedReplicas(after, 1); }, std::chrono::seconds(60)));
  const auto rejoined = Clock::now();
  const int seen = up.Get().stored;
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > seen + 40; }, std::chrono::seconds(30))) << proc.Output();
  up.Stop();
  const Uploaders::Tally t = up.Get();

  // The ledger: rows per tenant against its capacity, and the running total of the new master.
  int over = 0;
  std::int64_t excess = 0;
  int totalsBehind = 0;
  platform::redis::Options o;
  o.address = after;
  platform::redis::Client master(o);
  for (std::uint64_t tenant : up.Tenants()) {
    const std::string sum =
        sql("SELECT coalesce(sum(file_size), 0) FROM file WHERE tenant_id = " + std::to_string(tenant));
    const std::int64_t stored = std::stoll(sum);
    if (stored > kCapacity) {
      ++over;
      excess += stored - kCapacity;
    }
    auto usage = master.Get(platform::base::Context::Background(), "oss:total:tenantId-" + std::to_string(tenant));
    if (usage.ok() && !usage->empty()) {
      const json u = json::parse(*usage, nullptr, false);
      if (u.is_object() && u.value("usedOssSize", std::int64_t{0}) < stored) ++totalsBehind;
    }
  }
  std::printf(
      "redis failover, waitReplicas %d: %d uploads sent, %d stored, %d refused as full, %d failed, "
      "%d unanswered; sentinels switched %.0f ms after the kill, replica back %.0f ms after it, uploads "
      "stored again %.0f ms after it; %zu tenants, %d over capacity by %lld bytes in all, %d with a "
      "running total below their rows\n",
      waitReplicas, t.sent, t.stored, t.full, t.sent - t.stored - t.full - t.unanswered, t.unanswered,
      platform::testing::MillisBetween(killed, switched), platform::testing::MillisBetween(killed, rejoined),
      t.errors.empty() ? 0.0 : platform::testing::MillisBetween(killed, t.first_ok_after), up.Tenants().size(), over,
      static_cast<long long>(excess), totalsBehind);
  for (const auto& [text, n] : t.errors) std::printf("  %d x %s\n", n, text.c_str());
  EXPECT_EQ(t.unanswered, 0);
  if (waitReplicas > 0) {
    EXPECT_EQ(over, 0);
    EXPECT_EQ(totalsBehind, 0);
  }
  for (const auto& [text, n] : t.errors) EXPECT_FALSE(text.empty());
}

// Uploads per second through two processes on the same group, one with redis.default.waitReplicas 0
// and one with 1, in interleaved rounds: the cost of acknowledged writes as a ratio measured in one run.
// A measurement, not a check: run by hand with --gtest_also_run_disabled_tests.
TEST(RedisFailover, DISABLED_UploadRateWithAndWithoutAcknowledgedWrites) {
  makeDatabase();
  ASSERT_TRUE(Eventually([&] { return connectedReplicas(group::MasterBySentinel(), 1); }, std::chrono::seconds(30)));
  const std::uint16_t port0 = FreePort(), port1 = FreePort();
  std::string c0 = configFor(port0, 0), c1 = configFor(port1, 1);
  for (std::string* c : {&c0, &c1}) c->replace(c->find("capacitySize: 1"), 15, "capacitySize: 100000");
  OssProcess p0(c0), p1(c1);
  ASSERT_TRUE(p0.WaitListening(port0)) << p0.Output();
  ASSERT_TRUE(p1.WaitListening(port1)) << p1.Output();
  std::random_device rd;
  std::uint64_t tenant = 7000000 + (static_cast<std::uint64_t>(rd()) % 400000) * 10000;
  const int rounds = std::stoi(platform::testing::EnvOr("OSS_BENCH_ROUNDS", "3"));
  const int threads = std::stoi(platform::testing::EnvOr("OSS_BENCH_THREADS", "8"));
  const auto length = std::chrono::seconds(std::stoi(platform::testing::EnvOr("OSS_BENCH_SECONDS", "3")));
  std::vector<double> ratios;
  for (int round = 0; round < rounds; ++round) {
    double rate[2] = {0, 0};
    for (int w : {0, 1}) {
      Uploaders up(w == 0 ? port0 : port1, threads, tenant);
      tenant += 100000;
      std::this_thread::sleep_for(length);
      up.Stop();
      const Uploaders::Tally t = up.Get();
      EXPECT_EQ(t.sent, t.stored) << "errors in a measurement round";
      rate[w] = t.stored / std::chrono::duration<double>(length).count();
    }
    ratios.push_back(rate[1] / rate[0]);
    std::printf("round %d: waitReplicas 0 %.0f uploads/s, waitReplicas 1 %.0f uploads/s, ratio %.3f\n", round + 1,
                rate[0], rate[1], ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("median ratio waitReplicas 1 / 0: %.3f (%d threads, %zu-byte files, one tenant per thread)\n",
              ratios[ratios.size() / 2], threads, kFileSize);
}

// The PostgreSQL primary stopped during uploads and its standby promoted (pg_ctl promote): the same
// process goes on through its multi-host link. The pair is made afresh before and after, for the other
// suites of the fixture.
TEST(PgFailover, PrimaryStoppedStandbyPromotedDuringUploads) {
  const std::string pair = Env("OSS_TEST_PGHA_DIR");
  const std::string script = "bash " + Env("OSS_SOURCE_DIR") + "/scripts/pg.sh ";
  // Another suite of the fixture may have left it failed over.
  ASSERT_EQ(std::system((script + "pair " + pair + " " + std::to_string(pgPair()) + " >/dev/null").c_str()), 0);
  const std::string admin = "postgresql://postgres@127.0.0.1:" + std::to_string(pgPair()) + "/postgres";
  Shell("psql -X -q " + quote(admin) + " -c 'CREATE DATABASE oss_failover' 2>/dev/null");
  Shell("psql -X -q " + quote(pairLink()) + " -f " + quote(Env("OSS_SOURCE_DIR") + "/oss/sql/schema.sql"));
  const std::uint16_t port = FreePort();
  OssProcess proc(configFor(port, 0, pairLink()));
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Output();
  std::random_device rd;
  const std::uint64_t firstTenant = 3000000 + (static_cast<std::uint64_t>(rd()) % 400000) * 10000;
  Uploaders up(port, 4, firstTenant);
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > 40; })) << proc.Output();
  const auto stopped = Clock::now();
  ASSERT_EQ(std::system((script + "stop " + pair + "/primary >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((script + "promote " + pair + "/standby >/dev/null").c_str()), 0);
  const auto promoted = Clock::now();
  const int seen = up.Get().stored;
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > seen + 40; }, std::chrono::seconds(30))) << proc.Output();
  up.Stop();
  const Uploaders::Tally t = up.Get();
  int over = 0;
  for (std::uint64_t tenant : up.Tenants()) {
    const std::string sum =
        pairSql("SELECT coalesce(sum(file_size), 0) FROM file WHERE tenant_id = " + std::to_string(tenant));
    if (std::stoll(sum) > kCapacity) ++over;
  }
  std::printf(
      "postgres failover: %d uploads sent, %d stored, %d refused as full, %d failed, %d unanswered; primary "
      "stopped and standby promoted in %.0f ms, uploads stored again %.0f ms after the stop began; %d "
      "tenants over capacity\n",
      t.sent, t.stored, t.full, t.sent - t.stored - t.full - t.unanswered, t.unanswered,
      platform::testing::MillisBetween(stopped, promoted),
      t.errors.empty() ? 0.0 : platform::testing::MillisBetween(stopped, t.first_ok_after), over);
  for (const auto& [text, n] : t.errors) std::printf("  %d x %s\n", n, text.c_str());
  EXPECT_EQ(t.unanswered, 0);
  EXPECT_EQ(over, 0);
  for (const auto& [text, n] : t.errors) EXPECT_FALSE(text.empty());
  EXPECT_EQ(std::system((script + "pair " + pair + " " + std::to_string(pgPair()) + " >/dev/null").c_str()), 0);
}

TEST(RedisFailover, MasterKilledDuringUploadsWithAcknowledgedWrites) { runFailover(1); }

TEST(RedisFailover, MasterKilledDuringUploadsWithoutAcknowledgement) { runFailover(0); }

}  // namespace
