#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::consul {

// How to reach one Consul agent. Plain struct: reading the configuration or the environment into it is
// the caller's job (OptionsFromEnvironment reads Consul's standard client variables).
struct Options {
  std::string address = "127.0.0.1:8500";  // host:port ("[::1]:8500" for an IPv6 literal)
  bool https = false;
  std::string token;  // ACL token, sent as X-Consul-Token; never logged
  bool tls_verify = true;
  std::string ca_file;    // PEM bundle to verify the agent with; empty: the system's
  std::string cert_file;  // client certificate (PEM), with key_file
  std::string key_file;
  std::string server_name;  // name to verify the agent's certificate against; empty: the host
  std::chrono::milliseconds connect_timeout{2000};
  // Time-out of requests that do not block; a blocking read gets its wait plus the agent's jitter on top.
  std::chrono::milliseconds timeout{10000};
};

// Options for `address` with the rest from CONSUL_HTTP_TOKEN (or the file CONSUL_HTTP_TOKEN_FILE),
// CONSUL_HTTP_SSL, CONSUL_HTTP_SSL_VERIFY, CONSUL_CACERT, CONSUL_CLIENT_CERT, CONSUL_CLIENT_KEY and
// CONSUL_TLS_SERVER_NAME. CONSUL_HTTP_ADDR is not read: the address is always the configured one. An
// unreadable token file or a malformed flag is an error naming the variable.
base::Result<Options> OptionsFromEnvironment(std::string address);

struct KvPair {
  std::string key;
  std::string value;  // decoded bytes
  std::uint64_t flags = 0;
  std::uint64_t create_index = 0;
  std::uint64_t modify_index = 0;
};

struct KvResult {
  std::optional<KvPair> pair;    // none: the key does not exist
  std::uint64_t last_index = 0;  // X-Consul-Index
};

struct QueryOptions {
  std::uint64_t wait_index = 0;            // 0: a plain read that does not block
  std::chrono::milliseconds wait_time{0};  // 0: the agent's default (5 min)
  std::stop_token stop;                    // aborts the read at once (background loops)
};

// The agent's answer to a KV read: 200 with a JSON array of one entry (Value in base64, null for an empty
// value) or 404 for a missing key, each with X-Consul-Index. Anything else is an error carrying the HTTP
// status. Exposed for tests and the fuzzer.
base::Result<KvResult> ParseKvReply(long status, std::string_view body, std::string_view index_header);

// A duration in Consul's (Go's) text form: "60s", "1500ms".
std::string GoDuration(std::chrono::milliseconds d);

// One agent's HTTP API: the KV read with blocking queries and the agent's service endpoints. Thread-safe.
class Client {
 public:
  // Checks the options; does not contact the agent.
  static base::Result<std::unique_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  // GET /v1/kv/<key>. With a wait index the agent holds the request until the key's index passes it or
  // the wait time runs out; the request's own time-out allows for the wait and the agent's jitter.
  base::Result<KvResult> KvGet(const base::Context& ctx, std::string_view key, const QueryOptions& q = {});
  // PUT /v1/agent/service/register with the registration document.
  base::Error ServiceRegister(const base::Context& ctx, const nlohmann::json& registration);
  // PUT /v1/agent/check/pass/<id>. A check the agent does not know answers 404: IsUnknownCheck tells.
  base::Error CheckPass(const base::Context& ctx, std::string_view check_id, std::string_view note = {});
  // PUT /v1/agent/service/deregister/<id>.
  base::Error ServiceDeregister(const base::Context& ctx, std::string_view service_id);

 private:
  explicit Client(Options options);
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// True for the agent's answer that it does not know the check (it was restarted, or reaped the service).
bool IsUnknownCheck(const base::Error& err);

}  // namespace platform::consul
