#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/consul/client.h"
#include "platform/http/registry.h"

namespace platform::consul {

using ServiceInstance = http::ServiceInstance;

struct RegistryOptions {
  std::chrono::milliseconds ttl{20000};               // the TTL check's time to live
  std::chrono::milliseconds deregister_after{60000};  // the agent drops the service after this long critical
  std::chrono::milliseconds heartbeat{10000};         // how often the check is marked passing
};

// The agent's registration document for an instance: Name, ID, Tags, Address, Port, Meta and the TTL
// check "service:<ID>".
nlohmann::json RegistrationBody(const ServiceInstance& instance, const RegistryOptions& options);

// Registers service instances with a Consul agent and keeps their TTL checks passing. A failed renewal
// is logged and the next one comes at its time; when the agent no longer knows the check (it restarted,
// or reaped the service after it stayed critical), the instance is registered again. Thread-safe.
class Registry final : public http::Registry {
 public:
  explicit Registry(std::shared_ptr<Client> client, RegistryOptions options = {});
  ~Registry() override;  // stops the heartbeats; does not deregister
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Registers the instance, marks its check passing at once and starts its heartbeat.
  base::Error Register(const base::Context& ctx, const ServiceInstance& instance) override;
  // Stops the instance's heartbeat and removes it from the agent.
  base::Error Deregister(const base::Context& ctx, const ServiceInstance& instance) override;

  Client& client() { return *client_; }

 private:
  struct Impl;
  std::shared_ptr<Client> client_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::consul
