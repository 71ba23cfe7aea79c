#pragma once

// HTTP calls to the system's peers (the trace collector, the object store, the service registry) over
// libcurl, which stays behind this header.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::curl {

// Header fields in order, duplicates kept; names compare without regard to case.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::pair<std::string, std::string>> fields);

  Headers& Add(std::string name, std::string value);
  // Replaces every field of that name by one.
  Headers& Set(std::string name, std::string value);
  // The first field of that name.
  std::optional<std::string_view> Get(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct TlsOptions {
  // Check the peer's certificate chain and host name. Off only for a peer the operator says to trust.
  bool verify = true;
  // PEM bundle of the authorities to trust instead of the system's.
  std::string ca_file;
  // PEM client certificate and its key, for peers that ask for one.
  std::string client_cert;
  std::string client_key;
  // The name to send as SNI and to check the certificate against when the URL names the peer by another
  // name or an address. The Host header keeps the URL's authority.
  std::string server_name;
};

struct Request {
  std::string method = "GET";
  // http:// or https:// only.
  std::string url;
  Headers headers;
  // Sent as is; the caller keeps it alive until Perform returns.
  std::string_view body;
  // Both are also bound by the context's deadline; zero or less means the context's deadline alone.
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds timeout{30000};
  TlsOptions tls;
  // A larger response body fails the call instead of growing without bound.
  std::size_t max_response_bytes = std::size_t{64} << 20;
  // A stop requested here aborts the call at once (background loops pass their own token).
  std::stop_token stop;
  // A new connection for this call instead of a kept one: a retry after a connection failed, whose
  // kept siblings may lead to the same dead server behind a balancer.
  bool fresh_connection = false;
  // At most one send: libcurl sends a request again by itself, on a fresh connection, when the kept one
  // it used closes before the answer; for a request that must not run twice that second send is
  // refused and the call fails (kUnavailable, retryable, outcome unknown).
  bool send_once = false;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
};

// A pool of libcurl handles, so that calls to the same peer reuse its connections. Safe from any thread;
// each call takes an idle handle (or makes one) and gives it back after the call.
class Client {
 public:
  struct Options {
    // Idle handles kept for reuse; more calls at once than this still run, their handles are dropped
    // afterwards.
    std::size_t max_idle = 8;
    // Acknowledge an answer's head as soon as it is in (TCP_QUICKACK), so that a server which leaves
    // Nagle's algorithm on does not hold the body back for this side's delayed ACK (about 40 ms).
    bool quick_ack = true;
  };
  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `req` and reads the whole response. Any HTTP status is a Response; a failure to get one is the
  // error (text names the method and the URL without its query). Its details: kind kTimeout (retryable)
  // when a time-out or the context's deadline passed, kUnavailable (retryable) when the peer could not
  // be reached or dropped the connection, kCanceled when
  // req.stop was requested, kInvalid for a request this side refuses to send, kProtocol for TLS failures
  // and oversized or garbled responses. The outcome (base::Outcome) is not done when no attempt of the
  // request was handed to a connection (a refused, unresolved or timed-out connect, a failed TLS
  // handshake, a request refused here, a deadline or stop before the start) and unknown once one was,
  // whatever became of the last attempt: libcurl sends a request again on a fresh connection when a
  // reused one dies before its answer, and a refused reconnect does not undo the first send.
  base::Result<Response> Perform(const base::Context& ctx, const Request& req);

  // Ends the client's use for good (a process shutting down): calls fail from then on, the idle
  // handles and their connections close now, those in use when their call is done. Returns the idle
  // handles closed. Idempotent.
  std::size_t Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Perform on a process-wide Client.
base::Result<Response> Perform(const base::Context& ctx, const Request& req);

// The statuses worth another try: 429 and the "come back later" 5xx (502, 503, 504).
bool RetryableStatus(int status);

// An error for a response whose status the caller does not accept: "<what>: HTTP <status>" plus a short
// excerpt of a text body, with the status as the http_status detail, retryable for RetryableStatus when
// `allow_retry`. Nil for a 2xx status.
base::Error StatusError(const Response& res, std::string_view what, bool allow_retry = true);

// A Retry-After in delta-seconds; nullopt when absent or an HTTP date.
std::optional<std::chrono::seconds> RetryAfter(const Response& res);

}  // namespace platform::curl
