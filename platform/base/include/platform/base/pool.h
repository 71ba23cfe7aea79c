#pragma once

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::base {

struct PoolOptions {
  std::string name;          // in error texts: "<name>: no free connection ..."
  std::size_t max_size = 8;  // connections open at once (idle and lent); at least 1
  // An idle connection unused for longer is closed instead of lent. Zero: no limit.
  std::chrono::milliseconds max_idle{0};
  // A connection older than this is closed instead of lent or taken back. Zero: no limit.
  std::chrono::milliseconds max_lifetime{0};
};

// What closing a pool found.
struct PoolClosed {
  std::size_t idle = 0;  // closed at once
  std::size_t lent = 0;  // in use (or being opened): closed when they come back
};

// A bounded pool of connections of any type, shared by all threads.
//
// Connections are made lazily by the factory, lent to one caller at a time through a Lease, and come
// back when the lease is destroyed. A caller beyond max_size waits for a free slot until its deadline,
// then gets an error of kind kExhausted (retryable). Before an idle connection is lent, the health check
// may refuse it (the server closed it while idle); a lease whose user saw the connection break calls
// Discard() and the connection is closed instead of taken back, freeing its slot for a new one.
// Factory and checks run without the pool's lock; connections are closed without it too.
//
// Close ends the pool's use for good (a process shutting down): no lease is made from then on, the
// idle connections are closed at once and the lent ones as they come back. Leases hold the pool's
// state alive, so a lease may outlive the Pool object.
template <class Conn>
class Pool {
 public:
  using Clock = std::chrono::steady_clock;
  // Opens one connection before `deadline`.
  using Factory = std::function<Result<std::unique_ptr<Conn>>(const CallDeadline& deadline)>;
  // True when a connection may be used (or taken back); must not block for long.
  using Check = std::function<bool(Conn&)>;

  struct Hooks {
    Factory open;
    Check healthy;   // on an idle connection before it is lent; empty: every one is healthy
    Check reusable;  // on a connection coming back; empty: every one not discarded is taken back
  };

  struct Stats {
    std::size_t open = 0;  // idle + lent + being opened
    std::size_t idle = 0;
    std::size_t opened = 0;     // made by the factory, in total
    std::size_t discarded = 0;  // closed as broken, unhealthy or too old, in total
  };

 private:
  struct Idle {
    std::unique_ptr<Conn> conn;
    Clock::time_point created;
    Clock::time_point idle_since;
  };

  struct State {
    State(PoolOptions o, Hooks h) : options(std::move(o)), hooks(std::move(h)) {}

    // Gives a lent connection back: idle again, or closed when discarded, unfit or too old.
    void give_back(std::unique_ptr<Conn> conn, Clock::time_point created, bool discard) {
      const Clock::time_point now = Clock::now();
      if (!discard && hooks.reusable && !hooks.reusable(*conn)) discard = true;
      if (!discard && too_old(created, now)) discard = true;
      if (!discard) {
        std::lock_guard lock(mu);
        discard = closed;
      }
      if (discard) {
        conn.reset();
        forget(1);
        return;
      }
      {
        std::lock_guard lock(mu);
        idle.push_back(Idle{std::move(conn), created, now});
      }
      freed.notify_one();
    }

    // Slots of connections that are gone for good become free for new ones.
    void forget(std::size_t n) {
      {
        std::lock_guard lock(mu);
        open -= n;
        discarded += n;
      }
      for (std::size_t i = 0; i < n; ++i) freed.notify_one();
    }

    bool too_old(Clock::time_point created, Clock::time_point now) const {
      return options.max_lifetime.count() > 0 && now - created >= options.max_lifetime;
    }
    bool unfit_idle(const Idle& i, Clock::time_point now) const {
      return too_old(i.created, now) || (options.max_idle.count() > 0 && now - i.idle_since >= options.max_idle);
    }

    const PoolOptions options;
    const Hooks hooks;
    std::mutex mu;
    std::condition_variable freed;
    std::deque<Idle> idle;  // most recently returned at the back: they are lent first, the cold ones age out
    std::size_t open = 0;
    std::size_t opened = 0;
    std::size_t discarded = 0;
    bool closed = false;
  };

 public:
  // Lends one connection; gives it back (or closes it after Discard) when destroyed.
  class Lease {
   public:
    Lease(Lease&& other) noexcept
        : state_(std::move(other.state_)),
          conn_(std::move(other.conn_)),
          created_(other.created_),
          discard_(other.discard_) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (conn_) state_->give_back(std::move(conn_), created_, discard_);
    }

    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }
    Conn* get() const { return conn_.get(); }
    // The connection cannot be trusted any more (an I/O error, a half-read reply): close it on return.
    void Discard() { discard_ = true; }

   private:
    friend class Pool;
    Lease(std::shared_ptr<State> s, std::unique_ptr<Conn> c, Clock::time_point created)
        : state_(std::move(s)), conn_(std::move(c)), created_(created) {}

    std::shared_ptr<State> state_;
    std::unique_ptr<Conn> conn_;
    Clock::time_point created_;
    bool discard_ = false;
  };

  Pool(PoolOptions options, Hooks hooks) : state_(std::make_shared<State>(std::move(options), std::move(hooks))) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection before `deadline`: an idle healthy one, else a new one while the pool has room, else
  // the first one freed. The factory's error comes back as it is.
  Result<Lease> Acquire(const CallDeadline& deadline) {
    State& s = *state_;
    if (s.options.max_size == 0) return Error::New(fmt::format("{}: pool size must be at least 1", s.options.name));
    if (!s.hooks.open) return Error::New(fmt::format("{}: pool has no factory", s.options.name));
    std::unique_lock lock(s.mu);
    for (;;) {
      if (s.closed) return closedError();
      if (!s.idle.empty()) {
        const Clock::time_point now = Clock::now();
        // The coldest ones sit at the front; the pass stops at the first that may still be used.
        std::vector<std::unique_ptr<Conn>> dead;
        while (!s.idle.empty() && s.unfit_idle(s.idle.front(), now)) {
          dead.push_back(std::move(s.idle.front().conn));
          s.idle.pop_front();
        }
        if (const std::size_t n = dead.size(); n > 0) {
          lock.unlock();
          dead.clear();
          s.forget(n);
          lock.lock();
          continue;
        }
      }
      if (!s.idle.empty()) {
        Idle i = std::move(s.idle.back());
        s.idle.pop_back();
        lock.unlock();
        if (!s.hooks.healthy || s.hooks.healthy(*i.conn)) return Lease(state_, std::move(i.conn), i.created);
        i.conn.reset();
        s.forget(1);
        lock.lock();
        continue;
      }
      if (s.open < s.options.max_size) {
        ++s.open;
        lock.unlock();
        Result<std::unique_ptr<Conn>> conn = s.hooks.open(deadline);
        if (!conn.ok()) {
          {
            std::lock_guard g(s.mu);
            --s.open;
          }
          s.freed.notify_one();
          return conn.error();
        }
        {
          std::lock_guard g(s.mu);
          ++s.opened;
        }
        return Lease(state_, std::move(*conn), Clock::now());
      }
      s.freed.wait_until(lock, deadline.WakeAt());
      if (!s.closed && Clock::now() >= deadline.At() && s.idle.empty() && s.open >= s.options.max_size) {
        return Error::Plain(fmt::format("{}: no free connection before the deadline (all {} in use)", s.options.name,
                                        s.options.max_size))
            .WithKind(ErrorKind::kExhausted, true);
      }
    }
  }

  // The sooner of now + timeout and the context's deadline (see Context::CallDeadlineFor).
  Result<Lease> Acquire(const Context& ctx, Clock::duration timeout) { return Acquire(ctx.CallDeadlineFor(timeout)); }

  // Closes the pool (see the class comment); callers waiting for a connection get the error at once.
  // Idempotent: a second call finds nothing.
  PoolClosed Close() {
    State& s = *state_;
    std::deque<Idle> dead;
    PoolClosed out;
    {
      std::lock_guard lock(s.mu);
      if (s.closed) return out;
      s.closed = true;
      dead.swap(s.idle);
      out.idle = dead.size();
      out.lent = s.open - out.idle;
    }
    s.freed.notify_all();
    dead.clear();
    if (out.idle > 0) s.forget(out.idle);
    return out;
  }

  // Closes idle connections past max_idle or max_lifetime now (for a periodic job; Acquire does it too).
  std::size_t Prune() {
    State& s = *state_;
    std::vector<std::unique_ptr<Conn>> dead;
    {
      std::lock_guard lock(s.mu);
      const Clock::time_point now = Clock::now();
      for (auto it = s.idle.begin(); it != s.idle.end();) {
        if (s.unfit_idle(*it, now)) {
          dead.push_back(std::move(it->conn));
          it = s.idle.erase(it);
        } else {
          ++it;
        }
      }
    }
    const std::size_t n = dead.size();
    dead.clear();
    if (n > 0) s.forget(n);
    return n;
  }

  Stats GetStats() const {
    std::lock_guard lock(state_->mu);
    return Stats{state_->open, state_->idle.size(), state_->opened, state_->discarded};
  }

  const PoolOptions& options() const { return state_->options; }

 private:
  Error closedError() const {
    return Error::New(fmt::format("{}: the pool is closed (the process is shutting down)", state_->options.name))
        .WithKind(ErrorKind::kUnavailable, false);
  }

  std::shared_ptr<State> state_;
};

}  // namespace platform::base
