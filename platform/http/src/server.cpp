// The server's lifecycle: start (listen, threads, hooks), accepting connections, and the shut-down.

#include "platform/http/server.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

#include "platform/base/host_port.h"
#include "platform/log/log.h"
#include "server_impl.h"
#include "session.h"

namespace platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace internal {
thread_local const Server::Impl* tServerThread = nullptr;
}  // namespace internal

namespace {

base::Result<tcp::endpoint> parseAddress(const std::string& address) {
  auto hp = base::ParseHostPort(address, {.empty_host = true, .port_zero = true});
  if (!hp) return base::Error::New(fmt::format("invalid listening address \"{}\": {}", address, hp.error().Text()));
  std::string host = hp->host;
  if (host.empty() || host == "*") host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  beast::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return base::Error::New(fmt::format("invalid listening address \"{}\": {}", address, ec.message()));
  return tcp::endpoint(addr, hp->port);
}

template <class F>
void runHook(const char* which, const F& f) {
  try {
    f();
  } catch (const std::exception& e) {
    log::Error("http server {} hook failed: {}", which, e.what());
  } catch (...) {
    log::Error("http server {} hook failed", which);
  }
}

}  // namespace

Server::Impl::~Impl() {
  // Pending handlers hold sessions, whose destructors use this object: they go before anything else.
  guards.clear();
  acceptBackoff.reset();
  acceptor.reset();
  ios.clear();
}

void Server::Impl::accept() {
  auto& io = *ios[nextIo++ % ios.size()];
  acceptor->async_accept(io, [this](beast::error_code ec, tcp::socket socket) {
    if (stopping) return;
    if (ec) {
      if (ec == asio::error::operation_aborted) return;
      // Out of descriptors (EMFILE, ENFILE) or another failure: pause accepting briefly on a timer,
      // neither blocking this I/O thread nor spinning; the pending connections wait in the backlog.
      // Logged once per spell of failures: out of descriptors, this would run twenty times a second.
      if (!acceptFailing) log::Warning("http server accept: {}; retrying every 50 ms", ec.message());
      acceptFailing = true;
      acceptBackoff->expires_after(std::chrono::milliseconds(50));
      acceptBackoff->async_wait([this](beast::error_code wec) {
        if (!wec && !stopping) accept();
      });
      return;
    }
    if (acceptFailing) log::Info("http server accepting again");
    acceptFailing = false;
    socket.set_option(tcp::no_delay(true), ec);
    std::shared_ptr<internal::Session> session;
    std::list<std::weak_ptr<internal::Session>>::iterator it;
    {
      std::lock_guard lock(sessionsMu);
      if (sessions.size() >= static_cast<std::size_t>(opts.max_connections)) {
        // Past the connection limit: closed at once, and counted.
        refusedConnections.fetch_add(1, std::memory_order_relaxed);
        socket.close(ec);
      } else {
        session = std::make_shared<internal::Session>(std::move(socket), this);
        it = sessions.insert(sessions.end(), session);
      }
    }
    if (session) session->Start(it);
    accept();
  });
}

void Server::Impl::doShutdown() {
  // The bound starts with the shut-down, hooks included: a hook that waits for a peer (a registry that
  // hangs) takes from the drain's time, never adds to it. Hooks run first, while the server still
  // answers: a registration is withdrawn before refusals start; they bound their calls by
  // ShutdownDeadline().
  const auto deadline = std::chrono::steady_clock::now() + opts.shutdown_timeout;
  {
    std::lock_guard lock(stateMu);
    shutdownDeadline = deadline;
  }
  // Handlers in flight, and those yet to start, end by the deadline whatever their own time-out.
  dispatcher->CutRunning(deadline);
  for (auto it = server->stoppingHooks_.rbegin(); it != server->stoppingHooks_.rend(); ++it) {
    runHook("stopping", *it);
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
      acceptBackoff->cancel();
      closed->set_value();
    });
    done.wait_for(std::chrono::seconds(1));
  }
  auto eachSession = [this](auto f) {
    std::lock_guard lock(sessionsMu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) f(*s);
    }
  };
  eachSession([](internal::Session& s) { s.CloseIfIdle(); });
  // Requests that begin from now on must not outlive the shut-down.
  dispatcher->SetDeadlineCap(deadline);
  // Requests in flight go on (queued ones still get their handler) until the deadline; each connection
  // closes after its response.
  auto waitSessions = [this](std::chrono::steady_clock::time_point until) {
    for (;;) {
      {
        std::lock_guard lock(sessionsMu);
        if (sessions.empty()) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  if (!waitSessions(deadline)) {
    // Requests still queued at the deadline get 503 instead of a handler; the connections still open
    // are closed, those just answered 503 after a short grace for the answer to go out.
    const std::size_t rejected = pool->Close();
    log::Warning("http server shut-down: deadline passed with connections open; {} queued request(s) answered 503",
                 rejected);
    if (rejected == 0 || !waitSessions(std::chrono::steady_clock::now() + std::chrono::milliseconds(500))) {
      eachSession([](internal::Session& s) { s.ForceClose(); });
    }
  }
  // Handlers still running past the deadline are waited for: their contexts' deadlines were cut to it
  // (CutRunning), which the clients they call honour.
  pool->Stop();
  guards.clear();
  for (auto& io : ios) io->stop();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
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

Server::Server(ServerOptions options) : options_(std::move(options)) {}

Server::~Server() {
  if (impl_) {
    Shutdown();
    Wait();
  }
}

void Server::OnStarted(StartedHook hook) { startedHooks_.push_back(std::move(hook)); }

void Server::OnStopping(StoppingHook hook) { stoppingHooks_.push_back(std::move(hook)); }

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
  for (unsigned char c : options_.name) {
    if (c < 0x20 || c == 0x7f) return base::Error::New("server name: control characters are not allowed");
  }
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
  impl->opts = options_;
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
  impl->acceptBackoff = std::make_unique<asio::steady_timer>(*impl->ios[0]);
  impl->pool = std::make_unique<internal::WorkerPool>(options_.handler_threads, options_.handler_queue);
  // Group middleware is taken now, so middleware added to a group after its routes were bound applies.
  std::vector<Route> routes = routes_;
  for (Route& r : routes) {
    if (r.group != nullptr) r.middleware = r.group->Middlewares();
  }
  impl->dispatcher =
      std::make_unique<Dispatcher>(std::move(routes), global_, options_.handler_timeout, options_.observe);

  if (options_.dump_router_map) log::Info("{}", RouteTable());
  impl->accept();
  for (auto& io : impl->ios) {
    impl->threads.emplace_back([impl = impl.get(), ioc = io.get()] {
      internal::tServerThread = impl;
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
  impl_ = std::move(impl);
  log::Info("http server started listening on [{}]:{}", ep->address().to_string(), impl_->port);
  ListenInfo info{ep->address().to_string(), impl_->port};
  for (const auto& hook : startedHooks_) runHook("started", [&] { hook(info); });
  return {};
}

std::uint16_t Server::Port() const { return impl_ ? impl_->port : 0; }

std::uint64_t Server::RefusedConnections() const {
  return impl_ ? impl_->refusedConnections.load(std::memory_order_relaxed) : 0;
}

std::optional<std::chrono::steady_clock::time_point> Server::ShutdownDeadline() const {
  if (!impl_) return std::nullopt;
  std::lock_guard lock(impl_->stateMu);
  return impl_->shutdownDeadline;
}

void Server::BeginShutdown() {
  if (!impl_ || impl_->shutdownRequested.exchange(true)) return;
  std::lock_guard lock(impl_->shutdownMu);
  impl_->shutdownThread = std::thread([impl = impl_.get()] {
    internal::tServerThread = impl;
    impl->doShutdown();
  });
}

void Server::Shutdown() {
  if (!impl_) return;
  BeginShutdown();
  // On one of the server's own threads the shut-down goes on without this thread, which it waits for.
  if (internal::tServerThread == impl_.get()) return;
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

}  // namespace platform::http
