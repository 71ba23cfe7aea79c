#pragma once

// The service's configuration as start-up reads and checks it, for the executable and for any tool that
// must judge a configuration exactly as the service would.

#include <chrono>

#include "common/admin/admin.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace oss {

// Opens the local configuration file as the process-wide store (APP_CONFIG, else config[.ext] searched
// in the working directory, then the executable's directory, each directly and in config/ and
// manifest/config), applies logger.level and refuses a server.name that is not UTF-8. The error names
// the file or the key. Call it once, before anything reads the configuration.
platform::base::Error LoadConfiguration();

// What start-up reads once and keeps.
struct StartSettings {
  // oss.usageFlushInterval: 300 s unless set, and never longer (a longer value is cut, with a warning).
  std::chrono::milliseconds flush_interval{300000};
  // server.adminAddress and the checker's timings.
  common::admin::Options admin;
};

// Checks every setting the process reads at start-up or on first use, on the configuration as it
// stands (the Consul document once it replaced the file): the server section, Redis, the database
// groups, the object store's part and bucket settings, the flush interval and the admin address. The
// first bad value is the error, naming its key. Opens no connection.
platform::base::Result<StartSettings> CheckConfiguration();

}  // namespace oss
