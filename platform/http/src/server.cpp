#include "platform/http/server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "internal.h"
#include "platform/base/redact.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/trace/trace.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace internal {

void AnswerFailure(Request& r, std::string_view text) {
  Response& res = r.GetResponse();
  res.WriteStatus(500);
  res.ClearBuffer();
  res.Header().Set("Content-Type", "text/plain; charset=utf-8");
  res.Write(text);
}

void RunHandler(Request& r, const Handler& handler) {
  try {
    handler(r);
  } catch (const std::exception& e) {
    r.SetError(base::Error::New(e.what()));
    AnswerFailure(r, e.what());
  } catch (...) {
    r.SetError(base::Error::New("unknown failure in handler"));
    AnswerFailure(r, "unknown failure in handler");
  }
}

}  // namespace internal

namespace {

std::string toStd(beast::string_view s) { return std::string(s.data(), s.size()); }

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Bounded pool for handler work. Threads are started as load needs them, up to the limit, so an
// idle server holds few threads; complete requests beyond the running handlers wait in the queue.
class WorkerPool {
 public:
  WorkerPool(int max_threads, std::size_t max_queue) : max_threads_(std::max(1, max_threads)), max_queue_(max_queue) {}
  ~WorkerPool() { Stop(); }

  // False when the queue is full or the pool is stopping. Queued and running jobs count together, so
  // the bound holds while new threads are still starting up.
  bool TryPost(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (stopping_ || pending_ >= static_cast<std::size_t>(max_threads_) + max_queue_) return false;
    queue_.push_back(std::move(job));
    ++pending_;
    if (pending_ > threads_.size() && static_cast<int>(threads_.size()) < max_threads_) {
      threads_.emplace_back([this] { loop(); });
    } else {
      cv_.notify_one();
    }
    return true;
  }

  // Waits until no job is queued or running, at most `timeout`.
  bool Drain(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return done_cv_.wait_for(lock, timeout, [this] { return pending_ == 0; });
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (--pending_ == 0) done_cv_.notify_all();
    }
  }

  const int max_threads_;
  const std::size_t max_queue_;
  std::mutex mu_;
  std::condition_variable cv_, done_cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t pending_ = 0;
  bool stopping_ = false;
};

}  // namespace

// Matches a request to its route and runs the chain: the framework's server span, the global
// middleware, the route group's middleware and the handler.
class Dispatcher {
 public:
  Dispatcher(const std::vector<Route>& routes, const std::vector<Middleware>& global,
             std::chrono::milliseconds handler_timeout, bool observe)
      : global_(global), handlerTimeout_(handler_timeout), observe_(observe) {
    for (const Route& r : routes) byPath_[r.path].push_back(&r);
  }

  // The route of a request; nullptr when none matches.
  const Route* Match(const Request& r) const {
    auto it = byPath_.find(std::string(r.Path()));
    if (it == byPath_.end()) return nullptr;
    const Route* any = nullptr;
    for (const Route* route : it->second) {
      if (route->method == r.Method()) return route;
      if (route->method == "ALL") any = route;
    }
    return any;
  }

  // Runs the chain for a request whose route Match found (or nullptr).
  void Run(const std::shared_ptr<Request>& req, const Route* route) {
    Request& r = *req;
    r.route_ = route;
    auto chain = std::make_unique<Request::ChainState>();
    chain->steps.reserve(global_.size() + (r.route_ ? r.route_->middleware.size() : 0));
    for (const auto& m : global_) chain->steps.push_back(&m);
    if (r.route_ != nullptr) {
      for (const auto& m : r.route_->middleware) chain->steps.push_back(&m);
      chain->handler = &r.route_->handler;
    } else {
      chain->handler = &notFound_;
    }
    r.chain_ = std::move(chain);

    const auto started = std::chrono::steady_clock::now();
    base::Context ctx =
        trace::Extract(base::Context::Background(), [&r](std::string_view name) { return r.Header().Get(name); });
    ctx = internal::WithRequest(ctx, req).WithDeadline(base::Context::Clock::now() + handlerTimeout_);
    auto span = (observe_ ? trace::GlobalTracer("platform/http") : quietTracer())
                    ->StartSpan(ctx, std::string(r.Path()), trace::SpanKind::kServer);
    if (span->IsRecording()) {
      span->SetAttribute("http.method", std::string(r.Method()));
      // Query credentials are redacted like the parameters of the route span.
      span->SetAttribute("http.target", base::RedactQuery(r.Target()));
      span->SetAttribute("net.peer.ip", std::string(r.RemoteAddress()));
      if (auto ua = r.Header().Get("User-Agent")) span->SetAttribute("http.user_agent", std::string(*ua));
    }
    r.SetContext(trace::ContextWithSpan(ctx, span));

    try {
      r.Next();
    } catch (const std::exception& e) {
      // A middleware failed (a body that could not be read, a crash): the chain is unwound and the
      // failure answered here, as the request's error.
      r.SetError(base::Error::New(e.what()));
      internal::AnswerFailure(r, e.what());
    } catch (...) {
      r.SetError(base::Error::New("unknown failure in middleware"));
      internal::AnswerFailure(r, "unknown failure in middleware");
    }

    int status = r.GetResponse().Status() == 0 ? 200 : r.GetResponse().Status();
    if (span->IsRecording()) {
      span->SetAttribute("http.status_code", static_cast<int64_t>(status));
      if (status >= 500) span->SetStatus(trace::StatusCode::kError, "http status " + std::to_string(status));
    }
    span->End();
    if (observe_) countRequest(route, status, started);
  }

 private:
  // Spans with ids that record nothing, for a server that is not observed.
  static std::shared_ptr<trace::Tracer> quietTracer() {
    static const auto* provider = new std::shared_ptr<trace::TracerProvider>(std::make_shared<trace::TracerProvider>());
    return (*provider)->GetTracer("platform/http");
  }

  // By the route's pattern, never the raw path: unknown paths must not make series without end.
  static void countRequest(const Route* route, int status, std::chrono::steady_clock::time_point started) {
    const std::string path = route != nullptr ? route->path : "unmatched";
    metrics::CounterOf(
        "http_requests_total", "HTTP requests answered, by route, method and status.",
        {{"route", path}, {"method", route != nullptr ? route->method : "OTHER"}, {"status", std::to_string(status)}})
        .Inc();
    metrics::HistogramOf("http_request_duration_seconds", "HTTP request latency by route, from the chain's start.",
                         {{"route", path}})
        .ObserveSince(started);
  }

  const std::vector<Middleware>& global_;
  std::chrono::milliseconds handlerTimeout_;
  bool observe_;
  std::unordered_map<std::string, std::vector<const Route*>> byPath_;
  Handler notFound_ = [](Request& r) { r.GetResponse().WriteStatus(404); };
};

class Session;

namespace {
// The server whose I/O or handler thread this is: a shut-down asked for from there must not wait for
// itself.
thread_local const Server::Impl* tServerThread = nullptr;
}  // namespace

struct Server::Impl {
  Server* server;
  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<WorkerPool> pool;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<asio::signal_set> signals;
  std::atomic<std::size_t> nextIo{0};
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;

  std::mutex sessionsMu;
  std::list<std::weak_ptr<Session>> sessions;

  std::mutex stateMu;
  std::condition_variable stateCv;
  bool stopped = false;
  std::atomic<bool> shutdownRequested{false};
  std::mutex shutdownMu;
  std::thread shutdownThread;  // runs doShutdown; joined by Wait

  void accept();
  void doShutdown();
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* impl) : stream_(std::move(socket)), impl_(impl) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = ep.address().to_string();
  }

  void Start(std::list<std::weak_ptr<Session>>::iterator self_it) {
    selfIt_ = self_it;
    readHeader();
  }

  // Closes the connection if it waits for a request; a busy one closes after its response.
  void CloseIfIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->idle_) self->close();
    });
  }

 private:
  const ServerOptions& opts() const { return impl_->server->Options(); }

  void readHeader() {
    if (impl_->stopping) return close();
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(opts().max_header_size));
    // Checked against the declared length once the header is in. (With this Beast version an empty
    // optional here did not lift the limit: every body was refused.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    idle_ = buffer_.size() == 0;
    if (idle_ && buffer_.capacity() > 8192) buffer_.shrink_to_fit();  // idle connections hold little
    stream_.expires_after(opts().idle_timeout);
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    idle_ = false;
    if (ec) {
      if (ec == bhttp::error::header_limit) return answerAndClose(431, "Request Header Fields Too Large");
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::connection_reset) {
        return close();
      }
      if (ec == bhttp::error::partial_message) return close();
      return answerAndClose(400, "Bad Request");
    }
    auto limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, opts().client_max_body_size));
    if (auto len = parser_->content_length(); len && *len > limit) return dispatch(true);
    parser_->body_limit(limit);
    auto expect = parser_->get()[bhttp::field::expect];
    if (!parser_->is_done() && beast::iequals(expect, "100-continue")) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(opts().write_timeout);
      asio::async_write(stream_, asio::buffer(kContinue, sizeof(kContinue) - 1),
                        [self = shared_from_this()](beast::error_code wec, std::size_t) {
                          if (wec) return self->close();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return dispatch(false);
    stream_.expires_after(opts().read_timeout);
    bhttp::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (!ec) return self->dispatch(false);
      // Over the limit or too slow: the client is still there to be told. Gone: nobody to answer.
      if (ec == bhttp::error::body_limit || ec == beast::error::timeout) return self->dispatch(true);
      self->close();
    });
  }

  void dispatch(bool body_failed) {
    auto& msg = parser_->get();
    Request::Init init;
    init.method = toStd(msg.method_string());
    init.target = toStd(msg.target());
    init.version = static_cast<int>(msg.version());
    for (const auto& f : msg) init.headers.Add(toStd(f.name_string()), toStd(f.value()));
    keepAlive_ = !body_failed && msg.keep_alive() && !impl_->stopping;
    if (!body_failed) init.body = std::make_shared<std::string>(std::move(msg.body()));
    init.body_failed = body_failed;
    init.remote_address = remote_;
    auto req = std::make_shared<Request>(std::move(init));
    parser_.reset();

    const Route* route = impl_->dispatcher->Match(*req);
    // Unmatched requests and routes that never block are answered here; global middleware must
    // therefore not block either.
    if (route == nullptr || route->non_blocking) {
      impl_->dispatcher->Run(req, route);
      return write(*req);
    }
    // Complete requests waiting for a handler thread.
    static const auto queued = metrics::GaugeOf("http_handler_queue_depth", "Requests waiting for a handler thread.");
    const bool observe = opts().observe;
    if (observe) queued.Inc();
    bool posted = impl_->pool->TryPost([self = shared_from_this(), req, route, observe] {
      if (observe) queued.Dec();
      tServerThread = self->impl_;
      self->impl_->dispatcher->Run(req, route);
      asio::post(self->stream_.get_executor(), [self, req] { self->write(*req); });
    });
    if (!posted) {
      if (observe) {
        queued.Dec();
        static const auto refused = metrics::CounterOf("http_requests_refused_total",
                                                       "Requests answered 503 at once, the handler queue being full.");
        refused.Inc();
      }
      keepAlive_ = false;
      answerAndClose(503, "Service Unavailable");
    }
  }

  // The response head is written by hand into one buffer that the session keeps, and sent with the
  // body in one gathered write: Beast's serializer and header container cost more per response than
  // the whole route, and the body is not copied.
  void write(Request& req) {
    Response& r = req.GetResponse();
    if (impl_->stopping) keepAlive_ = false;
    const int version = req.Version();
    const unsigned status = static_cast<unsigned>(r.Status() == 0 ? 200 : r.Status());
    std::string& head = head_;
    head.clear();
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    appendNumber(head, status);
    head += ' ';
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    head.append(reason.data(), reason.size());
    head += "\r\n";
    bool hasType = false;
    bool hasServer = false;
    for (const auto& [k, v] : r.Header().All()) {
      // Framing is the server's; a field that could end the head early never goes out.
      if (beast::iequals(k, "Content-Length") || beast::iequals(k, "Transfer-Encoding") ||
          beast::iequals(k, "Connection") || !validField(k, v)) {
        continue;
      }
      hasType = hasType || beast::iequals(k, "Content-Type");
      hasServer = hasServer || beast::iequals(k, "Server");
      head += k;
      head += ": ";
      head += v;
      head += "\r\n";
    }
    if (!hasServer && !opts().name.empty()) {
      head += "Server: ";
      head += opts().name;
      head += "\r\n";
    }
    const std::string& body = r.Buffer();
    if (!hasType && !body.empty()) head += "Content-Type: text/plain; charset=utf-8\r\n";
    if (status >= 200 && status != 204 && status != 304) {
      head += "Content-Length: ";
      appendNumber(head, body.size());
      head += "\r\n";
    }
    if (!keepAlive_ && version >= 11) head += "Connection: close\r\n";
    if (keepAlive_ && version == 10) head += "Connection: keep-alive\r\n";
    head += "\r\n";

    // A response to HEAD announces its length but carries no body.
    std::string_view sent = req.Method() == "HEAD" ? std::string_view() : std::string_view(body);
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_), asio::buffer(sent.data(), sent.size())};
    stream_.expires_after(opts().write_timeout);
    asio::async_write(stream_, buffers,
                      [self = shared_from_this(), keep = req.shared_from_this()](beast::error_code ec, std::size_t) {
                        // A large head (many cookies, say) is not kept for the connection's lifetime.
                        if (self->head_.capacity() > 4096) std::string().swap(self->head_);
                        if (ec) return self->close();
                        if (!self->keepAlive_) return self->lingeringClose();
                        self->readHeader();
                      });
  }

  template <class N>
  static void appendNumber(std::string& out, N n) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
  }

  // A name of token characters and a value without CR, LF or NUL.
  static bool validField(std::string_view name, std::string_view value) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
      if (c <= ' ' || c >= 0x7f || c == ':') return false;
    }
    for (unsigned char c : value) {
      if (c == '\r' || c == '\n' || c == '\0') return false;
    }
    return true;
  }

  void answerAndClose(unsigned status, std::string_view text) {
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>(static_cast<bhttp::status>(status), 11);
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->body() = std::string(text);
    keepAlive_ = false;
    res->keep_alive(false);
    res->prepare_payload();
    sendResponse(res);
  }

  void sendResponse(const std::shared_ptr<bhttp::response<bhttp::string_body>>& res) {
    stream_.expires_after(opts().write_timeout);
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      if (!self->keepAlive_) return self->lingeringClose();
      self->readHeader();
    });
  }

  // A response sent before the request body was read in full: half-close and drain what the client
  // still sends for a short while, so the client reads the response instead of a connection reset.
  void lingeringClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    drained_ = 0;
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    if (!scratch_) scratch_ = std::make_unique<std::array<char, 8192>>();
    stream_.async_read_some(asio::buffer(*scratch_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > (1u << 20)) return self->close();
      self->drain();
    });
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    std::lock_guard lock(impl_->sessionsMu);
    impl_->sessions.erase(selfIt_);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::string head_;  // the response head being sent
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Server::Impl* impl_;
  std::string remote_;
  std::list<std::weak_ptr<Session>>::iterator selfIt_;
  std::unique_ptr<std::array<char, 8192>> scratch_;
  std::size_t drained_ = 0;
  bool keepAlive_ = true;
  bool idle_ = false;
  bool closed_ = false;
};

void Server::Impl::accept() {
  auto& io = *ios[nextIo++ % ios.size()];
  acceptor->async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (!ec) {
      socket.set_option(tcp::no_delay(true), ec);
      auto session = std::make_shared<Session>(std::move(socket), this);
      std::list<std::weak_ptr<Session>>::iterator it;
      {
        std::lock_guard lock(sessionsMu);
        it = sessions.insert(sessions.end(), session);
      }
      session->Start(it);
    } else if (ec == asio::error::no_descriptors) {
      // Out of file descriptors: back off a little instead of spinning on accept.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    accept();
  });
}

void Server::Impl::doShutdown() {
  // Hooks first, while the server still answers: a registration is withdrawn before refusals start.
  for (auto it = server->stoppingHooks_.rbegin(); it != server->stoppingHooks_.rend(); ++it) {
    try {
      (*it)();
    } catch (const std::exception& e) {
      log::Error("http server stopping hook failed: {}", e.what());
    } catch (...) {
      log::Error("http server stopping hook failed");
    }
  }
  stopping = true;
  if (acceptor) {
    // Closed on its own thread, and waited for: a listening socket left open would still take
    // connections into its backlog after the shut-down.
    auto closed = std::make_shared<std::promise<void>>();
    auto done = closed->get_future();
    asio::post(acceptor->get_executor(), [this, closed] {
      beast::error_code ec;
      acceptor->close(ec);
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(1));
  }
  {
    std::lock_guard lock(sessionsMu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) s->CloseIfIdle();
    }
  }
  if (pool) pool->Drain(server->options_.shutdown_timeout);
  // Let the last responses go out before the I/O threads stop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    {
      std::lock_guard lock(sessionsMu);
      if (sessions.empty()) break;
    }
    if (std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (signals) {
    beast::error_code ec;
    signals->cancel(ec);
  }
  guards.clear();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  if (pool) pool->Stop();
  if (acceptor) {
    beast::error_code ec;
    acceptor->close(ec);  // no thread runs the I/O any more
  }
  {
    std::lock_guard lock(sessionsMu);
    sessions.clear();
  }
  std::lock_guard lock(stateMu);
  stopped = true;
  stateCv.notify_all();
}

RouteGroup& RouteGroup::Middleware(http::Middleware m) {
  middleware_.push_back(std::move(m));
  return *this;
}

base::Error RouteGroup::Bind(const RouteMeta& meta, Handler handler, RouteDoc doc, bool non_blocking) {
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
  route.middleware = middleware_;
  route.handler = std::move(handler);
  route.doc = std::move(doc);
  route.non_blocking = non_blocking;
  return server_->AddRoute(std::move(route));
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() {
  if (impl_) {
    Shutdown();
    Wait();
  }
}

void Server::Use(Middleware m) { global_.push_back(std::move(m)); }

void Server::OnStarted(StartedHook hook) { startedHooks_.push_back(std::move(hook)); }

void Server::OnStopping(StoppingHook hook) { stoppingHooks_.push_back(std::move(hook)); }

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

namespace {

base::Result<tcp::endpoint> parseAddress(const std::string& address) {
  std::string host;
  std::string port;
  auto colon = address.rfind(':');
  if (colon == std::string::npos) {
    port = address;
  } else {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty() || host == "*") host = "0.0.0.0";
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    return base::Error::New(fmt::format("invalid listening address \"{}\"", address));
  }
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    if (host == "localhost") return tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p));
    return base::Error::New(fmt::format("invalid listening address \"{}\": {}", address, ec.message()));
  }
  return tcp::endpoint(addr, static_cast<unsigned short>(p));
}

}  // namespace

base::Error Server::Start() {
  base::Error err = start();
  std::lock_guard lock(startMu_);
  startDone_ = true;
  startOk_ = !err;
  startCv_.notify_all();
  return err;
}

bool Server::WaitStarted(std::chrono::milliseconds timeout) {
  std::unique_lock lock(startMu_);
  startCv_.wait_for(lock, timeout, [this] { return startDone_; });
  return startOk_;
}

base::Error Server::start() {
  if (impl_) return base::Error::New("server already started");
  if (!options_.openapi_path.empty()) {
    auto doc = std::make_shared<std::string>(OpenApi().dump());
    Route r;
    r.method = "ALL";
    r.path = options_.openapi_path;
    r.non_blocking = true;
    r.handler = [doc](Request& req) {
      req.GetResponse().Header().Set("Content-Type", "application/json");
      req.GetResponse().Write(*doc);
    };
    if (auto e = AddRoute(std::move(r))) return e;
  }
  auto ep = parseAddress(options_.address);
  if (!ep) return ep.error();

  auto impl = std::make_unique<Impl>();
  impl->server = this;
  int n = options_.io_threads > 0 ? options_.io_threads
                                  : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  for (int i = 0; i < n; ++i) {
    impl->ios.push_back(std::make_unique<asio::io_context>(1));
    impl->guards.push_back(asio::make_work_guard(*impl->ios.back()));
  }
  beast::error_code ec;
  auto acceptor = std::make_unique<tcp::acceptor>(*impl->ios[0]);
  acceptor->open(ep->protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(*ep, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Error::New(fmt::format("listen on {}: {}", options_.address, ec.message()));
  impl->port = acceptor->local_endpoint().port();
  impl->acceptor = std::move(acceptor);
  impl->pool = std::make_unique<WorkerPool>(options_.handler_threads, options_.handler_queue);
  impl->dispatcher = std::make_unique<Dispatcher>(routes_, global_, options_.handler_timeout, options_.observe);
  impl_ = std::move(impl);

  if (options_.dump_router_map) log::Info("{}", RouteTable());
  impl_->accept();
  for (auto& io : impl_->ios) {
    impl_->threads.emplace_back([impl = impl_.get(), ioc = io.get()] {
      tServerThread = impl;
      // A failure that escapes a handler on this thread is logged and the thread goes on serving.
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          log::Error("http server i/o thread: uncaught failure: {}", e.what());
        } catch (...) {
          log::Error("http server i/o thread: uncaught failure");
        }
      }
    });
  }
  log::Info("http server started listening on [{}]:{}", ep->address().to_string(), impl_->port);
  ListenInfo info{ep->address().to_string(), impl_->port};
  for (const auto& hook : startedHooks_) {
    try {
      hook(info);
    } catch (const std::exception& e) {
      log::Error("http server started hook failed: {}", e.what());
    } catch (...) {
      log::Error("http server started hook failed");
    }
  }
  return {};
}

std::uint16_t Server::Port() const { return impl_ ? impl_->port : 0; }

void Server::Shutdown() {
  if (!impl_) return;
  if (!impl_->shutdownRequested.exchange(true)) {
    std::lock_guard lock(impl_->shutdownMu);
    impl_->shutdownThread = std::thread([impl = impl_.get()] {
      tServerThread = impl;
      impl->doShutdown();
    });
  }
  // On one of the server's own threads the shut-down goes on without this thread, which it waits for.
  if (tServerThread == impl_.get()) return;
  std::unique_lock lock(impl_->stateMu);
  impl_->stateCv.wait(lock, [this] { return impl_->stopped; });
}

void Server::Wait() {
  if (!impl_) return;
  {
    std::unique_lock lock(impl_->stateMu);
    impl_->stateCv.wait(lock, [this] { return impl_->stopped; });
  }
  std::lock_guard lock(impl_->shutdownMu);
  if (impl_->shutdownThread.joinable()) impl_->shutdownThread.join();
}

void Server::HandleSignals() {
  if (!impl_) return;
  impl_->signals = std::make_unique<asio::signal_set>(*impl_->ios[0], SIGINT, SIGQUIT, SIGTERM);
  impl_->signals->add(SIGABRT);
  impl_->signals->async_wait([this](beast::error_code ec, int sig) {
    if (ec) return;
    log::Info("signal {} received, shutting down the http server", sig);
    Shutdown();  // returns at once on this I/O thread; the shut-down runs on its own thread
  });
}

std::string Server::RouteTable() const {
  std::string out = fmt::format("\n  {:<8} {:<40} {}\n", "METHOD", "ROUTE", "SUMMARY");
  for (const Route& r : routes_) {
    out += fmt::format("  {:<8} {:<40} {}\n", r.method, r.path, r.meta.summary);
  }
  return out;
}

}  // namespace platform::http
