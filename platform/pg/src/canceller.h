#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct pg_conn;
struct pg_cancel;

namespace platform::pg::internal {

// One cancel request for one statement, shared by the statement's wait and the worker that sends it.
class CancelRequest {
 public:
  using Clock = std::chrono::steady_clock;
  enum class State {
    kQueued,     // waiting for a worker
    kSending,    // a worker is in PQcancel
    kDelivered,  // the server took the request (the statement may still have finished first)
    kFailed,     // the server could not be reached
    kDropped,    // never sent: the queue was full, it waited too long, or the statement answered first
  };

  CancelRequest(pg_cancel* cancel, Clock::time_point start_by) : cancel_(cancel), start_by_(start_by) {}
  ~CancelRequest();
  CancelRequest(const CancelRequest&) = delete;
  CancelRequest& operator=(const CancelRequest&) = delete;

  State state() const { return state_.load(); }
  // A request not started by then is dropped unsent.
  Clock::time_point start_by() const { return start_by_; }
  // Drops a request that no worker has started: true when it will never go out.
  bool Withdraw();

 private:
  friend class Canceller;
  pg_cancel* cancel_;  // written once at construction; freed by the destructor
  const Clock::time_point start_by_;
  std::atomic<State> state_{State::kQueued};
};

// Sends cancel requests on a fixed set of worker threads with a bounded queue. libpq's PQcancel has no
// time-out of its own (a paused postmaster takes the connection and never answers), so a worker stuck
// in it holds only its own slot: the others go on, and what the queue cannot take, or does not start
// within `start_within`, is dropped unsent. Thread-safe.
class Canceller {
 public:
  struct Options {
    std::size_t workers = 2;
    std::size_t queue = 16;                        // requests waiting for a worker
    std::chrono::milliseconds start_within{1000};  // a request waiting longer is dropped
  };

  // The process's canceller, shared by every Database; made on first use and gone with its last holder.
  static std::shared_ptr<Canceller> Shared();

  explicit Canceller(Options options);
  // Stops the workers: idle ones are joined, one stuck in PQcancel is left to end on its own (it holds
  // what it needs); queued requests are dropped.
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;

  // Queues a cancel of the statement running on `conn` (the request is copied out of the connection,
  // which may be closed at any time afterwards). A full queue drops it at once; the workers start on
  // first use.
  std::shared_ptr<CancelRequest> Send(pg_conn* conn);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable ready;
    std::deque<std::shared_ptr<CancelRequest>> queue;
    std::vector<bool> busy;  // by worker, under mu
    bool stop = false;
  };
  static void work(const std::shared_ptr<State>& state, std::size_t index);

  const Options options_;
  std::shared_ptr<State> state_;
  std::vector<std::thread> workers_;  // under state_->mu
};

}  // namespace platform::pg::internal
