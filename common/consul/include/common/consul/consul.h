#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/consul/client.h"
#include "platform/consul/registry.h"

namespace common::consul {

// The start-up state of the configuration source: the address the start-up step read, the registry
// connectConsul made and the watch task. The application owns one for the life of the process; while it
// is installed the functions below use it (without one, a state of the module's own, kept for the
// process). Its end stops the watch and takes its registry back from the HTTP server's default.
class Source {
 public:
  struct State;
  Source();
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  // For this module's functions.
  State& Get() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

void Install(Source* source);
void Uninstall(Source* source);

// The start-up step: reads `consul.address`; when set, connects the service registry (connectConsul)
// and loads the configuration document from Consul (loadConfigFromConsul), which then replaces the whole
// configuration and is watched for the life of the process. Runs once, before tracing and the HTTP
// server are set up, so they read the loaded document. Failures are logged and start-up goes on.
void Init();

// Creates the Consul service registry for the start-up address and makes it the process's registry, so
// that the HTTP server registers itself when it starts. Safe to call more than once.
platform::base::Error connectConsul(const platform::base::Context& ctx);

// The registry connectConsul installed; null when Consul is not in use.
std::shared_ptr<platform::consul::Registry> Registry();

// Loads the document under "config/<name>/<name>" and installs it as the whole configuration; on any
// failure the local file stays the source. Starts the watch when a document was installed.
void loadConfigFromConsul();

struct Document {
  std::string bytes;        // empty: no document (a missing key or an empty value)
  std::uint64_t index = 0;  // X-Consul-Index of the read
};
// One plain read of `key` from the agent at `consul.address` (default "127.0.0.1:8500").
platform::base::Result<Document> loadFromConsul(std::string_view key);

// Follows `key` with blocking reads from `index` on, installing each new version (updateLocalConfig).
// Runs until its client cannot be built or `stop` is requested (the process never asks; tests do).
void watchConsulConfig(std::string key, std::uint64_t index, const std::stop_token& stop = {});

// Installs `bytes` as the whole configuration and prints the differences from the previous content.
void updateLocalConfig(std::string_view bytes);

// Whether a value at `path` is printed masked in the change lines: members whose name contains secret,
// password, passwd or token (any case), the members pass, link, encryptKey, signKey and iv, and
// everything inside such a member (the whole section `token`, say).
bool IsSecretPath(const std::vector<std::string>& path);

// Stops the watch task, aborting its blocking read, and waits for it (process shut-down).
void Stop();

namespace testing {
// Where the messages meant for standard output go (one call per line, newline included); null restores
// standard output.
void SetOutput(std::function<void(std::string_view)> out);
// The pause after a failed watch read (5 s).
void SetRetryPause(std::chrono::milliseconds pause);
// The wait of the watch's blocking reads (60 s).
void SetWatchWait(std::chrono::milliseconds wait);
// Stops the watch and forgets the start-up state (registry, flag) so a test can run the start-up step
// again.
void Reset();
}  // namespace testing

}  // namespace common::consul
