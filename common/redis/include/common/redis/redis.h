#pragma once

#include <memory>
#include <string_view>

#include "platform/base/result.h"
#include "platform/config/config.h"
#include "platform/redis/client.h"

namespace common::redis {

// Client options from a Redis group of the configuration: address, db, pass, maxActive,
// dialTimeout, readTimeout (durations such as "1s").
platform::redis::Options OptionsFrom(const platform::config::Value& group);

// The same with every present setting checked against sane bounds: address host:port, db 0-65535,
// maxActive 0-10000 (0: the default pool size), dialTimeout and readTimeout 1ms-10m. The error names
// the key, e.g. "redis.default.db: -1 is out of range [0, 65535]". `name` is the group's key.
platform::base::Result<platform::redis::Options> CheckedOptionsFrom(const platform::config::Value& group,
                                                                    std::string_view name);

// The replicas that the writes which must survive a failover (the lock's SET, the usage key's SET) wait
// for: redis.default.waitReplicas (default 0: no WAIT), read at each use, and a server-side wait of 500 ms.
platform::redis::Acks WriteAcks();

// Checks the redis.default settings; called at start-up, before the connection opens on first use.
platform::base::Error CheckSettings();

// The process's connections: the default one and the token one, each made on its first use (making a
// client opens no connection) and shared by all tasks. The application owns one set for the life of the
// process; while it lives the accessors below use it. Not copyable; destroyed once no task uses it.
class Clients {
 public:
  Clients();
  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  platform::redis::Client& Default();
  platform::redis::Client& Token();
  // Closes the pools of the clients made so far for good, one log line each: calls fail from then on,
  // idle connections close now and those in use once their call is done; a client made afterwards is
  // closed from the start.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Makes `clients` the set the accessors use until Uninstall (null: none). Without an installed set
// (tests, tools) they use a set of their own, made on first use and kept for the process.
void Install(Clients* clients);
void Uninstall(Clients* clients);

// The default connection, from the group redis.default. Later edits of the group take effect only
// after a restart.
platform::redis::Client& Default();

// The readiness check of the default connection: PING answered by the context's deadline. Without
// redis.default.address the dependency counts as failed.
platform::base::Error Ready(const platform::base::Context& ctx);

// The connection to the login service's token records: redis.default.address, database 1, no
// password; opened on the first token lookup and only read.
platform::redis::Client& Token();

// Closes the installed set's clients (see Clients::Close).
void Close();

}  // namespace common::redis
