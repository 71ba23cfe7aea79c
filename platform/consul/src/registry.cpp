#include "platform/consul/registry.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/log/log.h"

namespace platform::consul {

namespace log = platform::log;

nlohmann::json RegistrationBody(const ServiceInstance& instance, const RegistryOptions& options) {
  // Starts as an object so that an instance without metadata sends {} and not null.
  nlohmann::json meta = nlohmann::json::object();
  for (const auto& [k, v] : instance.meta) meta[k] = v;
  const std::string id = instance.Id();
  // The CheckID must match the one registerAndPass and the heartbeat renew. Whole minutes are
  // written as minutes: 60000 ms gives "1m", while 90000 ms goes through GoDuration as "90s".
  return {
      {"ID", id},
      {"Name", instance.name},
      {"Tags", instance.tags},
      {"Address", instance.host},
      {"Port", instance.port},
      {"Meta", meta},
      {"Check",
       {
           {"CheckID", "service:" + id},
           {"TTL", GoDuration(options.ttl)},
           {"DeregisterCriticalServiceAfter", options.deregister_after.count() % 60000 == 0
                                                  ? fmt::format("{}m", options.deregister_after.count() / 60000)
                                                  : GoDuration(options.deregister_after)},
       }},
  };
}

struct Registry::Impl {
  RegistryOptions options;
  std::mutex mu;
  std::condition_variable_any cv;
  // One heartbeat thread per registered instance; the process registers one.
  // The heartbeat's renewal in flight ends when its beat stops (a hung agent must not hold the
  // deregistration or the process's exit): each beat's calls run under this late deadline, set as it
  // stops.
  struct Beat {
    ServiceInstance instance;
    std::shared_ptr<base::LateDeadline> stopped = std::make_shared<base::LateDeadline>();
    std::jthread thread;
    ~Beat() {
      stopped->Set(base::Context::Clock::now());
      thread.request_stop();
    }
  };
  std::map<std::string, std::unique_ptr<Beat>> beats;
};

namespace {

// A TTL check starts out critical, so the pass follows at once instead of a heartbeat later.
base::Error registerAndPass(Client& client, const base::Context& ctx, const ServiceInstance& instance,
                            const RegistryOptions& options) {
  if (base::Error err = client.ServiceRegister(ctx, RegistrationBody(instance, options))) return err;
  return client.CheckPass(ctx, "service:" + instance.Id());
}

}  // namespace

Registry::Registry(std::shared_ptr<Client> client, RegistryOptions options)
    : client_(std::move(client)), impl_(std::make_unique<Impl>()) {
  // Written before any heartbeat thread exists and not changed afterwards, so the threads may read
  // it without mu.
  impl_->options = options;
}

// Sends nothing to the agent; call Deregister first to remove an instance. May wait for a renewal
// in flight, as the stop request does not reach CheckPass.
Registry::~Registry() {
  std::map<std::string, std::unique_ptr<Impl::Beat>> beats;
  {
    std::lock_guard lock(impl_->mu);
    beats.swap(impl_->beats);
  }
  beats.clear();  // each jthread asks its loop to stop and joins it
}

base::Error Registry::Register(const base::Context& ctx, const ServiceInstance& instance) {
  if (base::Error err = registerAndPass(*client_, ctx, instance, impl_->options)) return err;
  auto beat = std::make_unique<Impl::Beat>();
  beat->instance = instance;
  Client* client = client_.get();
  Impl* impl = impl_.get();
  beat->thread = std::jthread([client, impl, instance, stopped = beat->stopped](const std::stop_token& stop) {
    const std::string check = "service:" + instance.Id();
    const base::Context bg = base::Context::Background().WithLateDeadline(stopped);
    for (;;) {
      {
        std::unique_lock lock(impl->mu);
        // Renew on a fixed period whatever the last renewal gave: one lost request must not take a
        // healthy instance out of discovery for good.
        impl->cv.wait_for(lock, stop, impl->options.heartbeat, [] { return false; });
        if (stop.stop_requested()) return;
      }
      base::Error err = client->CheckPass(bg, check);
      if (!err) continue;
      if (IsUnknownCheck(err)) {
        log::Warning("consul: agent no longer knows check {}; registering {} again", check, instance.Id());
        if (base::Error again = registerAndPass(*client, bg, instance, impl->options)) {
          log::Error("consul: registering {} again failed: {}", instance.Id(), again);
        }
        continue;
      }
      log::Error("consul: renewing check {} failed: {}", check, err);
    }
  });
  std::unique_ptr<Impl::Beat> old;
  {
    std::lock_guard lock(impl_->mu);
    old = std::move(impl_->beats[instance.Id()]);
    impl_->beats[instance.Id()] = std::move(beat);
  }
  return {};
}

base::Error Registry::Deregister(const base::Context& ctx, const ServiceInstance& instance) {
  std::unique_ptr<Impl::Beat> beat;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->beats.find(instance.Id());
    if (it != impl_->beats.end()) {
      beat = std::move(it->second);
      impl_->beats.erase(it);
    }
  }
  beat.reset();  // no renewal may race the deregistration
  // Sent even when this registry holds no heartbeat for the id.
  return client_->ServiceDeregister(ctx, instance.Id());
}

}  // namespace platform::consul
