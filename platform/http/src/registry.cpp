/*
 * Registers a listening server with a service registry and withdraws it when the server stops.
 * AttachRegistry installs two hooks on the server: the started hook builds an instance from the
 * options and the bound address and registers it, and the stopping hook deregisters that same
 * instance. The hooks share the instance through one heap-held optional. A mutex-guarded
 * process-wide default registry is kept separately, and AttachRegistry does not consult it.
 */
#include "platform/http/registry.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/log/log.h"

namespace platform::http {

namespace {

// Guards gRegistry. Readers leave with their own shared_ptr, so replacing the default does not
// destroy a registry still in use.
std::mutex gRegistryMu;
std::shared_ptr<Registry> gRegistry;

base::Result<std::string> firstNonLoopbackIPv4() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Error::Plain(fmt::format("list host addresses: {}", std::strerror(errno)));
  }
  std::string found;
  // The first match ends the walk, so with several interfaces the system's listing order decides.
  for (ifaddrs* i = list; i != nullptr && found.empty(); i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    // The address is in network byte order; after ntohl the top byte is the first octet, so
    // 0x7f000001 >> 24 gives 127 and is skipped.
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  ::freeifaddrs(list);
  // A host with loopback only (a sandbox) is still reachable by an agent on the same host.
  if (found.empty()) {
    log::Warning("service registration: the host has no non-loopback IPv4 address; registering 127.0.0.1");
    found = "127.0.0.1";
  }
  return found;
}

}  // namespace

std::string ServiceInstance::Id() const { return fmt::format("{}-{}-{}:{}", name, version, host, port); }

void SetDefaultRegistry(std::shared_ptr<Registry> registry) {
  std::lock_guard lock(gRegistryMu);
  gRegistry = std::move(registry);
}

std::shared_ptr<Registry> DefaultRegistry() {
  std::lock_guard lock(gRegistryMu);
  return gRegistry;
}

base::Result<ServiceInstance> InstanceOf(const ServerOptions& options, const ListenInfo& where) {
  ServiceInstance in;
  in.name = options.name.empty() ? "default" : options.name;
  in.version = "";
  in.port = where.port;
  in.tags = {in.version};
  in.meta = {{"version", in.version}, {"metadata", R"({"protocol":"http","insecure":true})"}};
  // A wildcard bind address is nothing a client could dial, so a concrete host address takes its
  // place; a specific one is registered as bound.
  if (where.host.empty() || where.host == "0.0.0.0" || where.host == "::") {
    auto host = firstNonLoopbackIPv4();
    if (!host.ok()) return host.error();
    in.host = std::move(*host);
  } else {
    in.host = where.host;
  }
  return in;
}

void AttachRegistry(Server& server, const std::shared_ptr<Registry>& registry) {
  // Empty until registration succeeds, which is how the stopping hook knows whether there is
  // anything to withdraw.
  auto instance = std::make_shared<std::optional<ServiceInstance>>();
  const ServerOptions* options = &server.Options();
  server.OnStarted([registry, instance, options](const ListenInfo& where) {
    auto in = InstanceOf(*options, where);
    base::Error err = in.ok() ? registry->Register(base::Context::Background(), *in) : in.error();
    if (err) {
      log::Fatal("service registration failed: {}", err);
      // _Exit does not flush stdio buffers, so the fatal line could be lost without this.
      std::fflush(nullptr);
      // Static destructors would race the server's running threads: leave at once.
      std::_Exit(1);
    }
    *instance = std::move(*in);
    log::Info("registered service {}", (*instance)->Id());
  });
  server.OnStopping([registry, instance, &server] {
    if (!*instance) return;
    // Within the shut-down's bound, whatever the registry does.
    base::Context ctx = base::Context::Background();
    if (auto deadline = server.ShutdownDeadline()) ctx = ctx.WithDeadline(*deadline);
    if (base::Error err = registry->Deregister(ctx, **instance)) {
      log::Error("service deregistration failed: {}", err);
    } else {
      log::Info("deregistered service {}", (*instance)->Id());
    }
  });
}

}  // namespace platform::http
