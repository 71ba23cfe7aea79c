#pragma once

#include "platform/config/config.h"
#include "platform/redis/client.h"

namespace common::redis {

// Client options from a Redis group of the configuration: address, db, pass, maxActive,
// dialTimeout, readTimeout (durations such as "1s").
platform::redis::Options OptionsFrom(const platform::config::Value& group);

// The process's default connection, from the group redis.default, opened on first use and shared by
// all tasks. Later edits of the group take effect only after a restart.
platform::redis::Client& Default();

// The connection to the login service's token records: redis.default.address, database 1, no
// password; opened on the first token lookup and only read.
platform::redis::Client& Token();

}  // namespace common::redis
