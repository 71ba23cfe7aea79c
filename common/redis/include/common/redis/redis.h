#pragma once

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

// The process's default connection, from the group redis.default, opened on first use and shared by
// all tasks. Later edits of the group take effect only after a restart.
platform::redis::Client& Default();

// The readiness check of the default connection: PING answered by the context's deadline. Without
// redis.default.address the dependency counts as failed.
platform::base::Error Ready(const platform::base::Context& ctx);

// The connection to the login service's token records: redis.default.address, database 1, no
// password; opened on the first token lookup and only read.
platform::redis::Client& Token();

// Closes the pools of the clients made so far for good (the process is shutting down), one log line
// each: calls fail from then on, idle connections close now and those in use once their call is done.
void Close();

}  // namespace common::redis
