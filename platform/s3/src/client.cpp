#include "platform/s3/client.h"

#include <fmt/format.h>

#include <pugixml.hpp>

#include <algorithm>
#include <charconv>
#include <random>
#include <thread>
#include <utility>

#include "platform/base/host_port.h"
#include "platform/curl/client.h"
#include "platform/metrics/metrics.h"
#include "platform/s3/error_reply.h"
#include "platform/s3/request.h"
#include "platform/s3/sigv4.h"

namespace platform::s3 {

namespace {

using base::Error;
using base::ErrorDetails;
using base::ErrorKind;
using base::Result;
using Clock = std::chrono::steady_clock;

// Signs requests when no region is configured, and is also the region for which buckets are
// created without a body.
constexpr std::string_view kDefaultRegion = "us-east-1";

struct Call {
  std::string_view op;  // "PutObject": names the call in error texts
  std::string_view method;
  std::string_view bucket;
  std::string_view key;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<Header> headers;
  std::string_view body;
  // Whether sending it twice does no harm. A call that is not is tried again only while no attempt can
  // have reached the server (a refused connection), never after a lost reply or a 5xx answer.
  bool idempotent = true;
};

// The result of a call with its retries: the last response or transport error, and whether some attempt
// may have reached the server and taken effect (a transport failure not known to be "not done", or a
// 5xx, after which the server may still have stored what it was sent).
struct Outcome {
  Result<curl::Response> response;
  bool unknown = false;
};

// Shared by the retry loop and replyError, so the retryable flag a caller sees follows the same
// rule as the retries already made here.
bool retryableStatus(int status) { return status == 500 || status == 503; }

// Order matters: 503 has to be tested before the >= 500 line, or it would come out as kInternal.
// 429 is kUnavailable too, yet retryableStatus does not retry it. Statuses without a rule, such as
// 301 or 412, become kUnknown.
ErrorKind kindForStatus(int status) {
  if (status == 400) return ErrorKind::kInvalid;
  if (status == 401 || status == 403) return ErrorKind::kPermission;
  if (status == 404) return ErrorKind::kNotFound;
  if (status == 409) return ErrorKind::kConflict;
  if (status == 503 || status == 429) return ErrorKind::kUnavailable;
  if (status >= 500) return ErrorKind::kInternal;
  return ErrorKind::kUnknown;
}

// One translation of a failure reply into an error: "<Code>: <Message>".
Error replyError(const Call& call, const curl::Response& res, bool unknown) {
  std::optional<ErrorReply> reply = ParseErrorReply(res.body);
  std::string code = reply ? reply->code : CodeForStatus(res.status, !call.key.empty());
  std::string text = reply && !reply->message.empty() ? fmt::format("{}: {}", code, reply->message)
                                                      : fmt::format("{}: {} got HTTP {}", code, call.op, res.status);
  ErrorDetails d;
  d.kind = kindForStatus(res.status);
  d.retryable = retryableStatus(res.status);
  // A 4xx is a refusal of the request as a whole; a 5xx may have come after the work was done.
  d.outcome = unknown || res.status >= 500 ? base::Outcome::kUnknown : base::Outcome::kNotDone;
  d.s3_code = std::move(code);
  d.http_status = res.status;
  return Error::Plain(std::move(text)).With(std::move(d));
}

Error invalid(std::string_view op, std::string_view why) {
  return Error::Plain(fmt::format("s3 {}: {}", op, why))
      .With({.kind = ErrorKind::kInvalid, .retryable = false, .outcome = base::Outcome::kNotDone});
}

// Header values go into the request head as they are: a line break would start a header of its own.
bool safeHeaderValue(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// The region is pasted unescaped into the XML of create_body, so the set leaves out "<" and "&".
// An empty region passes, as all_of is true for an empty range.
bool validRegion(std::string_view r) {
  return std::all_of(r.begin(), r.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
  });
}

// A uniform pick from 0 to max, both ends included. The early return keeps the distribution's
// bounds in order for a negative max, and the thread_local generator lets threads draw without a
// lock.
std::chrono::milliseconds jitter(std::chrono::milliseconds max) {
  if (max.count() <= 0) return std::chrono::milliseconds(0);
  thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<std::int64_t> dist(0, max.count());
  return std::chrono::milliseconds(dist(gen));
}

}  // namespace

struct Client::Impl {
  Options options;
  std::string base_url;   // "http://127.0.0.1:9000"
  std::string authority;  // the Host header: the endpoint as given
  // Body of MakeBucket's request, empty when no LocationConstraint is wanted. Calls hold views
  // into it, so it must not change after construction.
  std::string create_body;
  Signer signer;
  curl::Client http;

  Impl(Options o, std::string authority_, std::string signing_region)
      : options(std::move(o)),
        base_url(std::string(options.secure ? "https://" : "http://") + authority_),
        authority(std::move(authority_)),
        signer(Signer::Options{.credentials = {options.access_key, options.secret_key, ""},
                               .region = std::move(signing_region),
                               .service = "s3",
                               .normalize_path = false}),
        http(curl::Client::Options{.max_idle = options.max_idle_connections, .quick_ack = options.quick_ack}) {
    if (!options.region.empty() && options.region != kDefaultRegion) {
      create_body =
          "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
          "<LocationConstraint>" +
          options.region + "</LocationConstraint></CreateBucketConfiguration>";
    }
  }

  // One call with its retries, counted: an error is a transport failure or a 5xx reply (a 404 of
  // BucketExists is an answer).
  Outcome perform(const base::Context& ctx, const Call& call) {
    // Taken before the first attempt, so the latency includes the back-off sleeps.
    const auto started = Clock::now();
    Outcome out = performWithRetries(ctx, call);
    const metrics::Labels op{{"op", std::string(call.op)}};
    metrics::CounterOf("s3_calls_total", "Object store calls by operation.", op).Inc();
    if (!out.response.ok() || out.response->status >= 500) {
      metrics::CounterOf("s3_call_errors_total", "Object store calls that failed, by operation.", op).Inc();
    }
    metrics::HistogramOf("s3_call_duration_seconds", "Object store call latency with retries, by operation.", op)
        .ObserveSince(started);
    return out;
  }

  Outcome performWithRetries(const base::Context& ctx, const Call& call) {
    Outcome out{Error::Plain("s3: no attempt made"), false};
    const int attempts = std::max(1, options.max_attempts);
    // After a transport failure the next attempt opens a connection of its own: the kept ones may all
    // lead, through a balancer, to the gateway that just failed.
    bool fresh = false;
    for (int attempt = 1;; ++attempt) {
      RequestParts parts{call.method, call.bucket, call.key, call.query, call.headers, call.body};
      // Signed afresh on every attempt: the signature carries the time.
      WireRequest wire = BuildRequest(signer, authority, parts, std::chrono::system_clock::now());
      curl::Request req;
      req.method = std::string(call.method);
      req.url = base_url + wire.path;
      if (!wire.query.empty()) req.url += "?" + wire.query;
      for (Header& h : wire.headers) req.headers.Add(std::move(h.name), std::move(h.value));
      req.body = call.body;
      req.connect_timeout = options.connect_timeout;
      req.timeout = options.request_timeout;
      req.tls.verify = true;
      req.tls.ca_file = options.ca_file;
      req.fresh_connection = fresh;
      req.send_once = !call.idempotent;

      out.response = http.Perform(ctx, req);
      bool retry = false;
      if (!out.response.ok()) {
        const Error& err = out.response.error();
        out.unknown = out.unknown || err.Outcome() != base::Outcome::kNotDone;
        retry = err.Retryable() && (call.idempotent || !out.unknown);
        fresh = true;
      } else {
        const int status = out.response->status;
        // 503 is a refusal before any work (SlowDown); another 5xx to a call that is not idempotent
        // may come after the work was done. The outcome of any 5xx is unknown all the same: the undo
        // of an unknown write is a delete, which costs little.
        retry = retryableStatus(status) && (call.idempotent || status == 503);
        out.unknown = out.unknown || status >= 500;
      }
      if (!retry || attempt >= attempts) return out;
      // Full jitter keeps clients that failed together from coming back together.
      auto delay = jitter(options.retry_backoff * (1 << std::min(attempt - 1, 10)));
      if (auto deadline = ctx.Deadline(); deadline && Clock::now() + delay >= *deadline) return out;
      std::this_thread::sleep_for(delay);
    }
  }

  // The error of an outcome that is not a response with one of `ok` statuses; nil otherwise.
  Error check(const Call& call, const Outcome& out, std::initializer_list<int> ok) {
    if (!out.response.ok()) {
      Error e = Error::Wrap(out.response.error(), fmt::format("s3 {}", call.op));
      // An earlier attempt that may have taken effect makes the whole call's outcome unknown.
      if (out.unknown) e = e.WithOutcome(base::Outcome::kUnknown);
      return e;
    }
    const int status = out.response->status;
    if (std::find(ok.begin(), ok.end(), status) != ok.end()) return {};
    return replyError(call, *out.response, out.unknown);
  }
};

Result<std::shared_ptr<Client>> Client::Create(Options options) {
  const std::string& ep = options.endpoint;
  auto fail = [&](std::string_view why) {
    return Error::Plain(fmt::format("s3: endpoint \"{}\": {}", ep, why)).WithKind(ErrorKind::kInvalid, false);
  };
  // Tested before the next line, which would also catch the slashes but with a less telling
  // message.
  if (ep.find("://") != std::string::npos) return fail("want host:port without a scheme");
  if (ep.find_first_of("/?#@ ") != std::string::npos) return fail("want host:port alone");
  // A bare host name takes the scheme's port.
  const bool bare = ep.find(':') == std::string::npos;
  // The port is added for the check only: "storage" is parsed as "storage:80", while the URL and
  // Host header keep "storage".
  auto parsed = base::ParseHostPort(bare ? ep + (options.secure ? ":443" : ":80") : ep);
  if (!parsed.ok()) return fail(parsed.error().Text());
  if (options.access_key.empty() || options.secret_key.empty()) {
    return Error::Plain("s3: access key and secret key are required").WithKind(ErrorKind::kInvalid, false);
  }
  if (!validRegion(options.region)) {
    return Error::Plain(fmt::format("s3: region \"{}\": want letters, digits, '-', '_' and '.'", options.region))
        .WithKind(ErrorKind::kInvalid, false);
  }
  // Refused rather than ignored, since a plain http connection would never consult the file.
  if (!options.secure && !options.ca_file.empty()) {
    return Error::Plain("s3: a CA file needs secure (https)").WithKind(ErrorKind::kInvalid, false);
  }
  std::string region = options.region.empty() ? std::string(kDefaultRegion) : options.region;
  // A copy, because ep refers into options, which is moved from in the next statement.
  std::string authority = ep;
  // Uses new because the constructor is private and out of reach for make_unique or make_shared.
  return std::shared_ptr<Client>(
      new Client(std::make_unique<Impl>(std::move(options), std::move(authority), std::move(region))));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr cannot delete it from the header.
Client::~Client() = default;

std::size_t Client::Close() { return impl_->http.Close(); }

const Options& Client::options() const { return impl_->options; }

Result<bool> Client::BucketExists(const base::Context& ctx, std::string_view bucket) {
  Call call{"HeadBucket", "HEAD", bucket, {}, {}, {}, {}};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  Outcome out = impl_->perform(ctx, call);
  // Has to come before check, which would turn the 404 into an error.
  if (out.response.ok() && out.response->status == 404) return false;
  if (Error e = impl_->check(call, out, {200})) return e;
  return true;
}

Error Client::MakeBucket(const base::Context& ctx, std::string_view bucket) {
  Call call{"CreateBucket", "PUT", bucket, {}, {}, {}, impl_->create_body};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  if (!call.body.empty()) call.headers.push_back({"Content-Type", "application/xml"});
  Outcome out = impl_->perform(ctx, call);
  Error e = impl_->check(call, out, {200});
  // Also covers a retry: if the first attempt created the bucket but its reply was lost, the
  // second may get this code. Other conflicts remain errors.
  if (e && e.Details().s3_code == "BucketAlreadyOwnedByYou") return {};
  return e;
}

Result<std::string> Client::GetBucketPolicy(const base::Context& ctx, std::string_view bucket) {
  // The empty value makes the query go out as "policy" alone, which selects the policy instead of
  // the bucket itself.
  Call call{"GetBucketPolicy", "GET", bucket, {}, {{"policy", ""}}, {}, {}};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  Outcome out = impl_->perform(ctx, call);
  Error e = impl_->check(call, out, {200});
  if (e && e.Details().s3_code == "NoSuchBucketPolicy") return std::string();
  if (e) return e;
  return std::move(out.response->body);
}

Error Client::SetBucketPolicy(const base::Context& ctx, std::string_view bucket, std::string_view policy) {
  Call call{"PutBucketPolicy", "PUT", bucket, {}, {{"policy", ""}}, {{"Content-Type", "application/json"}}, policy};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  return impl_->check(call, impl_->perform(ctx, call), {200, 204});
}

Error Client::DeleteBucketPolicy(const base::Context& ctx, std::string_view bucket) {
  Call call{"DeleteBucketPolicy", "DELETE", bucket, {}, {{"policy", ""}}, {}, {}};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  Error e = impl_->check(call, impl_->perform(ctx, call), {200, 204});
  if (e && e.Details().s3_code == "NoSuchBucketPolicy") return {};
  return e;
}

namespace {

// The checks and headers an object's first request shares (its PUT, or the start of a multipart upload).
Error objectCall(Call& call, std::string_view bucket, std::string_view key, const PutObjectOptions& options) {
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  if (key.empty()) return invalid(call.op, "empty object key");
  if (!safeHeaderValue(options.content_type) || !safeHeaderValue(options.content_disposition)) {
    return invalid(call.op, "line break in a header value");
  }
  if (!options.content_type.empty()) call.headers.push_back({"Content-Type", options.content_type});
  if (!options.content_disposition.empty()) {
    call.headers.push_back({"Content-Disposition", options.content_disposition});
  }
  return {};
}

}  // namespace

Error Client::PutObject(const base::Context& ctx, std::string_view bucket, std::string_view key, std::string_view data,
                        const PutObjectOptions& options) {
  Call call{"PutObject", "PUT", bucket, key, {}, {}, data};
  // Not sent twice once it may have arrived: its outcome is then unknown, and the caller's undo (a
  // delete of the key) decides, rather than a second write racing the first one's late completion.
  call.idempotent = false;
  if (auto e = objectCall(call, bucket, key, options)) return e;
  return impl_->check(call, impl_->perform(ctx, call), {200});
}

namespace {

// The text of the first element of that name under the document's root, "" when absent.
std::string childText(const pugi::xml_document& doc, const char* root, const char* name) {
  return doc.child(root).child(name).text().get();
}

Error protocolError(std::string_view op, std::string_view why) {
  return Error::Plain(fmt::format("s3 {}: {}", op, why)).WithKind(ErrorKind::kProtocol, false);
}

void xmlEscape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
}

}  // namespace

Result<std::string> Client::CreateMultipartUpload(const base::Context& ctx, std::string_view bucket,
                                                  std::string_view key, const PutObjectOptions& options) {
  Call call{"CreateMultipartUpload", "POST", bucket, key, {{"uploads", ""}}, {}, {}};
  call.idempotent = false;
  if (auto e = objectCall(call, bucket, key, options)) return e;
  Outcome out = impl_->perform(ctx, call);
  if (Error e = impl_->check(call, out, {200})) return e;
  pugi::xml_document doc;
  const std::string& body = out.response->body;
  std::string id;
  if (doc.load_buffer(body.data(), body.size())) id = childText(doc, "InitiateMultipartUploadResult", "UploadId");
  if (id.empty()) {
    // The server made an upload we cannot name, so cannot abort: its outcome is not "nothing done".
    ErrorDetails d;
    d.kind = ErrorKind::kProtocol;
    d.outcome = base::Outcome::kUnknown;
    return protocolError(call.op, "the reply names no UploadId").With(d);
  }
  return id;
}

Result<std::string> Client::UploadPart(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                       std::string_view upload_id, int part_number, std::string_view data) {
  Call call{"UploadPart",
            "PUT",
            bucket,
            key,
            {{"partNumber", std::to_string(part_number)}, {"uploadId", std::string(upload_id)}},
            {},
            data};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  if (key.empty()) return invalid(call.op, "empty object key");
  if (upload_id.empty()) return invalid(call.op, "empty upload id");
  if (part_number < 1 || part_number > 10000) return invalid(call.op, "part number outside 1 to 10000");
  Outcome out = impl_->perform(ctx, call);
  if (Error e = impl_->check(call, out, {200})) return e;
  auto etag = out.response->headers.Get("ETag");
  if (!etag || etag->empty()) return protocolError(call.op, "the reply has no ETag");
  return std::string(*etag);
}

Error Client::CompleteMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                      std::string_view upload_id, const std::vector<CompletedPart>& parts) {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (const CompletedPart& p : parts) {
    body += "<Part><PartNumber>";
    body += std::to_string(p.number);
    body += "</PartNumber><ETag>";
    xmlEscape(body, p.etag);
    body += "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  Call call{"CompleteMultipartUpload",
            "POST",
            bucket,
            key,
            {{"uploadId", std::string(upload_id)}},
            {{"Content-Type", "application/xml"}},
            body};
  call.idempotent = false;
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  if (key.empty()) return invalid(call.op, "empty object key");
  if (upload_id.empty()) return invalid(call.op, "empty upload id");
  if (parts.empty()) return invalid(call.op, "no parts");
  Outcome out = impl_->perform(ctx, call);
  if (Error e = impl_->check(call, out, {200})) return e;
  // The server sends 200 before it has joined the parts and reports a failure in the body.
  if (std::optional<ErrorReply> reply = ParseErrorReply(out.response->body)) {
    ErrorDetails d;
    d.kind = ErrorKind::kUnknown;
    d.outcome = base::Outcome::kUnknown;
    d.s3_code = reply->code;
    d.http_status = 200;
    return Error::Plain(fmt::format("{}: {}", reply->code, reply->message)).With(std::move(d));
  }
  pugi::xml_document doc;
  const std::string& res = out.response->body;
  if (!doc.load_buffer(res.data(), res.size()) || !doc.child("CompleteMultipartUploadResult")) {
    ErrorDetails d;
    d.kind = ErrorKind::kProtocol;
    d.outcome = base::Outcome::kUnknown;
    return protocolError(call.op, "the reply is no CompleteMultipartUploadResult").With(d);
  }
  return {};
}

Error Client::AbortMultipartUpload(const base::Context& ctx, std::string_view bucket, std::string_view key,
                                   std::string_view upload_id) {
  Call call{"AbortMultipartUpload", "DELETE", bucket, key, {{"uploadId", std::string(upload_id)}}, {}, {}};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  if (key.empty()) return invalid(call.op, "empty object key");
  if (upload_id.empty()) return invalid(call.op, "empty upload id");
  return impl_->check(call, impl_->perform(ctx, call), {200, 204});
}

Result<std::vector<MultipartUpload>> Client::ListMultipartUploads(const base::Context& ctx, std::string_view bucket,
                                                                  std::string_view prefix) {
  Call call{"ListMultipartUploads", "GET", bucket, {}, {{"uploads", ""}}, {}, {}};
  if (!prefix.empty()) call.query.emplace_back("prefix", std::string(prefix));
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  Outcome out = impl_->perform(ctx, call);
  if (Error e = impl_->check(call, out, {200})) return e;
  pugi::xml_document doc;
  const std::string& body = out.response->body;
  if (!doc.load_buffer(body.data(), body.size()) || !doc.child("ListMultipartUploadsResult")) {
    return protocolError(call.op, "the reply is no ListMultipartUploadsResult");
  }
  std::vector<MultipartUpload> uploads;
  for (pugi::xml_node u : doc.child("ListMultipartUploadsResult").children("Upload")) {
    uploads.push_back({u.child("Key").text().get(), u.child("UploadId").text().get()});
  }
  return uploads;
}

Result<std::optional<std::int64_t>> Client::HeadObject(const base::Context& ctx, std::string_view bucket,
                                                       std::string_view key) {
  Call call{"HeadObject", "HEAD", bucket, key, {}, {}, {}};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  if (key.empty()) return invalid(call.op, "empty object key");
  Outcome out = impl_->perform(ctx, call);
  if (out.response.ok() && out.response->status == 404) return std::optional<std::int64_t>();
  if (Error e = impl_->check(call, out, {200})) return e;
  std::int64_t size = 0;
  if (auto len = out.response->headers.Get("Content-Length")) {
    auto [ptr, ec] = std::from_chars(len->data(), len->data() + len->size(), size);
    if (ec != std::errc() || ptr != len->data() + len->size()) size = 0;
  }
  return std::optional<std::int64_t>(size);
}

Error Client::DeleteObject(const base::Context& ctx, std::string_view bucket, std::string_view key) {
  Call call{"DeleteObject", "DELETE", bucket, key, {}, {}, {}};
  if (bucket.empty()) return invalid(call.op, "empty bucket name");
  // Without a key this would be a DELETE of the bucket itself.
  if (key.empty()) return invalid(call.op, "empty object key");
  Outcome out = impl_->perform(ctx, call);
  Error e = impl_->check(call, out, {200, 204});
  // A 404 without an error document ends up here too, because replyError derives NoSuchKey from
  // the non-empty key. A missing bucket reported as NoSuchBucket stays an error.
  if (e && e.Details().s3_code == "NoSuchKey") return {};
  return e;
}

Result<std::vector<std::string>> Client::ListBuckets(const base::Context& ctx) {
  Call call{"ListBuckets", "GET", {}, {}, {}, {}, {}};
  Outcome out = impl_->perform(ctx, call);
  if (Error e = impl_->check(call, out, {200})) return e;
  pugi::xml_document doc;
  const std::string& body = out.response->body;
  if (!doc.load_buffer(body.data(), body.size())) {
    return Error::Plain("s3 ListBuckets: the reply is no XML document").WithKind(ErrorKind::kProtocol, false);
  }
  pugi::xml_node root = doc.child("ListAllMyBucketsResult");
  if (!root) {
    return Error::Plain("s3 ListBuckets: the reply is no ListAllMyBucketsResult").WithKind(ErrorKind::kProtocol, false);
  }
  std::vector<std::string> names;
  // pugixml returns null nodes for missing elements, so a reply without Buckets yields an empty
  // list, and a Bucket without a Name yields an empty string.
  for (pugi::xml_node b : root.child("Buckets").children("Bucket")) names.emplace_back(b.child("Name").text().get());
  return names;
}

}  // namespace platform::s3
