#pragma once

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
// idleTimeout (milliseconds, or a duration such as "60s"), ioThreads, handlerThreads, handlerQueue,
// openapiPath, dumpRouterMap.
ph::ServerOptions ServerOptionsFrom(const platform::config::Value& section);

// Makes `zone` the process's local time zone (and TZ). Fails when the zone cannot be loaded.
platform::base::Error SetTimeZone(std::string_view zone);

// Creates the process's server instance from the section "server", sets the time zone
// "Asia/Shanghai", applies the fixed settings (OpenAPI at "/api.json", route table printed) and binds
// the envelope middleware. Fails with "设置时区失败" when the zone cannot be loaded.
platform::base::Error Init();
// The server instance made by Init.
ph::Server& Server();

// The response envelope middleware: {code, message, data} around what the handler returned.
void MiddlewareHandlerResponse(ph::Request& r);

// The group prefix of a controller type name: every upper-case letter becomes "/" and its lower case.
std::string PrefixOf(std::string_view type_name);

namespace detail {
ph::RouteGroup& newGroup(std::string_view type_name);
// Starts the server on a task of its own; failing to start ends the process with status 1.
void startServer();
}  // namespace detail

// Registers each controller under the prefix derived from its type name, with the tracing middleware
// on its group, then starts the server on a task of its own and returns at once. A route that cannot
// be bound is a programming error and ends start-up.
template <ph::Controller... C>
void RouteRegister(C*... controllers) {
  auto bindOne = [](auto* controller) {
    using T = std::remove_pointer_t<decltype(controller)>;
    ph::RouteGroup& group = detail::newGroup(platform::record::ShortTypeName(typeid(T)));
    if (auto e = ph::BindController(group, controller)) {
      platform::log::Fatal("route register: {}", e);
      std::exit(1);
    }
  };
  (bindOne(controllers), ...);
  (void)bindOne;  // a service may register no controller
  detail::startServer();
}

// Blocks until the server task has ended (after a termination signal).
void WaitServer();

}  // namespace common::http
