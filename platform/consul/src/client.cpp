/*
 * Talks to a Consul agent over HTTP: key reads, service registration and deregistration, and check
 * renewal. Client::New vets the address before it builds a client, and the constructor fixes the
 * base URL that each call extends with its own path. Requests take their token, time-outs and TLS
 * settings from options_ through baseRequest and run on the one curl::Client in Impl. KvGet leaves
 * the reply to ParseKvReply, while the three PUT calls share put, which maps the HTTP status to an
 * error.
 */
#include <fmt/format.h>

#include "platform/consul/client.h"
#include "platform/curl/client.h"

namespace platform::consul {

namespace {

// Path segments of a KV key keep their "/" separators; everything else outside the unreserved set is
// escaped, so a key can never change the request's path or query.
std::string escapePath(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  // The byte must be unsigned: as a negative char, a value of 0x80 or more would make c >> 4 index
  // before kHex. A space (0x20) becomes "%20" and "?" (0x3F) becomes "%3F".
  for (unsigned char c : key) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

}  // namespace

struct Client::Impl {
  curl::Client http;
  std::string base;  // "http://host:port"
};

Client::Client(Options options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {
  // Reads options_ because the parameter has already been moved from here.
  impl_->base = (options_.https ? "https://" : "http://") + options_.address;
}

// Defined where Impl is complete, which the unique_ptr needs to destroy it.
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(Options options) {
  std::string_view a = options.address;
  std::size_t colon = a.rfind(':');
  // The last colon splits host from port, so a bracketed IPv6 host passes. Both sides must be
  // non-empty, and the refused characters keep a scheme, path, query or user part out of the base
  // URL.
  if (a.empty() || colon == std::string_view::npos || colon == 0 || colon + 1 == a.size() ||
      a.find_first_of("/?#@ ") != std::string_view::npos) {
    return base::Error::Plain(fmt::format("consul: invalid address \"{}\" (want host:port)", options.address))
        .WithKind(base::ErrorKind::kInvalid);
  }
  return std::unique_ptr<Client>(new Client(std::move(options)));
}

namespace {

// Copies the settings into each request; an empty token sends no token header. KvGet raises the
// timeout afterwards for blocking reads.
curl::Request baseRequest(const Options& o, std::string method, std::string url) {
  curl::Request req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.connect_timeout = o.connect_timeout;
  req.timeout = o.timeout;
  if (!o.token.empty()) req.headers.Set("X-Consul-Token", o.token);
  req.tls.verify = o.tls_verify;
  req.tls.ca_file = o.ca_file;
  req.tls.client_cert = o.cert_file;
  req.tls.client_key = o.key_file;
  req.tls.server_name = o.server_name;
  return req;
}

}  // namespace

base::Result<KvResult> Client::KvGet(const base::Context& ctx, std::string_view key, const QueryOptions& q) {
  std::string url = impl_->base + "/v1/kv/" + escapePath(key);
  // The separator turns to "&" once index is written: "?index=7&wait=30s" with both, "?wait=30s"
  // with the wait alone.
  char sep = '?';
  if (q.wait_index > 0) {
    url += fmt::format("{}index={}", sep, q.wait_index);
    sep = '&';
  }
  if (q.wait_time.count() > 0) url += fmt::format("{}wait={}", sep, GoDuration(q.wait_time));
  curl::Request req = baseRequest(options_, "GET", std::move(url));
  req.stop = q.stop;
  if (q.wait_index > 0) {
    // The agent holds a blocking read for the wait (5 min when none is given) plus up to wait/16 of
    // jitter; the request must outlive both, or every quiet period would end as a time-out.
    std::chrono::milliseconds wait = q.wait_time.count() > 0 ? q.wait_time : std::chrono::minutes(5);
    // A wait of 30 s gives 30000 + 1875 ms, plus the ordinary timeout for the exchange itself.
    req.timeout = wait + wait / 16 + options_.timeout;
  }
  auto res = impl_->http.Perform(ctx, req);
  if (!res.ok()) return res.error();
  auto index = res->headers.Get("X-Consul-Index");
  // A missing header is passed on as empty text, which ParseKvReply refuses for a 200 or 404.
  auto parsed = ParseKvReply(res->status, res->body, index.value_or(std::string_view()));
  if (!parsed.ok()) {
    // ParseKvReply knows nothing of retries, so the status and whether it is worth another try are
    // attached here.
    base::ErrorDetails d;
    d.http_status = res->status;
    d.retryable = curl::RetryableStatus(res->status);
    return parsed.error().With(d);
  }
  return parsed;
}

namespace {

base::Error put(curl::Client& http, const base::Context& ctx, const Options& o, std::string url, std::string_view body,
                std::string_view what) {
  curl::Request req = baseRequest(o, "PUT", std::move(url));
  req.body = body;
  if (!body.empty()) req.headers.Set("Content-Type", "application/json");
  auto res = http.Perform(ctx, req);
  if (!res.ok()) return res.error();
  return curl::StatusError(*res, what);
}

}  // namespace

base::Error Client::ServiceRegister(const base::Context& ctx, const nlohmann::json& registration) {
  std::string body = registration.dump();
  return put(impl_->http, ctx, options_, impl_->base + "/v1/agent/service/register", body, "consul: service register");
}

base::Error Client::CheckPass(const base::Context& ctx, std::string_view check_id, std::string_view note) {
  std::string url = impl_->base + "/v1/agent/check/pass/" + escapePath(check_id);
  // Escaping "&" and "=" keeps a note from adding query parameters of its own.
  if (!note.empty()) url += "?note=" + escapePath(note);
  return put(impl_->http, ctx, options_, std::move(url), {}, "consul: check pass");
}

base::Error Client::ServiceDeregister(const base::Context& ctx, std::string_view service_id) {
  return put(impl_->http, ctx, options_, impl_->base + "/v1/agent/service/deregister/" + escapePath(service_id), {},
             "consul: service deregister");
}

// Tests err first, since an empty error means success. Any error with status 404 matches, so ask
// this only about the result of CheckPass.
bool IsUnknownCheck(const base::Error& err) { return err && err.Details().http_status == 404; }

}  // namespace platform::consul
