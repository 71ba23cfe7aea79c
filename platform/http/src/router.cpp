// Routing: the route table, binding under group prefixes, and the dispatch of a request through its
// middleware chain.

#include "router.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

#include "internal.h"
#include "platform/base/redact.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/trace/trace.h"

namespace platform::http {

namespace internal {

void AnswerFailure(Request& r, std::string_view text) {
  Response& res = r.GetResponse();
  res.WriteStatus(500);
  res.ClearBuffer();
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.Write(text);
}

std::string TypeName(const std::type_info& type) {
  int status = 0;
  char* name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name != nullptr ? name : type.name();
  std::free(name);  // NOLINT(cppcoreguidelines-no-malloc): allocated by the demangler
  return out;
}

// The failure's text becomes the request's error and the answer; its type, which tells an operator
// more than the text, goes to the log line.
void RunHandler(Request& r, const Handler& handler) {
  try {
    handler(r);
  } catch (const std::exception& e) {
    log::Error("{} {}: handler failed with {}: {}", r.Method(), r.Path(), TypeName(typeid(e)), e.what());
    r.SetError(base::Error::New(e.what()));
    AnswerFailure(r, e.what());
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    log::Error("{} {}: handler failed with {}", r.Method(), r.Path(), type != nullptr ? TypeName(*type) : "unknown");
    r.SetError(base::Error::New("unknown failure in handler"));
    AnswerFailure(r, "unknown failure in handler");
  }
}

}  // namespace internal

namespace {

// Spans with ids that record nothing, for a server that is not observed.
const std::shared_ptr<trace::Tracer>& quietTracer() {
  static const auto* provider = new std::shared_ptr<trace::TracerProvider>(std::make_shared<trace::TracerProvider>());
  static const auto* tracer = new std::shared_ptr<trace::Tracer>((*provider)->GetTracer("platform/http"));
  return *tracer;
}

// By the route's pattern, never the raw path: unknown paths must not make series without end.
void countRequest(const Route* route, int status, std::chrono::steady_clock::time_point started) {
  const std::string path = route != nullptr ? route->path : "unmatched";
  metrics::CounterOf(
      "http_requests_total", "HTTP requests answered, by route, method and status.",
      {{"route", path}, {"method", route != nullptr ? route->method : "OTHER"}, {"status", std::to_string(status)}})
      .Inc();
  metrics::HistogramOf("http_request_duration_seconds", "HTTP request latency by route, from the chain's start.",
                       {{"route", path}})
      .ObserveSince(started);
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

}  // namespace

Dispatcher::Dispatcher(std::vector<Route> routes, std::vector<Middleware> global,
                       std::chrono::milliseconds handler_timeout, bool observe)
    : routes_(std::move(routes)), global_(std::move(global)), handlerTimeout_(handler_timeout), observe_(observe) {
  for (const Route& r : routes_) {
    byPath_[r.path].push_back(&r);
    hasStreamed_ = hasStreamed_ || r.stream_body;
  }
}

const Route* Dispatcher::Match(const Request& r) const {
  auto it = byPath_.find(r.Path());
  if (it == byPath_.end()) return nullptr;
  const Route* any = nullptr;
  for (const Route* route : it->second) {
    if (route->method == r.Method()) return route;
    if (route->method == "ALL") any = route;
  }
  return any;
}

std::shared_ptr<trace::Span> Dispatcher::startSpan(const std::shared_ptr<Request>& req) const {
  Request& r = *req;
  base::Context ctx =
      trace::Extract(base::Context::Background(), [&r](std::string_view name) { return r.Header().Get(name); });
  const base::Context::Clock::time_point cap{
      base::Context::Clock::duration(deadlineCap_.load(std::memory_order_relaxed))};
  // A streamed body may take longer than the handler's own time: its chain has only the shut-down's
  // bounds, and the handler bounds what follows the body with HandlerTimeout.
  const bool streamed = r.route_ != nullptr && r.route_->stream_body;
  r.handler_timeout_ = handlerTimeout_;
  ctx = internal::WithRequest(ctx, req)
            .WithDeadline(streamed ? cap : std::min(base::Context::Clock::now() + handlerTimeout_, cap))
            .WithLateDeadline(cut_);
  const std::shared_ptr<trace::Tracer>& tracer = observe_ ? trace::GlobalTracer("platform/http") : quietTracer();
  auto span = tracer->StartSpan(ctx, r.Path(), trace::SpanKind::kServer);
  if (span->IsRecording()) {
    span->SetAttribute("http.method", std::string(r.Method()));
    // Query credentials are redacted like the parameters of the route span.
    span->SetAttribute("http.target", base::RedactQuery(r.Target()));
    span->SetAttribute("net.peer.ip", std::string(r.RemoteAddress()));
    if (auto ua = r.Header().Get("User-Agent")) span->SetAttribute("http.user_agent", std::string(*ua));
  }
  r.SetContext(trace::ContextWithSpan(ctx, span));
  return span;
}

void Dispatcher::Run(const std::shared_ptr<Request>& req, const Route* route) const {
  Request& r = *req;
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<trace::Span> span;
  try {
    r.route_ = route;
    auto chain = std::make_unique<Request::ChainState>();
    chain->steps.reserve(global_.size() + (route ? route->middleware.size() : 0));
    for (const auto& m : global_) chain->steps.push_back(&m);
    if (route != nullptr) {
      for (const auto& m : route->middleware) chain->steps.push_back(&m);
      chain->handler = &route->handler;
    } else {
      chain->handler = &notFound_;
    }
    r.chain_ = std::move(chain);
    span = startSpan(req);
    r.Next();
  } catch (const std::exception& e) {
    // A middleware failed (a body that could not be read, a crash): the chain is unwound and the
    // failure answered here, as the request's error.
    log::Error("{} {}: middleware failed with {}: {}", r.Method(), r.Path(), internal::TypeName(typeid(e)), e.what());
    r.SetError(base::Error::New(e.what()));
    internal::AnswerFailure(r, e.what());
  } catch (...) {
    r.SetError(base::Error::New("unknown failure in middleware"));
    internal::AnswerFailure(r, "unknown failure in middleware");
  }
  if (span) {
    try {
      int status = r.GetResponse().Status() == 0 ? 200 : r.GetResponse().Status();
      if (span->IsRecording()) {
        span->SetAttribute("http.status_code", static_cast<int64_t>(status));
        if (status >= 500) span->SetStatus(trace::StatusCode::kError, "http status " + std::to_string(status));
      }
      span->End();
      if (observe_) countRequest(route, status, started);
    } catch (const std::exception& e) {
      log::Error("http server span: {}", e.what());
    }
  }
  releaseContext(r, std::move(span));
}

void Dispatcher::releaseContext(Request& r, std::shared_ptr<trace::Span> span) {
  // The chain is done with the context, and the response is written without it. Its values and spans
  // were made on this thread, so they are freed here: the I/O thread that destroys the request would
  // free each of them across threads, which costs more in the allocator than making them did.
  r.SetContext(base::Context());
  span.reset();
}

void Dispatcher::RecordReadTimeout(const std::shared_ptr<Request>& req) const {
  try {
    auto span = startSpan(req);
    if (span->IsRecording()) {
      span->SetAttribute("error", "request read timed out");
      span->SetStatus(trace::StatusCode::kError, "request read timed out");
    }
    span->End();
    releaseContext(*req, std::move(span));
  } catch (const std::exception& e) {
    log::Error("http server span: {}", e.what());
  }
}

RouteGroup& RouteGroup::Middleware(http::Middleware m) {
  if (server_->impl_) {
    log::Error("route group {}: middleware added after the server started is not applied", prefix_);
    return *this;
  }
  middleware_.push_back(std::move(m));
  return *this;
}

base::Error RouteGroup::Bind(const RouteMeta& meta, Handler handler, RouteDoc doc, bool non_blocking,
                             bool stream_body) {
  std::string path = prefix_;
  std::string_view p = meta.path;
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  path += "/";
  path += p;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path.empty() || path.front() != '/') {
    return base::Error::New(fmt::format("route path \"{}\" does not begin with \"/\"", path));
  }
  Route route;
  route.method = upper(meta.method.empty() ? "all" : meta.method);
  route.path = std::move(path);
  route.meta = meta;
  route.group = this;  // the group's middleware is taken when the server starts, so later additions apply
  route.handler = std::move(handler);
  route.doc = std::move(doc);
  route.non_blocking = non_blocking;
  route.stream_body = stream_body;
  return server_->AddRoute(std::move(route));
}

base::Error Server::Use(Middleware m) {
  if (impl_) return base::Error::New("middleware cannot be added after the server started");
  global_.push_back(std::move(m));
  return {};
}

RouteGroup& Server::Group(std::string prefix) {
  groups_.push_back(std::make_unique<RouteGroup>(this, std::move(prefix)));
  return *groups_.back();
}

base::Error Server::AddRoute(Route route) {
  if (impl_) return base::Error::New("routes cannot be added after the server started");
  for (const Route& r : routes_) {
    if (r.path == route.path && r.method == route.method) {
      return base::Error::New(fmt::format("duplicate route {} {}", route.method, route.path));
    }
  }
  routes_.push_back(std::move(route));
  return {};
}

std::string Server::RouteTable() const {
  std::string out = fmt::format("\n  {:<8} {:<40} {}\n", "METHOD", "ROUTE", "SUMMARY");
  for (const Route& r : routes_) {
    out += fmt::format("  {:<8} {:<40} {}\n", r.method, r.path, r.meta.summary);
  }
  return out;
}

}  // namespace platform::http
