// What an upload does at the object store, with the project's S3 client, from N concurrent clients, and
// uploads of the same size through the service and through other upload servers:
//   upload:    as the service sends them: the bucket check and the policy read together on two
//              connections, then what they call for (make the bucket, set the policy), then the object:
//              one PUT up to --part-size, above it a multipart upload in parts of --part-size with
//              --part-concurrency in flight (the service's oss.partSize and oss.partConcurrency);
//   slowack:   the same as upload by a client that leaves the ACK of an answer's head to the kernel's
//              delayed ACK, as clients other than the project's do (to show a gateway's tcp_nodelay);
//   put:       the PUT alone (the reference: the least an upload can cost at the store);
//   uploadowed, putowed: upload and put with the work the service owes an upload besides the store's
//              done directly on its Redis and PostgreSQL (--redis, --pg; see Owed), the references
//              that count that work; their lines add the mean time of that work before and after the
//              object (owed_before_ms, owed_after_ms);
//   exists, getpolicy: one HEAD bucket or one GET bucket?policy alone, to see where an upload's time goes;
//   service, service60: POST /file/uploadFile of a file of the same size through the service at
//              --service (--service60: a second instance, another oss.bucketCheckInterval), client i
//              with the login token on line i of --tokens (a tenant of its own with room, so no client
//              waits on another's lock); a reply is counted when its envelope says code 0;
//   keyed:     the service mode with an Idempotency-Key of its own on every upload (to --service);
//   multer, cluster: the same form POST to the upload servers at --multer and --cluster (no token);
//   tus:       POST --tus/files with the whole file in the request that makes the upload (creation with
//              upload), counted when the server answers 201 with the upload's offset at its length.
// Each client has a bucket of its own (one tenant each) and writes new keys, as uploads do. Bounded in
// time; prints one line per mode with throughput and latency. --pids-MODE a,b,... names the processes
// that serve MODE: their resident memory together is sampled during it (idle before, peak during).
//
//   s3_bench --endpoint 127.0.0.1:7480 --access-key AK --secret-key SK [--region R] [--clients 32]
//            [--seconds 10] [--warmup 1] [--size 1048576] [--modes upload,put] [--prefix bench]
//            [--part-size 8388608 --part-concurrency 4]
//            [--service 127.0.0.1:8000 --tokens FILE] [--service60 ADDR] [--multer ADDR] [--cluster ADDR]
//            [--tus ADDR] [--pids-service 1234] [--redis 127.0.0.1:6379 --pg postgresql://...] ...
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../platform/pg/src/connection.h"
#include "platform/curl/client.h"
#include "platform/redis/client.h"
#include "platform/redis/scan.h"
#include "platform/redis/script.h"
#include "platform/s3/client.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::base::Context;
using platform::s3::Client;

std::string policyFor(const std::string& bucket) {
  return R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
         R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" +
         bucket + R"(/*"]}]})";
}

struct Args {
  std::map<std::string, std::string> v;
  std::string get(const std::string& k, const std::string& d = "") const {
    auto it = v.find(k);
    return it == v.end() ? d : it->second;
  }
};

// The multipart body of an upload of `content` as the file part "file".
std::string uploadBody(const std::string& boundary, const std::string& content) {
  std::string body = "--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"bench.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n";
  body += content;
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

double percentile(std::vector<double>& xs, double p) {
  if (xs.empty()) return 0;
  std::sort(xs.begin(), xs.end());
  std::size_t i = std::min(xs.size() - 1, static_cast<std::size_t>(p * static_cast<double>(xs.size())));
  return xs[i];
}

// The text of a string member of a JSON reply (the service's members hold no escapes); "" when absent.
std::string member(const std::string& body, const std::string& name) {
  const std::string open = "\"" + name + "\":\"";
  const auto at = body.find(open);
  if (at == std::string::npos) return "";
  const auto from = at + open.size();
  const auto to = body.find('"', from);
  return to == std::string::npos ? "" : body.substr(from, to - from);
}

struct Written {
  std::string bucket, key;
};

// Long enough for the largest file the benchmark sends, at a slow pace.
constexpr std::chrono::milliseconds kCallTimeout{600000};

// One form upload to a server; an error unless the envelope says code 0. Sets where the object went.
// `token` and `idempotencyKey` "" send none.
platform::base::Error uploadForm(platform::curl::Client& http, const std::string& server, const std::string& token,
                                 const std::string& idempotencyKey, const std::string& boundary,
                                 const std::string& form, Written& written) {
  platform::curl::Request req;
  req.method = "POST";
  req.url = "http://" + server + "/file/uploadFile";
  if (!token.empty()) req.headers.Add("Authorization", "Bearer " + token);
  if (!idempotencyKey.empty()) req.headers.Add("Idempotency-Key", idempotencyKey);
  req.headers.Add("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = form;
  req.timeout = kCallTimeout;
  auto res = http.Perform(Context::Background(), req);
  if (!res.ok()) return res.error();
  if (res->status != 200 || res->body.find("\"code\":0,") == std::string::npos) {
    return platform::base::Error::New("HTTP " + std::to_string(res->status) + ": " + res->body.substr(0, 300));
  }
  const std::string prefix = member(res->body, "fileAddressPrefix");
  const std::string url = member(res->body, "fileURL");
  written.bucket = prefix.substr(prefix.rfind('/') + 1);
  written.key = url.empty() ? "" : url.substr(1);
  return {};
}

// One upload made and sent in one request to a resumable upload server. Sets the objects it left (the
// file and the server's record of the upload) in `written`, bucket unset.
platform::base::Error uploadTus(platform::curl::Client& http, const std::string& server, std::string_view content,
                                std::vector<Written>& written) {
  platform::curl::Request req;
  req.method = "POST";
  req.url = "http://" + server + "/files";
  req.headers.Add("Tus-Resumable", "1.0.0");
  req.headers.Add("Upload-Length", std::to_string(content.size()));
  req.headers.Add("Upload-Metadata", "filename YmVuY2guYmlu");  // "bench.bin"
  req.headers.Add("Content-Type", "application/offset+octet-stream");
  req.body = content;
  req.timeout = kCallTimeout;
  auto res = http.Perform(Context::Background(), req);
  if (!res.ok()) return res.error();
  const auto location = res->headers.Get("Location");
  if (location) {
    const std::string id(location->substr(location->rfind('/') + 1));
    written.push_back({"", id});
    written.push_back({"", id + ".info"});
  }
  const auto offset = res->headers.Get("Upload-Offset");
  if (res->status != 201 || !offset || *offset != std::to_string(content.size())) {
    return platform::base::Error::New("HTTP " + std::to_string(res->status) + " offset " +
                                      std::string(offset.value_or("none")) + ": " + res->body.substr(0, 300));
  }
  return {};
}

// An object as the service stores it: one PUT up to a part, above it a multipart upload with parts in
// flight, aborted when a part fails.
platform::base::Error putObject(Client& client, const Context& ctx, const std::string& bucket, const std::string& key,
                                std::string_view data, std::size_t part, std::size_t concurrency) {
  const platform::s3::PutObjectOptions put{.content_type = "application/octet-stream"};
  if (data.size() <= part) return client.PutObject(ctx, bucket, key, data, put);
  auto id = client.CreateMultipartUpload(ctx, bucket, key, put);
  if (!id.ok()) return id.error();
  const std::size_t count = (data.size() + part - 1) / part;
  std::vector<platform::s3::CompletedPart> parts(count);
  std::atomic<std::size_t> next{0};
  std::mutex mu;
  platform::base::Error first;
  auto send = [&] {
    for (std::size_t i = next++; i < count; i = next++) {
      auto etag = client.UploadPart(ctx, bucket, key, *id, static_cast<int>(i + 1), data.substr(i * part, part));
      std::lock_guard lock(mu);
      if (!etag.ok()) {
        if (!first) first = etag.error();
        return;
      }
      parts[i] = {static_cast<int>(i + 1), *etag};
    }
  };
  {
    std::vector<std::jthread> others;
    for (std::size_t t = 1; t < std::min(count, concurrency); ++t) others.emplace_back(send);
    send();
  }
  if (!first) first = client.CompleteMultipartUpload(ctx, bucket, key, *id, parts);
  if (first) (void)client.AbortMultipartUpload(ctx, bucket, key, *id);
  return first;
}

// Resident memory of a set of processes together, sampled every 20 ms while it lives: the first sample
// (idle) and the largest.
class RssSampler {
 public:
  explicit RssSampler(std::vector<int> pids) : pids_(std::move(pids)) {
    if (pids_.empty()) return;
    idle_ = peak_ = total();
    thread_ = std::jthread([this](const std::stop_token& stop) {
      while (!stop.stop_requested()) {
        peak_ = std::max(peak_.load(), total());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  bool Active() const { return !pids_.empty(); }
  double IdleMiB() const { return static_cast<double>(idle_) / 1024.0; }
  double PeakMiB() const { return static_cast<double>(peak_.load()) / 1024.0; }

 private:
  // KiB, from VmRSS of each process.
  long total() const {
    long sum = 0;
    for (const int pid : pids_) {
      std::ifstream in("/proc/" + std::to_string(pid) + "/status");
      for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) sum += std::stol(line.substr(6));
      }
    }
    return sum;
  }
  std::vector<int> pids_;
  long idle_ = 0;
  std::atomic<long> peak_{0};
  std::jthread thread_;
};

// The work the service owes an upload besides the object store's, done directly on the service's own
// Redis and PostgreSQL by client i, on keys of its own of the same shapes and sizes as the service's.
// Before the object: the caller's login record read, the tenant's lock taken (SET NX EX), the running
// total read and written under it, the lock released (the same compare-and-delete script). After it:
// the row inserted (the statement the data layer sends) and the table's cached reads dropped (its
// generation bumped by a script, the tenant's entries looked for with SCAN), as a write through the
// data layer does.
class Owed {
 public:
  Owed(const std::string& redis, std::string link, int clients)
      : redis_(platform::redis::Options{.address = redis, .max_connections = static_cast<std::size_t>(clients)}),
        link_(std::move(link)),
        pg_(static_cast<std::size_t>(clients)) {}
  Owed(const Owed&) = delete;
  Owed& operator=(const Owed&) = delete;
  ~Owed() = default;

  platform::base::Error Before(int client) {
    const Context ctx;
    const std::string id = std::to_string(kTenantBase + client);
    if (auto login = redis_.Get(ctx, "bench:owed:login:" + id); !login.ok()) return login.error();
    const std::string lock = "bench:owed:lock:" + id;
    const std::string holder = "holder-" + std::to_string(++holders_);
    auto taken = redis_.SetNX(ctx, lock, holder, std::chrono::seconds(60));
    if (!taken.ok()) return taken.error();
    if (!*taken) return platform::base::Error::New("owed lock " + lock + " held by another");
    const std::string totalKey = "bench:owed:total:" + id;
    auto total = redis_.Get(ctx, totalKey);
    if (!total.ok()) return total.error();
    // A total of the service's shape and size.
    const std::string raised = R"({"tenantId":)" + id + R"(,"usedOssSize":)" + std::to_string(total->size()) +
                               R"(,"totalOssSize":1099511627776,"creator":"bench","updater":"bench"})";
    if (auto e = redis_.Set(ctx, totalKey, raised, std::chrono::seconds(600))) return e;
    auto released = release().Run(redis_, ctx, {lock}, {holder});
    return released.ok() ? platform::base::Error() : released.error();
  }

  platform::base::Error After(int client) {
    std::unique_ptr<platform::pg::internal::Connection>& conn = pg_[static_cast<std::size_t>(client)];
    const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(5); };
    if (!conn) {
      // No canceller: the bare statements run without a deadline to pass.
      auto opened = platform::pg::internal::Connection::Open(link_, "owed", deadline(), {});
      if (!opened.ok()) return opened.error();
      conn = std::move(*opened);
    }
    const std::int64_t tenant = kTenantBase + client;
    const std::vector<platform::pg::Value> args = {rows_.fetch_add(1) + 1, tenant, "bench", "bench",
                                                   "/2024-03-05/owed.bin", 65536,  kWhen,   kWhen};
    if (auto r = conn->Run(insert(), args, deadline()); !r.ok()) return r.error();
    const Context ctx;
    const std::string table = "tenantId-" + std::to_string(tenant) + R"(:"file")";
    auto bumped = bump().Run(redis_, ctx, {"sqlgen:" + table, "sqlkeys:" + table}, {});
    if (!bumped.ok()) return bumped.error();
    return platform::redis::Scan(redis_, ctx, "sql:" + table + ":*", [&](const std::vector<std::string>& keys) {
      if (keys.empty()) return platform::base::Error();
      std::vector<std::string_view> unlink{"UNLINK"};
      unlink.insert(unlink.end(), keys.begin(), keys.end());
      return redis_.Do(ctx, unlink).error();
    });
  }

 private:
  static constexpr int kTenantBase = 900000;
  static constexpr const char* kWhen = "2026-01-01 00:00:00+00";
  // The row's statement as the data layer sends it, its placeholders numbered.
  static const std::string& insert() {
    static const std::string text = *platform::pg::NumberPlaceholders(
        R"(INSERT INTO "file"("id","tenant_id","creator","updater","file_url","file_size","created_at","updated_at") )"
        R"(VALUES(?,?,?,?,?,?,?,?) RETURNING "id")",
        8);
    return text;
  }
  static const platform::redis::Script& release() {
    static const platform::redis::Script s(
        R"(if redis.call("GET", KEYS[1]) == ARGV[1] then return redis.call("DEL", KEYS[1]) end return 0)");
    return s;
  }
  static const platform::redis::Script& bump() {
    static const platform::redis::Script s(R"(
local g = redis.call('INCR', KEYS[1])
redis.call('PEXPIRE', KEYS[1], 600000)
redis.call('UNLINK', KEYS[2])
return {g}
)");
    return s;
  }
  platform::redis::Client redis_;
  std::string link_;
  std::vector<std::unique_ptr<platform::pg::internal::Connection>> pg_;  // one per client, made by its thread
  std::atomic<long> holders_{0};
  // Row ids of their own, above those the service gives.
  std::atomic<std::int64_t> rows_{(std::int64_t{1} << 61) + (static_cast<std::int64_t>(std::random_device{}()) << 24)};
};

std::vector<int> pidList(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(std::stoi(item));
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k.rfind("--", 0) != 0) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    a.v[k.substr(2)] = argv[i + 1];
  }
  platform::s3::Options o;
  o.endpoint = a.get("endpoint");
  o.access_key = a.get("access-key");
  o.secret_key = a.get("secret-key");
  o.region = a.get("region");
  const int clients = std::stoi(a.get("clients", "32"));
  const double seconds = std::stod(a.get("seconds", "10"));
  // Uploads before the measurement, not counted: connections opened, servers' caches and compilers warm.
  const double warmup = std::stod(a.get("warmup", "1"));
  const std::size_t size = std::stoul(a.get("size", "1048576"));
  const std::string modes = a.get("modes", "upload,put");
  const std::string prefix = a.get("prefix", "bench");
  if (clients < 1 || clients > 1024 || seconds <= 0 || seconds > 600 || warmup < 0 || warmup > 60) {
    std::fprintf(stderr, "clients must be 1..1024, seconds 0..600 and warmup 0..60\n");
    return 2;
  }
  const std::size_t partSize = std::stoul(a.get("part-size", "8388608"));
  const std::size_t partConcurrency = std::stoul(a.get("part-concurrency", "4"));
  if (partSize < (std::size_t{5} << 20) || partConcurrency < 1 || partConcurrency > 64) {
    std::fprintf(stderr, "part-size must be at least 5 MiB and part-concurrency 1..64\n");
    return 2;
  }
  // A client's upload calls and its parts in flight each hold a connection.
  o.max_idle_connections = static_cast<std::size_t>(clients) * (partConcurrency + 1);
  const std::string service = a.get("service");
  // The server each form mode posts to.
  const std::map<std::string, std::string> forms{{"service", service},
                                                 {"keyed", service},
                                                 {"service60", a.get("service60")},
                                                 {"multer", a.get("multer")},
                                                 {"cluster", a.get("cluster")}};
  const std::string tus = a.get("tus");
  std::vector<std::string> tokens;
  if (!service.empty()) {
    std::ifstream in(a.get("tokens"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) tokens.push_back(line);
    }
    if (tokens.size() < static_cast<std::size_t>(clients)) {
      std::fprintf(stderr, "--tokens must name a file with a token per client (%d)\n", clients);
      return 2;
    }
  }
  platform::curl::Client http(platform::curl::Client::Options{.max_idle = static_cast<std::size_t>(clients)});
  auto created = Client::Create(o);
  if (!created.ok()) {
    std::fprintf(stderr, "%s\n", created.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<Client> client = *created;
  // The slowack mode's client: no quick ACK, as other clients of a gateway are.
  o.quick_ack = false;
  auto createdSlow = Client::Create(o);
  if (!createdSlow.ok()) {
    std::fprintf(stderr, "%s\n", createdSlow.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<Client> slow = *createdSlow;
  const Context ctx = Context::Background();
  std::unique_ptr<Owed> owed;
  if (!a.get("redis").empty() && !a.get("pg").empty())
    owed = std::make_unique<Owed>(a.get("redis"), a.get("pg"), clients);

  std::string payload(size, '\0');
  std::mt19937_64 gen{42};
  for (char& c : payload) c = static_cast<char>(gen());
  const std::string boundary = "bench-boundary-5d1c9e";
  const std::string formBody = uploadBody(boundary, payload);

  std::vector<std::string> buckets;
  for (int i = 0; i < clients; ++i) {
    buckets.push_back(prefix + "-" + std::to_string(std::random_device{}() % 100000000) + "-" + std::to_string(i));
  }

  std::printf("s3_bench: %d clients, %zu-byte objects, %.0f s per mode, endpoint %s\n", clients, size, seconds,
              o.endpoint.c_str());
  for (std::size_t pos = 0; pos < modes.size();) {
    std::size_t comma = modes.find(',', pos);
    if (comma == std::string::npos) comma = modes.size();
    const std::string mode = modes.substr(pos, comma - pos);
    pos = comma + 1;
    const auto form = forms.find(mode);
    const bool isForm = form != forms.end();
    // slowack: the upload mode's requests by a client that does not acknowledge answers' heads at once.
    const bool owes = mode == "uploadowed" || mode == "putowed";
    const bool direct = mode == "upload" || mode == "slowack" || mode == "uploadowed";
    const bool own = direct || mode == "put" || mode == "putowed" || mode == "exists" || mode == "getpolicy";
    Client& store = mode == "slowack" ? *slow : *client;
    if (!own && !isForm && mode != "tus") {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    if ((isForm && form->second.empty()) || (mode == "tus" && tus.empty())) {
      std::fprintf(stderr, "mode %s needs --%s\n", mode.c_str(), mode.c_str());
      return 2;
    }
    if (owes && !owed) {
      std::fprintf(stderr, "mode %s needs --redis and --pg\n", mode.c_str());
      return 2;
    }
    // The owed work's time before and after the object, summed over the counted uploads.
    std::atomic<std::int64_t> owedBeforeUs{0};
    std::atomic<std::int64_t> owedAfterUs{0};
    const bool withToken = mode == "service" || mode == "service60" || mode == "keyed";
    // The put mode writes into buckets that exist and are public, as every upload after a tenant's first.
    if (own && !direct) {
      for (const auto& b : buckets) {
        if (auto e = client->MakeBucket(ctx, b)) {
          std::fprintf(stderr, "make bucket %s: %s\n", b.c_str(), e.Text().c_str());
          return 1;
        }
      }
    }
    std::atomic<long> errors{0};
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    // What each client wrote, removed after the mode so that a run fits the gateway's store.
    std::vector<std::vector<Written>> written(static_cast<std::size_t>(clients));
    std::string first_error;
    std::mutex first_mu;
    std::optional<RssSampler> rss;
    rss.emplace(pidList(a.get("pids-" + mode)));
    const auto runId =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const auto start =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        const std::string& bucket = buckets[static_cast<std::size_t>(i)];
        const std::string policy = policyFor(bucket);
        long n = 0;
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          platform::base::Error e;
          const std::string key = "2024-03-05/" + mode + "-" + std::to_string(i) + "-" + std::to_string(n++) + ".bin";
          if (owes) {
            const auto b0 = Clock::now();
            e = owed->Before(i);
            if (t0 >= start)
              owedBeforeUs += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - b0).count();
          }
          if (direct && !e) {
            // As the service sends them: the bucket check and the policy read together on two
            // connections, then what they call for.
            auto pending = std::async(std::launch::async, [&] { return store.GetBucketPolicy(ctx, bucket); });
            auto exists = store.BucketExists(ctx, bucket);
            auto current = pending.get();
            if (!exists.ok()) {
              e = exists.error();
            } else if (!*exists) {
              e = store.MakeBucket(ctx, bucket);
            }
            if (!e && (!current.ok() || *current != policy)) e = store.SetBucketPolicy(ctx, bucket, policy);
          }
          if (isForm) {
            Written w;
            // A key no upload of the run has used: the client, the mode's start and its count.
            const std::string idempotencyKey = mode == "keyed" ? prefix + "-" + std::to_string(runId) + "-" +
                                                                     std::to_string(i) + "-" + std::to_string(n)
                                                               : "";
            e = uploadForm(http, form->second, withToken ? tokens[static_cast<std::size_t>(i)] : "", idempotencyKey,
                           boundary, formBody, w);
            if (!e && !w.key.empty()) written[static_cast<std::size_t>(i)].push_back(std::move(w));
          } else if (mode == "tus") {
            e = uploadTus(http, tus, payload, written[static_cast<std::size_t>(i)]);
          } else if (mode == "exists") {
            auto exists = client->BucketExists(ctx, bucket);
            if (!exists.ok()) e = exists.error();
          } else if (mode == "getpolicy") {
            auto current = client->GetBucketPolicy(ctx, bucket);
            if (!current.ok()) e = current.error();
          } else if (!e) {
            e = direct ? putObject(store, ctx, bucket, key, payload, partSize, partConcurrency)
                       : client->PutObject(ctx, bucket, key, payload, {.content_type = "application/octet-stream"});
            if (!e) written[static_cast<std::size_t>(i)].push_back({bucket, key});
            if (!e && owes) {
              const auto a0 = Clock::now();
              e = owed->After(i);
              if (t0 >= start)
                owedAfterUs += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - a0).count();
            }
          }
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (e) {
            ++errors;
            std::lock_guard lock(first_mu);
            if (first_error.empty()) first_error = e.Text();
          } else if (t0 >= start) {
            lat[static_cast<std::size_t>(i)].push_back(ms);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const bool sampled = rss->Active();
    const double idleMiB = rss->IdleMiB();
    const double peakMiB = rss->PeakMiB();
    rss.reset();
    // The peers write into a bucket of their own, which their answers name (tus's does not: --tus-bucket).
    const std::string tusBucket = a.get("tus-bucket");
    std::vector<std::thread> cleaners;
    for (auto& mine : written) {
      cleaners.emplace_back([&] {
        for (const auto& w : mine) (void)client->DeleteObject(ctx, w.bucket.empty() ? tusBucket : w.bucket, w.key);
      });
    }
    for (auto& t : cleaners) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    const double ops = static_cast<double>(all.size()) / elapsed;
    const double p50 = percentile(all, 0.50);
    const double p99 = percentile(all, 0.99);
    std::printf(
        "mode=%s clients=%d objects=%zu errors=%ld seconds=%.2f objects_per_s=%.1f MiB_per_s=%.1f p50_ms=%.2f "
        "p99_ms=%.2f",
        mode.c_str(), clients, all.size(), errors.load(), elapsed, ops, ops * static_cast<double>(size) / 1048576.0,
        p50, p99);
    if (sampled) std::printf(" rss_idle_mib=%.1f rss_peak_mib=%.1f", idleMiB, peakMiB);
    if (owes && !all.empty()) {
      const auto n = static_cast<double>(all.size());
      std::printf(" owed_before_ms=%.3f owed_after_ms=%.3f", static_cast<double>(owedBeforeUs.load()) / 1000.0 / n,
                  static_cast<double>(owedAfterUs.load()) / 1000.0 / n);
    }
    std::printf("\n");
    if (!first_error.empty()) std::printf("first error (%s): %s\n", mode.c_str(), first_error.c_str());
    std::fflush(stdout);
  }
  return 0;
}
