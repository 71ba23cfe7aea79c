#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/http/request.h"
#include "platform/record/record.h"

namespace platform::http {

using Handler = std::function<void(Request&)>;
// A middleware runs around the rest of the chain: it calls r.Next() to go on.
using Middleware = std::function<void(Request&)>;

// The OpenAPI description's account of the service itself.
struct OpenApiInfo {
  std::string title = "API";
  std::string version = "1.0";
  std::string description;
  std::string license_name;  // empty: no license member
  std::string license_url;
};

struct ServerOptions {
  std::string name;                             // shown in the Server header when set
  std::string address = ":8000";                // host:port; an empty host listens on every IPv4 address
  std::int64_t client_max_body_size = 8388608;  // bytes; a larger body fails with "Read from request Body failed"
  std::size_t max_header_size = std::size_t{16} * 1024;  // request line and header fields
  int io_threads = 0;                                    // 0: one per core, at most 8
  int handler_threads = 64;                              // handlers running at once; they may block
  std::size_t handler_queue = 4096;                      // complete requests waiting for a handler; beyond: 503
  // Bytes of request bodies held at once by every connection together, counted as they are held,
  // never as declared. A body held whole counts what has arrived and gets 503 when it no longer fits;
  // a streamed body counts what its handler holds (UploadFile::Hold), which waits for room instead
  // (the connection stops reading meanwhile, so TCP holds the client).
  std::int64_t max_inflight_body_bytes = std::int64_t{1} << 30;
  int max_connections = 20000;  // open connections; past it a new one is closed at once (and counted)
  // From a request's first byte until its head and body are in. A request that is not in by then
  // runs no handler and its connection is closed.
  std::chrono::milliseconds read_timeout{60000};
  // A keep-alive connection between the end of one response and the first byte of the next request.
  std::chrono::milliseconds idle_timeout{75000};
  // A streamed body (Route::stream_body) without a byte arriving: it bounds such a body instead of
  // read_timeout, which keeps bounding its head. Also the bound of the rest of a body that is read
  // and dropped after an answer sent before it ended.
  std::chrono::milliseconds body_idle_timeout{60000};
  std::chrono::milliseconds write_timeout{60000};  // sending one response
  // The deadline of a request's context, from the moment its chain starts; the clients that take a
  // context (Redis, PostgreSQL, S3) give up at it.
  std::chrono::milliseconds handler_timeout{60000};
  // The shut-down's bound: requests in flight finish until then; requests still queued then get 503
  // and connections still open are closed.
  std::chrono::milliseconds shutdown_timeout{10000};
  std::string openapi_path;     // where the OpenAPI description is served; empty: none
  bool dump_router_map = true;  // print the route table when the server starts
  OpenApiInfo openapi;          // what the description says of the service as a whole
  // Requests get a server span and count in the request metrics; an operator's listener turns it off.
  bool observe = true;
};

// The OpenAPI pieces of a route, filled in by the controller binder from the request and response
// records; routes bound by hand may leave them empty.
struct RouteDoc {
  std::string request_type;  // component name
  std::string response_type;
  record::Json request_schema;
  record::Json response_schema;
  bool has_file = false;
};

class RouteGroup;

struct Route {
  std::string method;  // upper case, or "ALL"
  std::string path;
  RouteMeta meta;                      // views into static storage (request record metadata)
  std::vector<Middleware> middleware;  // the group's, outermost first
  Handler handler;
  RouteDoc doc;
  // The handler never blocks (no I/O, no waits): it runs on the I/O thread that read the request,
  // saving the hand-off to a handler thread and back. Routes that may block leave it false.
  bool non_blocking = false;
  // The handler reads a multipart/form-data body while it arrives instead of after it is held whole
  // (other bodies are held whole, as for any route): it runs once the head and the first bytes of the
  // body are in, and reads the form's file through its UploadFile (Streamed). Its context's deadline does not include
  // handler_timeout. An answer sent before the body has ended goes out with "Connection: close", and the rest of the
  // body is read and dropped (body_idle_timeout between bytes) so that the client sees the answer.
  bool stream_body = false;
  // The group that bound the route; its middleware (as it is when the server starts) runs before the
  // handler. Routes added by hand leave it null and bring their own middleware.
  const RouteGroup* group = nullptr;
};

class Server;

// Where a started server listens, for the "started" hooks (service registration, an admin listener).
struct ListenInfo {
  std::string host;    // the bound address, "0.0.0.0" when listening on every IPv4 address
  std::uint16_t port;  // the bound port (the real one when the address asked for port 0)
};

using StartedHook = std::function<void(const ListenInfo&)>;
using StoppingHook = std::function<void()>;

// A set of routes under one prefix sharing a middleware list.
class RouteGroup {
 public:
  RouteGroup(Server* server, std::string prefix) : server_(server), prefix_(std::move(prefix)) {}
  const std::string& Prefix() const { return prefix_; }
  // Middleware for every route of the group, also those bound before it; not after the server started.
  RouteGroup& Middleware(http::Middleware m);
  const std::vector<http::Middleware>& Middlewares() const { return middleware_; }
  // What the description says of every route of the group: the security schemes of which any one
  // lets a caller in (names given to Server::AddSecurityScheme), and form fields that multipart
  // bodies may carry beside the request record's members (read by middleware, not bound).
  RouteGroup& Security(std::vector<std::string> any_of);
  RouteGroup& FormField(std::string name, record::Json schema);
  const std::vector<std::string>& SecurityAnyOf() const { return security_; }
  const record::Json& FormFields() const { return formFields_; }
  // Binds a handler at prefix + "/" + path (leading "/" of path dropped, trailing "/" removed).
  // Fails (a programming error) when the joined path does not begin with "/".
  base::Error Bind(const RouteMeta& meta, Handler handler, RouteDoc doc = {}, bool non_blocking = false,
                   bool stream_body = false);

 private:
  Server* server_;
  std::string prefix_;
  std::vector<http::Middleware> middleware_;
  std::vector<std::string> security_;
  record::Json formFields_ = record::Json::object();
};

// The HTTP server: asynchronous I/O on a few threads, handlers on a bounded pool of workers.
// Configure (options, routes, middleware) before Start; afterwards the route table is read-only.
class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  ServerOptions& Options() { return options_; }
  const ServerOptions& Options() const { return options_; }

  // Global middleware, run for every request (also when no route matched), outermost first. An error
  // after Start (the chain is in use by then).
  base::Error Use(Middleware m);
  RouteGroup& Group(std::string prefix);
  base::Error AddRoute(Route route);
  const std::vector<Route>& Routes() const { return routes_; }

  // Lifecycle hooks, added before Start. "started" hooks run in the order added on the thread that
  // calls Start, once the socket listens and the I/O threads run, before Start returns. "stopping"
  // hooks run once in the reverse order at the beginning of the shut-down, while the server still
  // answers (so a registration can be withdrawn before connections are refused), on the thread that
  // runs the shut-down. A hook that throws is logged and the others still run.
  void OnStarted(StartedHook hook);
  void OnStopping(StoppingHook hook);

  // Binds the listening socket and starts the I/O and handler threads; returns once the server
  // accepts connections. An address in use or a bad address is an error.
  base::Error Start();
  // The bound port (useful with port 0).
  std::uint16_t Port() const;
  // Waits until Start has returned on another thread; true when it succeeded. Port() is safe after it.
  bool WaitStarted(std::chrono::milliseconds timeout);
  // Starts the shut-down (below) on its own thread and returns at once.
  void BeginShutdown();
  // Runs the "stopping" hooks, stops accepting and closes idle connections; requests in flight (also
  // those queued for a handler) go on until shutdown_timeout, each connection closing after its
  // response. At the deadline, requests not started get 503 and connections still open are closed;
  // handlers still running are waited for (requests begun during the shut-down have a context deadline
  // no later than its own). The shut-down runs on a thread of its own: called from any other thread this
  // waits until it is done; called from a handler, a non-blocking route or a hook it returns at once
  // (the caller's own work is part of what the shut-down waits for). Later calls only wait.
  void Shutdown();
  // Blocks until the server has shut down. Not from the server's own threads.
  void Wait();
  // The end of the time the shut-down gives requests in flight (its start + shutdown_timeout), once
  // it has begun: what is left of it is the time the process's other parts have to stop.
  std::optional<std::chrono::steady_clock::time_point> ShutdownDeadline() const;
  // Connections closed at once because maxConnections were open.
  std::uint64_t RefusedConnections() const;

  // The OpenAPI 3.0.0 description of the bound routes.
  record::Json OpenApi() const;
  // How a global middleware that wraps every handler's record (an envelope) changes the 200 answer:
  // `wrap` gets the record's schema (a $ref, or null for a route without one) and gives the answer's;
  // each route's answer becomes the component <record type><suffix>. `description` describes the 200
  // answer. Before Start.
  void DocumentAnswers(std::string suffix, std::string description, std::function<record::Json(record::Json)> wrap);
  // A security scheme (an OpenAPI Security Scheme Object) that groups may require. Before Start.
  void AddSecurityScheme(std::string name, record::Json scheme);
  // The route table as printed at start.
  std::string RouteTable() const;

  struct Impl;  // the running server; opaque outside the implementation

 private:
  friend class RouteGroup;
  base::Error start();
  ServerOptions options_;
  std::vector<Middleware> global_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  std::vector<Route> routes_;
  struct AnswerDoc {
    std::string suffix;
    std::string description;
    std::function<record::Json(record::Json)> wrap;
  };
  std::optional<AnswerDoc> answerDoc_;
  record::Json securitySchemes_ = record::Json::object();
  std::vector<StartedHook> startedHooks_;
  std::vector<StoppingHook> stoppingHooks_;
  std::unique_ptr<Impl> impl_;
  std::mutex startMu_;
  std::condition_variable startCv_;
  bool startDone_ = false;
  bool startOk_ = false;
};

}  // namespace platform::http
