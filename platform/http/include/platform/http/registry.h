#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/server.h"

namespace platform::http {

// One instance of a service as a service registry announces it.
struct ServiceInstance {
  std::string name;
  std::string version;
  std::string host;
  std::uint16_t port = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> meta;
  // "name-version-host:port"
  std::string Id() const;
};

// A service registry the server announces itself in (Consul's, when configured).
class Registry {
 public:
  virtual ~Registry() = default;
  virtual base::Error Register(const base::Context& ctx, const ServiceInstance& instance) = 0;
  virtual base::Error Deregister(const base::Context& ctx, const ServiceInstance& instance) = 0;
};

// The process's registry: installed during start-up, before the server is created; null for none.
void SetDefaultRegistry(std::shared_ptr<Registry> registry);
std::shared_ptr<Registry> DefaultRegistry();

// The instance a server listening at `where` announces: its name (or "default"), an empty version, the
// empty version as its only tag, meta "version" and "metadata", and the listener's host, or the host's
// first non-loopback IPv4 address when it listens on every address.
base::Result<ServiceInstance> InstanceOf(const ServerOptions& options, const ListenInfo& where);

// Registers `server` in `registry` once it listens (a failure is fatal: the process exits with status
// 1) and deregisters it as its shut-down begins, before connections are refused. Before Start.
void AttachRegistry(Server& server, const std::shared_ptr<Registry>& registry);

}  // namespace platform::http
