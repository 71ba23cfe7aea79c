#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/http/server.h"
#include "platform/trace/trace.h"

namespace platform::http {

// Matches a request to its route and runs the chain: the framework's server span, the global
// middleware, the route group's middleware and the handler. Holds its own copy of the route table,
// read-only once made, so it is safe from every thread.
class Dispatcher {
 public:
  // An unobserved dispatcher (an operator's listener) makes spans that record nothing and counts no
  // request metrics.
  Dispatcher(std::vector<Route> routes, std::vector<Middleware> global, std::chrono::milliseconds handler_timeout,
             bool observe = true);

  // The route of a request; nullptr when none matches.
  const Route* Match(const Request& r) const;
  // Some route reads its body as it arrives (Route::stream_body).
  bool HasStreamedRoutes() const { return hasStreamed_; }

  // Runs the chain for a request whose route Match found (or nullptr). Never throws.
  void Run(const std::shared_ptr<Request>& req, const Route* route) const;

  // Requests whose chain starts from now on get a context deadline no later than `cap` (the shut-down's).
  void SetDeadlineCap(std::chrono::steady_clock::time_point cap) {
    deadlineCap_.store(cap.time_since_epoch().count(), std::memory_order_relaxed);
  }

  // Requests running now, and those that start later, end by `at` at the latest: their contexts' late
  // deadline (the shut-down's end, so a handler begun before it does not keep its own time-out).
  void CutRunning(std::chrono::steady_clock::time_point at) { cut_->Set(at); }

  // A request whose body did not arrive within the read time-out: no handler runs, but its server
  // span records the time-out.
  void RecordReadTimeout(const std::shared_ptr<Request>& req) const;

 private:
  std::shared_ptr<trace::Span> startSpan(const std::shared_ptr<Request>& req) const;
  static void releaseContext(Request& r, std::shared_ptr<trace::Span> span);

  std::vector<Route> routes_;
  std::vector<Middleware> global_;
  std::chrono::milliseconds handlerTimeout_;
  bool observe_;
  bool hasStreamed_ = false;
  std::atomic<std::chrono::steady_clock::rep> deadlineCap_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  std::shared_ptr<base::LateDeadline> cut_ = std::make_shared<base::LateDeadline>();
  // Looked up by the request's path as a view: no key is built per request.
  struct PathHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::vector<const Route*>, PathHash, std::equal_to<>> byPath_;
  Handler notFound_ = [](Request& r) { r.GetResponse().WriteStatus(404); };
};

}  // namespace platform::http
