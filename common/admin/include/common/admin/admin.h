#pragma once

// The admin listener: health, readiness and metrics for operators, on an address of its own
// (server.adminAddress), outside the public routes, the response envelope, the OpenAPI description and
// tracing.
//
//   GET /healthz  200 "ok" while the listener's event loop runs
//   GET /readyz   200 {"status":"ready"} when every registered check passed in the checker's last
//                 round; otherwise 503 {"status":"not ready","failed":[names]}; 503
//                 {"status":"draining"} once a drain has begun
//   GET /metrics  the process's metrics in the Prometheus text format
//
// Readiness checks run off the I/O threads, one after the other on a checker thread of their own, each
// with a short deadline; the endpoint serves the last round's result and never waits for a check.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace common::admin {

// One dependency's check: an error when it does not answer as it should by the context's deadline.
using Check = std::function<platform::base::Error(const platform::base::Context&)>;

struct Options {
  std::string address;                            // host:port; empty: no listener
  std::chrono::milliseconds interval{2000};       // between the starts of two rounds
  std::chrono::milliseconds check_timeout{1000};  // each check's deadline
};

// The listener's state: its checks, the last round, the drain, the checker and the server. The
// application owns one for the life of the process; while it is installed the functions below use it
// (without one, a state of the module's own, kept for the process). Its end stops what still runs.
class Listener {
 public:
  struct State;
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // For this module's functions.
  State& Get() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

void Install(Listener* listener);
void Uninstall(Listener* listener);

// Adds a named check (a name, never a setting: the name is shown to anyone who reads /readyz). Before
// Start; a name added twice replaces the first.
void AddCheck(std::string name, Check check);

// Starts the checker and the listener. Fails when the address cannot be bound. Without an address only
// the checker runs (readiness is still counted in the metrics).
platform::base::Error Start(const Options& options);
// The bound port of the listener; 0 without one.
std::uint16_t Port();

// Readiness goes 503 from now on, whatever the checks say.
void BeginDrain();

// The names that failed in the last round; empty when every check passed. Draining adds "draining",
// no finished round yet "starting".
std::vector<std::string> Failed();

// Stops the listener and the checker (a check in progress ends at its deadline). Start may be called
// again afterwards; the checks and the drain state are cleared.
void Stop();

}  // namespace common::admin
