/*
 * Runs jobs on threads started as load grows, with one mutex guarding the queue, the thread list
 * and the pending count. TryPost queues a job and wakes a thread; each thread takes jobs in loop
 * until the pool is stopping and the queue is empty. Close empties the queue through the jobs'
 * reject callbacks, while Stop without it lets queued jobs run before joining.
 */
#include "worker_pool.h"

#include <algorithm>
#include <exception>

#include "platform/log/log.h"

namespace platform::http::internal {

WorkerPool::WorkerPool(int max_threads, std::size_t max_queue)
    : max_threads_(std::max(1, max_threads)), max_queue_(max_queue) {}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::TryPost(Job job) {
  std::unique_lock lock(mu_);
  if (stopping_ || pending_ >= static_cast<std::size_t>(max_threads_) + max_queue_) return false;
  // With 3 threads and 2 pending jobs, a new job starts no thread (3 > 3 is false); with 3
  // pending, a fourth starts if the limit allows.
  if (pending_ + 1 > threads_.size() && static_cast<int>(threads_.size()) < max_threads_) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::exception& e) {
      // Out of threads (a limit of the system): the running ones still take the queue, if any run.
      log::Error("http worker pool: cannot start a thread: {}", e.what());
      if (threads_.empty()) return false;
    }
  }
  queue_.push_back(std::move(job));
  ++pending_;
  cv_.notify_one();
  return true;
}

std::size_t WorkerPool::Close() {
  std::deque<Job> rejected;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    // Swapped out under the lock but rejected after it, so a reject callback cannot deadlock on
    // mu_.
    rejected.swap(queue_);
    pending_ -= rejected.size();
  }
  cv_.notify_all();
  for (auto& job : rejected) {
    try {
      if (job.reject) job.reject();
    } catch (const std::exception& e) {
      log::Error("http worker pool: rejecting a job failed: {}", e.what());
    } catch (...) {
      log::Error("http worker pool: rejecting a job failed");
    }
  }
  return rejected.size();
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::unique_lock lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkerPool::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The jobs catch their own failures; this keeps the thread (and the count) alive if one does not.
    try {
      job.run();
    } catch (const std::exception& e) {
      log::Error("http worker: uncaught failure: {}", e.what());
    } catch (...) {
      log::Error("http worker: uncaught failure");
    }
    // Destroys what the job captured while the mutex is free, and before this thread may go idle
    // holding it.
    job = {};
    lock.lock();
    --pending_;
  }
}

}  // namespace platform::http::internal
