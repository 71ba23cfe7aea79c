#pragma once

// The service's configuration as start-up reads and checks it, for the executable and for any tool that
// must judge a configuration exactly as the service would.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/admin/admin.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace oss {

// Opens the local configuration file as the process-wide store (`path`, a file or a directory to
// search; empty: APP_CONFIG, else config[.ext] searched in the working directory, then the executable's
// directory, each directly and in config/ and manifest/config), applies logger.level and refuses a
// server.name that is not UTF-8. The error names the file, or holds one line per bad key naming it.
// Call it once, before anything reads the configuration.
platform::base::Error LoadConfiguration(const std::string& path = "");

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
// error holds one line per bad value, each naming its key. Opens no connection.
platform::base::Result<StartSettings> CheckConfiguration();

// Checks what start-up leaves to the first use (which fails the operation that needs it): the settings
// of every database group and that database.default is there, the entries of the trusted gateway list
// (skipped with a warning when a request reads them), and the login token settings once any is set. One line per bad
// value, naming its key. Opens no connection.
platform::base::Error CheckFirstUseSettings();

// The lines of an error's text, one bad setting each for the errors above.
std::vector<std::string_view> LinesOf(std::string_view text);

}  // namespace oss
