#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/redis/client.h"

#include "connection.h"

namespace platform::redis::internal {

// Where the master of a group watched by sentinels is, as far as this client knows.
//
// The master's address is asked of the sentinels when it is not known, and forgotten when a connection
// to it was refused or lost, a write was answered READONLY or the master turned out to be a replica; a
// watcher thread subscribed to "+switch-master" on one sentinel moves it at once when the sentinels fail
// over. Every change of the known master raises the generation, and connections opened under an older
// one are not used again, so no call goes on talking to a demoted master.
//
// Thread-safe. One ask runs at a time: the callers that found the master gone meanwhile take its
// answer instead of asking again.
class Discovery {
 public:
  struct Master {
    Endpoint endpoint;
    std::uint64_t generation = 0;
  };

  explicit Discovery(const Options& options);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // The master as last learnt, asking the sentinels (before `deadline`) when none is known.
  base::Result<Master> Current(const base::CallDeadline& deadline);
  // Forgets the master known under `generation` (a connection to it failed); a later one stays.
  void Forget(std::uint64_t generation);
  std::uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }
  // Opens a connection to the master and checks that it still is one (ROLE), so that the answer of a
  // sentinel that has not seen the failover yet, or an old master back before its demotion, is not
  // taken. The connection carries the generation it was opened under.
  base::Result<std::unique_ptr<Connection>> Open(const base::CallDeadline& deadline);
  // Ends the watcher thread. Idempotent.
  void Stop();

 private:
  base::Result<Endpoint> ask(const base::CallDeadline& deadline);
  base::Result<Endpoint> askOne(const Endpoint& sentinel, const base::CallDeadline& deadline);
  void switchTo(Endpoint master);
  void watch();
  // Waits up to `d` unless stopped; false once stopped.
  bool pause(std::chrono::milliseconds d);

  const Options options_;  // the master's settings (password, db, time-outs)
  Options sentinel_options_;
  std::vector<Endpoint> sentinels_;
  base::Error invalid_;  // a sentinel entry that is not host:port, or no master name

  mutable std::mutex mu_;
  std::optional<Endpoint> master_;
  std::atomic<std::uint64_t> generation_{1};
  std::size_t preferred_ = 0;  // the sentinel that answered last: asked first next time

  // One ask of the sentinels at a time; the others wait for its answer. A flag under a condition
  // variable rather than a timed mutex: a timed mutex's clock-bounded lock is invisible to the thread
  // sanitizer of this toolchain, which then reports every unlock as a fault.
  std::mutex ask_mu_;
  std::condition_variable ask_cv_;
  bool asking_ = false;

  std::once_flag watcher_once_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::mutex join_mu_;
  std::thread watcher_;
};

}  // namespace platform::redis::internal
