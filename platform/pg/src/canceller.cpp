/*
 * Sends libpq cancel requests from worker threads, so the caller of Send never sits in PQcancel
 * itself. Send queues a request that the caller and a worker then share, and the request's atomic
 * state settles their races: whoever first moves it out of kQueued decides whether it goes out.
 * The queue, the stop flag and the busy flags are guarded by one mutex in a State that each thread
 * co-owns, so a detached worker can outlive the Canceller.
 */
#include "canceller.h"

#include <libpq-fe.h>

namespace platform::pg::internal {

CancelRequest::~CancelRequest() {
  if (cancel_ != nullptr) PQfreeCancel(cancel_);
}

bool CancelRequest::Withdraw() {
  State queued = State::kQueued;
  // The second test makes a repeated call, or one after a worker dropped the request, return true
  // as well; once sending has begun the answer is false.
  return state_.compare_exchange_strong(queued, State::kDropped) || state_.load() == State::kDropped;
}

std::shared_ptr<Canceller> Canceller::Shared() {
  static std::mutex mu;
  static std::weak_ptr<Canceller> shared;
  std::lock_guard lock(mu);
  std::shared_ptr<Canceller> c = shared.lock();
  if (!c) {
    c = std::make_shared<Canceller>(Options{});
    shared = c;
  }
  return c;
}

Canceller::Canceller(Options options) : options_(options), state_(std::make_shared<State>()) {}

Canceller::~Canceller() {
  std::vector<bool> busy;
  std::deque<std::shared_ptr<CancelRequest>> queued;
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
    // Copied under the same lock that sets stop: a worker idle here can only wake, see stop and
    // return, so joining it is short.
    busy = state_->busy;
    queued.swap(state_->queue);
  }
  state_->ready.notify_all();
  for (auto& r : queued) r->Withdraw();
  for (std::size_t i = 0; i < workers_.size(); ++i) {
    if (busy[i]) {
      workers_[i].detach();
    } else {
      workers_[i].join();
    }
  }
}

std::shared_ptr<CancelRequest> Canceller::Send(pg_conn* conn) {
  auto req = std::make_shared<CancelRequest>(PQgetCancel(conn), CancelRequest::Clock::now() + options_.start_within);
  if (req->cancel_ == nullptr) {
    req->state_ = CancelRequest::State::kFailed;
    return req;
  }
  {
    std::lock_guard lock(state_->mu);
    if (state_->stop || state_->queue.size() >= options_.queue) {
      req->state_ = CancelRequest::State::kDropped;
      return req;
    }
    if (workers_.empty()) {
      // Sized before any thread starts, since each worker writes its own index.
      state_->busy.assign(options_.workers, false);
      for (std::size_t i = 0; i < options_.workers; ++i) workers_.emplace_back(work, state_, i);
    }
    state_->queue.push_back(req);
  }
  state_->ready.notify_one();
  return req;
}

void Canceller::work(const std::shared_ptr<State>& state, std::size_t index) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->ready.wait(lock, [&] { return state->stop || !state->queue.empty(); });
    if (state->stop) return;
    std::shared_ptr<CancelRequest> req = std::move(state->queue.front());
    state->queue.pop_front();
    // A request that waited too long, or whose statement answered meanwhile, is not sent.
    auto queued = CancelRequest::State::kQueued;
    if (CancelRequest::Clock::now() > req->start_by_) {
      req->state_.compare_exchange_strong(queued, CancelRequest::State::kDropped);
      continue;
    }
    if (!req->state_.compare_exchange_strong(queued, CancelRequest::State::kSending)) continue;
    // Set before unlocking, so the destructor can't take this worker for idle and block in join.
    state->busy[index] = true;
    lock.unlock();
    char err[256];
    const bool ok = PQcancel(req->cancel_, err, sizeof err) != 0;
    req->state_ = ok ? CancelRequest::State::kDelivered : CancelRequest::State::kFailed;
    req.reset();
    lock.lock();
    state->busy[index] = false;
  }
}

}  // namespace platform::pg::internal
