// Uploads through build/bin/oss while one of the servers it depends on fails: the Redis master behind
// the sentinels (scripts/redis.sh group) killed and the replica promoted, the PostgreSQL primary stopped
// and its standby promoted, one of two object-store gateways behind haproxy killed. The same process goes
// on each time. Each run is a row of the table printed at the end (requests sent, stored, errors by text,
// none unanswered, the time until uploads succeed again (the first upload sent after the fault to be
// stored) beside the failover's own detection time, the slowest answer, and the ledger: objects in the tenants'
// buckets, rows and running totals agree, or an "uncertain" line names the difference). With redis.default.waitReplicas
// 1 no tenant's rows exceed its capacity across a Redis failover; with 0 the excess is reported.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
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

// One upload on a fresh connection. The wait for its answer outlasts the service's own deadline for a
// request (server.handlerTimeout, 60 s): an upload unanswered by then is one the service left hanging.
ht::Reply upload(std::uint16_t port, const std::string& body, const std::string& user) {
  ht::Connection c(port, std::chrono::seconds(65));
  if (!c.Connected()) return ht::Reply{0, {}, {}, "connect failed"};
  c.Send(
      "POST /file/uploadFile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b-7f3a\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n" + user + "Connection: close\r\n\r\n" + body);
  return c.Read();
}

// Uploaders on threads of their own, each filling tenants of its own one after the other, until stopped.
// What each caller was told is kept per tenant, for the ledger.
class Uploaders {
 public:
  struct Tally {
    int sent = 0, stored = 0, full = 0, unanswered = 0;
    double slowestMs = 0;  // the longest wait for an answer
    std::map<std::string, int> errors;
    std::map<std::string, std::pair<Clock::time_point, Clock::time_point>> when;  // first and last answer
    std::vector<std::pair<Clock::time_point, Clock::time_point>> storedAt;        // sent, answered
  };
  struct Journal {
    std::set<std::string> accepted;  // keys the callers were given
    int failed = 0;                  // uploads refused or failed for another reason than a full tenant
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
          const auto sent = Clock::now();
          const ht::Reply r = upload(port, body, user);
          const auto now = Clock::now();
          const json env = json::parse(r.body, nullptr, false);
          std::lock_guard lock(mu_);
          ++tally_.sent;
          tally_.slowestMs = std::max(tally_.slowestMs, platform::testing::MillisBetween(sent, now));
          Journal& journal = journals_[tenant];
          if (r.status == 0) {
            ++tally_.unanswered;
            ++journal.failed;
            continue;
          }
          const int code = env.is_object() ? env.value("code", -1) : -1;
          const std::string message = env.is_object() ? env.value("message", std::string()) : r.body;
          if (code == 0) {
            ++tally_.stored;
            journal.accepted.insert(env["data"].value("fileURL", std::string()));
            tally_.storedAt.emplace_back(sent, now);
          } else if (message == "存储服务内存不足") {
            ++tally_.full;
            ++tenant;  // full: the next tenant of this thread
          } else {
            ++tally_.errors[message];
            auto& [first, last] = tally_.when[message];
            if (first == Clock::time_point{}) first = now;
            last = now;
            ++journal.failed;
          }
        }
      });
    }
  }
  ~Uploaders() { Stop(); }
  Uploaders(const Uploaders&) = delete;
  Uploaders& operator=(const Uploaders&) = delete;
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
  std::map<std::uint64_t, Journal> Journals() {
    std::lock_guard lock(mu_);
    return journals_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Tally tally_;
  std::map<std::uint64_t, Journal> journals_;
  std::vector<std::thread> threads_;
};

std::string trimSlash(const std::string& key) { return key.starts_with('/') ? key.substr(1) : key; }

// key -> size of every object in the tenant's bucket (one signed ListObjectsV2 page: a tenant of these
// runs holds a few dozen), or nullopt with the reason in *error.
std::optional<std::map<std::string, std::int64_t>> listBucket(std::uint64_t tenant, std::string* error) {
  const std::string url =
      "http://" + Env("OSS_TEST_S3_ENDPOINT") + "/tenantid-" + std::to_string(tenant) + "?list-type=2&max-keys=1000";
  const std::string xml = Shell(
      "curl -s -m 30 --aws-sigv4 " + quote("aws:amz:" + Env("OSS_TEST_S3_REGION") + ":s3") + " --user " +
      quote(Env("OSS_TEST_S3_ACCESS_KEY") + ":" + Env("OSS_TEST_S3_SECRET_KEY")) +
      " -H 'x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' " + quote(url));
  std::map<std::string, std::int64_t> out;
  if (xml.find("NoSuchBucket") != std::string::npos) return out;
  if (xml.find("<ListBucketResult") == std::string::npos || xml.find("<IsTruncated>true") != std::string::npos) {
    *error = "listing tenantid-" + std::to_string(tenant) + " failed: " + xml.substr(0, 300);
    return std::nullopt;
  }
  const auto field = [](const std::string& text, std::size_t from, const std::string& tag) {
    const std::size_t a = text.find("<" + tag + ">", from);
    const std::size_t b = a == std::string::npos ? a : text.find("</" + tag + ">", a);
    return b == std::string::npos ? std::string() : text.substr(a + tag.size() + 2, b - a - tag.size() - 2);
  };
  for (std::size_t at = xml.find("<Contents>"); at != std::string::npos; at = xml.find("<Contents>", at + 1)) {
    out[trimSlash(field(xml, at, "Key"))] = std::stoll("0" + field(xml, at, "Size"));
  }
  return out;
}

// The ledger of every tenant of a run: the keys the callers were given, the file rows, the objects in the
// tenant's bucket and the running total (Redis, else the flushed row). It holds when every accepted key
// has its row and its object, every row its object of the same size, the objects without a row are no
// more than the uploads that failed (whose outcome may be unknown), the running total is not below the
// rows (unless totalsMayBeLost: a failover without acknowledged writes can lose increments) and exceeds
// them by no more than the failed uploads' charges, and no tenant's rows exceed its capacity (unless
// totalsMayBeLost: then the excess is reported). Differences that hold are "uncertain" lines.
struct Ledger {
  std::vector<std::string> violations, uncertain;
  int over = 0;
  std::int64_t excess = 0;
  bool Holds() const { return violations.empty(); }
  std::string Summary() const {
    if (!Holds()) return "VIOLATED (" + std::to_string(violations.size()) + ")";
    if (!uncertain.empty()) return "holds, " + std::to_string(uncertain.size()) + " uncertain";
    return "agrees";
  }
};

Ledger checkLedger(const std::map<std::uint64_t, Uploaders::Journal>& journals,
                   const std::function<std::string(const std::string&)>& query, const std::string& redisAddress,
                   bool totalsMayBeLost) {
  Ledger l;
  platform::redis::Options o;
  o.address = redisAddress;
  platform::redis::Client redis(o);
  for (const auto& [tenant, journal] : journals) {
    const std::string t = "tenant " + std::to_string(tenant) + ": ";
    const auto say = [&t](std::vector<std::string>& to, std::initializer_list<std::string_view> parts) {
      std::string line = t;
      for (std::string_view part : parts) line += part;
      to.push_back(std::move(line));
    };
    std::map<std::string, std::int64_t> rows;
    std::int64_t rowSum = 0;
    std::istringstream lines(query("SELECT file_url, file_size FROM file WHERE tenant_id = " + std::to_string(tenant)));
    for (std::string line; std::getline(lines, line);) {
      const std::size_t bar = line.rfind('|');
      if (bar == std::string::npos) {
        say(l.violations, {"reading the rows failed: ", line});
        continue;
      }
      rows[trimSlash(line.substr(0, bar))] = std::stoll(line.substr(bar + 1));
      rowSum += std::stoll(line.substr(bar + 1));
    }
    std::string error;
    const auto objects = listBucket(tenant, &error);
    if (!objects) {
      l.violations.push_back(t + error);
      continue;
    }
    for (const std::string& key : journal.accepted) {
      if (!rows.contains(trimSlash(key))) say(l.violations, {"accepted ", key, " has no row"});
      if (!objects->contains(trimSlash(key))) say(l.violations, {"accepted ", key, " has no object"});
    }
    for (const auto& [key, size] : rows) {
      const auto it = objects->find(key);
      if (it == objects->end()) {
        say(l.violations, {"row ", key, " has no object"});
      } else if (it->second != size) {
        say(l.violations,
            {"row ", key, " of ", std::to_string(size), " bytes, its object ", std::to_string(it->second)});
      }
    }
    int orphans = 0;
    for (const auto& [key, size] : *objects) orphans += rows.contains(key) ? 0 : 1;
    if (orphans > journal.failed) {
      l.violations.push_back(t + std::to_string(orphans) + " objects without a row, only " +
                             std::to_string(journal.failed) + " uploads failed");
    } else if (orphans > 0) {
      l.uncertain.push_back(t + std::to_string(orphans) + " objects without a row, within the " +
                            std::to_string(journal.failed) + " uploads that failed (outcome unknown)");
    }
    std::int64_t total = -1;
    auto usage = redis.Get(platform::base::Context::Background(), "oss:total:tenantId-" + std::to_string(tenant));
    if (usage.ok() && !usage->empty()) {
      const json u = json::parse(*usage, nullptr, false);
      if (u.is_object()) total = u.value("usedOssSize", std::int64_t{-1});
    }
    if (total < 0) {
      const std::string flushed =
          query("SELECT used_oss_size FROM tenant_oss_total WHERE tenant_id = " + std::to_string(tenant));
      total =
          flushed.empty() || flushed.find_first_not_of("0123456789\n") != std::string::npos ? 0 : std::stoll(flushed);
    }
    const std::int64_t failedCharges = static_cast<std::int64_t>(journal.failed) * static_cast<std::int64_t>(kFileSize);
    const std::string figures = "running total " + std::to_string(total) + ", rows " + std::to_string(rowSum);
    if (total < rowSum) {
      (totalsMayBeLost ? l.uncertain : l.violations).push_back(t + figures + ": increments lost in the failover");
    } else if (total - rowSum > failedCharges) {
      l.violations.push_back(t + figures + ", above them by more than the " + std::to_string(journal.failed) +
                             " failed uploads' charges");
    } else if (total > rowSum) {
      l.uncertain.push_back(t + figures + ": charges of failed uploads not given back");
    }
    if (rowSum > kCapacity) {
      ++l.over;
      l.excess += rowSum - kCapacity;
      (totalsMayBeLost ? l.uncertain : l.violations)
          .push_back(t + "rows of " + std::to_string(rowSum) + " bytes, over the capacity of " +
                     std::to_string(kCapacity) + " by " + std::to_string(rowSum - kCapacity));
    }
  }
  return l;
}

// One row of the table every run adds to; printed once all have run.
struct Row {
  std::string name;
  Uploaders::Tally tally;
  std::string detection;  // what the detection time measures, and it
  Clock::time_point fault;
  double detectionMs = 0, recoveryMs = 0;  // from the fault; recovery: see recoveryAfter
  Ledger ledger;
};
std::vector<Row>& table() {
  static std::vector<Row> rows;
  return rows;
}

void printRow(const Row& r) {
  const Uploaders::Tally& t = r.tally;
  const std::string recovery = r.recoveryMs < 0 ? "none" : std::to_string(static_cast<long>(r.recoveryMs)) + " ms";
  std::printf("%-36s %5d %6d %4d %6d %10d %8.0f ms %16s %8.0f ms  %s\n", r.name.c_str(), t.sent, t.stored, t.full,
              t.sent - t.stored - t.full - t.unanswered, t.unanswered, r.detectionMs, recovery.c_str(), t.slowestMs,
              r.ledger.Summary().c_str());
  std::printf("    detection: %s\n", r.detection.c_str());
  for (const auto& [text, n] : t.errors) {
    const auto& [first, last] = t.when.at(text);
    std::printf("    %d x %s (answered %+.0f to %+.0f ms from the fault)\n", n, text.c_str(),
                platform::testing::MillisBetween(r.fault, first), platform::testing::MillisBetween(r.fault, last));
  }
  for (const std::string& line : r.ledger.uncertain) std::printf("    uncertain: %s\n", line.c_str());
  for (const std::string& line : r.ledger.violations) std::printf("    VIOLATION: %s\n", line.c_str());
  std::printf("    over capacity: %d tenants, by %lld bytes in all\n", r.ledger.over,
              static_cast<long long>(r.ledger.excess));
}

void printHeader() {
  std::printf("%-36s %5s %6s %4s %6s %10s %11s %16s %11s  %s\n", "failover", "sent", "stored", "full", "failed",
              "unanswered", "detection", "stored again", "slowest", "ledger");
}

class Table : public ::testing::Environment {
 public:
  void TearDown() override {
    if (table().empty()) return;
    std::printf("\n");
    printHeader();
    for (const Row& r : table()) printRow(r);
  }
};
const auto* const kTable = ::testing::AddGlobalTestEnvironment(new Table);

// Records a run: its row printed now and in the table at the end; none unanswered, every error with its
// text, and the ledger holding are the pass conditions.
void record(Row row) {
  printHeader();
  printRow(row);
  EXPECT_EQ(row.tally.unanswered, 0);
  for (const auto& [text, n] : row.tally.errors) EXPECT_FALSE(text.empty());
  EXPECT_TRUE(row.ledger.Holds()) << row.ledger.violations.front();
  table().push_back(std::move(row));
}

// From the fault to the answer of the first upload sent after it that was stored (-1: none was).
double recoveryAfter(const Uploaders::Tally& t, Clock::time_point fault) {
  std::optional<Clock::time_point> first;
  for (const auto& [sent, answered] : t.storedAt) {
    if (sent > fault && (!first || answered < *first)) first = answered;
  }
  return first ? platform::testing::MillisBetween(fault, *first) : -1.0;
}

std::uint64_t firstTenant(std::uint64_t base) {
  std::random_device rd;
  return base + (static_cast<std::uint64_t>(rd()) % 400000) * 10000;
}

void runFailover(int waitReplicas) {
  makeDatabase();
  const std::string before = group::MasterBySentinel();
  ASSERT_FALSE(before.empty());
  ASSERT_TRUE(Eventually([&] { return connectedReplicas(before, 1); }, std::chrono::seconds(30)));
  const std::uint16_t port = FreePort();
  OssProcess proc(configFor(port, waitReplicas));
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Output();

  Uploaders up(port, 4, firstTenant(5000000));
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

  Row row{"redis master killed, waitReplicas " + std::to_string(waitReplicas), up.Get(), "", killed, 0, 0, {}};
  row.detectionMs = platform::testing::MillisBetween(killed, switched);
  char what[160];
  std::snprintf(what, sizeof what,
                "the sentinels name the new master (the killed server a replica again %.0f ms after the kill)",
                platform::testing::MillisBetween(killed, rejoined));
  row.detection = what;
  row.recoveryMs = recoveryAfter(row.tally, killed);
  row.ledger = checkLedger(up.Journals(), sql, after, waitReplicas == 0);
  if (waitReplicas > 0) {
    EXPECT_EQ(row.ledger.over, 0);
  }
  record(std::move(row));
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
  Uploaders up(port, 4, firstTenant(3000000));
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > 40; })) << proc.Output();
  const auto stopped = Clock::now();
  ASSERT_EQ(std::system((script + "stop " + pair + "/primary >/dev/null").c_str()), 0);
  ASSERT_EQ(std::system((script + "promote " + pair + "/standby >/dev/null").c_str()), 0);
  const auto promoted = Clock::now();
  const int seen = up.Get().stored;
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > seen + 40; }, std::chrono::seconds(30))) << proc.Output();
  up.Stop();
  Row row{"postgres primary stopped, promoted",
          up.Get(),
          "the primary stopped and the standby promoted",
          stopped,
          0,
          0,
          {}};
  row.detectionMs = platform::testing::MillisBetween(stopped, promoted);
  row.recoveryMs = recoveryAfter(row.tally, stopped);
  row.ledger = checkLedger(up.Journals(), pairSql, group::MasterBySentinel(), false);
  record(std::move(row));
  EXPECT_EQ(std::system((script + "pair " + pair + " " + std::to_string(pgPair()) + " >/dev/null").c_str()), 0);
}

// Two more gateways of the fixture's Ceph cluster (scripts/ceph-rgw.sh gateway) behind haproxy, health
// checked as deploy/ does; the service's endpoint is the balancer. One gateway is killed during uploads.
class Balancer {
 public:
  Balancer() : dir_(platform::testing::TempDir("oss-balancer")) {
    for (const char* name : {"b", "c"}) {
      const std::uint16_t port = FreePort();
      const std::string start = "bash " + Env("OSS_SOURCE_DIR") + "/scripts/ceph-rgw.sh gateway " +
                                quote(Env("OSS_TEST_STATE") + "/s3") + " " + name + " " + std::to_string(port) + " >" +
                                quote(dir_ + "/gateway-" + name + ".log") + " 2>&1";
      started_ = std::system(start.c_str()) == 0;
      if (!started_) return;
      gateways_.push_back(port);
    }
    front_ = FreePort();
    stats_ = FreePort();
    std::ofstream(dir_ + "/haproxy.cfg") << "global\n  maxconn 1024\n"
                                         << "defaults\n  mode http\n  timeout connect 2s\n  timeout client 30s\n"
                                         << "  timeout server 30s\n  option redispatch\n  retries 2\n"
                                         << "frontend stats\n  bind 127.0.0.1:" << stats_
                                         << "\n  stats enable\n  stats uri /stats\n"
                                         << "frontend s3\n  bind 127.0.0.1:" << front_
                                         << "\n  default_backend gateways\n"
                                         << "backend gateways\n  balance roundrobin\n  option httpchk GET /\n"
                                         << "  default-server inter 500ms fall 2 rise 2\n"
                                         << "  server rgw-b 127.0.0.1:" << gateways_[0] << " check\n"
                                         << "  server rgw-c 127.0.0.1:" << gateways_[1] << " check\n";
    started_ = std::system(("haproxy -D -p " + quote(dir_ + "/haproxy.pid") + " -f " + quote(dir_ + "/haproxy.cfg") +
                            " >" + quote(dir_ + "/haproxy.log") + " 2>&1")
                               .c_str()) == 0;
  }
  ~Balancer() {
    stopIfOurs(platform::testing::PidFrom(dir_ + "/haproxy.pid"), dir_ + "/haproxy.cfg");
    for (const char* name : {"b", "c"}) stopIfOurs(Gateway(name), std::string("client.rgw.") + name);
    std::filesystem::remove_all(dir_);
  }
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;
  bool Started() const { return started_; }
  std::string Log() const {
    return platform::testing::ReadFile(dir_ + "/haproxy.log") + platform::testing::ReadFile(dir_ + "/gateway-b.log") +
           platform::testing::ReadFile(dir_ + "/gateway-c.log");
  }
  std::uint16_t Front() const { return front_; }
  static pid_t Gateway(const std::string& name) {
    return platform::testing::PidFrom(Env("OSS_TEST_STATE") + "/s3/run/client.rgw." + name + ".pid");
  }
  // The state of a server as the balancer's health check has it ("UP", "DOWN", ...), from its statistics.
  std::string State(const std::string& server) const {
    const ht::Reply r = ht::Request(stats_, "GET", "/stats;csv");
    std::istringstream lines(r.body);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("gateways," + server + ",")) continue;
      std::vector<std::string> fields;
      std::istringstream cells(line);
      for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
      return fields.size() > 17 ? fields[17] : "";
    }
    return "";
  }

 private:
  // A pid file may outlive its process (the killed gateway's does) and the pid be reused: only a process
  // whose command line names what this one started is stopped.
  static void stopIfOurs(pid_t pid, const std::string& needle) {
    if (pid <= 0) return;
    if (platform::testing::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").find(needle) == std::string::npos) {
      return;
    }
    ::kill(pid, SIGTERM);
  }

  std::string dir_;
  bool started_ = false;
  std::vector<std::uint16_t> gateways_;
  std::uint16_t front_ = 0, stats_ = 0;
};

TEST(GatewayFailover, GatewayKilledBehindTheBalancerDuringUploads) {
  makeDatabase();
  Balancer lb;
  ASSERT_TRUE(lb.Started()) << lb.Log();
  ASSERT_TRUE(
      Eventually([&] { return lb.State("rgw-b") == "UP" && lb.State("rgw-c") == "UP"; }, std::chrono::seconds(20)))
      << lb.Log();
  const std::uint16_t port = FreePort();
  std::string config = configFor(port, 0);
  const std::string endpoint = "endpoint: \"" + Env("OSS_TEST_S3_ENDPOINT") + "\"";
  config.replace(config.find(endpoint), endpoint.size(), "endpoint: \"127.0.0.1:" + std::to_string(lb.Front()) + "\"");
  OssProcess proc(config);
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Output();
  Uploaders up(port, 4, firstTenant(9000000));
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > 40; })) << proc.Output() << lb.Log();

  const pid_t pid = Balancer::Gateway("b");
  ASSERT_GT(pid, 0);
  const auto killed = Clock::now();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return lb.State("rgw-b").starts_with("DOWN"); }, std::chrono::seconds(20)));
  const auto detected = Clock::now();
  const int seen = up.Get().stored;
  ASSERT_TRUE(Eventually([&] { return up.Get().stored > seen + 40; }, std::chrono::seconds(30))) << proc.Output();
  up.Stop();
  Row row{"gateway killed behind the balancer",
          up.Get(),
          "the balancer's health check marks the gateway down",
          killed,
          0,
          0,
          {}};
  row.detectionMs = platform::testing::MillisBetween(killed, detected);
  row.recoveryMs = recoveryAfter(row.tally, killed);
  row.ledger = checkLedger(up.Journals(), sql, group::MasterBySentinel(), false);
  record(std::move(row));
}

TEST(RedisFailover, MasterKilledDuringUploadsWithAcknowledgedWrites) { runFailover(1); }

TEST(RedisFailover, MasterKilledDuringUploadsWithoutAcknowledgement) { runFailover(0); }

}  // namespace
