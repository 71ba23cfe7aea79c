// The upload end to end: build/bin/oss with a configuration, real Redis, PostgreSQL and Ceph RGW.
// Callers are named by the gateway header from a trusted loopback peer; every test takes tenants of
// its own so the shared servers need no cleaning.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/token.h"
#include "key_shape.h"
#include "nlohmann/json.hpp"
#include "oss/service/idempotency.h"
#include "platform/base/context.h"
#include "platform/crypto/sha256.h"
#include "platform/crypto/web_token.h"
#include "platform/http/testing/client.h"
#include "platform/redis/client.h"
#include "platform/s3/client.h"
#include "platform/testing/eventually.h"
#include "platform/testing/fault_proxy.h"
#include "platform/testing/peers.h"
#include "platform/testing/process.h"
#include "service.h"

namespace {

namespace ht = platform::http::testing;
using nlohmann::json;
using oss::testing::FreePort;
using oss::testing::OssProcess;
using platform::testing::FaultProxy;
using namespace std::string_literals;

using oss::testing::Env;
using oss::testing::Shell;

const auto quote = platform::testing::ShellQuote;

// The servers of the fixtures.
struct Servers {
  std::string pgDsn = Env("OSS_TEST_PG_DSN");  // postgresql://postgres@127.0.0.1:PORT/postgres
  std::string pgPort = Env("OSS_TEST_PG_PORT");
  std::string redis = Env("OSS_TEST_REDIS_ADDR");
  std::string s3 = Env("OSS_TEST_S3_ENDPOINT");  // 127.0.0.1:PORT
  std::string accessKey = Env("OSS_TEST_S3_ACCESS_KEY");
  std::string secretKey = Env("OSS_TEST_S3_SECRET_KEY");
  std::string region = Env("OSS_TEST_S3_REGION");
  std::string database = "oss_e2e";

  std::uint16_t S3Port() const { return platform::testing::PortOf(s3); }
  std::string Dsn() const { return pgDsn.substr(0, pgDsn.rfind('/') + 1) + database; }
  std::string Sql(const std::string& statement) const {
    return Shell("psql -X -q -At " + quote(Dsn()) + " -c " + quote(statement) + " 2>&1");
  }
  // A signed request to the object store (curl's SigV4; a body-less request needs no payload hash).
  std::string SignedGet(const std::string& path, const std::string& method = "GET") const {
    return Shell("curl -s -X " + method + " --aws-sigv4 " + quote("aws:amz:" + region + ":s3") + " --user " +
                 quote(accessKey + ":" + secretKey) +
                 " -H 'x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' " +
                 quote("http://" + s3 + path));
  }
};

// Prepares the database on the first call and hands out the same settings afterwards. The static
// initializer runs once even with several threads calling, so the schema is loaded once per test
// process.
const Servers& servers() {
  static const Servers s = [] {
    Servers s;
    const std::string admin = s.pgDsn;
    // Connects through the administrative DSN because the target database may not exist yet. The
    // error output is dropped: on shared servers an earlier run may have created the database
    // already.
    Shell("psql -X -q " + quote(admin) + " -c 'CREATE DATABASE " + s.database + "' 2>/dev/null");
    // Connects to the database created one step before, so the two commands cannot change places.
    Shell("psql -X -q " + quote(s.Dsn()) + " -f " + quote(Env("OSS_SOURCE_DIR") + "/oss/sql/schema.sql"));
    return s;
  }();
  return s;
}

// Hands out tenant ids that are unlikely to meet those of earlier runs. The random start is a
// multiple of 1000 plus 100000, so a draw of 5 gives 105000, 105001 and so on, and two runs with
// different draws stay apart for 1000 ids. The counter is a plain integer without a lock: take the
// id on the test's thread before starting any other, as the racing tests do.
std::uint64_t freshTenant() {
  static std::uint64_t next = [] {
    std::random_device rd;
    return 100000 + (static_cast<std::uint64_t>(rd()) % 800000) * 1000;
  }();
  return next++;
}

// The login service's settings for the tokens the tests mint.
constexpr std::string_view kTokenPrefix = "e2e:login:";
constexpr std::string_view kTokenKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTokenIv = "fedcba9876543210";
constexpr std::string_view kTokenSign = "e2e-sign-key14";

struct Settings {
  std::string capacity = "1";  // oss.capacitySize; "" leaves it unset
  bool attachment = true;
  std::string s3 = servers().s3;
  bool minio = true;
  std::uint16_t adminPort = 0;      // 0: no admin listener
  std::string partSize;             // oss.partSize; "" leaves the default
  std::string partConcurrency;      // oss.partConcurrency; "" leaves the default
  std::string maxBody;              // server.clientMaxBodySize; "" leaves the default
  std::string bucketCheckInterval;  // oss.bucketCheckInterval; "" leaves it unset
  std::string redis;                // redis.default.address; "" for the fixture's
  std::string dsn;                  // database.default.link; "" for the fixture's
  std::string handlerTimeout;       // server.handlerTimeout; "" leaves the default
};

std::string configFor(std::uint16_t port, const Settings& o) {
  const auto& s = servers();
  std::string c = "server:\n  address: \"127.0.0.1:" + std::to_string(port) + "\"\n  name: oss-e2e\n";
  if (!o.maxBody.empty()) c += "  clientMaxBodySize: " + o.maxBody + "\n";
  if (!o.handlerTimeout.empty()) c += "  handlerTimeout: \"" + o.handlerTimeout + "\"\n";
  if (o.adminPort != 0) c += "  adminAddress: \"127.0.0.1:" + std::to_string(o.adminPort) + "\"\n";
  c += "logger:\n  level: info\n";
  c += "redis:\n  default:\n    address: \"" + (o.redis.empty() ? s.redis : o.redis) + "\"\n";
  c += "database:\n  default:\n    link: \"" + (o.dsn.empty() ? s.Dsn() : o.dsn) + "\"\n";
  c += "gateway:\n  trustedAddresses: \"127.0.0.1\"\n";
  c += "token:\n  keyPrefix: \"" + std::string(kTokenPrefix) + "\"\n  encryptKey: \"" + std::string(kTokenKey) +
       "\"\n  iv: \"" + std::string(kTokenIv) + "\"\n  signKey: \"" + std::string(kTokenSign) + "\"\n";
  if (o.minio) {
    c += "minio:\n  endpoint: \"" + o.s3 + "\"\n  accessKey: \"" + s.accessKey + "\"\n  secretKey: \"" + s.secretKey +
         "\"\n  secure: false\n  region: \"" + s.region + "\"\n";
  }
  c += "filePrefix: \"http://" + s.s3 + "\"\n";
  c += "oss:\n";
  if (!o.capacity.empty()) c += "  capacitySize: " + o.capacity + "\n";
  if (!o.partSize.empty()) c += "  partSize: " + o.partSize + "\n";
  if (!o.partConcurrency.empty()) c += "  partConcurrency: " + o.partConcurrency + "\n";
  c += "  activeContentAsAttachment: "s + (o.attachment ? "true" : "false") + "\n";
  if (!o.bucketCheckInterval.empty()) c += "  bucketCheckInterval: \"" + o.bucketCheckInterval + "\"\n";
  return c;
}

class Service {
 public:
  // port_ must stay declared before proc_, because members are initialized in declaration order
  // and the configuration needs the port. The check is an EXPECT since gtest's fatal assertions
  // cannot be used in a constructor; a service that does not come up is recorded with its output
  // and the test body still runs.
  explicit Service(const Settings& o = {}) : port_(FreePort()), proc_(configFor(port_, o)) {
    EXPECT_TRUE(proc_.WaitListening(port_)) << proc_.Output();
  }
  std::uint16_t Port() const { return port_; }
  std::string Output() const { return proc_.Output(); }

 private:
  std::uint16_t port_;
  OssProcess proc_;
};

// Returns one complete header line with its CRLF. dump() without an indent writes no line breaks
// and escapes those inside values, so the JSON stays within that line. The name given here is what
// the tests expect back as creator and updater.
std::string userHeader(std::uint64_t tenant, const std::string& name = "alice") {
  return "X-User-Info: " + json{{"id", 1}, {"userName", name}, {"tenantId", tenant}}.dump() + "\r\n";
}

// Posts the content as the multipart field "file". The declared part type is
// application/octet-stream for every upload, so a more specific type seen on a stored object
// cannot have come from the request. The content must not contain the boundary.
ht::Reply upload(std::uint16_t port, std::uint64_t tenant, const std::string& name, const std::string& content,
                 const std::string& user = "alice") {
  const std::string boundary = "e2e-boundary-7f3a";
  const auto body = ht::MultipartBody({{"file", content, name, "application/octet-stream"}}, boundary);
  return ht::Request(port, "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary,
                     userHeader(tenant, user));
}

using oss::testing::KeyShape;

// Parses with exceptions turned off, so a body that is not JSON gives a discarded value here
// instead of a parse error.
json envelope(const ht::Reply& r) { return json::parse(r.body, nullptr, false); }

// One client for the whole test process, on the same Redis server and default database as the
// service under test, so a test can read what the service wrote or plant a value before an upload.
platform::redis::Client& kv() {
  static platform::redis::Client c([] {
    platform::redis::Options o;
    o.address = servers().redis;
    return o;
  }());
  return c;
}

// Has to match the key the service uses letter for letter, since the tests both read and seed it.
std::string usageKey(std::uint64_t tenant) { return "oss:total:tenantId-" + std::to_string(tenant); }

// An error comes back as its text in angle brackets, so it cannot be mistaken for the "" that
// tests expect when no usage was written.
std::string usageValue(std::uint64_t tenant) {
  auto v = kv().Get(platform::base::Context::Background(), usageKey(tenant));
  return v ? *v : "<" + v.error().Text() + ">";
}

std::string rows(std::uint64_t tenant) {
  return servers().Sql("SELECT count(*) FROM file WHERE tenant_id = " + std::to_string(tenant));
}

// A client that goes straight to the store with the fixture's credentials, around both the service
// and any proxy, to inspect or change a bucket from outside.
platform::s3::Client& s3() {
  static const std::shared_ptr<platform::s3::Client> c = [] {
    platform::s3::Options o;
    o.endpoint = servers().s3;
    o.access_key = servers().accessKey;
    o.secret_key = servers().secretKey;
    o.region = servers().region;
    auto made = platform::s3::Client::Create(o);
    EXPECT_TRUE(made) << made.error().Text();
    return made ? *made : nullptr;
  }();
  return *c;
}

// The public-read policy of a tenant's bucket, exactly as the service writes it.
std::string publicRead(const std::string& bucket) {
  // Compared as text and not as parsed JSON, so the order of members and the absence of spaces
  // count.
  return R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
         R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" +
         bucket + R"(/*"]}]})";
}

// The s suffix matters: the data holds zero bytes, and without it the string would be built from a
// char pointer and end at the first of them.
const std::string kPng = "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00\x00\x00"s;
const std::string kPdf = "%PDF-1.4\n1 0 obj\n<<>>\nendobj\ntrailer\n<<>>\n%%EOF\n";

TEST(Upload, ResponseMembersRowAndObject) {
  Service svc;
  const auto tenant = freshTenant();
  auto r = upload(svc.Port(), tenant, "report.pdf", kPdf);
  ASSERT_EQ(r.status, 200) << r.body << svc.Output();
  auto e = envelope(r);
  ASSERT_EQ(e["code"], 0) << r.body << svc.Output();
  const auto ordered = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> members;
  for (auto it = ordered["data"].begin(); it != ordered["data"].end(); ++it) members.push_back(it.key());
  const auto& d = e["data"];
  EXPECT_EQ(members, (std::vector<std::string>{"fileURL", "fileSize", "fileName", "fileFormat", "fileAddressPrefix"}));
  const std::string key = d["fileURL"];
  EXPECT_TRUE(KeyShape(key, ".pdf")) << key;
  EXPECT_EQ(d["fileSize"], kPdf.size());
  EXPECT_EQ(d["fileName"], "report.pdf");
  EXPECT_EQ(d["fileFormat"], "pdf");
  const std::string bucket = "tenantid-" + std::to_string(tenant);
  EXPECT_EQ(d["fileAddressPrefix"], "http://" + servers().s3 + "/" + bucket);

  // The row: its own id, the caller's tenant and name, the key with its "/".
  const auto row = servers().Sql(
      "SELECT id > 0, tenant_id, creator, updater, file_url, file_size FROM file WHERE file_url = '" + key + "'");
  EXPECT_EQ(row, "t|" + std::to_string(tenant) + "|alice|alice|" + key + "|" + std::to_string(kPdf.size()));

  // Anyone reads it at prefix + key.
  auto got = ht::Request(servers().S3Port(), "GET", "/" + bucket + key);
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, kPdf);
  EXPECT_EQ(got.Header("content-type"), "application/pdf");

  // The policy reads back exactly as set.
  auto policy = s3().GetBucketPolicy(platform::base::Context::Background(), bucket);
  ASSERT_TRUE(policy) << policy.error().Text();
  EXPECT_EQ(*policy, publicRead(bucket));
}

// SIGTERM while an upload waits on a peer that never answers (an object store that never completes a
// connection; a paused PostgreSQL): the process ends within server.shutdownTimeout and 2 s, the
// upload's call cut at the drain's end whatever its own time-out.
TEST(Upload, SigtermWithAPeerThatNeverAnswersEndsWithinTheBound) {
  platform::testing::TcpPeer hole(platform::testing::TcpPeer::Mode::kBlackHole);
  struct Case {
    const char* name;
    std::string s3;
    bool pausePg;
  };
  for (const Case& c :
       {Case{"black-holed object store", hole.Address(), false}, Case{"paused PostgreSQL", servers().s3, true}}) {
    Settings o;
    o.s3 = c.s3;
    o.adminPort = FreePort();
    const std::uint16_t port = FreePort();
    std::string config = configFor(port, o);
    config.replace(config.find("  name: oss-e2e\n"), 0, "  shutdownTimeout: 1s\n  handlerThreads: 1\n");
    oss::testing::OssProcess p(config);
    ASSERT_TRUE(p.WaitListening(port)) << p.Output();
    std::optional<platform::testing::Paused> paused;
    if (c.pausePg) {
      paused.emplace(platform::testing::WithChildren(platform::testing::PidFrom(Env("OSS_TEST_STATE") + "/pg/pg.pid")));
    }
    // One upload holds the one handler thread, the next waits for it: then the first is in its calls.
    auto first = std::async(std::launch::async, [&] { return upload(port, freshTenant(), "a.txt", "x"); });
    auto second = std::async(std::launch::async, [&] { return upload(port, freshTenant(), "b.txt", "y"); });
    const bool held = platform::testing::Eventually([&] {
      return ht::Request(o.adminPort, "GET", "/metrics").body.find("\nhttp_handler_queue_depth 1\n") !=
             std::string::npos;
    });
    const auto signalled = std::chrono::steady_clock::now();
    p.Signal(SIGTERM);
    const int status = p.Wait(std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - signalled;
    paused.reset();
    EXPECT_TRUE(held) << c.name;
    EXPECT_EQ(status, 0) << c.name << "\n" << p.Output();
    EXPECT_LT(took, std::chrono::seconds(3)) << c.name << "\n" << p.Output();
    std::printf("%s, server.shutdownTimeout 1 s: SIGTERM to exit %.0f ms\n", c.name,
                std::chrono::duration<double, std::milli>(took).count());
    first.wait();
    second.wait();
  }
}

// One bucket per tenant: past the object store's default per-user bucket limit (1,000 on Ceph), every
// tenant's first upload still gets its bucket.
// SIGTERM while an upload waits for its tenant's lock, held by another instance: the wait ends at the
// drain's end with the deadline's error, not after its four tries with "锁重试次数耗尽", and the other
// holder's lock stays.
TEST(Upload, ALockWaitEndsAtTheDrainsEnd) {
  Settings o;
  o.adminPort = FreePort();
  const std::uint16_t port = FreePort();
  std::string config = configFor(port, o);
  config.replace(config.find("  name: oss-e2e\n"), 0, "  shutdownTimeout: 1s\n");
  oss::testing::OssProcess p(config);
  ASSERT_TRUE(p.WaitListening(port)) << p.Output();
  const auto ctx = platform::base::Context::Background();
  const std::uint64_t tenant = freshTenant();
  const std::string lockKey = "oss:lock:tenantId-" + std::to_string(tenant);
  ASSERT_FALSE(kv().Set(ctx, lockKey, "other", std::chrono::seconds(30)));
  auto waiting = std::async(std::launch::async, [&] { return upload(port, tenant, "a.txt", "x"); });
  const bool waits = platform::testing::Eventually([&] {
    const std::string m = ht::Request(o.adminPort, "GET", "/metrics").body;
    const std::size_t at = m.find("\nlock_waits_total ");
    return at != std::string::npos && std::atof(m.c_str() + at + 18) > 0;
  });
  const auto signalled = std::chrono::steady_clock::now();
  p.Signal(SIGTERM);
  const ht::Reply r = waiting.get();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_TRUE(waits) << p.Output();
  // The wait ends at the drain's end, as the drain closes what is still open: the answer, when it
  // makes it out, is the deadline's error.
  const json e = envelope(r);
  if (e.is_object()) {
    EXPECT_EQ(e["code"], 50) << e.dump();
    EXPECT_NE(e["message"].get<std::string>().find("context deadline exceeded while waiting for the lock"),
              std::string::npos)
        << e.dump();
  }
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "four tries take 4 s; the drain ends after 1 s";
  EXPECT_EQ(p.Wait(), 0) << p.Output();
  EXPECT_EQ(usageValue(tenant), "");
  auto held = kv().Get(ctx, lockKey);
  EXPECT_TRUE(held && *held == "other");
  (void)kv().Del(ctx, lockKey);
}

TEST(Upload, ElevenHundredTenantsEachGetTheirBucket) {
  Service svc;
  constexpr int kTenants = 1100;
  std::vector<std::uint64_t> tenants;
  for (int i = 0; i < kTenants; ++i) tenants.push_back(freshTenant());
  std::atomic<int> next{0};
  std::atomic<int> ok{0};
  std::mutex mu;
  std::string firstFailure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < kTenants; i = next++) {
        auto r = upload(svc.Port(), tenants[static_cast<std::size_t>(i)], "a.txt", "x");
        if (r.status == 200 && envelope(r)["code"] == 0) {
          ++ok;
        } else {
          std::lock_guard lock(mu);
          if (firstFailure.empty()) firstFailure = r.body;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kTenants) << firstFailure;
}

TEST(Upload, APolicyRemovedBetweenUploadsIsBackAfterTheNext) {
  Service svc;
  const auto tenant = freshTenant();
  const std::string bucket = "tenantid-" + std::to_string(tenant);
  auto first = envelope(upload(svc.Port(), tenant, "a.txt", "first"));
  ASSERT_EQ(first["code"], 0) << first.dump();
  const std::string firstKey = first["data"]["fileURL"];

  // Behind the service's back: the bucket is private again.
  const auto ctx = platform::base::Context::Background();
  // The call returns its error, so a false value means the policy is gone.
  ASSERT_FALSE(s3().DeleteBucketPolicy(ctx, bucket));
  // Proves that the bucket really turned private; without this the 200s at the end would say
  // nothing about the policy being written again.
  ASSERT_EQ(ht::Request(servers().S3Port(), "GET", "/" + bucket + firstKey).status, 403);

  auto second = envelope(upload(svc.Port(), tenant, "b.txt", "second"));
  ASSERT_EQ(second["code"], 0) << second.dump();
  auto policy = s3().GetBucketPolicy(ctx, bucket);
  ASSERT_TRUE(policy) << policy.error().Text();
  EXPECT_EQ(*policy, publicRead(bucket));
  const std::string path = "/" + bucket;
  // The first object is read again too: the restored policy covers the whole bucket, not just the
  // newest key.
  for (const auto& [key, body] :
       {std::pair{firstKey, "first"s}, {second["data"]["fileURL"].get<std::string>(), "second"s}}) {
    auto got = ht::Request(servers().S3Port(), "GET", path + key);
    EXPECT_EQ(got.status, 200) << key;
    EXPECT_EQ(got.body, body) << key;
  }
}

TEST(Upload, KeyAndFormatFromTheName) {
  Service svc;
  const auto tenant = freshTenant();
  struct Case {
    std::string name, ext, format;
  };
  for (const auto& c : std::vector<Case>{{"report.pdf", ".pdf", "pdf"},
                                         {"photo.tar.gz", ".gz", "gz"},
                                         {"README", "", ""},
                                         {".bashrc", ".bashrc", "bashrc"},
                                         {"v1.2/notes", "", ""},
                                         {"报告 最终版.docx", ".docx", "docx"}}) {
    auto r = upload(svc.Port(), tenant, c.name, "some text");
    auto e = envelope(r);
    ASSERT_EQ(e["code"], 0) << c.name << ": " << r.body;
    const std::string key = e["data"]["fileURL"];
    EXPECT_TRUE(KeyShape(key, c.ext)) << c.name << " -> " << key;
    EXPECT_EQ(e["data"]["fileFormat"], c.format) << c.name;
    const std::string sent = c.name.substr(c.name.rfind('/') == std::string::npos ? 0 : c.name.rfind('/') + 1);
    EXPECT_EQ(e["data"]["fileName"], sent) << c.name;
  }
}

// A multipart upload whose file name travels percent-encoded (filename*), so that any byte reaches the
// service as the client meant it.
ht::Reply uploadNamed(std::uint16_t port, std::uint64_t tenant, const std::string& name, const std::string& content) {
  std::string encoded;
  for (const unsigned char c : name) {
    if (std::isalnum(c) != 0 || c == '.' || c == '-' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  const std::string boundary = "e2e-boundary-name";
  const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename*=UTF-8''" +
                           encoded + "\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
                           boundary + "--\r\n";
  return ht::Request(port, "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary,
                     userHeader(tenant));
}

// What a browser sends for an address: bytes outside ASCII percent-encoded, the rest as they are.
std::string asUrlPath(const std::string& path) {
  std::string out;
  for (const unsigned char c : path) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  return out;
}

// The key keeps of an extension only what an address carries as it is, so prefix + fileURL reaches
// the object anonymously; the name and the format in the answer stay as the client sent them.
TEST(Upload, TheAddressReachesTheFileWhateverTheExtension) {
  Service svc;
  const auto tenant = freshTenant();
  const std::pair<std::string, std::string> cases[] = {
      {"a.b?c", ".bc"},
      {"a.b#c", ".bc"},
      {"a.%41", ".41"},
      {"a.b c", ".bc"},
      {"a.b+c", ".b+c"},
      {"a.b\r\nc", ".bc"},
      {"a.b\0c"s, ".bc"},
      {"a.b\x1B", ".b"},
      {"a.b\tc", ".bc"},
      {"a.b\x7F", ".b"},
      {"a.b\xC2\x85", ".b"},
      {"a.\"'<>`", ""},
      {"a.?#% ", ""},
      {"a.pdf", ".pdf"},
      {"报告.文档", ".文档"},
      {"a.b\xFF\xC3", ".b"},
      {"a.B-1_~", ".B-1_~"},
      {"trailing.", ""},
      {"a.\xC2\xA0x", ".\xC2\xA0x"},
  };
  for (const auto& [name, ext] : cases) {
    const std::string content = "content of " + name;
    auto r = uploadNamed(svc.Port(), tenant, name, content);
    auto e = envelope(r);
    ASSERT_EQ(e["code"], 0) << testing::PrintToString(name) << ": " << r.body;
    const std::string key = e["data"]["fileURL"];
    EXPECT_TRUE(KeyShape(key, ext)) << testing::PrintToString(name) << " -> " << testing::PrintToString(key);
    // As sent; bytes that are not UTF-8 can only reach JSON as U+FFFD.
    auto inJson = [](const std::string& text) {
      return json::parse(json(text).dump(-1, ' ', false, json::error_handler_t::replace)).get<std::string>();
    };
    EXPECT_EQ(e["data"]["fileName"].get<std::string>(), inJson(name));
    EXPECT_EQ(e["data"]["fileFormat"].get<std::string>(), inJson(name.substr(name.rfind('.') + 1)));
    const std::string prefix = e["data"]["fileAddressPrefix"];
    ASSERT_TRUE(prefix.starts_with("http://" + servers().s3)) << prefix;
    const std::string path = prefix.substr(("http://" + servers().s3).size()) + key;
    auto got = ht::Request(servers().S3Port(), "GET", asUrlPath(path));
    EXPECT_EQ(got.status, 200) << testing::PrintToString(name) << " " << testing::PrintToString(path) << got.body;
    EXPECT_EQ(got.body, content) << testing::PrintToString(name);
    EXPECT_EQ(servers().Sql("SELECT count(*) FROM file WHERE file_url = $k$" + key + "$k$"), "1");
  }
}

// A token of the login service for `data` (the claims' "Data").
std::string mintToken(const json& data) {
  static platform::redis::Client logins([] {
    platform::redis::Options o;
    o.address = servers().redis;
    o.db = 1;
    return o;
  }());
  const std::string userKey = "e2e-" + std::to_string(freshTenant());
  const std::string loginId(32, 'L');
  const std::string jwt =
      platform::crypto::JwtSign(platform::crypto::Hash::kSha256, {{"Data", data}}, std::string(kTokenSign));
  common::utils::TokenCodec codec(
      {std::string(kTokenPrefix), std::string(kTokenKey), std::string(kTokenIv), std::string(kTokenSign)});
  EXPECT_FALSE(logins.Set(platform::base::Context::Background(), codec.RecordKey(userKey),
                          common::utils::TokenRecordJson({jwt, loginId}), std::chrono::minutes(5)));
  return codec.Encode(userKey, loginId).value();
}

// Callers whose row the tables would refuse are refused before anything is made for them: no bucket,
// no lock, no usage key, no object, no row.
TEST(Upload, CallersTheTablesCannotHoldTouchNothing) {
  Service svc;
  const auto ctx = platform::base::Context::Background();
  const auto nulName = freshTenant();
  const std::string big = "9223372036854775808", biggest = "18446744073709551615";
  auto outOfRange = [](const std::string& id) {
    return "tenantId " + id + " is out of range [1, 9223372036854775807]";
  };
  struct Case {
    std::string what, headers, tenant, message;
  };
  const Case cases[] = {
      {"header tenant 0", R"(X-User-Info: {"userName":"zero","tenantId":0})", "0", "tenantId cannot be empty"},
      {"header tenant null", R"(X-User-Info: {"userName":"zero","tenantId":null})", "0", "tenantId cannot be empty"},
      {"header without tenant", R"(X-User-Info: {"userName":"zero"})", "0", "tenantId cannot be empty"},
      {"token tenant 0", "Authorization: Bearer " + mintToken({{"userName", "zero"}, {"tenantId", 0}}), "0",
       "tenantId cannot be empty"},
      {"header tenant 2^63", R"(X-User-Info: {"userName":"big","tenantId":)" + big + "}", big, outOfRange(big)},
      {"token tenant 2^63",
       "Authorization: Bearer " + mintToken({{"userName", "big"}, {"tenantId", 9223372036854775808ULL}}), big,
       outOfRange(big)},
      {"header tenant 2^64-1", R"(X-User-Info: {"userName":"big","tenantId":)" + biggest + "}", biggest,
       outOfRange(biggest)},
      {"NUL in the user name", R"(X-User-Info: {"userName":"al\u0000ice","tenantId":)" + std::to_string(nulName) + "}",
       std::to_string(nulName), "user info cannot be empty"},
  };
  const std::string boundary = "e2e-boundary-7f3a";
  const auto body = ht::MultipartBody({{"file", "hello", "a.txt", "text/plain"}}, boundary);
  for (const auto& c : cases) {
    auto r = ht::Request(svc.Port(), "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary,
                         c.headers + "\r\n");
    auto e = envelope(r);
    EXPECT_EQ(e["code"], 50) << c.what << ": " << r.body;
    EXPECT_EQ(e["message"], c.message) << c.what;
    auto bucket = s3().BucketExists(ctx, "tenantid-" + c.tenant);
    ASSERT_TRUE(bucket) << bucket.error().Text();
    EXPECT_FALSE(*bucket) << c.what;
    EXPECT_EQ(usageValue(std::stoull(c.tenant)), "") << c.what;
    auto lock = kv().Get(ctx, "oss:lock:tenantId-" + c.tenant);
    ASSERT_TRUE(lock);
    EXPECT_EQ(*lock, "") << c.what;
  }
  EXPECT_EQ(servers().Sql("SELECT count(*) FROM file WHERE tenant_id IN (0, " + std::to_string(nulName) + ")"), "0");
  EXPECT_NE(svc.Output().find("获取用户信息失败: tenantId cannot be empty"), std::string::npos) << svc.Output();
}

// An upload made while the server drains, beside a planted usage value of tenant 0: the last flush,
// once the drain has ended, writes it and the upload before it into their rows, and leaves tenant 0
// out. The flush interval of 600 s is used as 300 s (no periodic flush comes in the test's time), said
// once at start-up.
TEST(Upload, TheLastFlushWritesTheDrainsUploads) {
  constexpr int kDb = 10;  // a Redis database of its own: only this test's totals are flushed
  platform::redis::Client usage([] {
    platform::redis::Options o;
    o.address = servers().redis;
    o.db = kDb;
    return o;
  }());
  const auto ctx = platform::base::Context::Background();
  ASSERT_FALSE(usage.Set(ctx, usageKey(0),
                         R"({"tenantId":0,"usedOssSize":1,"totalOssSize":9,"creator":"","updater":""})",
                         std::chrono::minutes(5)));
  const auto before = freshTenant(), during = freshTenant();
  const std::uint16_t port = FreePort();
  std::string config = configFor(port, {});
  config.replace(config.find("  name: oss-e2e\n"), 0, "  shutdownTimeout: 5s\n");
  config.replace(config.find("\ndatabase:"), 0, "\n    db: " + std::to_string(kDb));
  OssProcess proc(config + "  usageFlushInterval: 600s\n");
  ASSERT_TRUE(proc.WaitListening(port)) << proc.Output();
  ASSERT_EQ(envelope(upload(port, before, "before.txt", "12345"))["code"], 0) << proc.Output();

  const std::string content(4096, 'd');
  const std::string boundary = "e2e-boundary-drain";
  const std::string body = ht::MultipartBody({{"file", content, "during.txt", "text/plain"}}, boundary);
  ht::Connection slow(port);
  // One answered request first: the server has taken the connection before the signal closes its
  // listener (a connection still in the listen queue then is refused, as it should be).
  ASSERT_TRUE(slow.Send("GET /api.json HTTP/1.1\r\nHost: e2e\r\n\r\n"));
  ASSERT_EQ(slow.Read().status, 200) << proc.Output();
  ASSERT_TRUE(slow.Send("POST /file/uploadFile HTTP/1.1\r\nHost: e2e\r\nContent-Type: multipart/form-data; boundary=" +
                        boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + userHeader(during) +
                        "\r\n" + body.substr(0, body.size() / 2)));
  proc.Signal(SIGTERM);
  // Draining: no new connection is taken any more.
  ASSERT_TRUE(platform::testing::Eventually([&] {
    return !ht::Connection(port, std::chrono::milliseconds(200)).Connected();
  })) << proc.Output();
  ASSERT_TRUE(slow.Send(body.substr(body.size() / 2)));
  const auto reply = slow.Read();
  EXPECT_EQ(envelope(reply)["code"], 0) << reply.body << proc.Output();
  EXPECT_EQ(proc.Wait(), 0) << proc.Output();

  auto used = [](std::uint64_t tenant) {
    return servers().Sql("SELECT used_oss_size FROM tenant_oss_total WHERE tenant_id = " + std::to_string(tenant));
  };
  EXPECT_EQ(used(before), "5");
  EXPECT_EQ(used(during), std::to_string(content.size()));
  EXPECT_EQ(used(0), "");
  const std::string out = proc.Output();
  const std::string warning =
      "oss.usageFlushInterval 600s is longer than half the life of a usage key (600s): 300s is used";
  EXPECT_NE(out.find(warning), std::string::npos) << out;
  EXPECT_EQ(out.find(warning), out.rfind(warning)) << out;
  EXPECT_NE(out.find("usage flush: 1 usage value(s) of tenant 0 left out"), std::string::npos) << out;
  EXPECT_NE(out.find("usage flush at shut-down done"), std::string::npos) << out;
  EXPECT_EQ(out.find("UpdateUsedOssSize err"), std::string::npos) << out;
  for (const auto t : {std::uint64_t{0}, before, during}) (void)usage.Del(ctx, usageKey(t));
}

TEST(Upload, ObjectsServedWithTheSniffedType) {
  Service svc;
  const auto tenant = freshTenant();
  struct Case {
    std::string name, content, type, disposition;
  };
  // Several names contradict their bytes, such as a GIF called anim.png, so a type derived from
  // the extension would fail. HTML and XML are the cases that must come back as attachments; the
  // others carry no disposition.
  for (const auto& c : std::vector<Case>{
           {"image.txt", kPng, "image/png", ""},
           {"note.bin", "hello there", "text/plain; charset=utf-8", ""},
           {"page.txt", "<!DOCTYPE html><html><script>alert(1)</script>", "text/html; charset=utf-8", "attachment"},
           {"feed", "<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8", "attachment"},
           {"doc", kPdf, "application/pdf", ""},
           {"anim.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00"s, "image/gif", ""},
           {"photo", "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00"s, "image/jpeg", ""},
           {"blob.txt", "\x00\x01\x02\x03\x04"s, "application/octet-stream", ""},
       }) {
    auto e = envelope(upload(svc.Port(), tenant, c.name, c.content));
    ASSERT_EQ(e["code"], 0) << c.name << ": " << e.dump();
    auto got = ht::Request(servers().S3Port(), "GET",
                           "/tenantid-" + std::to_string(tenant) + e["data"]["fileURL"].get<std::string>());
    EXPECT_EQ(got.status, 200) << c.name;
    EXPECT_EQ(got.body, c.content) << c.name;
    EXPECT_EQ(got.Header("content-type"), c.type) << c.name;
    EXPECT_EQ(got.Header("content-disposition"), c.disposition) << c.name;
  }
}

TEST(Upload, ActiveContentInlineWhenTurnedOff) {
  Settings o;
  // Turning the setting off changes the disposition alone: the object is still served as
  // text/html.
  o.attachment = false;
  Service svc(o);
  const auto tenant = freshTenant();
  auto e = envelope(upload(svc.Port(), tenant, "a.html", "<html><body>x</body></html>"));
  ASSERT_EQ(e["code"], 0) << e.dump();
  auto got = ht::Request(servers().S3Port(), "GET",
                         "/tenantid-" + std::to_string(tenant) + e["data"]["fileURL"].get<std::string>());
  EXPECT_EQ(got.Header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(got.Header("content-disposition"), "");
}

TEST(Upload, CapacityFromTheSetting) {
  Service svc;  // 1 MiB
  const auto tenant = freshTenant();
  // Exactly the capacity of 1 MiB, 1048576 bytes. Filling it to the last byte is accepted, and the
  // single byte after it would make 1048577 and is refused.
  const std::string mib(1048576, 'a');
  auto first = envelope(upload(svc.Port(), tenant, "full.txt", mib));
  ASSERT_EQ(first["code"], 0) << first.dump();
  auto over = envelope(upload(svc.Port(), tenant, "one.txt", "b"));
  EXPECT_EQ(over["code"], 50);
  EXPECT_EQ(over["message"], "存储服务内存不足");
  EXPECT_TRUE(over["data"].is_null());
  EXPECT_EQ(rows(tenant), "1");
  const auto value = usageValue(tenant);
  // Compared as raw text, which also fixes the member order. The used size still equals the first
  // upload, so the refused byte was not counted.
  EXPECT_EQ(value, R"({"tenantId":)" + std::to_string(tenant) +
                       R"(,"usedOssSize":1048576,"totalOssSize":1048576,"creator":"alice","updater":"alice"})");
  auto ttl = kv().Do(platform::base::Context::Background(), {"TTL", usageKey(tenant)});
  ASSERT_TRUE(ttl);
  // The key is expected to live 600 seconds; the 10 seconds of slack cover the time between the
  // write and this check. Redis answers -1 for a key without expiry and -2 for a missing one, and
  // both fail here.
  EXPECT_GT(ttl->integer, 590);
  EXPECT_LE(ttl->integer, 600);
}

TEST(Upload, UnsetCapacityIsZero) {
  Settings o;
  o.capacity = "";
  Service svc(o);
  const auto tenant = freshTenant();
  auto e = envelope(upload(svc.Port(), tenant, "x.txt", "x"));
  EXPECT_EQ(e["message"], "存储服务内存不足");
  EXPECT_EQ(rows(tenant), "0");
  // A refused first upload leaves no usage key behind, just as it leaves no file row.
  EXPECT_EQ(usageValue(tenant), "");
}

TEST(Upload, CapacityFromTheUsageRowAndTheUsageKey) {
  Service svc;  // 1 MiB by the setting, which the stored usage overrides
  const auto ctx = platform::base::Context::Background();

  const auto fromRow = freshTenant();
  // 10 of 14 bytes are used, so 4 more fit exactly and the fifth is refused. Both uploads would
  // pass under the 1 MiB setting, which shows that the limit came from the row. A fresh tenant has
  // no usage key that could take precedence.
  servers().Sql("INSERT INTO tenant_oss_total (id, tenant_id, used_oss_size, total_oss_size) VALUES (" +
                std::to_string(fromRow) + ", " + std::to_string(fromRow) + ", 10, 14)");
  EXPECT_EQ(envelope(upload(svc.Port(), fromRow, "a.txt", "abcd"))["code"], 0);
  EXPECT_EQ(envelope(upload(svc.Port(), fromRow, "b.txt", "e"))["message"], "存储服务内存不足");

  const auto fromKey = freshTenant();
  // Seeds only the key, with a total of 3 bytes: "abc" fills it and one more byte is refused. As
  // with Set elsewhere, the result is an error, so false means stored.
  ASSERT_FALSE(kv().Set(
      ctx, usageKey(fromKey),
      R"({"tenantId":)" + std::to_string(fromKey) + R"(,"usedOssSize":0,"totalOssSize":3,"creator":"x","updater":"x"})",
      std::chrono::seconds(600)));
  EXPECT_EQ(envelope(upload(svc.Port(), fromKey, "a.txt", "abc"))["code"], 0);
  EXPECT_EQ(envelope(upload(svc.Port(), fromKey, "b.txt", "d"))["message"], "存储服务内存不足");

  const auto broken = freshTenant();
  // A usage value that cannot be parsed refuses the upload. The service does not fall back to the
  // setting, under which these 3 bytes would fit.
  ASSERT_FALSE(kv().Set(ctx, usageKey(broken), "{not json", std::chrono::seconds(600)));
  auto e = envelope(upload(svc.Port(), broken, "a.txt", "abc"));
  EXPECT_EQ(e["code"], 50);
  EXPECT_EQ(rows(broken), "0");
  EXPECT_NE(svc.Output().find("反序列化-redis获取租户存储容量总数失败: "), std::string::npos) << svc.Output();
}

TEST(Upload, RefusedBeforeAnythingWithoutFileOrClient) {
  Service svc;
  const auto tenant = freshTenant();
  const std::string boundary = "b0";
  // The form is well formed but its one part is named "other", so the service finds no "file". The
  // empty usage value below shows that the request ended before any quota was counted.
  auto r = ht::Request(svc.Port(), "POST", "/file/uploadFile", ht::MultipartBody({{"other", "x", "", ""}}, boundary),
                       "multipart/form-data; boundary=" + boundary, userHeader(tenant));
  auto e = envelope(r);
  EXPECT_EQ(e["code"], 50);
  EXPECT_NE(e["message"].get<std::string>().find("file"), std::string::npos) << r.body;
  EXPECT_EQ(usageValue(tenant), "");

  // An empty file fails at the read of its head.
  auto empty = envelope(upload(svc.Port(), tenant, "empty.txt", ""));
  EXPECT_EQ(empty["code"], 50);
  EXPECT_EQ(empty["message"], "EOF");
  EXPECT_EQ(rows(tenant), "0");

  Settings o;
  o.minio = false;
  Service bare(o);
  // A new tenant, so that an empty usage value and zero rows can be put down to this instance
  // alone.
  const auto other = freshTenant();
  auto none = envelope(upload(bare.Port(), other, "a.txt", "abc"));
  EXPECT_EQ(none["code"], 50);
  EXPECT_NE(none["message"].get<std::string>().find("minio"), std::string::npos) << none.dump();
  EXPECT_EQ(usageValue(other), "");
  EXPECT_EQ(rows(other), "0");
}

// The service with its object store behind a proxy the test controls, and a first upload of 4 bytes
// of a fresh tenant stored through it.
struct BehindProxy {
  explicit BehindProxy(Settings o = {})
      : svc([&] {
          o.s3 = "127.0.0.1:" + std::to_string(proxy.Port());
          return o;
        }()) {}
  FaultProxy proxy{servers().S3Port(), FaultProxy::Protocol::kHttp};
  Service svc;
  std::uint64_t tenant = freshTenant();
  bool firstStored = envelope(upload(svc.Port(), tenant, "a.txt", "abcd"))["code"] == 0;
};

TEST(Upload, QuotaGivenBackAfterAFailedWrite) {
  BehindProxy b;
  ASSERT_TRUE(b.firstStored) << b.svc.Output();
  auto& proxy = b.proxy;
  const auto& svc = b.svc;
  const auto tenant = b.tenant;
  proxy.Refuse();  // the object store is gone
  proxy.ResetAll();
  auto e = envelope(upload(svc.Port(), tenant, "b.txt", "efgh"));
  EXPECT_EQ(e["code"], 50) << e.dump();
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], 4) << svc.Output();
  EXPECT_EQ(rows(tenant), "1");
}

TEST(Upload, AnObjectWhoseReplyWasLostIsDeletedAndOnlyThenItsCapacityGivenBack) {
  BehindProxy b;
  ASSERT_TRUE(b.firstStored) << b.svc.Output();
  auto& proxy = b.proxy;
  const auto& svc = b.svc;
  const auto tenant = b.tenant;

  // The store reads the whole PUT and may have stored it; its reply never arrives. The outcome is
  // unknown, so the upload deletes the object; the delete answers, so the capacity comes back.
  proxy.Arm({.request = [](std::string_view name) { return name.starts_with("PUT /") && name.ends_with("/*"); },
             .times = 0,
             .point = FaultProxy::Point::kAfter,
             .action = FaultProxy::Action::kClose});
  auto e = envelope(upload(svc.Port(), tenant, "b.txt", "efghij"));
  EXPECT_GT(proxy.Fired(), 0);
  EXPECT_EQ(e["code"], 50) << e.dump();
  EXPECT_TRUE(e["data"].is_null()) << e.dump();
  const std::string message = e["message"];
  EXPECT_NE(message.find("s3 PutObject"), std::string::npos) << message;
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], 4) << svc.Output();
  EXPECT_EQ(rows(tenant), "1");
  const auto listing = servers().SignedGet("/tenantid-" + std::to_string(tenant));
  std::size_t keys = 0;
  for (auto p = listing.find("<Key>"); p != std::string::npos; p = listing.find("<Key>", p + 1)) ++keys;
  EXPECT_EQ(keys, 1u) << listing;
  const auto out = svc.Output();
  EXPECT_EQ(out.find("上传结果不确定"), std::string::npos) << out;
}

constexpr std::size_t kPart = std::size_t{5} << 20;

// One part in flight: a window ((1 + 1) parts) of 10 MiB, so that files past it stream through.
constexpr std::size_t kWindow = 2 * kPart;

Settings multipartSettings() {
  Settings o;
  o.capacity = "100";
  o.partSize = std::to_string(kPart);
  o.partConcurrency = "1";
  o.maxBody = std::to_string(8 * kPart);
  return o;
}

std::string patterned(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 11);
  s.replace(0, kPng.size(), kPng);  // sniffed as an image whatever its size
  return s;
}

std::size_t uploadsInProgress(const std::string& bucket) {
  auto listed = s3().ListMultipartUploads(platform::base::Context::Background(), bucket);
  EXPECT_TRUE(listed) << listed.error().Text();
  return listed ? listed->size() : 99;
}

TEST(Upload, FilesAroundThePartSizeReadBackWholeWithExactSizesAndTotal) {
  Service svc(multipartSettings());
  const auto tenant = freshTenant();
  const std::string bucket = "tenantid-" + std::to_string(tenant);
  std::int64_t total = 0;
  // One PUT below and at one part; a multipart upload of two parts and of exactly two parts (the
  // window: held whole); three and seven parts, past the window, streamed.
  for (const std::size_t size : {kPart - 1, kPart, kPart + 1, 2 * kPart, 2 * kPart + 12345, 7 * kPart - 3}) {
    const std::string content = patterned(size, static_cast<unsigned>(size));
    auto r = upload(svc.Port(), tenant, "big.png", content);
    auto e = envelope(r);
    ASSERT_EQ(e["code"], 0) << size << ": " << r.body << svc.Output();
    EXPECT_EQ(e["data"]["fileSize"], size);
    total += static_cast<std::int64_t>(size);
    const std::string key = e["data"]["fileURL"];
    std::string path = "/";
    path += bucket;
    path += key;
    auto got = ht::Request(servers().S3Port(), "GET", path);
    EXPECT_EQ(got.status, 200) << size;
    EXPECT_TRUE(got.body == content) << size << ": read back " << got.body.size() << " bytes";
    EXPECT_EQ(got.Header("content-type"), "image/png") << size;
    EXPECT_EQ(servers().Sql("SELECT file_size FROM file WHERE file_url = '" + key + "'"), std::to_string(size));
    EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], total) << size;
  }
  EXPECT_EQ(uploadsInProgress(bucket), 0u);
  EXPECT_EQ(rows(tenant), "6");
}

// `curl -F file=@x -F token=...` puts the token after the file: it names the caller for a file of one
// part and for one that goes by multipart upload alike, as long as the file fits in one window (held
// until the token is in); a larger file sent so is refused as a request without a token, nothing stored.
TEST(Upload, ATokenFieldAfterTheFileNamesTheCaller) {
  Service svc(multipartSettings());
  const auto tenant = freshTenant();
  const std::string token = mintToken({{"userName", "tok"}, {"tenantId", tenant}});
  const std::string boundary = "e2e-boundary-token";
  std::int64_t total = 0;
  for (const std::size_t size : {std::size_t{1000}, kWindow}) {
    const std::string content = patterned(size, 9);
    const auto body =
        ht::MultipartBody({{"file", content, "late.png", "image/png"}, {"token", token, "", ""}}, boundary);
    auto r = ht::Request(svc.Port(), "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary);
    auto e = envelope(r);
    ASSERT_EQ(e["code"], 0) << size << ": " << r.body << svc.Output();
    total += static_cast<std::int64_t>(size);
    EXPECT_EQ(e["data"]["fileAddressPrefix"], "http://" + servers().s3 + "/tenantid-" + std::to_string(tenant));
    const std::string key = e["data"]["fileURL"];
    EXPECT_EQ(servers().Sql("SELECT creator || '|' || file_size FROM file WHERE file_url = '" + key + "'"),
              "tok|" + std::to_string(size));
  }
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], total);
  const auto body = ht::MultipartBody(
      {{"file", patterned(kWindow + 1, 9), "late.png", "image/png"}, {"token", token, "", ""}}, boundary);
  auto r = ht::Request(svc.Port(), "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(envelope(r)["message"], "token 解析失败: decrypt Token empty") << r.body;
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], total);
  EXPECT_EQ(rows(tenant), "2");
  EXPECT_EQ(uploadsInProgress("tenantid-" + std::to_string(tenant)), 0u);
}

TEST(Upload, AnEmptyFileIsRefusedAtItsFirstBytesWithNothingStored) {
  Service svc(multipartSettings());
  const auto tenant = freshTenant();
  auto e = envelope(upload(svc.Port(), tenant, "empty.png", ""));
  EXPECT_EQ(e["code"], 50) << e.dump();
  EXPECT_EQ(e["message"], "EOF") << e.dump();
  EXPECT_NE(svc.Output().find("读取文件头失败: EOF"), std::string::npos) << svc.Output();
  EXPECT_EQ(rows(tenant), "0");
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], 0);
}

TEST(Upload, AFailedPartAbortsTheUploadAndGivesTheQuotaBack) {
  BehindProxy b(multipartSettings());
  ASSERT_TRUE(b.firstStored) << b.svc.Output();
  const std::string bucket = "tenantid-" + std::to_string(b.tenant);
  // Every try of a part reaches the store and loses its reply; the upload is aborted afterwards.
  b.proxy.Arm({.request = FaultProxy::Prefix("PUT /" + bucket + "/*?partNumber"),
               .times = 0,
               .point = FaultProxy::Point::kAfter,
               .action = FaultProxy::Action::kClose});
  auto e = envelope(upload(b.svc.Port(), b.tenant, "big.png", patterned(2 * kPart + 1, 3)));
  EXPECT_GT(b.proxy.Fired(), 0);
  EXPECT_EQ(e["code"], 50) << e.dump();
  EXPECT_NE(e["message"].get<std::string>().find("UploadPart"), std::string::npos) << e.dump();
  EXPECT_EQ(json::parse(usageValue(b.tenant))["usedOssSize"], 4) << b.svc.Output();
  EXPECT_EQ(rows(b.tenant), "1");
  EXPECT_EQ(uploadsInProgress(bucket), 0u) << "no parts left behind";
}

// A failed upload's abort that the store does not take is sent again: the first abort call (each of
// the client's tries of it reset) fails, a later one drops the parts and the charge comes back. When
// every abort fails, the parts stay: the charge is kept and the line naming the upload id is written.
TEST(Upload, AFailedAbortIsTriedAgainAndOnlyPartsLeftKeepTheCharge) {
  struct Case {
    const char* name;
    int abortsRefused;  // abort requests reset before they reach the store; -1: every one
  };
  for (const Case c : {Case{"the second call drops the parts", 4}, Case{"every call fails", -1}}) {
    SCOPED_TRACE(c.name);
    BehindProxy b(multipartSettings());
    ASSERT_TRUE(b.firstStored) << b.svc.Output();
    const std::string bucket = "tenantid-" + std::to_string(b.tenant);
    // Every part is reset before it reaches the store, and so are the first aborts.
    auto aborts = std::make_shared<int>(0);
    b.proxy.Arm({.request =
                     [bucket, aborts, c](std::string_view name) {
                       if (name.starts_with("PUT /" + bucket + "/*?partNumber")) return true;
                       if (!name.starts_with("DELETE /" + bucket + "/*?uploadId")) return false;
                       return c.abortsRefused < 0 || (*aborts)++ < c.abortsRefused;
                     },
                 .times = 0});
    const std::string content = patterned(3 * kPart, 3);
    auto e = envelope(upload(b.svc.Port(), b.tenant, "big.png", content));
    EXPECT_EQ(e["code"], 50) << e.dump();
    EXPECT_NE(e["message"].get<std::string>().find("UploadPart"), std::string::npos) << e.dump();
    const auto abortRequests = b.proxy.Requests("DELETE /" + bucket + "/*?uploadId");
    ASSERT_EQ(abortRequests.size(), 1u);
    EXPECT_GT(abortRequests.begin()->second, 4) << "the abort was sent again after the client's own tries";
    EXPECT_EQ(rows(b.tenant), "1");
    const std::string out = b.svc.Output();
    EXPECT_NE(out.find("中止分片上传失败, "), std::string::npos) << out;
    auto listed = s3().ListMultipartUploads(platform::base::Context::Background(), bucket);
    ASSERT_TRUE(listed) << listed.error().Text();
    if (c.abortsRefused >= 0) {
      EXPECT_TRUE(listed->empty()) << "no parts left behind";
      EXPECT_EQ(json::parse(usageValue(b.tenant))["usedOssSize"], 4) << out;
      EXPECT_EQ(out.find("分片可能仍在存储中"), std::string::npos) << out;
    } else {
      ASSERT_EQ(listed->size(), 1u);
      const auto& left = listed->front();
      EXPECT_NE(out.find("分片可能仍在存储中 bucket=" + bucket), std::string::npos) << out;
      EXPECT_NE(out.find("uploadId=" + left.upload_id), std::string::npos) << out;
      EXPECT_NE(out.find("保留已计入的存储容量"), std::string::npos) << out;
      // The bound charged before the first byte (the file's size and the form's closing bytes).
      EXPECT_GE(json::parse(usageValue(b.tenant))["usedOssSize"], 4 + content.size()) << out;
      EXPECT_FALSE(s3().AbortMultipartUpload(platform::base::Context::Background(), bucket, left.key, left.upload_id));
    }
  }
}

// OSS_E2E_LARGE=1 (a hand run, not the test command's): the streamed cases at their full sizes, a 1 GiB
// file among them, each deleted once read back. The fixture's store (2 GiB in memory) frees deleted and
// aborted data only at its garbage collection, hours later: the run writes about 1.6 GiB, so it goes
// alone (GTEST_FILTER='Upload.StreamedPastTheWindow*').
bool largeRun() { return std::getenv("OSS_E2E_LARGE") != nullptr; }

// A body sent in pieces of `chunk` bytes, chunked (no declared length) or with its Content-Length;
// `cut` > 0 closes the connection once that many bytes of the body are out, without an answer.
ht::Reply sendBody(std::uint16_t port, std::uint64_t tenant, const std::string& body, const std::string& boundary,
                   bool chunked, std::size_t chunk, std::size_t cut = 0) {
  ht::Connection c(port, std::chrono::seconds(120));
  c.Send("POST /file/uploadFile HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
         "\r\n" + (chunked ? "Transfer-Encoding: chunked"s : "Content-Length: " + std::to_string(body.size())) +
         "\r\n" + userHeader(tenant) + "\r\n");
  for (std::size_t at = 0; at < body.size(); at += chunk) {
    if (cut > 0 && at >= cut) return {};
    const std::string_view piece = std::string_view(body).substr(at, chunk);
    if (!c.Send(chunked ? fmt::format("{:x}\r\n", piece.size()) + std::string(piece) + "\r\n" : piece)) break;
  }
  if (chunked) c.Send("0\r\n\r\n");
  return c.Read();
}

ht::Reply sendChunked(std::uint16_t port, std::uint64_t tenant, const std::string& body, const std::string& boundary,
                      std::size_t chunk, std::size_t cut = 0) {
  return sendBody(port, tenant, body, boundary, true, chunk, cut);
}

// What a tenant has after its uploads were all refused or undone: nothing stored, no parts, no row.
void expectNothingStored(std::uint64_t tenant, std::int64_t used, const Service& svc) {
  const std::string bucket = "tenantid-" + std::to_string(tenant);
  EXPECT_TRUE(platform::testing::Eventually([&] {
    return usageValue(tenant).empty() || json::parse(usageValue(tenant))["usedOssSize"] == used;
  })) << usageValue(tenant)
      << svc.Output();
  // A refusal before the bucket was made leaves no bucket at all.
  auto noParts = [&] {
    auto listed = s3().ListMultipartUploads(platform::base::Context::Background(), bucket);
    return listed ? listed->empty() : listed.error().Details().s3_code == "NoSuchBucket";
  };
  EXPECT_TRUE(platform::testing::Eventually(noParts)) << "parts left behind";
  const auto listing = servers().SignedGet("/" + bucket);
  EXPECT_EQ(listing.find("<Key>"), std::string::npos) << listing;
  EXPECT_EQ(rows(tenant), "0");
}

TEST(Upload, StreamedPastTheWindowChunkedCutOffOrPastTheLimit) {
  const bool large = largeRun();
  Settings o = multipartSettings();
  if (large) {
    o.capacity = "4096";
    o.maxBody = std::to_string(std::size_t{1100} << 20);
  }
  Service svc(o);
  const std::string boundary = "e2e-boundary-chunked";
  if (large) {
    // 1 GiB with its length declared, read back whole, then deleted.
    const auto tenant = freshTenant();
    const std::string content = patterned(std::size_t{1} << 30, 4);
    auto r = sendBody(svc.Port(), tenant, ht::MultipartBody({{"file", content, "g.png", "image/png"}}, boundary),
                      boundary, false, 8 << 20);
    auto e = envelope(r);
    ASSERT_EQ(e["code"], 0) << r.body << r.error;
    const std::string key = e["data"]["fileURL"];
    const std::string bucket = "tenantid-" + std::to_string(tenant);
    ht::Connection get(servers().S3Port(), std::chrono::seconds(120));
    get.Send("GET /" + bucket + key + " HTTP/1.1\r\nHost: x\r\n\r\n");
    auto back = get.Read();
    EXPECT_TRUE(back.body == content) << "read back " << back.body.size() << " bytes";
    EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], content.size());
    EXPECT_EQ(servers().Sql("SELECT file_size FROM file WHERE file_url = '" + key + "'"),
              std::to_string(content.size()));
    EXPECT_FALSE(s3().DeleteObject(platform::base::Context::Background(), bucket, key.substr(1)));
  }
  {
    // Chunked: no length declared, the bound is the body limit; the total is settled to the size.
    const auto tenant = freshTenant();
    const std::string content = patterned(large ? std::size_t{100} << 20 : 5 * kPart + 99, 5);
    const auto body = ht::MultipartBody({{"file", content, "c.png", "image/png"}}, boundary);
    auto r = sendChunked(svc.Port(), tenant, body, boundary, 1 << 20);
    auto e = envelope(r);
    ASSERT_EQ(e["code"], 0) << r.body << svc.Output();
    const std::string key = e["data"]["fileURL"];
    auto got = ht::Request(servers().S3Port(), "GET", "/tenantid-" + std::to_string(tenant) + key);
    EXPECT_TRUE(got.body == content) << "read back " << got.body.size() << " bytes";
    EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], content.size());
    EXPECT_EQ(servers().Sql("SELECT file_size FROM file WHERE file_url = '" + key + "'"),
              std::to_string(content.size()));
    if (large) {
      EXPECT_FALSE(s3().DeleteObject(platform::base::Context::Background(), "tenantid-" + std::to_string(tenant),
                                     key.substr(1)));
    }
  }
  // The client goes away at 10%, 50% and 99% (`at`) of a streamed upload: aborted, the charge back.
  const auto body = ht::MultipartBody(
      {{"file", patterned(large ? std::size_t{256} << 20 : 6 * kPart, 6), "gone.png", "image/png"}}, boundary);
  // Each upload cut off ends in the handler's failure to read the body, once its undo is done.
  auto failures = [&] {
    const std::string out = svc.Output();
    std::size_t n = 0;
    for (auto p = out.find("BodyReadError"); p != std::string::npos; p = out.find("BodyReadError", p + 1)) ++n;
    return n;
  };
  std::size_t failed = failures();
  for (const std::size_t at : {std::size_t{10}, std::size_t{50}, std::size_t{99}}) {
    const auto tenant = freshTenant();
    ASSERT_EQ(envelope(upload(svc.Port(), tenant, "first.txt", "abcd"))["code"], 0);
    sendChunked(svc.Port(), tenant, body, boundary, 1 << 20, body.size() * at / 100);
    EXPECT_TRUE(platform::testing::Eventually([&] { return failures() > failed; })) << at << svc.Output();
    failed = failures();
    EXPECT_TRUE(platform::testing::Eventually([&] { return json::parse(usageValue(tenant))["usedOssSize"] == 4; }))
        << at << ": " << usageValue(tenant);
    EXPECT_TRUE(platform::testing::Eventually([&] {
      return uploadsInProgress("tenantid-" + std::to_string(tenant)) == 0;
    })) << at;
    EXPECT_EQ(rows(tenant), "1") << at;
  }
  {
    // Past server.clientMaxBodySize mid-stream: aborted, the charge back, 500 as for a body held whole.
    // The large run's limit would write a GiB of parts first, which the store keeps until its garbage
    // collection (hours later by default): there the case runs against a service of the small limit.
    std::optional<Service> small;
    if (large) small.emplace(multipartSettings());
    const Service& limited = large ? *small : svc;
    const std::size_t limit = static_cast<std::size_t>(std::stoll(large ? multipartSettings().maxBody : o.maxBody));
    const auto tenant = freshTenant();
    const auto over = ht::MultipartBody({{"file", patterned(limit + 1, 8), "big.png", "image/png"}}, boundary);
    auto r = sendChunked(limited.Port(), tenant, over, boundary, 1 << 20);
    EXPECT_EQ(r.status, 500) << r.error;
    EXPECT_EQ(r.body, "Read from request Body failed");
    expectNothingStored(tenant, 0, limited);
  }
}

// The quota is checked before the first byte reaches the store. A file past one window is checked with
// its bound (the declared length less the form around it), so a tenant whose remaining capacity lies
// between the file's real size and that bound is refused at once, and told so before the body ends; a
// file within one window is checked with its exact size, so exactly the remaining capacity passes.
TEST(Upload, TheQuotaHoldsBeforeTheFirstByteWithTheBoundOrTheExactSize) {
  Service svc(multipartSettings());
  const std::string boundary = "e2e-boundary-quota";
  auto setUsage = [](std::uint64_t tenant, std::int64_t used, std::int64_t capacity) {
    const json v{{"tenantId", tenant}, {"usedOssSize", used}, {"totalOssSize", capacity}};
    ASSERT_FALSE(
        kv().Set(platform::base::Context::Background(), usageKey(tenant), v.dump(), std::chrono::seconds(600)));
  };
  {
    const auto tenant = freshTenant();
    const std::string content = patterned(3 * kPart, 1);
    // A field after the file makes the bound 1 MiB larger than the file.
    const auto body = ht::MultipartBody(
        {{"file", content, "q.png", "image/png"}, {"note", std::string(1 << 20, 'n'), "", ""}}, boundary);
    setUsage(tenant, 100, 100 + static_cast<std::int64_t>(content.size()) + 1000);
    auto r = ht::Request(svc.Port(), "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary,
                         userHeader(tenant));
    EXPECT_EQ(envelope(r)["message"], "存储服务内存不足") << r.body;
    EXPECT_EQ(r.Header("connection"), "close");
    expectNothingStored(tenant, 100, svc);
  }
  {
    const auto tenant = freshTenant();
    const std::string content = patterned(kWindow, 2);
    setUsage(tenant, 100, 100 + static_cast<std::int64_t>(content.size()));
    auto e = envelope(upload(svc.Port(), tenant, "exact.png", content));
    EXPECT_EQ(e["code"], 0) << e.dump();
    EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], 100 + content.size());
  }
}

// Connections that declare large bodies and send nothing hold none of the body budget: a small upload
// beside four of them is served at once.
TEST(Upload, IdleConnectionsDeclaringLargeBodiesHoldNothing) {
  Settings o = multipartSettings();
  o.maxBody = std::to_string(std::size_t{300} << 20);
  Service svc(o);
  std::vector<std::unique_ptr<ht::Connection>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<ht::Connection>(svc.Port()));
    idle.back()->Send(
        "POST /file/uploadFile HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b"
        "\r\nContent-Length: 268435456\r\n\r\n");
  }
  const auto tenant = freshTenant();
  const auto started = std::chrono::steady_clock::now();
  auto e = envelope(upload(svc.Port(), tenant, "small.txt", "small"));
  EXPECT_EQ(e["code"], 0) << e.dump() << svc.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(Upload, StartRefusesABodyLimitBeyondTenThousandParts) {
  const std::uint16_t port = FreePort();
  Settings o = multipartSettings();
  o.maxBody = std::to_string(10000 * kPart + 1);
  OssProcess proc(configFor(port, o));
  EXPECT_EQ(proc.Wait(), 1) << proc.Output();
  EXPECT_NE(proc.Output().find("server.clientMaxBodySize"), std::string::npos) << proc.Output();
  EXPECT_NE(proc.Output().find("oss.partSize"), std::string::npos) << proc.Output();
}

TEST(Upload, QuotaGivenBackAndObjectRemovedAfterAFailedInsert) {
  Service svc;
  const auto tenant = freshTenant();
  ASSERT_EQ(envelope(upload(svc.Port(), tenant, "a.txt", "abcd"))["code"], 0);
  const std::string check = "e2e_refuse_" + std::to_string(tenant);
  // NOT VALID makes PostgreSQL skip the rows already in the table, where the tenant's first upload
  // would violate the check, while new inserts are still tested. The condition names one tenant,
  // so others can go on inserting.
  servers().Sql("ALTER TABLE file ADD CONSTRAINT " + check + " CHECK (tenant_id <> " + std::to_string(tenant) +
                ") NOT VALID");
  auto e = envelope(upload(svc.Port(), tenant, "b.txt", "efgh"));
  // Dropped before any assertion, because the table is shared with the other tests and outlives
  // this one.
  servers().Sql("ALTER TABLE file DROP CONSTRAINT " + check);
  EXPECT_EQ(e["code"], 50) << e.dump();
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], 4) << svc.Output();
  // Only the first object is left in the bucket.
  const auto listing = servers().SignedGet("/tenantid-" + std::to_string(tenant));
  std::size_t keys = 0;
  for (auto p = listing.find("<Key>"); p != std::string::npos; p = listing.find("<Key>", p + 1)) ++keys;
  EXPECT_EQ(keys, 1u) << listing;
}

TEST(Upload, TwoInstancesRacingOnOneTenant) {
  Service a, b;  // 1 MiB each way
  // 700 KiB is 716800 bytes: one part fits into 1 MiB, two make 1433600 and do not. The instances
  // are separate processes, so a lock inside one of them could not keep both uploads from being
  // accepted.
  const std::string part(std::size_t{700} * 1024, 'r');
  // Several rounds give the race more chances to show, each with a fresh tenant because the
  // previous one is nearly full.
  for (int round = 0; round < 4; ++round) {
    const auto tenant = freshTenant();
    auto fa = std::async(std::launch::async, [&] { return envelope(upload(a.Port(), tenant, "a.txt", part)); });
    auto fb = std::async(std::launch::async, [&] { return envelope(upload(b.Port(), tenant, "b.txt", part)); });
    const auto ra = fa.get();
    const auto rb = fb.get();
    const int accepted = (ra["code"] == 0) + (rb["code"] == 0);
    EXPECT_EQ(accepted, 1) << ra.dump() << "\n" << rb.dump();
    EXPECT_EQ(rows(tenant), "1");
    // Exactly one part is counted, so the refused upload left nothing in the total.
    EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], part.size());
  }
}

TEST(Upload, TwoFirstUploadsOfATenantBothSucceed) {
  Service svc;
  const auto tenant = freshTenant();
  // Both requests may find nothing prepared for the tenant, so each must cope with the other
  // having just created it. One byte apiece keeps the capacity out of the question.
  auto fa = std::async(std::launch::async, [&] { return envelope(upload(svc.Port(), tenant, "a.txt", "a")); });
  auto fb = std::async(std::launch::async, [&] { return envelope(upload(svc.Port(), tenant, "b.txt", "b")); });
  EXPECT_EQ(fa.get()["code"], 0);
  EXPECT_EQ(fb.get()["code"], 0);
}

}  // namespace

namespace {

// Readiness follows the object store through the service's own client: a paused gateway (SIGSTOP: it
// neither answers nor refuses) is named, and readiness comes back when it resumes.
TEST(Upload, ReadinessNamesThePausedObjectStoreAndRecovers) {
  Settings o;
  o.adminPort = FreePort();
  Service svc(o);
  auto ready = [&] { return ht::Request(o.adminPort, "GET", "/readyz"); };
  ASSERT_TRUE(platform::testing::Eventually([&] { return ready().status == 200; })) << ready().body << svc.Output();

  const pid_t gateway = platform::testing::PidFrom(Env("OSS_TEST_STATE") + "/s3/run/client.rgw.a.pid");
  ASSERT_GT(gateway, 1);
  ::kill(gateway, SIGSTOP);
  const bool named =
      platform::testing::Eventually([&] { return ready().body == R"({"status":"not ready","failed":["s3"]})"; });
  const auto paused = ready();
  ::kill(gateway, SIGCONT);
  EXPECT_TRUE(named) << paused.body;
  EXPECT_EQ(paused.status, 503);
  EXPECT_TRUE(platform::testing::Eventually([&] { return ready().status == 200; })) << ready().body;
}

// A flush in progress when the process is told to stop, its statement held by a database that stops
// answering (behind a proxy that holds what it is sent, as SIGSTOP would): the process still ends in
// time with status 0, the flush failing with a deadline error, then the pools close in order. The
// totals stay in Redis; the next instance's flush writes them, each exactly once.
TEST(Upload, AFlushHeldAtTheShutDownIsCutAtItsDeadlineAndTheTotalsSurvive) {
  constexpr int kDb = 9;  // a Redis database of its own: only this test's totals are flushed
  static platform::redis::Client usage([] {
    platform::redis::Options o;
    o.address = servers().redis;
    o.db = kDb;
    return o;
  }());
  const auto ctx = platform::base::Context::Background();
  const auto tenant = freshTenant();
  auto setUsed = [&](int used) {
    const json v{
        {"tenantId", tenant}, {"usedOssSize", used}, {"totalOssSize", 1 << 20}, {"creator", "e2e"}, {"updater", "e2e"}};
    ASSERT_FALSE(usage.Set(ctx, usageKey(tenant), v.dump(), std::chrono::hours(1)));
  };
  auto row = [&] {
    return servers().Sql("SELECT used_oss_size FROM tenant_oss_total WHERE tenant_id = " + std::to_string(tenant));
  };
  auto configWith = [&](std::uint16_t port, std::uint16_t pgPort) {
    std::string dsn = servers().Dsn();
    const auto host = dsn.find("127.0.0.1:");
    dsn.replace(host, dsn.find('/', host) - host, "127.0.0.1:" + std::to_string(pgPort));
    std::string c = configFor(port, {});
    c.replace(c.find(servers().Dsn()), servers().Dsn().size(), dsn);
    c.replace(c.find("  name: oss-e2e\n"), 0, "  shutdownTimeout: 1s\n");
    c.replace(c.find("\ndatabase:"), 0, "\n    db: " + std::to_string(kDb));
    return c + "  usageFlushInterval: 300ms\n";
  };
  const auto pgPort = static_cast<std::uint16_t>(std::stoi(servers().pgPort));

  setUsed(100);
  {
    FaultProxy pg(pgPort, FaultProxy::Protocol::kPostgres);
    const std::uint16_t port = FreePort();
    OssProcess a(configWith(port, pg.Port()));
    ASSERT_TRUE(a.WaitListening(port)) << a.Output();
    ASSERT_TRUE(platform::testing::Eventually([&] { return row() == "100"; })) << row() << "\n" << a.Output();

    // The next flush reads 250 (or 100, if it had begun) and its statement goes no further than the proxy.
    pg.Stall();
    setUsed(250);
    ASSERT_TRUE(platform::testing::Eventually([&] { return pg.HeldBytes() > 0; })) << a.Output();
    const auto signalled = std::chrono::steady_clock::now();
    a.Signal(SIGTERM);
    EXPECT_EQ(a.Wait(), 0) << a.Output();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(15)) << "a hang guard, not a timing";
    const std::string out = a.Output();
    std::size_t at = 0;
    for (const char* line : {"UpdateUsedOssSize err: ", "context deadline exceeded", "closed database group default (",
                             "closed redis default (", "closed the object store client ("}) {
      const std::size_t found = out.find(line, at);
      EXPECT_NE(found, std::string::npos) << "\"" << line << "\" missing or out of order\n" << out;
      if (found != std::string::npos) at = found;
    }
    EXPECT_EQ(row(), "100") << "the held statement has not reached the database";
    // The held statement goes on now and may still be run: it copies a total, it adds none.
    pg.Resume();
  }
  auto kept = usage.Get(ctx, usageKey(tenant));
  ASSERT_TRUE(kept);
  EXPECT_EQ(json::parse(*kept)["usedOssSize"], 250);

  const std::uint16_t port = FreePort();
  OssProcess b(configWith(port, pgPort));
  ASSERT_TRUE(b.WaitListening(port)) << b.Output();
  EXPECT_TRUE(platform::testing::Eventually([&] { return row() == "250"; })) << row() << "\n" << b.Output();
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(), 0) << b.Output();
}

// The service with its object store behind a proxy that counts the requests, and
// oss.bucketCheckInterval as given.
struct Counted {
  FaultProxy proxy{servers().S3Port(), FaultProxy::Protocol::kHttp};
  Service svc;
  explicit Counted(const std::string& interval, Settings o = counted())
      : svc([this, &interval, &o] {
          o.s3 = "127.0.0.1:" + std::to_string(proxy.Port());
          o.bucketCheckInterval = interval;
          return o;
        }()) {}
  static Settings counted() {
    Settings o;
    o.capacity = "100";
    return o;
  }

  // The requests about one tenant's bucket so far, by name ("HEAD /tenantid-7").
  std::map<std::string, int> Of(std::uint64_t tenant) const {
    const std::string path = " /tenantid-" + std::to_string(tenant);
    std::map<std::string, int> out;
    for (const auto& [name, n] : proxy.Requests()) {
      const std::size_t at = name.find(path);
      if (at == std::string::npos) continue;
      const std::size_t after = at + path.size();
      if (after == name.size() || name[after] == '/' || name[after] == '?') out[name] = n;
    }
    return out;
  }
  // An upload that succeeds; its object key.
  std::string Upload(std::uint64_t tenant, const std::string& content) {
    auto e = envelope(upload(svc.Port(), tenant, "f.txt", content));
    EXPECT_EQ(e["code"], 0) << e.dump() << svc.Output();
    return e["data"]["fileURL"].is_string() ? e["data"]["fileURL"].get<std::string>() : "";
  }
};

using Counts = std::map<std::string, int>;

// Requests by name for tenant `t`'s bucket b: how many bucket checks, policy reads, object PUTs,
// bucket makes and policy writes.
Counts counts(std::uint64_t t, int heads, int policyReads, int puts, int makes = 0, int policyWrites = 0) {
  const std::string b = "/tenantid-" + std::to_string(t);
  Counts c;
  if (heads > 0) c["HEAD " + b] = heads;
  if (policyReads > 0) c["GET " + b + "?policy"] = policyReads;
  if (puts > 0) c["PUT " + b + "/*"] = puts;
  if (makes > 0) c["PUT " + b] = makes;
  if (policyWrites > 0) c["PUT " + b + "?policy"] = policyWrites;
  return c;
}

int anonymousGet(std::uint64_t tenant, const std::string& key) {
  return ht::Request(servers().S3Port(), "GET", "/tenantid-" + std::to_string(tenant) + key).status;
}

// Empties the tenant's bucket of `keys` and deletes it, behind the service's back.
void deleteBucket(std::uint64_t tenant, const std::vector<std::string>& keys) {
  const auto ctx = platform::base::Context::Background();
  const std::string bucket = "tenantid-" + std::to_string(tenant);
  for (const auto& key : keys) ASSERT_FALSE(s3().DeleteObject(ctx, bucket, key.substr(1)));
  servers().SignedGet("/" + bucket, "DELETE");
  auto exists = s3().BucketExists(ctx, bucket);
  ASSERT_TRUE(exists) << exists.error().Text();
  ASSERT_FALSE(*exists);
}

TEST(BucketCheck, AtZeroEveryUploadChecksTheBucketAndReadsThePolicy) {
  Counted c("0");
  const auto tenant = freshTenant();
  c.Upload(tenant, "one");
  c.Upload(tenant, "two");
  // The first made the bucket and set the policy; the second found both in place.
  EXPECT_EQ(c.Of(tenant), counts(tenant, 2, 2, 2, 1, 1));
}

TEST(BucketCheck, WithinTheIntervalAnUploadIsThePutAlone) {
  Counted c("60s");
  const auto t = freshTenant();
  std::vector<std::string> keys;
  for (const char* content : {"one", "two", "three"}) keys.push_back(c.Upload(t, content));
  EXPECT_EQ(c.Of(t), counts(t, 1, 1, 3, 1, 1));

  // Emptied and deleted behind the service within the interval: the next upload finds the bucket gone
  // at its PUT, makes it again with its policy and stores the object.
  ASSERT_NO_FATAL_FAILURE(deleteBucket(t, keys));
  const std::string key = c.Upload(t, "four");
  EXPECT_EQ(c.Of(t), counts(t, 2, 2, 5, 2, 2)) << c.svc.Output();
  EXPECT_EQ(anonymousGet(t, key), 200);
  // Checked again just now: the next one is the PUT alone.
  c.Upload(t, "five");
  EXPECT_EQ(c.Of(t), counts(t, 2, 2, 6, 2, 2));
}

TEST(BucketCheck, ABucketGoneBeforeAMultipartUploadStartsIsMadeAgainAndTheFileSent) {
  Counted c("60s", multipartSettings());
  const auto t = freshTenant();
  const std::string b = "/tenantid-" + std::to_string(t);
  ASSERT_NO_FATAL_FAILURE(deleteBucket(t, {c.Upload(t, "one")}));

  // Larger than a part: CreateMultipartUpload meets the missing bucket before any byte has been sent,
  // and the whole path runs once more with the file still held.
  const std::string content = patterned(kPart + 1, 7);
  auto r = upload(c.svc.Port(), t, "big.png", content);
  auto e = envelope(r);
  ASSERT_EQ(e["code"], 0) << r.body << c.svc.Output();
  Counts want = counts(t, 2, 2, 1, 2, 2);
  want["POST " + b + "/*?uploads"] = 2;
  want["PUT " + b + "/*?partNumber&uploadId"] = 2;
  want["POST " + b + "/*?uploadId"] = 1;
  EXPECT_EQ(c.Of(t), want) << c.svc.Output();
  EXPECT_NE(c.svc.Output().find("桶已不存在, 重新检查后再上传"), std::string::npos) << c.svc.Output();
  const std::string key = e["data"]["fileURL"];
  const auto back = ht::Request(servers().S3Port(), "GET", b + key);
  EXPECT_EQ(back.status, 200);
  EXPECT_TRUE(back.body == content) << "read back " << back.body.size() << " bytes";
  EXPECT_EQ(uploadsInProgress(b.substr(1)), 0u);
}

TEST(BucketCheck, ConcurrentFirstUploadsOfOneTenant) {
  // Four at once: the tenant's lock takes more callers than that only with retries a loaded machine may
  // exhaust ("锁重试次数耗尽"), which is the lock's matter, not the bucket's.
  constexpr int kUploads = 4;
  Counted c("60s");
  const auto u = freshTenant();
  std::vector<std::future<std::string>> all;
  for (int i = 0; i < kUploads; ++i) {
    all.push_back(std::async(std::launch::async, [&c, u, i] { return c.Upload(u, "c" + std::to_string(i)); }));
  }
  std::vector<std::string> keys;
  for (auto& f : all) keys.push_back(f.get());
  const auto ctx = platform::base::Context::Background();
  const std::string bucket = "tenantid-" + std::to_string(u);
  auto policy = s3().GetBucketPolicy(ctx, bucket);
  ASSERT_TRUE(policy) << policy.error().Text();
  EXPECT_EQ(*policy, publicRead(bucket));
  for (const auto& key : keys) EXPECT_EQ(anonymousGet(u, key), 200) << key;
  const std::string puts = "PUT /" + bucket + "/*";
  auto before = c.Of(u);
  EXPECT_EQ(before[puts], kUploads);
  c.Upload(u, "after");
  auto after = c.Of(u);
  EXPECT_EQ(after[puts], kUploads + 1);
  after[puts] = kUploads;
  EXPECT_EQ(after, before) << "the upload after the first ones checked nothing";
}

// Time since `since`.
std::chrono::milliseconds elapsed(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
}

TEST(BucketCheck, AfterTheIntervalTheBucketIsCheckedAgain) {
  constexpr auto kInterval = std::chrono::seconds(2);
  Counted c("2s");
  const auto t = freshTenant();
  const auto firstCheck = std::chrono::steady_clock::now();
  std::vector<std::string> keys{c.Upload(t, "one")};
  ASSERT_EQ(c.Of(t), counts(t, 1, 1, 1, 1, 1));

  // Made again without the policy behind the service: within the interval uploads succeed and their
  // objects answer 403; the first upload after it sets the policy again.
  ASSERT_NO_FATAL_FAILURE(deleteBucket(t, keys));
  ASSERT_FALSE(s3().MakeBucket(platform::base::Context::Background(), "tenantid-" + std::to_string(t)));
  const std::string within = c.Upload(t, "two");
  if (elapsed(firstCheck) < kInterval) {
    EXPECT_EQ(c.Of(t), counts(t, 1, 1, 2, 1, 1));
    EXPECT_EQ(anonymousGet(t, within), 403);
  }
  // Uploads until one checks; none does before the interval has passed since the first check.
  std::string key;
  const bool checked = platform::testing::Eventually([&] {
    key = c.Upload(t, "again");
    return c.Of(t)["HEAD /tenantid-" + std::to_string(t)] == 2;
  });
  ASSERT_TRUE(checked) << c.svc.Output();
  EXPECT_GE(elapsed(firstCheck), kInterval);
  EXPECT_EQ(c.Of(t)["PUT /tenantid-" + std::to_string(t) + "?policy"], 2);
  EXPECT_EQ(anonymousGet(t, key), 200);
  EXPECT_EQ(anonymousGet(t, within), 200);
}

// The three records of a tenant's uploads (its objects, its rows in "file", its running total) and the
// "uncertain" lines the service wrote about them.
struct Ledger {
  std::set<std::string> objects;                                // object keys, as "file_url" holds them ("/...")
  std::map<std::string, std::int64_t> rows;                     // file_url -> file_size
  std::int64_t total = -1;                                      // usedOssSize of the usage key (-1: no key)
  std::vector<std::pair<std::string, std::int64_t>> uncertain;  // key named (may be ""), bytes kept

  static Ledger Of(std::uint64_t tenant, const std::string& output) {
    Ledger l;
    const std::string bucket = "tenantid-" + std::to_string(tenant);
    const std::string listing = servers().SignedGet("/" + bucket);
    for (auto p = listing.find("<Key>"); p != std::string::npos; p = listing.find("<Key>", p + 1)) {
      l.objects.insert("/" + listing.substr(p + 5, listing.find("</Key>", p) - p - 5));
    }
    std::istringstream rows(
        servers().Sql("SELECT file_url || ' ' || file_size FROM file WHERE tenant_id = " + std::to_string(tenant)));
    for (std::string line; std::getline(rows, line);) {
      const auto sp = line.rfind(' ');
      if (sp != std::string::npos) l.rows[line.substr(0, sp)] = std::stoll(line.substr(sp + 1));
    }
    const std::string v = usageValue(tenant);
    if (!v.empty() && v[0] == '{') l.total = json::parse(v)["usedOssSize"].get<std::int64_t>();
    std::istringstream lines(output);
    // "...不确定... 存储容量 N 字节: bucket B key K: ..."
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("存储容量 ");
      if (line.find("不确定") == std::string::npos || at == std::string::npos) continue;
      std::istringstream fields(line.substr(at + std::string("存储容量 ").size()));
      std::int64_t bytes = 0;
      std::string unit, bucketWord, named, keyWord, key;
      fields >> bytes >> unit >> bucketWord >> named >> keyWord;
      std::getline(fields, key);
      key = key.substr(key.find_first_not_of(' ') == std::string::npos ? key.size() : key.find_first_not_of(' '));
      key = key.substr(0, key.find(':'));
      if (named == bucket) l.uncertain.emplace_back(key, bytes);
    }
    return l;
  }

  // Objects, rows and total agree, or the "uncertain" lines name exactly the difference: every object
  // without a row by its key, and the bytes charged beyond the rows by the sizes of the lines whose key
  // has no row (a line may name a write that did commit: its row settles it). A row without its object
  // is never allowed.
  bool Holds() const {
    std::int64_t rowBytes = 0;
    for (const auto& [key, size] : rows) {
      if (!objects.contains(key)) return false;
      rowBytes += size;
    }
    std::set<std::string> named;
    std::int64_t namedBytes = 0;
    for (const auto& [key, size] : uncertain) {
      named.insert(key);
      if (!rows.contains(key)) namedBytes += size;
    }
    for (const auto& key : objects) {
      if (!rows.contains(key) && !named.contains(key)) return false;
    }
    return total - rowBytes == namedBytes;
  }
};

// The ledger's fault rows: each breaks the path of one upload at one step, through a fault proxy of its
// own in front of Redis, PostgreSQL and the object store.
struct LedgerFaults {
  using P = FaultProxy::Point;
  using A = FaultProxy::Action;
  struct Armed {
    FaultProxy* proxy;
    std::function<FaultProxy::Fault(const std::string& tenant)> fault;
  };
  struct Row {
    const char* where;
    std::vector<Armed> faults;
    std::function<void()> before;  // besides the faults
    int code;                      // the client's answer
    bool uncertain;                // an "uncertain" line is written
    const char* logged = nullptr;  // a line the service must have written
  };

  FaultProxy redis{static_cast<std::uint16_t>(std::stoi(servers().redis.substr(servers().redis.rfind(':') + 1))),
                   FaultProxy::Protocol::kRedis};
  FaultProxy pg{static_cast<std::uint16_t>(std::stoi(servers().pgPort)), FaultProxy::Protocol::kPostgres};
  FaultProxy s3p{servers().S3Port(), FaultProxy::Protocol::kHttp};

  // A service's settings that reach the servers through the proxies.
  Settings Through(Settings o) const {
    o.redis = redis.Address();
    o.s3 = s3p.Address();
    const std::string dsn = servers().Dsn();
    const std::size_t hostAt = dsn.find("127.0.0.1:");
    o.dsn = dsn.substr(0, hostAt) + pg.Address() + dsn.substr(dsn.find('/', hostAt));
    return o;
  }
  // The faults of `row` armed for `tenant`'s upload.
  static void Arm(const Row& row, const std::string& tenant) {
    for (const auto& f : row.faults) f.proxy->Arm(f.fault(tenant));
    if (row.before) row.before();
  }
  // The armed faults taken back and every proxy passing everything again; what each fault fired.
  std::string Clear(const Row& row) {
    std::string fired;
    for (const auto& f : row.faults) {
      EXPECT_GE(f.proxy->Fired(), 1) << "the fault was met";
      fired += (fired.empty() ? "" : "+") + std::to_string(f.proxy->Fired());
      f.proxy->Disarm();
    }
    for (FaultProxy* p : {&redis, &pg, &s3p}) p->Accept();
    return fired;
  }

  std::vector<Row> Rows() {
    auto prefix = [](std::string p) { return FaultProxy::Prefix(std::move(p)); };
    auto objectPut = [](const std::string& t) {
      return [b = "PUT /tenantid-" + t + "/*"](std::string_view n) { return n == b; };
    };
    return {
        {"before the quota write: the total's read reset",
         {{&redis,
           [&](const std::string& t) { return FaultProxy::Fault{.request = prefix("GET oss:total:tenantId-" + t)}; }}},
         {},
         50,
         false},
        {"before the quota write: its SET reset unsent",
         {{&redis,
           [&](const std::string& t) { return FaultProxy::Fault{.request = prefix("SET oss:total:tenantId-" + t)}; }}},
         {},
         50,
         false},
        {"after the quota write: the SET ran, its reply lost",
         {{&redis,
           [&](const std::string& t) {
             return FaultProxy::Fault{.request = prefix("SET oss:total:tenantId-" + t), .point = P::kAfter};
           }}},
         {},
         50,
         false},
        {"after the quota write: the object store unreachable",
         {},
         [&] {
           s3p.Refuse();
           s3p.ResetAll();
         },
         50,
         false},
        {"during the object PUT: reset at byte 1200, every try",
         {{&s3p,
           [&](const std::string& t) {
             return FaultProxy::Fault{.request = objectPut(t), .times = 0, .point = P::kAtByte, .byte = 1200};
           }}},
         {},
         50,
         false},
        {"after the PUT, before its reply, every try",
         {{&s3p,
           [&](const std::string& t) {
             return FaultProxy::Fault{.request = objectPut(t), .times = 0, .point = P::kAfter, .action = A::kClose};
           }}},
         {},
         50,
         false},
        {"after the PUT, before its reply; the reconnect and the undo's delete refused",
         {{&s3p,
           [&](const std::string& t) {
             return FaultProxy::Fault{
                 .request = objectPut(t), .point = P::kAfter, .action = A::kClose, .refuse_after = true};
           }}},
         // Only the connection the upload opens afresh: the PUT goes out on it after the bucket check,
         // and libcurl has no other kept connection to send it again on.
         [&] { s3p.ResetAll(); },
         50,
         true},
        {"during the insert: reset before it",
         {{&pg, [&](const std::string&) { return FaultProxy::Fault{.request = prefix("INSERT INTO")}; }}},
         {},
         50,
         true},
        {"during the insert: its reply lost",
         {{&pg,
           [&](const std::string&) {
             return FaultProxy::Fault{.request = prefix("INSERT INTO"), .point = P::kAfter};
           }}},
         {},
         50,
         true},
        {"after the commit, before the cache drop",
         {{&redis, [&](const std::string&) { return FaultProxy::Fault{.request = prefix("SCAN")}; }}},
         {},
         0,
         false,
         "[DB] invalidation after commit failed, key sql:tenantId-"},
        {"during the undo: the give-back's lock reset",
         {{&s3p,
           [&](const std::string& t) {
             return FaultProxy::Fault{.request = objectPut(t), .times = 0, .point = P::kAfter, .action = A::kClose};
           }},
          {&redis,
           [&](const std::string& t) {
             return FaultProxy::Fault{.request = prefix("SET oss:lock:tenantId-" + t), .nth = 2};
           }}},
         {},
         50,
         true},
    };
  }
};

// The fault table: one service with a fault proxy of its own in front of Redis, PostgreSQL and the
// object store; per row a fresh tenant stores a first file, then a second upload meets the row's
// fault. Each row checks the client's answer and the ledger's invariant, and the table is printed.
TEST(Ledger, EveryFaultLeavesTheRecordsAgreeingOrNamedUncertain) {
  LedgerFaults faults;
  Settings o;
  o.capacity = "100";
  Service svc(faults.Through(o));
  auto& s3p = faults.s3p;
  const auto table = faults.Rows();

  std::ostringstream printed;
  printed << "| fault | client's answer | objects | rows | total (rows' bytes) | uncertain lines | invariant | fired | "
             "object PUTs seen |\n"
          << "|---|---|---|---|---|---|---|---|---|\n";
  const std::string second(1500, 'x');
  for (const auto& row : table) {
    SCOPED_TRACE(row.where);
    const std::uint64_t tenant = freshTenant();
    const std::string t = std::to_string(tenant);
    ASSERT_EQ(envelope(upload(svc.Port(), tenant, "a.txt", "abcd"))["code"], 0) << svc.Output();
    LedgerFaults::Arm(row, t);
    const json e = envelope(upload(svc.Port(), tenant, "b.txt", second));
    const auto puts = s3p.Requests("PUT /tenantid-" + t + "/*");
    const std::string fired = faults.Clear(row);
    // The ledger settles once the answer is out (the undo runs before it).
    const Ledger l = Ledger::Of(tenant, svc.Output());
    EXPECT_EQ(e["code"], row.code) << e.dump();
    EXPECT_EQ(!l.uncertain.empty(), row.uncertain) << svc.Output();
    EXPECT_TRUE(l.Holds()) << svc.Output();
    if (row.logged != nullptr) {
      EXPECT_NE(svc.Output().find(row.logged), std::string::npos) << svc.Output();
    }
    std::int64_t rowBytes = 0;
    for (const auto& [key, size] : l.rows) rowBytes += size;
    std::string named;
    for (const auto& [key, size] : l.uncertain) {
      named += (named.empty() ? "" : "; ") + std::to_string(size) + " B, key " + (key.empty() ? "(none)" : "named");
    }
    std::string message = e["message"].is_string() ? e["message"].get<std::string>() : e.dump();
    if (message.size() > 70) message = message.substr(0, 70) + "...";
    printed << "| " << row.where << " | " << e["code"] << " " << message << " | " << l.objects.size() << " | "
            << l.rows.size() << " | " << l.total << " (" << rowBytes << ") | " << (named.empty() ? "none" : named)
            << " | " << (l.Holds() ? "holds" : "BROKEN") << " | " << (fired.empty() ? "-" : fired) << " | "
            << (puts.empty() ? 0 : puts.begin()->second) << " |\n";
  }
  std::cout << printed.str() << std::flush;
}

// An upload sent under an Idempotency-Key (the gateway's caller header), on a fresh connection.
ht::Reply keyedUpload(std::uint16_t port, std::uint64_t tenant, const std::string& key, const std::string& name,
                      const std::string& content) {
  const std::string boundary = "e2e-boundary-7f3a";
  const auto body = ht::MultipartBody({{"file", content, name, "application/octet-stream"}}, boundary);
  return ht::Request(port, "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary,
                     userHeader(tenant) + "Idempotency-Key: " + key + "\r\n");
}

// The same upload sent on a connection of its own that waits until the answer's first bytes have
// arrived, then resets the connection with the answer unread: the client never learns it.
bool keyedUploadAnswerUnread(std::uint16_t port, std::uint64_t tenant, const std::string& key, const std::string& name,
                             const std::string& content) {
  const std::string boundary = "e2e-boundary-7f3a";
  const auto body = ht::MultipartBody({{"file", content, name, "application/octet-stream"}}, boundary);
  const std::string request =
      "POST /file/uploadFile HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; "
      "boundary=" +
      boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + userHeader(tenant) +
      "Idempotency-Key: " + key + "\r\n\r\n" + body;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool answered = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    std::size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    answered = sent == request.size() && ::poll(&p, 1, 20000) == 1 && (p.revents & POLLIN) != 0;
  }
  const linger reset{.l_onoff = 1, .l_linger = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return answered;
}

constexpr std::string_view kInProgress = "Idempotency-Key in use by a request in progress";

// The answer's members besides fileURL, with the tenant's bucket in the prefix written as "T".
json membersBesideTheKey(const json& e, std::uint64_t tenant) {
  json d = e.value("data", json::object());
  d.erase("fileURL");
  if (d.contains("fileAddressPrefix") && d["fileAddressPrefix"].is_string()) {
    std::string prefix = d["fileAddressPrefix"];
    const std::string bucket = "tenantid-" + std::to_string(tenant);
    if (const auto at = prefix.rfind(bucket); at != std::string::npos) prefix.replace(at, bucket.size(), "tenantid-T");
    d["fileAddressPrefix"] = prefix;
  }
  return d;
}

// The ledger's fault rows once more, each first attempt now sent under an Idempotency-Key, plus one
// whose answer was written but never read; then the same file sent again under the same key on a
// clean path. Whatever the first attempt left, the retry's answer is the stored file's and the tenant
// ends with exactly one object, one row and one charge for it.
TEST(Idempotency, EveryCutFirstAttemptEndsStoredOnceByTheRetry) {
  LedgerFaults faults;
  Settings o;
  o.capacity = "100";
  // The holder's expiry (handler time-out + 20 s) bounds how long a record its holder could not
  // settle answers "in progress".
  o.handlerTimeout = "2s";
  Service svc(faults.Through(o));
  auto rows = faults.Rows();
  rows.push_back({"after the answer was written, before the client read it", {}, {}, 0, false});
  const std::string second(1500, 'x');
  const std::uint64_t reference = freshTenant();
  const json clean =
      envelope(keyedUpload(svc.Port(), reference, "clean-" + std::to_string(reference), "b.txt", second));
  ASSERT_EQ(clean["code"], 0) << clean.dump() << svc.Output();

  std::ostringstream printed;
  printed << "| first attempt cut | its answer | retry's answer | objects | rows | total | one object, row, charge | "
             "fileURL the object's | members as a clean upload's |\n"
          << "|---|---|---|---|---|---|---|---|---|\n";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.where);
    const std::uint64_t tenant = freshTenant();
    const std::string t = std::to_string(tenant);
    const std::string key = "retry-" + t;
    ASSERT_EQ(envelope(upload(svc.Port(), tenant, "a.txt", "abcd"))["code"], 0) << svc.Output();
    const std::set<std::string> before = Ledger::Of(tenant, "").objects;
    std::string first;
    if (row.faults.empty() && !row.before) {
      first = keyedUploadAnswerUnread(svc.Port(), tenant, key, "b.txt", second) ? "(written, not read)" : "NONE";
    } else {
      LedgerFaults::Arm(row, t);
      const json e = envelope(keyedUpload(svc.Port(), tenant, key, "b.txt", second));
      (void)faults.Clear(row);
      first = e.is_object() ? std::to_string(e["code"].get<int>()) : "no envelope";
    }
    // A holder that could not settle its record leaves it in progress until its expiry.
    json retry;
    int inProgress = 0;
    const bool settled = platform::testing::Eventually(
        [&] {
          retry = envelope(keyedUpload(svc.Port(), tenant, key, "b.txt", second));
          if (retry.is_object() && retry.value("message", "") == kInProgress) {
            ++inProgress;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pace of a client's retries
            return false;
          }
          return true;
        },
        std::chrono::seconds(40));
    EXPECT_TRUE(settled) << svc.Output();
    const Ledger l = Ledger::Of(tenant, svc.Output());
    std::set<std::string> added;
    for (const auto& k : l.objects) {
      if (!before.contains(k)) added.insert(k);
    }
    std::int64_t rowBytes = 0;
    for (const auto& [k, size] : l.rows) rowBytes += size;
    const std::string url = retry.is_object() ? retry["data"].value("fileURL", "") : "";
    const bool once = added.size() == 1 && l.rows.size() == 2 && l.objects.size() == 2 &&
                      l.total == static_cast<std::int64_t>(4 + second.size()) && rowBytes == l.total;
    const bool sameKey = added.size() == 1 && url == *added.begin() && l.rows.contains(url);
    const bool sameMembers = membersBesideTheKey(retry, tenant) == membersBesideTheKey(clean, reference);
    EXPECT_EQ(retry["code"], 0) << retry.dump();
    EXPECT_TRUE(once) << "objects " << l.objects.size() << ", rows " << l.rows.size() << ", total " << l.total << "\n"
                      << svc.Output();
    EXPECT_TRUE(sameKey) << url;
    EXPECT_TRUE(sameMembers) << retry.dump() << " against " << clean.dump();
    std::string message =
        retry.is_object() && retry["message"].is_string() ? retry["message"].get<std::string>() : retry.dump();
    if (message.size() > 50) message = message.substr(0, 50) + "...";
    printed << "| " << row.where << " | " << first << " | " << (inProgress > 0 ? "in progress, then " : "")
            << retry["code"] << " " << message << " | " << l.objects.size() << " | " << l.rows.size() << " | "
            << l.total << " | " << (once ? "yes" : "NO") << " | " << (sameKey ? "yes" : "NO") << " | "
            << (sameMembers ? "yes" : "NO") << " |\n";
  }
  std::cout << printed.str() << std::flush;
}

// The holder of a key killed (SIGKILL) mid-upload, its path held at one step by a stalled proxy so the
// kill lands there: the same file sent at a second instance gets the in-progress answer until the
// holder's expiry (handler time-out + 20 s), then settles what the holder left and ends with one
// object, one row and one charge.
TEST(Idempotency, AHolderKilledMidUploadIsInProgressUntilItsExpiryThenSettles) {
  using P = FaultProxy::Point;
  using A = FaultProxy::Action;
  enum class Peer { kRedis, kPg, kS3 };
  struct Case {
    const char* where;
    Peer peer;
    std::function<FaultProxy::Fault(const std::string& tenant)> fault;
  };
  auto prefix = [](std::string p) { return FaultProxy::Prefix(std::move(p)); };
  auto objectPut = [](const std::string& t) {
    return [b = "PUT /tenantid-" + t + "/*"](std::string_view n) { return n == b; };
  };
  const std::vector<Case> cases = {
      {"before the quota write", Peer::kRedis,
       [&](const std::string& t) {
         return FaultProxy::Fault{.request = prefix("SET oss:total:tenantId-" + t), .action = A::kStall};
       }},
      {"during the object PUT", Peer::kS3,
       [&](const std::string& t) {
         return FaultProxy::Fault{.request = objectPut(t), .point = P::kAtByte, .byte = 1200, .action = A::kStall};
       }},
      {"after the object PUT, before its reply", Peer::kS3,
       [&](const std::string& t) {
         return FaultProxy::Fault{.request = objectPut(t), .point = P::kAfter, .action = A::kStall};
       }},
      {"during the insert, before it", Peer::kPg,
       [&](const std::string&) { return FaultProxy::Fault{.request = prefix("INSERT INTO"), .action = A::kStall}; }},
      {"after the commit, before its reply", Peer::kPg,
       [&](const std::string&) {
         return FaultProxy::Fault{.request = prefix("INSERT INTO"), .point = P::kAfter, .action = A::kStall};
       }},
  };
  Settings o;
  o.capacity = "100";
  o.handlerTimeout = "2s";
  Service second(o);
  const std::string file(1500, 'k');
  struct Run {
    std::uint64_t tenant;
    std::string key;
    std::unique_ptr<LedgerFaults> faults;
    std::unique_ptr<OssProcess> holder;
    std::future<ht::Reply> first;
    bool stalled = false;
    json early;
  };
  std::vector<Run> runs;
  runs.reserve(cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    Run& r = runs.emplace_back();
    r.tenant = freshTenant();
    r.key = "crash-" + std::to_string(r.tenant);
    r.faults = std::make_unique<LedgerFaults>();
    FaultProxy& proxy = c.peer == Peer::kRedis ? r.faults->redis : c.peer == Peer::kPg ? r.faults->pg : r.faults->s3p;
    const std::uint16_t port = FreePort();
    r.holder = std::make_unique<OssProcess>(configFor(port, r.faults->Through(o)));
    ASSERT_TRUE(r.holder->WaitListening(port)) << r.holder->Output();
    proxy.Arm(c.fault(std::to_string(r.tenant)));
    r.first =
        std::async(std::launch::async, [&r, port, &file] { return keyedUpload(port, r.tenant, r.key, "c.txt", file); });
    r.stalled = platform::testing::Eventually([&] { return proxy.Fired() >= 1; }, std::chrono::seconds(10));
    EXPECT_TRUE(r.stalled) << r.holder->Output();
    r.holder->Signal(SIGKILL);
    EXPECT_EQ(r.holder->Wait(), 128 + SIGKILL);
    (void)r.first.get();
    // The tenant's lock of a holder killed in the quota check would lapse after its 60 s; taken away
    // here instead of waited for.
    (void)kv().Del(platform::base::Context::Background(), "oss:lock:tenantId-" + std::to_string(r.tenant));
    r.early = envelope(keyedUpload(second.Port(), r.tenant, r.key, "c.txt", file));
  }

  std::ostringstream printed;
  printed << "| holder killed | retry before the expiry | after it | replayed | objects | rows | total | one object, "
             "row, charge |\n"
          << "|---|---|---|---|---|---|---|---|\n";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].where);
    Run& r = runs[i];
    EXPECT_EQ(r.early.value("message", ""), kInProgress) << r.early.dump();
    ht::Reply late;
    const bool settled = platform::testing::Eventually(
        [&] {
          late = keyedUpload(second.Port(), r.tenant, r.key, "c.txt", file);
          const json e = envelope(late);
          if (!(e.is_object() && e.value("message", "") == kInProgress)) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the pace of a client's retries
          return false;
        },
        std::chrono::seconds(40));
    const json e = envelope(late);
    EXPECT_TRUE(settled) << second.Output();
    EXPECT_EQ(e["code"], 0) << late.body << second.Output();
    const Ledger l = Ledger::Of(r.tenant, second.Output());
    const std::string url = e.is_object() && e["data"].is_object() ? e["data"].value("fileURL", "") : "";
    const bool once = l.objects.size() == 1 && l.rows.size() == 1 && l.objects.contains(url) && l.rows.contains(url) &&
                      l.total == static_cast<std::int64_t>(file.size());
    EXPECT_TRUE(once) << "objects " << l.objects.size() << ", rows " << l.rows.size() << ", total " << l.total << "\n"
                      << second.Output();
    printed << "| " << cases[i].where << " | " << r.early.value("message", r.early.dump()) << " | " << e["code"] << " "
            << e.value("message", "") << " | " << (late.Header("idempotent-replayed") == "true" ? "yes" : "no") << " | "
            << l.objects.size() << " | " << l.rows.size() << " | " << l.total << " | " << (once ? "yes" : "NO")
            << " |\n";
  }
  std::cout << printed.str() << std::flush;
}

// Uploads with an Idempotency-Key: a retry of the same file under the same key is answered from the
// first attempt's record, and stores and charges nothing more.
namespace idem = oss::service::idempotency;

ht::Reply uploadWithKey(std::uint16_t port, std::uint64_t tenant, const std::string& name, const std::string& content,
                        const std::string& key, std::uint64_t userId = 1, const std::string& user = "alice") {
  const std::string boundary = "e2e-boundary-7f3a";
  const auto body = ht::MultipartBody({{"file", content, name, "application/octet-stream"}}, boundary);
  std::string headers =
      "X-User-Info: " + json{{"id", userId}, {"userName", user}, {"tenantId", tenant}}.dump() + "\r\n";
  if (!key.empty()) headers += "Idempotency-Key: " + key + "\r\n";
  return ht::Request(port, "POST", "/file/uploadFile", body, "multipart/form-data; boundary=" + boundary, headers);
}

std::string fingerprintOf(const std::string& name, const std::string& content) {
  platform::crypto::Sha256 h;
  h.Update(idem::NamePrefix(name));
  h.Update(content);
  return h.HexDigest();
}

std::string recordKey(std::uint64_t tenant, const std::string& key, std::uint64_t userId = 1,
                      const std::string& user = "alice") {
  return idem::RecordKey(tenant, userId, user, key);
}

std::optional<idem::Record> recordOf(const std::string& redisKey) {
  auto v = kv().Get(platform::base::Context::Background(), redisKey);
  if (!v || v->empty()) return std::nullopt;
  return idem::Record::Parse(*v);
}

void putRecord(const std::string& redisKey, const idem::Record& r) {
  ASSERT_TRUE(kv().Do(platform::base::Context::Background(), {"SET", redisKey, r.Value(), "PX", "600000"}));
}

std::int64_t objectCount(std::uint64_t tenant) {
  return static_cast<std::int64_t>(Ledger::Of(tenant, "").objects.size());
}

TEST(Idempotency, ReplaySameKeyOtherFileAndOtherCallers) {
  Service svc;
  const auto tenant = freshTenant();
  const std::string key = "upload-" + std::to_string(tenant);
  auto first = uploadWithKey(svc.Port(), tenant, "report.pdf", kPdf, key);
  ASSERT_EQ(envelope(first)["code"], 0) << first.body << svc.Output();
  EXPECT_EQ(first.Header("idempotent-replayed"), "");
  const auto rec = recordOf(recordKey(tenant, key));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, idem::Record::kDone);
  EXPECT_EQ(rec->fingerprint, fingerprintOf("report.pdf", kPdf));

  // The same file again, bare or quoted: the first answer, byte for byte, and nothing stored or charged.
  for (const std::string& sent : {key, "\"" + key + "\""}) {
    auto again = uploadWithKey(svc.Port(), tenant, "report.pdf", kPdf, sent);
    EXPECT_EQ(again.body, first.body) << sent;
    EXPECT_EQ(again.Header("idempotent-replayed"), "true") << sent;
  }
  // Another file, or the same bytes under another name: refused, nothing stored.
  for (const auto& [name, content] : {std::pair{"report.pdf"s, kPdf + "x"}, std::pair{"other.pdf"s, kPdf}}) {
    auto other = uploadWithKey(svc.Port(), tenant, name, content, key);
    EXPECT_EQ(envelope(other)["code"], 50) << other.body;
    EXPECT_EQ(envelope(other)["message"], "Idempotency-Key already used for another file") << other.body;
    EXPECT_EQ(other.Header("idempotent-replayed"), "");
  }
  EXPECT_EQ(rows(tenant), "1");
  EXPECT_EQ(objectCount(tenant), 1);
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], kPdf.size());

  // The same key from another user of the tenant, and from a user of another tenant: keys of their own.
  auto bob = uploadWithKey(svc.Port(), tenant, "report.pdf", kPdf, key, 2, "bob");
  ASSERT_EQ(envelope(bob)["code"], 0) << bob.body;
  EXPECT_EQ(bob.Header("idempotent-replayed"), "");
  EXPECT_NE(envelope(bob)["data"]["fileURL"], envelope(first)["data"]["fileURL"]);
  const auto otherTenant = freshTenant();
  auto elsewhere = uploadWithKey(svc.Port(), otherTenant, "report.pdf", kPdf, key);
  ASSERT_EQ(envelope(elsewhere)["code"], 0) << elsewhere.body;
  EXPECT_EQ(elsewhere.Header("idempotent-replayed"), "");
  EXPECT_EQ(rows(tenant), "2");
  EXPECT_EQ(rows(otherTenant), "1");

  // A malformed key is refused before anything is touched; without one nothing of this reaches Redis.
  const auto plain = freshTenant();
  auto bad = uploadWithKey(svc.Port(), plain, "a.txt", "x", "a,b");
  EXPECT_EQ(envelope(bad)["code"], 50);
  EXPECT_EQ(envelope(bad)["message"], "Idempotency-Key: not a string");
  auto none = uploadWithKey(svc.Port(), plain, "a.txt", "x", "");
  EXPECT_EQ(envelope(none)["code"], 0) << none.body;
  EXPECT_EQ(none.Header("idempotent-replayed"), "");
  auto keys = kv().Keys(platform::base::Context::Background(), "idem:" + std::to_string(plain) + ":*");
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  EXPECT_EQ(rows(plain), "1");
}

// Several requests with one key at once: exactly one runs; each other one gets the in-progress answer
// or the first one's answer again. A record whose holder still runs is refused before the body is read.
TEST(Idempotency, ConcurrentRequestsWithOneKeyAndTheInProgressAnswer) {
  Service svc;
  const auto tenant = freshTenant();
  const std::string key = "race-" + std::to_string(tenant);
  std::vector<std::future<ht::Reply>> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(
        std::async(std::launch::async, [&] { return uploadWithKey(svc.Port(), tenant, "a.txt", "same", key); }));
  }
  int ran = 0, replayed = 0, busy = 0;
  std::set<std::string> urls;
  for (auto& f : sent) {
    const ht::Reply r = f.get();
    const json e = envelope(r);
    ASSERT_TRUE(e.is_object()) << r.status << " " << r.body << r.error << svc.Output();
    if (e["code"] == 0) {
      (r.Header("idempotent-replayed") == "true" ? replayed : ran)++;
      urls.insert(e["data"]["fileURL"].get<std::string>());
    } else {
      EXPECT_EQ(e["message"], "Idempotency-Key in use by a request in progress") << r.body;
      ++busy;
    }
  }
  EXPECT_EQ(ran, 1) << replayed << " replayed, " << busy << " busy";
  EXPECT_EQ(urls.size(), 1U);
  EXPECT_EQ(rows(tenant), "1");
  EXPECT_EQ(json::parse(usageValue(tenant))["usedOssSize"], 4);

  // A holder that still runs (its expiry ahead): refused at once, with most of the body still unsent.
  const auto busyTenant = freshTenant();
  idem::Record held;
  held.state = std::string(idem::Record::kInProgress);
  held.token = "other-holder";
  held.holderExpiry = idem::NowMs() + 60000;
  putRecord(recordKey(busyTenant, key), held);
  ht::Connection c(svc.Port());
  const std::string boundary = "b";
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  ASSERT_TRUE(c.Send("POST /file/uploadFile HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                     boundary + "\r\nContent-Length: 8000000\r\n" +
                     "X-User-Info: " + json{{"id", 1}, {"userName", "alice"}, {"tenantId", busyTenant}}.dump() +
                     "\r\nIdempotency-Key: " + key + "\r\n\r\n" + head + std::string(1000, 'z')));
  const ht::Reply r = c.Read();
  ASSERT_TRUE(envelope(r).is_object()) << r.status << " " << r.body << r.error << svc.Output();
  EXPECT_EQ(envelope(r)["message"], "Idempotency-Key in use by a request in progress") << r.body << r.error;
  EXPECT_EQ(r.Header("connection"), "close");
  EXPECT_EQ(recordOf(recordKey(busyTenant, key))->token, "other-holder");
  EXPECT_EQ(usageValue(busyTenant), "");
}

// A record lives oss.idempotencyTTL from its last write; once it has lapsed, the key is a new upload.
TEST(Idempotency, ARecordLivesItsTTLAndAfterItTheKeyIsNew) {
  const std::uint16_t port = FreePort();
  std::string config = configFor(port, {});
  config += "  idempotencyTTL: 2m\n";
  OssProcess p(config);
  ASSERT_TRUE(p.WaitListening(port)) << p.Output();
  const auto tenant = freshTenant();
  const std::string key = "ttl-" + std::to_string(tenant);
  auto first = uploadWithKey(port, tenant, "a.txt", "abc", key);
  ASSERT_EQ(envelope(first)["code"], 0) << first.body << p.Output();
  const std::string rk = recordKey(tenant, key);
  auto ttl = kv().Do(platform::base::Context::Background(), {"PTTL", rk});
  ASSERT_TRUE(ttl);
  EXPECT_GT(ttl->integer, 100000);
  EXPECT_LE(ttl->integer, 120000);
  // Its lapse, brought forward.
  ASSERT_TRUE(kv().Do(platform::base::Context::Background(), {"PEXPIRE", rk, "1"}));
  ASSERT_TRUE(platform::testing::Eventually([&] { return !recordOf(rk); }));
  auto again = uploadWithKey(port, tenant, "a.txt", "abc", key);
  ASSERT_EQ(envelope(again)["code"], 0) << again.body;
  EXPECT_EQ(again.Header("idempotent-replayed"), "");
  EXPECT_NE(envelope(again)["data"]["fileURL"], envelope(first)["data"]["fileURL"]);
  EXPECT_EQ(rows(tenant), "2");

  // Out of range: start-up stops, naming the key.
  for (const char* bad : {"59s", "8d"}) {
    const std::uint16_t q = FreePort();
    OssProcess refused(configFor(q, {}) + "  idempotencyTTL: " + bad + "\n");
    EXPECT_NE(refused.Wait(std::chrono::seconds(20)), 0) << bad;
    EXPECT_NE(refused.Output().find("oss.idempotencyTTL"), std::string::npos) << bad << "\n" << refused.Output();
  }
}

// A record whose holder is gone (in progress past its holder expiry) or whose outcome is unknown is
// taken over and settled before the body is read: the first attempt's row makes it done with that
// file's answer; its object without a row gets its row, then done; with neither, its charge goes back
// and the retry is a new upload. Each way: one object, one row, one charge.
TEST(Idempotency, TakeOverSettlesEachWay) {
  Service svc;
  const auto ctx = platform::base::Context::Background();
  const std::string name = "notes.txt";
  const std::string content = "the first attempt's bytes";
  const auto size = static_cast<std::int64_t>(content.size());
  enum class Left { kRowAndObject, kObjectOnly, kNothing };
  for (Left left : {Left::kRowAndObject, Left::kObjectOnly, Left::kNothing}) {
    const auto tenant = freshTenant();
    const std::string bucket = "tenantid-" + std::to_string(tenant);
    const std::string key = "settle-" + std::to_string(tenant);
    std::string objectKey;
    if (left == Left::kRowAndObject) {
      // A clean upload stands for the first attempt that stored everything and lost its answer.
      auto stored = upload(svc.Port(), tenant, name, content);
      ASSERT_EQ(envelope(stored)["code"], 0) << stored.body;
      objectKey = envelope(stored)["data"]["fileURL"];
    } else {
      ASSERT_FALSE(s3().MakeBucket(ctx, bucket));
      objectKey = "/2026-01-01/" + std::to_string(tenant) + "-first.txt";
      if (left == Left::kObjectOnly) {
        ASSERT_FALSE(s3().PutObject(ctx, bucket, objectKey.substr(1), content));
      }
      // The first attempt's charge.
      ASSERT_FALSE(kv().Set(ctx, usageKey(tenant),
                            json{{"tenantId", tenant},
                                 {"usedOssSize", size},
                                 {"totalOssSize", 1048576},
                                 {"creator", "alice"},
                                 {"updater", "alice"}}
                                .dump(),
                            std::chrono::seconds(600)));
    }
    idem::Record r;
    r.state = std::string(left == Left::kObjectOnly ? idem::Record::kUnknown : idem::Record::kInProgress);
    r.token = "crashed-holder";
    r.holderExpiry = idem::NowMs() - 1000;
    r.bucket = bucket;
    r.objectKey = objectKey;
    r.size = size;
    r.fingerprint = fingerprintOf(name, content);
    r.fileName = name;
    r.charged = size;
    putRecord(recordKey(tenant, key), r);

    auto retry = uploadWithKey(svc.Port(), tenant, name, content, key);
    const json e = envelope(retry);
    ASSERT_EQ(e["code"], 0) << retry.body << svc.Output();
    if (left == Left::kNothing) {
      EXPECT_NE(e["data"]["fileURL"], objectKey);
      EXPECT_EQ(retry.Header("idempotent-replayed"), "");
    } else {
      EXPECT_EQ(e["data"]["fileURL"], objectKey);
      EXPECT_EQ(retry.Header("idempotent-replayed"), "true");
    }
    EXPECT_EQ(e["data"]["fileSize"], size);
    EXPECT_EQ(e["data"]["fileName"], name);
    EXPECT_EQ(e["data"]["fileFormat"], "txt");
    EXPECT_EQ(e["data"]["fileAddressPrefix"], "http://" + servers().s3 + "/" + bucket);
    const Ledger l = Ledger::Of(tenant, svc.Output());
    EXPECT_EQ(l.objects.size(), 1U) << static_cast<int>(left);
    EXPECT_EQ(l.rows.size(), 1U) << static_cast<int>(left);
    EXPECT_EQ(l.total, size) << static_cast<int>(left);
    EXPECT_TRUE(l.uncertain.empty()) << static_cast<int>(left);
    const auto after = recordOf(recordKey(tenant, key));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->state, idem::Record::kDone);
    // The next retry is a replay of the same answer.
    auto next = uploadWithKey(svc.Port(), tenant, name, content, key);
    EXPECT_EQ(next.body, retry.body);
    EXPECT_EQ(next.Header("idempotent-replayed"), "true");
  }
}

// Last in the suite, so the answers of the cases above (success and refusals, recorded through
// OSS_TEST_REPLY_LOG with those of every suite that ran before) are held to the description.
TEST(ApiDescription, TellsClientsTheTruth) {
  const std::uint64_t tenant = freshTenant();
  const std::uint16_t port = FreePort();
  std::string config = configFor(port, Settings{});
  config +=
      "token:\n  keyPrefix: \"e2e:tok:\"\n  encryptKey: \"0123456789abcdef0123456789abcdef\"\n"
      "  iv: \"fedcba9876543210\"\n  signKey: \"e2e-sign-key\"\n";
  OssProcess svc(config);
  ASSERT_TRUE(svc.WaitListening(port)) << svc.Output();
  const std::string dir = Env("OSS_TEST_STATE") + "/api-check";
  Shell("mkdir -p " + quote(dir));
  { std::ofstream(dir + "/config.yaml") << config; }
  const std::string token = Shell(quote(Env("OSS_BIN_DIR") + "/oss-token") + " --user api-client --tenant " +
                                  std::to_string(tenant) + " --config " + quote(dir + "/config.yaml"));
  ASSERT_FALSE(token.empty());
  const std::string user = json{{"id", 7}, {"userName", "api-gateway"}, {"tenantId", tenant}}.dump();
  const std::string out =
      Shell("OSS_API_URL=http://127.0.0.1:" + std::to_string(port) + " OSS_API_TOKEN=" + quote(token) +
            " OSS_API_USER_INFO=" + quote(user) + " node " +
            quote(Env("OSS_SOURCE_DIR") + "/tools/api-check/check.js") + " " + quote(dir) + " 2>&1; echo \"exit $?\"");
  EXPECT_NE(out.find("api-check: ok\nexit 0"), std::string::npos) << out << "\n" << svc.Output();
  EXPECT_NE(out.find("bearer: stored at"), std::string::npos) << out;
  EXPECT_NE(out.find("gateway: stored at"), std::string::npos) << out;
}

}  // namespace
