// What an upload does at the object store, with the project's S3 client, from N concurrent clients:
//   upload: bucket exists (made when missing), policy read and set when it differs, PUT of the object;
//   put:    the PUT alone (the reference: the least an upload can cost at the store);
//   exists, getpolicy: one HEAD bucket or one GET bucket?policy alone, to see where an upload's time goes;
//   service: POST /file/uploadFile of a file of the same size through the service at --service, client i
//            with the login token on line i of --tokens (a tenant of its own with room, so no client
//            waits on another's lock); a reply is counted when its envelope says code 0.
// Each client has a bucket of its own (one tenant each) and writes new keys, as uploads do. Bounded in
// time; prints one line per mode with throughput and latency.
//
//   s3_bench --endpoint 127.0.0.1:7480 --access-key AK --secret-key SK [--region R] [--clients 32]
//            [--seconds 10] [--size 1048576] [--modes upload,put] [--prefix bench]
//            [--service 127.0.0.1:8000 --tokens FILE]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl/client.h"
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

// One upload through the service; an error unless the envelope says code 0. Sets where the object went.
platform::base::Error uploadThroughService(platform::curl::Client& http, const std::string& service,
                                           const std::string& token, const std::string& boundary,
                                           const std::string& form, Written& written) {
  platform::curl::Request req;
  req.method = "POST";
  req.url = "http://" + service + "/file/uploadFile";
  req.headers.Add("Authorization", "Bearer " + token);
  req.headers.Add("Content-Type", "multipart/form-data; boundary=" + boundary);
  req.body = form;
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
  const std::size_t size = std::stoul(a.get("size", "1048576"));
  const std::string modes = a.get("modes", "upload,put");
  const std::string prefix = a.get("prefix", "bench");
  if (clients < 1 || clients > 1024 || seconds <= 0 || seconds > 600) {
    std::fprintf(stderr, "clients must be 1..1024 and seconds 0..600\n");
    return 2;
  }
  o.max_idle_connections = static_cast<std::size_t>(clients);
  const std::string service = a.get("service");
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
  const Context ctx = Context::Background();

  std::string payload(size, '\0');
  std::mt19937_64 gen{42};
  for (char& c : payload) c = static_cast<char>(gen());
  const std::string boundary = "bench-boundary-5d1c9e";
  const std::string form = uploadBody(boundary, payload);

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
    if (mode != "upload" && mode != "put" && mode != "exists" && mode != "getpolicy" && mode != "service") {
      std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
      return 2;
    }
    if (mode == "service" && service.empty()) {
      std::fprintf(stderr, "mode service needs --service and --tokens\n");
      return 2;
    }
    // The put mode writes into buckets that exist and are public, as every upload after a tenant's first.
    if (mode != "upload" && mode != "service") {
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
    const auto start = Clock::now();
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
          if (mode == "upload") {
            // As the service sends them: the bucket check and the policy read together on two
            // connections, then what they call for.
            auto pending = std::async(std::launch::async, [&] { return client->GetBucketPolicy(ctx, bucket); });
            auto exists = client->BucketExists(ctx, bucket);
            auto current = pending.get();
            if (!exists.ok()) {
              e = exists.error();
            } else if (!*exists) {
              e = client->MakeBucket(ctx, bucket);
            }
            if (!e && (!current.ok() || *current != policy)) e = client->SetBucketPolicy(ctx, bucket, policy);
          }
          if (mode == "service") {
            Written w;
            e = uploadThroughService(http, service, tokens[static_cast<std::size_t>(i)], boundary, form, w);
            if (!e && !w.key.empty()) written[static_cast<std::size_t>(i)].push_back(std::move(w));
          } else if (mode == "exists") {
            auto exists = client->BucketExists(ctx, bucket);
            if (!exists.ok()) e = exists.error();
          } else if (mode == "getpolicy") {
            auto current = client->GetBucketPolicy(ctx, bucket);
            if (!current.ok()) e = current.error();
          } else if (!e) {
            e = client->PutObject(ctx, bucket, key, payload, {.content_type = "application/octet-stream"});
            if (!e) written[static_cast<std::size_t>(i)].push_back({bucket, key});
          }
          const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          if (e) {
            ++errors;
            std::lock_guard lock(first_mu);
            if (first_error.empty()) first_error = e.Text();
          } else {
            lat[static_cast<std::size_t>(i)].push_back(ms);
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<std::thread> cleaners;
    for (auto& mine : written) {
      cleaners.emplace_back([&] {
        for (const auto& w : mine) (void)client->DeleteObject(ctx, w.bucket, w.key);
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
        "p99_ms=%.2f\n",
        mode.c_str(), clients, all.size(), errors.load(), elapsed, ops, ops * static_cast<double>(size) / 1048576.0,
        p50, p99);
    if (!first_error.empty()) std::printf("first error (%s): %s\n", mode.c_str(), first_error.c_str());
    std::fflush(stdout);
  }
  return 0;
}
