#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/base/error.h"
#include "platform/config/config.h"
#include "platform/http/controller.h"
#include "platform/http/server.h"
#include "platform/log/log.h"
#include "platform/record/record.h"

namespace common::http {

namespace ph = platform::http;

// Codes of the response envelope beside an error's own code.
inline constexpr int kCodeOK = 0;
inline constexpr int kCodeInternalError = 50;
inline constexpr int kCodeNotAuthorized = 61;
inline constexpr int kCodeUnknown = 64;
inline constexpr int kCodeNotFound = 65;

// Server settings from a configuration section, in the framework's own names: address, name,
// clientMaxBodySize (bytes, or a size such as "8MB"), maxHeaderBytes, readTimeout, writeTimeout,
// idleTimeout, bodyIdleTimeout, handlerTimeout (milliseconds, or a duration such as "60s"), ioThreads, handlerThreads,
// handlerQueue, maxInflightBodyBytes, maxConnections, openapiPath, dumpRouterMap. A value that cannot be read or lies
// outside its bounds is an error naming the key ("server.readTimeout: ..."); absent keys keep their defaults.
platform::base::Result<ph::ServerOptions> ServerOptionsFrom(const platform::config::Value& section);

// Makes `zone` the process's local time zone (and TZ). Fails when the zone cannot be loaded.
platform::base::Error SetTimeZone(std::string_view zone);

// Makes "Asia/Shanghai" the process's zone; fails with "设置时区失败" when it cannot be loaded. Called
// first in main: log lines are stamped in local time, and TZ must not change once other threads may
// call localtime_r.
platform::base::Error InitTimeZone();

// The process's server instance and the task that waits for its shut-down. The application owns one
// for the life of the process; while it is installed Init, Server, RouteRegister, WaitServer,
// ShutdownDeadline and the signal watcher use it (without one, a front of the module's own, kept for
// the process). Its end shuts a running server down and waits for it.
class Front {
 public:
  struct State;
  Front();
  ~Front();
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;
  // For this module's functions.
  State& Get() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// Makes `front` the one the functions below use until it ends.
void Install(Front* front);

// Creates the process's server instance from the section "server", applies the fixed settings (OpenAPI
// at "/api.json", route table printed) and binds the envelope middleware. InitTimeZone comes before.
platform::base::Error Init();
// The server instance made by Init.
ph::Server& Server();

// The response envelope middleware: {code, message, data} around what the handler returned.
// EnvelopeSchema is its schema in the API description, around the schema of the handler's record.
void MiddlewareHandlerResponse(ph::Request& r);
platform::record::Json EnvelopeSchema(platform::record::Json data);

// The group prefix of a controller type name: every upper-case letter becomes "/" and its lower case.
std::string PrefixOf(std::string_view type_name);

namespace detail {
ph::RouteGroup& newGroup(std::string_view type_name);
// Starts the server (listening when it returns) and a task that waits for its shut-down.
platform::base::Error startServer();
}  // namespace detail

// Registers each controller under the prefix derived from its type name, with the tracing middleware
// on its group, then starts the server and returns once it listens. A route that cannot be bound or a
// server that cannot start is an error for the caller (the entry point ends the process with it).
template <ph::Controller... C>
[[nodiscard]] platform::base::Error RouteRegister(C*... controllers) {
  platform::base::Error err;
  auto bindOne = [&err](auto* controller) {
    if (err) return;
    using T = std::remove_pointer_t<decltype(controller)>;
    ph::RouteGroup& group = detail::newGroup(platform::record::ShortTypeName(typeid(T)));
    if (auto e = ph::BindController(group, controller)) err = platform::base::Error::Wrap(e, "route register");
  };
  (bindOne(controllers), ...);
  (void)bindOne;  // a service may register no controller
  if (err) return err;
  return detail::startServer();
}

// Blocks until the server task has ended (after a termination signal).
void WaitServer();
// When the server's shut-down gives up on requests in flight (server.shutdownTimeout after it began);
// nullopt before a shut-down has begun.
std::optional<std::chrono::steady_clock::time_point> ShutdownDeadline();

// Ignores SIGPIPE (a write to a peer or a log reader that has gone fails with EPIPE instead) and blocks
// SIGINT, SIGQUIT, SIGTERM, SIGABRT and SIGHUP in the calling thread and every thread started after it.
// Call it first in main, before any thread starts: a signal that comes early then waits for the
// watcher instead of ending the process.
void PrepareSignals();
// Starts the watcher of the signals PrepareSignals blocked, on a thread of its own: SIGHUP is logged
// and ignored (the configuration follows its file by itself); the first termination signal starts the
// server's shut-down; a second one ends the process at once with status 1.
void WatchSignals();

}  // namespace common::http
