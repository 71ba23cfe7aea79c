/*
 * Turns a Redis group of the configuration into client options and hands out the process's two
 * shared connections. The free accessors follow one atomic pointer to the installed set, or use a
 * fallback set, and a set builds each client on first use from the configuration of that moment.
 * The connections use the lenient OptionsFrom, so a bad value is reported only if CheckSettings,
 * which goes through CheckedOptionsFrom, runs beforehand. Making and closing clients meet on one
 * mutex, so a client made after Close is closed as well.
 */
#include "common/redis/redis.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/host_port.h"
#include "platform/base/text.h"

#include "platform/config/settings.h"
#include "platform/config/units.h"
#include "platform/log/log.h"

namespace common::redis {

namespace base = platform::base;
namespace config = platform::config;
using std::chrono::milliseconds;

namespace {

constexpr std::int64_t kMaxDb = 65535;
constexpr std::int64_t kMaxActive = 10000;
constexpr std::int64_t kMaxWaitReplicas = 100;
// The server's wait for the replicas' acknowledgement of a write that asked for it: a round trip to
// the replicas and some, never the whole call.
constexpr milliseconds kWaitTimeout{500};
constexpr milliseconds kMinTimeout{1};
constexpr milliseconds kMaxTimeout{600000};

// The set the accessors use: the installed one, else the fallback.
std::atomic<Clients*> gInstalled{nullptr};

Clients& current() {
  // The acquire pairs with the release in Install, so a thread that sees the pointer also sees the
  // finished set behind it.
  if (Clients* c = gInstalled.load(std::memory_order_acquire)) return *c;
  // Never destroyed: a tool's or a test's call late in the process's end finds a live client.
  static Clients* const fallback = new Clients();
  return *fallback;
}

// Everything but the database and the password follows redis.default, including the timeouts, the
// sentinels and the sentinels' own password.
platform::redis::Options tokenOptions() {
  platform::redis::Options o = OptionsFrom(config::Default().Get("redis.default"));
  o.db = 1;
  o.password.clear();
  return o;
}

// The sentinels' entries: a list of texts, or one text, each comma-separated (as gateway.trustedAddresses).
std::vector<std::string> sentinelsOf(const config::Value& v) {
  std::vector<std::string> out;
  // Cuts one text at its commas and drops blank entries: "a:1, ,b:2" gives a:1 and b:2.
  auto add = [&out](std::string_view text) {
    while (!text.empty()) {
      const auto comma = text.find(',');
      const std::string_view entry = base::TrimOws(text.substr(0, comma));
      if (!entry.empty()) out.emplace_back(entry);
      // Needed to end the loop: npos + 1 wraps to 0, so the last entry would be added again and
      // again.
      if (comma == std::string_view::npos) break;
      text.remove_prefix(comma + 1);
    }
  };
  const nlohmann::json& j = v.Json();
  if (j.is_array()) {
    for (const auto& e : j) {
      // Elements that are not text are passed over silently here; CheckedOptionsFrom turns them
      // into an error.
      if (e.is_string()) add(e.get_ref<const std::string&>());
    }
  } else if (j.is_string()) {
    add(j.get_ref<const std::string&>());
  }
  return out;
}

}  // namespace

platform::redis::Options OptionsFrom(const config::Value& group) {
  platform::redis::Options o;
  // No built-in address: an unconfigured group fails on use with a clear error rather than reaching
  // whatever listens on the default port.
  o.address = group.Get("address").String();
  o.db = static_cast<int>(group.Get("db").Int());
  o.password = group.Get("pass").String();
  // Zero, a negative number or no value keeps the client's default pool size.
  if (group.Get("maxActive").Int() > 0) o.max_connections = static_cast<std::size_t>(group.Get("maxActive").Int());
  // The current value goes in as the fallback, so an absent setting leaves the client's default in
  // place.
  o.connect_timeout = config::DurationOf(group.Get("dialTimeout"), o.connect_timeout);
  o.command_timeout = config::DurationOf(group.Get("readTimeout"), o.command_timeout);
  o.sentinels = sentinelsOf(group.Get("sentinels"));
  o.master_name = group.Get("masterName").String();
  o.sentinel_password = group.Get("sentinelPass").String();
  return o;
}

// Starts from the lenient result for its defaults, then reads the bounded settings again through a
// reader that remembers errors. Those errors are returned before the sentinels are looked at.
base::Result<platform::redis::Options> CheckedOptionsFrom(const config::Value& group, std::string_view name) {
  platform::redis::Options o = OptionsFrom(group);
  config::SettingsReader r(group, std::string(name));
  r.HostPort("address", o.address);
  r.Integer("db", 0, kMaxDb, o.db);
  // 0 keeps the default pool size.
  std::int64_t active = 0;
  r.Integer("maxActive", 0, kMaxActive, active);
  if (active > 0) o.max_connections = static_cast<std::size_t>(active);
  r.Duration("dialTimeout", kMinTimeout, kMaxTimeout, o.connect_timeout);
  r.Duration("readTimeout", kMinTimeout, kMaxTimeout, o.command_timeout);
  // Checked and then dropped: the options have no place for it, and WriteAcks reads the setting
  // itself.
  std::int64_t waitReplicas = 0;
  r.Integer("waitReplicas", 0, kMaxWaitReplicas, waitReplicas);
  if (r.Err()) return r.Err();
  const std::string key(name);
  // The raw value is examined because sentinelsOf has already discarded whatever was not text, and
  // o.sentinels alone would hide the mistake.
  const nlohmann::json& sentinels = group.Get("sentinels").Json();
  if (!sentinels.is_null() && !sentinels.is_string() && !sentinels.is_array()) {
    return base::Error::New(key + ".sentinels: want a list of host:port entries or one comma-separated text")
        .WithKind(base::ErrorKind::kInvalid, false);
  }
  if (sentinels.is_array()) {
    for (const auto& e : sentinels) {
      if (!e.is_string()) {
        return base::Error::New(key + ".sentinels: every entry must be a host:port text")
            .WithKind(base::ErrorKind::kInvalid, false);
      }
    }
  }
  // Emptiness is judged after trimming, so a sentinels text of "," counts as not set.
  if (!o.sentinels.empty() && !o.address.empty()) {
    return base::Error::New(fmt::format("{0}.address and {0}.sentinels are both set: give one of them", key))
        .WithKind(base::ErrorKind::kInvalid, false);
  }
  if (o.sentinels.empty() && !o.master_name.empty()) {
    return base::Error::New(fmt::format("{0}.masterName is set without {0}.sentinels", key))
        .WithKind(base::ErrorKind::kInvalid, false);
  }
  if (!o.sentinels.empty()) {
    if (o.master_name.empty()) {
      return base::Error::New(fmt::format("{0}.sentinels is set without {0}.masterName", key))
          .WithKind(base::ErrorKind::kInvalid, false);
    }
    for (const std::string& s : o.sentinels) {
      if (auto hp = base::ParseHostPort(s); !hp.ok()) {
        return base::Error::New(fmt::format("{}.sentinels: \"{}\" is not host:port: {}", key, s, hp.error().Text()))
            .WithKind(base::ErrorKind::kInvalid, false);
      }
    }
  }
  return o;
}

platform::redis::Acks WriteAcks() {
  const std::int64_t n = config::Default().Get("redis.default.waitReplicas").Int();
  // The setting can change after the start-up check, so it is bounded again at each use: -3
  // becomes 0 and 250 becomes 100. Clamping comes before the narrowing to int, which then cannot
  // overflow.
  return {.replicas = static_cast<int>(std::clamp<std::int64_t>(n, 0, kMaxWaitReplicas)), .timeout = kWaitTimeout};
}

base::Error CheckSettings() {
  auto o = CheckedOptionsFrom(config::Default().Get("redis.default"), "redis.default");
  return o.ok() ? base::Error() : o.error();
}

base::Error Ready(const base::Context& ctx) {
  if (config::Default().Get("redis.default.address").IsEmpty() &&
      config::Default().Get("redis.default.sentinels").IsEmpty())
    return base::Error::New("redis.default.address is not set (nor redis.default.sentinels)");
  // Only the error of the reply counts; its text is not compared.
  return Default().Do(ctx, {"PING"}).error();
}

struct Clients::State {
  // client owns the connection, while made is the pointer that other threads read without a lock.
  // The options are a function so that the configuration is read on first use and not when the set
  // is built.
  struct Slot {
    const char* name;
    std::function<platform::redis::Options()> options;
    std::once_flag once;
    std::atomic<platform::redis::Client*> made{nullptr};
    std::unique_ptr<platform::redis::Client> client;
  };
  std::mutex mu;  // orders Close against a client being made
  bool closed = false;
  Slot def{"default", [] { return OptionsFrom(config::Default().Get("redis.default")); }};
  Slot token{"token", tokenOptions};

  platform::redis::Client& get(Slot& slot) {
    if (platform::redis::Client* c = slot.made.load(std::memory_order_acquire)) return *c;
    // Concurrent first callers wait here until one of them has finished. If making the client
    // throws, the flag stays unset and the next call tries again.
    std::call_once(slot.once, [&] {
      auto c = std::make_unique<platform::redis::Client>(slot.options());
      // Held from the test of closed until made is stored. Close therefore either runs first, and
      // closed is seen here, or runs later and finds the client; without the lock one could slip
      // through open.
      std::lock_guard lock(mu);
      if (closed) (void)c->Close();
      slot.client = std::move(c);
      slot.made.store(slot.client.get(), std::memory_order_release);
    });
    return *slot.made.load(std::memory_order_acquire);
  }
};

Clients::Clients() : state_(std::make_unique<State>()) {}

// Runs before state_ is destroyed, so the global pointer does not keep leading to a dead set.
Clients::~Clients() { Uninstall(this); }

platform::redis::Client& Clients::Default() { return state_->get(state_->def); }

platform::redis::Client& Clients::Token() { return state_->get(state_->token); }

void Clients::Close() {
  std::lock_guard lock(state_->mu);
  // Set before the loop, so that a slot skipped below as not yet made is closed when its client
  // appears.
  state_->closed = true;
  for (State::Slot* slot : {&state_->def, &state_->token}) {
    platform::redis::Client* c = slot->made.load(std::memory_order_acquire);
    if (c == nullptr) continue;
    const base::PoolClosed closed = c->Close();
    platform::log::Info("closed redis {} ({} idle connection(s) closed, {} in use closed on return)", slot->name,
                        closed.idle, closed.lent);
  }
}

void Install(Clients* clients) { gInstalled.store(clients, std::memory_order_release); }

void Uninstall(Clients* clients) {
  // A copy, since a failed exchange overwrites it. The pointer is cleared only if it still names
  // this set: after Install(a) and Install(b), Uninstall(a) leaves b in place.
  Clients* expected = clients;
  gInstalled.compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel);
}

platform::redis::Client& Default() { return current().Default(); }

platform::redis::Client& Token() { return current().Token(); }

// With no set installed this closes the fallback for good, creating it first if need be, and
// clients it makes later are closed from the start.
void Close() { current().Close(); }

}  // namespace common::redis
