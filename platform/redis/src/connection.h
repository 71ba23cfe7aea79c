#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/redis/client.h"

struct redisContext;

namespace platform::redis::internal {

using Clock = std::chrono::steady_clock;

struct Endpoint {
  std::string host;
  int port = 0;
  std::string text;  // as given, for error texts
};

// "host:port" or "[v6]:port".
base::Result<Endpoint> ParseAddress(std::string_view address);

// One hiredis connection on a non-blocking socket: every wait (name resolution, connect, each write and
// read) is a poll bounded by the one deadline of the call, so a reply that trickles in byte by byte
// cannot stretch the call past it. Not thread-safe: the pool hands it to one call at a time.
class Connection {
 public:
  // Resolves and connects (within options.connect_timeout and `deadline`), then AUTHs and SELECTs as
  // the options say, all before `deadline`.
  static base::Result<std::unique_ptr<Connection>> Open(const Endpoint& endpoint, const Options& options,
                                                        Clock::time_point deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and waits for its whole reply until `deadline`. A transport failure (I/O error,
  // time-out, protocol error) marks the connection broken; a Redis error reply comes back as a Reply of
  // type kError and leaves the connection usable.
  base::Result<Reply> Command(const std::string_view* args, std::size_t count, const base::CallDeadline& deadline);
  // The two halves of Command: writing the command out, and reading its reply (`name` for error texts).
  // Between them the caller may wait on something else; the time-out text counts from `budget`.
  base::Error Send(const std::string_view* args, std::size_t count, const base::CallDeadline& deadline);
  // Send in two steps, so that several commands go out in one write: Append buffers one, Flush writes
  // everything buffered.
  base::Error Append(const std::string_view* args, std::size_t count);
  base::Error Flush(std::string_view name, const base::CallDeadline& deadline);
  base::Result<Reply> Receive(std::string_view name, const base::CallDeadline& deadline,
                              std::chrono::milliseconds budget);

  // Waits up to `wait` for something the server sends on its own (a subscription's message): nullopt
  // when nothing complete came, which leaves the connection usable.
  base::Result<std::optional<Reply>> ReceivePushed(std::chrono::milliseconds wait);

  bool broken() const { return broken_; }
  // Which master a connection reached through the sentinels was opened for (see Discovery).
  std::uint64_t generation() const { return generation_; }
  void set_generation(std::uint64_t g) { generation_ = g; }
  // True when an idle connection can no longer be trusted: the server closed it or sent something
  // nobody asked for. Never blocks.
  bool StaleWhileIdle() const;

 private:
  explicit Connection(redisContext* ctx) : ctx_(ctx) {}
  base::Error ioError(std::string_view name, bool sent);

  redisContext* ctx_;
  bool broken_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace platform::redis::internal
