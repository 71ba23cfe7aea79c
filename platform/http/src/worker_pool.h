#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::http::internal {

// Bounded pool for handler work. Threads are started as load needs them, up to the limit, so an idle
// server holds few threads; complete requests beyond the running handlers wait in the queue.
// Thread-safe; Stop must not be called from one of the pool's own threads.
class WorkerPool {
 public:
  struct Job {
    std::function<void()> run;
    std::function<void()> reject;  // instead of run, for a job still queued when the pool gives up on it
  };

  WorkerPool(int max_threads, std::size_t max_queue);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full, the pool is stopping or no thread could be started for the job.
  // Queued and running jobs count together, so the bound holds while new threads are still starting.
  bool TryPost(Job job);

  // Takes no more jobs and rejects (on this thread) those still queued instead of starting them; jobs
  // already running go on. Returns how many were rejected.
  std::size_t Close();

  // Waits for running jobs and joins the threads.
  void Stop();

 private:
  void loop();

  const int max_threads_;
  const std::size_t max_queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::thread> threads_;
  std::size_t pending_ = 0;  // queued and running
  bool stopping_ = false;
};

}  // namespace platform::http::internal
