#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "router.h"
#include "worker_pool.h"

namespace platform::http {

namespace internal {
class Session;
}

// The running server: what Start made, shared by the sessions, the acceptor and the shut-down.
struct Server::Impl {
  Impl() = default;
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Server* server = nullptr;
  ServerOptions opts;  // as at Start
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::unique_ptr<boost::asio::steady_timer> acceptBackoff;  // after an accept error (out of descriptors)
  bool acceptFailing = false;                                // on the acceptor's thread only
  std::unique_ptr<internal::WorkerPool> pool;
  std::unique_ptr<Dispatcher> dispatcher;
  std::atomic<std::size_t> nextIo{0};
  std::atomic<bool> stopping{false};
  std::uint16_t port = 0;

  std::mutex sessionsMu;
  std::list<std::weak_ptr<internal::Session>> sessions;  // open connections
  std::atomic<std::uint64_t> refusedConnections{0};

  // Bytes of request bodies held in memory, against opts.max_inflight_body_bytes.
  std::atomic<std::int64_t> inflightBodyBytes{0};
  bool ReserveBody(std::int64_t n) {
    std::int64_t cur = inflightBodyBytes.load(std::memory_order_relaxed);
    do {
      if (cur + n > opts.max_inflight_body_bytes) return false;
    } while (!inflightBodyBytes.compare_exchange_weak(cur, cur + n, std::memory_order_relaxed));
    return true;
  }
  void ReleaseBody(std::int64_t n) {
    inflightBodyBytes.fetch_sub(n, std::memory_order_relaxed);
    if (budgetWaiters.load(std::memory_order_acquire) > 0) {
      std::lock_guard lock(budgetMu);
      budgetCv.notify_all();
    }
  }
  // For a streamed body's handler: waits until n bytes fit or the context's deadline passes (false).
  bool WaitReserveBody(std::int64_t n, const base::Context& ctx) {
    if (ReserveBody(n)) return true;
    std::unique_lock lock(budgetMu);
    budgetWaiters.fetch_add(1, std::memory_order_acq_rel);
    bool ok = false;
    while (!(ok = ReserveBody(n))) {
      if (ctx.Expired()) break;
      // A context's late deadline (the shut-down's) is looked at again now and then.
      budgetCv.wait_for(lock, base::LateDeadline::kRecheck);
    }
    budgetWaiters.fetch_sub(1, std::memory_order_acq_rel);
    return ok;
  }
  std::mutex budgetMu;
  std::condition_variable budgetCv;
  std::atomic<int> budgetWaiters{0};

  std::mutex stateMu;
  std::condition_variable stateCv;
  bool stopped = false;
  std::optional<std::chrono::steady_clock::time_point> shutdownDeadline;  // guarded by stateMu
  std::atomic<bool> shutdownRequested{false};
  std::mutex shutdownMu;
  std::thread shutdownThread;  // runs doShutdown; joined by Wait

  void accept();
  void doShutdown();
};

namespace internal {
// The server whose I/O or handler thread this is: a shut-down asked for from there must not wait for
// itself.
extern thread_local const Server::Impl* tServerThread;
}  // namespace internal

}  // namespace platform::http
