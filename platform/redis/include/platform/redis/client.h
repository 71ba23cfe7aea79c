#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/pool.h"
#include "platform/base/result.h"

namespace platform::redis {

// How a Client reaches its server. Filling it from the configuration is the caller's job.
struct Options {
  std::string address = "127.0.0.1:6379";  // host:port ("[::1]:6379" for an IPv6 literal)
  int db = 0;                              // SELECTed on every new connection when not 0
  std::string password;                    // AUTH when non-empty; never logged nor put in an error text
  // Bounds opening one connection, name resolution included (and always within the call's deadline).
  std::chrono::milliseconds connect_timeout{1000};
  // The deadline of one call as a whole, from its start to the last byte of its reply: the wait for a
  // free connection, resolving and connecting, writing the command and reading the reply however slowly
  // it trickles in. Not a bound per system call. A sooner context deadline replaces it.
  std::chrono::milliseconds command_timeout{3000};
  std::size_t max_connections = 32;  // pool size bound; callers beyond it wait (bounded by the call's deadline)
  // The master of a group watched by sentinels, instead of `address`: the sentinels' host:port entries
  // and the name they know the master by. The client asks them for the master's address and asks again
  // when the master may have moved (see Client). `address` is not used when sentinels are given.
  std::vector<std::string> sentinels;
  std::string master_name;
  std::string sentinel_password;  // AUTH on the sentinels when non-empty; never logged
};

// Replicas that must hold a write before the call counts it as done: WAIT sent after the write on the
// write's own connection (WAIT counts that connection's writes), bounded by `timeout` and the call's
// deadline. replicas 0 sends no WAIT.
struct Acks {
  int replicas = 0;
  std::chrono::milliseconds timeout{500};
};

// One reply of the server. Nested error elements (inside an array) stay replies of type kError; a
// top-level error reply comes back from the Client as an Error instead.
struct Reply {
  enum class Type { kNil, kStatus, kError, kInteger, kString, kArray };

  Type type = Type::kNil;
  std::string str;              // kStatus, kError, kString: the text or bytes
  std::int64_t integer = 0;     // kInteger
  std::vector<Reply> elements;  // kArray

  static Reply Nil() { return {}; }
  static Reply Status(std::string s) { return {Type::kStatus, std::move(s), 0, {}}; }
  static Reply ErrorReply(std::string s) { return {Type::kError, std::move(s), 0, {}}; }
  static Reply Integer(std::int64_t i) { return {Type::kInteger, {}, i, {}}; }
  static Reply String(std::string s) { return {Type::kString, std::move(s), 0, {}}; }
  static Reply Array(std::vector<Reply> e) { return {Type::kArray, {}, 0, std::move(e)}; }

  bool IsNil() const { return type == Type::kNil; }
  bool operator==(const Reply&) const = default;
};

// A Redis client over a bounded pool of blocking connections.
//
// Thread-safe: one Client is meant to be shared by all threads of the process. Connections are opened
// lazily on first need, handed to one call at a time and returned when the call ends; a connection that
// had an I/O error or a time-out is closed instead of returned, and an idle one that the server closed
// (restart, idle time-out) is dropped before use, so a restarted server is used again on the next call.
// Every argument travels as a length-prefixed bulk string: keys and values are binary-safe and never
// interpreted as command syntax.
//
// With sentinels, connections go to the master they name, checked with ROLE before first use. A
// connection to it refused or lost, a write answered READONLY (the server was demoted) or a
// "+switch-master" announcement sends the client back to the sentinels; a command that certainly did
// not run (not done) is sent again to the new master within its deadline, and one that was sent and
// lost is sent again only when it only reads, else it fails with its outcome unknown. Connections opened
// for an earlier master are never used again.
//
// Errors read "redis: <what>: <reason>", e.g. "redis: connect to 127.0.0.1:6379: Connection refused" or
// "redis: GET: WRONGTYPE Operation against a key holding the wrong kind of value". Transport failures
// carry their kind (kTimeout, kUnavailable, kExhausted for a full pool) and are retryable. Every error
// says its outcome (base::Outcome): not done when the command never left (no connection, a deadline
// already passed) or the server refused it with an error reply; unknown once a byte of it was sent
// and no reply was read, and for a script's error reply (its writes before the failure stand).
class Client {
 public:
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The value of key; a missing key reads as "" (not an error).
  base::Result<std::string> Get(const base::Context& ctx, std::string_view key);
  // SET key value EX seconds: stored or replaced. With acks, fewer replicas acknowledging it than asked
  // for fails the call with "redis WAIT: <n> of <wanted> replicas acknowledged" and outcome done (the
  // master has the write; a failover may lose it), as does a WAIT that failed.
  base::Error Set(const base::Context& ctx, std::string_view key, std::string_view value, std::chrono::seconds ex,
                  const Acks& acks = {});
  // SET key value EX seconds NX: true when stored, false when the key already existed. acks as for Set,
  // when the key was stored.
  base::Result<bool> SetNX(const base::Context& ctx, std::string_view key, std::string_view value,
                           std::chrono::seconds ex, const Acks& acks = {});
  // SETEX key seconds value.
  base::Error SetEX(const base::Context& ctx, std::string_view key, std::chrono::seconds seconds,
                    std::string_view value);
  // KEYS pattern: every matching key, in no particular order.
  base::Result<std::vector<std::string>> Keys(const base::Context& ctx, std::string_view pattern);
  // DEL key: the number of keys deleted (0 or 1).
  base::Result<int64_t> Del(const base::Context& ctx, std::string_view key);
  // Any other command (EVAL, EXPIRE, ...); args[0] is the command name. A top-level error reply is
  // returned as an Error. With acks, a reply other than nil is followed by WAIT as for Set (a script
  // that changed nothing answers nil, and waits for no replica).
  base::Result<Reply> Do(const base::Context& ctx, std::vector<std::string_view> args, const Acks& acks = {});

  // A command written to the server whose reply is read later by Wait, so that the caller can wait on
  // something else (another server) in between. It holds its connection until Wait; one dropped without
  // Wait closes the connection, whose reply is still due. A top-level error reply comes back from Wait
  // as an Error, as from Do.
  class Pending {
   public:
    Pending(Pending&&) noexcept;
    Pending& operator=(Pending&&) noexcept;
    ~Pending();
    base::Result<Reply> Wait();

   private:
    friend class Client;
    struct State;
    explicit Pending(std::unique_ptr<State> s);
    std::unique_ptr<State> state_;
  };
  base::Result<Pending> Send(const base::Context& ctx, std::vector<std::string_view> args);
  // Several commands in one write (a pipeline, not a transaction: other clients' commands may run
  // between them). Wait gives their replies as one array, error replies among them as kError elements.
  base::Result<Pending> SendPipeline(const base::Context& ctx,
                                     const std::vector<std::vector<std::string_view>>& commands);

  const Options& options() const { return options_; }

  // Ends the client's use for good (a process shutting down): calls fail from then on, idle
  // connections close now and those in use once their call is done. Idempotent.
  base::PoolClosed Close();

 private:
  class Pool;

  base::Result<Reply> command(const base::Context& ctx, const std::string_view* args, std::size_t count,
                              const Acks& acks = {});
  base::Result<Reply> call(const base::Context& ctx, const std::string_view* args, std::size_t count, const Acks& acks);

  Options options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace platform::redis
