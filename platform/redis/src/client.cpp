#include "platform/redis/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/base/pool.h"
#include "platform/metrics/metrics.h"

#include "connection.h"
#include "sentinel.h"

namespace platform::redis {

using internal::Clock;
using internal::Connection;

// The generic pool over hiredis connections: an idle connection that the server closed is dropped
// before use, a broken one (I/O error, time-out) is closed instead of taken back. With sentinels the
// connections go to the master of the discovery, and those opened for an earlier master are dropped.
class Client::Pool {
 public:
  explicit Pool(const Options& options)
      : endpoint_(options.sentinels.empty() ? internal::ParseAddress(options.address) : internal::Endpoint{}),
        discovery_(options.sentinels.empty() ? nullptr : std::make_unique<internal::Discovery>(options)),
        pool_(base::PoolOptions{.name = "redis " + nameOf(options), .max_size = options.max_connections},
              base::Pool<Connection>::Hooks{
                  .open =
                      [this, &options](const base::CallDeadline& deadline) {
                        if (discovery_) return discovery_->Open(deadline);
                        return Connection::Open(*endpoint_, options, deadline.At());
                      },
                  .healthy = [this](Connection& c) { return current(c) && !c.StaleWhileIdle(); },
                  .reusable = [this](Connection& c) { return current(c) && !c.broken(); }}) {
    // The pool's sizes as a scrape finds them.
    metrics::Labels pool{{"pool", nameOf(options) + "/" + std::to_string(options.db)}};
    auto inUse = metrics::GaugeOf("redis_pool_connections_in_use", "Redis connections lent to a call.", pool);
    auto open = metrics::GaugeOf("redis_pool_connections_open", "Redis connections open (idle and lent).", pool);
    scrape_id_ = metrics::OnScrape([this, inUse, open] {
      auto stats = pool_.GetStats();
      open.Set(static_cast<double>(stats.open));
      inUse.Set(static_cast<double>(stats.open - std::min(stats.open, stats.idle)));
    });
  }
  ~Pool() { metrics::RemoveOnScrape(scrape_id_); }

  static std::string nameOf(const Options& options) {
    return options.sentinels.empty() ? options.address : "master " + options.master_name;
  }

  // The handles of one command's metrics, looked up once per command name.
  struct OpMetrics {
    metrics::Counter calls;
    metrics::Counter errors;
    metrics::Histogram duration;
  };
  const OpMetrics& MetricsOf(std::string_view command);

  // A connection before `deadline`. With sentinels, a master that could not be reached is asked for
  // again until the deadline (the sentinels may be failing over meanwhile).
  base::Result<base::Pool<Connection>::Lease> Acquire(const base::CallDeadline& deadline) {
    if (!endpoint_.ok()) return endpoint_.error();
    if (pool_.options().max_size == 0) {
      return base::Error::New("redis: max_connections must be at least 1").WithKind(base::ErrorKind::kInvalid, false);
    }
    base::Error earlier;
    for (;;) {
      auto lease = pool_.Acquire(deadline);
      if (lease.ok() || !discovery_) return lease;
      // An attempt that the deadline cut short says less than the one before it.
      if (earlier && lease.error().Kind() == base::ErrorKind::kTimeout) return earlier;
      if (!Again(notSent(lease.error()), deadline)) return lease;
      earlier = lease.error();
    }
  }
  base::PoolClosed Close() {
    if (discovery_) discovery_->Stop();
    return pool_.Close();
  }

  bool Discovering() const { return discovery_ != nullptr; }
  // The master a lent connection was opened for is not to be used again.
  void Forget(const Connection& c) {
    if (discovery_) discovery_->Forget(c.generation());
  }
  // After a failure that a new master may cure (one unreachable, or refusing writes), of a command that
  // certainly did not run: true after a short pause when the deadline leaves room for another attempt.
  static bool Again(const base::Error& e, const base::CallDeadline& deadline) {
    const base::ErrorKind kind = e.Kind();
    if (e.Outcome() != base::Outcome::kNotDone) return false;
    if (kind != base::ErrorKind::kUnavailable && kind != base::ErrorKind::kTimeout) return false;
    if (deadline.CutOff() || deadline.At() - Clock::now() <= kRetryPause) return false;
    std::this_thread::sleep_for(kRetryPause);
    return true;
  }
  static base::Error notSent(const base::Error& e) { return e.WithOutcome(base::Outcome::kNotDone); }

 private:
  static constexpr std::chrono::milliseconds kRetryPause{50};

  bool current(const Connection& c) const { return !discovery_ || c.generation() == discovery_->Generation(); }

  const base::Result<internal::Endpoint> endpoint_;
  const std::unique_ptr<internal::Discovery> discovery_;
  base::Pool<Connection> pool_;
  int scrape_id_ = 0;
  std::mutex metrics_mu_;
  // Entries are never erased and map nodes do not move, so the references that MetricsOf hands out
  // stay valid until the Pool is destroyed.
  std::map<std::string, OpMetrics, std::less<>> metrics_;  // by operationOf's label
};

namespace {

// The command's name as a label: upper case, and only letters, so a caller's odd spelling cannot make
// series without end.
std::string operationOf(std::string_view command) {
  std::string op;
  // Only the first 24 characters are looked at, and dots and underscores pass too: "get" gives
  // "GET", "json.get" gives "JSON.GET", and "get1" gives "OTHER".
  for (char c : command.substr(0, 24)) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if ((c < 'A' || c > 'Z') && c != '.' && c != '_') return "OTHER";
    op += c;
  }
  return op.empty() ? "OTHER" : op;
}

std::string_view typeName(Reply::Type t) {
  switch (t) {
    case Reply::Type::kNil: return "nil";
    case Reply::Type::kStatus: return "status";
    case Reply::Type::kError: return "error";
    case Reply::Type::kInteger: return "integer";
    case Reply::Type::kString: return "string";
    case Reply::Type::kArray: return "array";
  }
  // Reached only by a value outside the enum. Without a default case, compilers can warn when a
  // new Type is not handled.
  return "unknown";
}

// No connection for the call (a failed connect or handshake, a full pool): the command never left.
base::Error notSent(const base::Error& e) { return e.WithOutcome(base::Outcome::kNotDone); }

// The server's error reply: it refused the command as a whole, except a script that ran, whose writes
// before its failure stand (NOSCRIPT: it did not run).
base::Error refused(std::string_view command, std::string_view reply) {
  std::string op = operationOf(command);
  const bool script = op == "EVAL" || op == "EVALSHA" || op == "EVAL_RO" || op == "EVALSHA_RO" || op == "FCALL";
  return base::Error::New(fmt::format("redis: {}: {}", command, reply))
      .WithOutcome(script && !reply.starts_with("NOSCRIPT") ? base::Outcome::kUnknown : base::Outcome::kNotDone);
}

// Commands that change nothing: sent again after a lost reply, as a second run can do no harm.
bool onlyReads(std::string_view command) {
  constexpr std::array<std::string_view, 12> kReads{"GET",  "MGET", "KEYS",   "SCAN", "EXISTS", "TTL",
                                                    "PTTL", "PING", "STRLEN", "TYPE", "ROLE",   "WAIT"};
  return std::any_of(kReads.begin(), kReads.end(), [&](std::string_view r) { return operationOf(command) == r; });
}

// A demoted master's refusal of a write: the command did not run, and the new master may take it.
bool readOnly(const Reply& r) { return r.type == Reply::Type::kError && r.str.starts_with("READONLY"); }

// WAIT after a write that the master took, on the write's connection: fewer replicas than asked for, or
// no answer, leaves the write done on the master and unconfirmed beyond it.
base::Error acknowledged(Connection& conn, const Acks& acks, const base::CallDeadline& deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.At() - Clock::now());
  // The server's own wait ends a little before the call's, so that its answer still comes in time.
  const auto wait = std::max(std::chrono::milliseconds(1), std::min(acks.timeout, left - left / 10));
  const std::string replicas = std::to_string(acks.replicas);
  const std::string timeout = std::to_string(wait.count());
  const std::array<std::string_view, 3> args{"WAIT", replicas, timeout};
  auto r = conn.Command(args.data(), args.size(), deadline);
  if (!r.ok()) return r.error().WithOutcome(base::Outcome::kDone);
  if (r->type != Reply::Type::kInteger) {
    const std::string said = r->type == Reply::Type::kError ? r->str : std::string(typeName(r->type)) + " reply";
    return base::Error::New(fmt::format("redis: WAIT: {}", said)).WithOutcome(base::Outcome::kDone);
  }
  if (r->integer < acks.replicas) {
    return base::Error::New(fmt::format("redis WAIT: {} of {} replicas acknowledged", r->integer, acks.replicas))
        .With({.kind = base::ErrorKind::kUnavailable, .retryable = false, .outcome = base::Outcome::kDone});
  }
  return {};
}

// Names only the type of the reply, which keeps stored data out of the error text.
base::Error unexpected(std::string_view command, const Reply& r) {
  return base::Error::New(fmt::format("redis: {}: unexpected {} reply", command, typeName(r.type)));
}

}  // namespace

const Client::Pool::OpMetrics& Client::Pool::MetricsOf(std::string_view command) {
  const std::string op = operationOf(command);
  // Lookup and insert share one lock, so two threads that use a command for the first time cannot
  // both create its entry.
  std::lock_guard lock(metrics_mu_);
  if (auto it = metrics_.find(op); it != metrics_.end()) return it->second;
  const metrics::Labels labels{{"op", op}};
  return metrics_
      .emplace(op,
               OpMetrics{metrics::CounterOf("redis_calls_total", "Redis calls by command.", labels),
                         metrics::CounterOf("redis_call_errors_total", "Redis calls that failed, by command.", labels),
                         metrics::HistogramOf("redis_call_duration_seconds", "Redis call latency by command.", labels)})
      .first->second;
}

// The member order in the class matters: options_ must be filled before the Pool is built from it.
Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>(options_)) {}

// Defined here because unique_ptr needs the complete Pool type to delete it, and the header only
// declares it.
Client::~Client() = default;

base::PoolClosed Client::Close() { return pool_->Close(); }

base::Result<Reply> Client::command(const base::Context& ctx, const std::string_view* args, std::size_t count,
                                    const Acks& acks) {
  if (count == 0) return base::Error::New("redis: empty command");
  const auto started = Clock::now();
  auto r = call(ctx, args, count, acks);
  const Pool::OpMetrics& m = pool_->MetricsOf(args[0]);
  m.calls.Inc();
  if (!r.ok()) m.errors.Inc();
  m.duration.ObserveSince(started);
  return r;
}

base::Result<Reply> Client::call(const base::Context& ctx, const std::string_view* args, std::size_t count,
                                 const Acks& acks) {
  // One deadline for the whole call: the wait for a connection, connecting, writing and reading.
  const base::CallDeadline deadline = ctx.CallDeadlineFor(options_.command_timeout);
  if (deadline.At() <= Clock::now()) {
    return base::Error::New(fmt::format("redis: {}: context deadline exceeded", args[0]))
        .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .outcome = base::Outcome::kNotDone});
  }
  for (;;) {
    auto lease = pool_->Acquire(deadline);
    if (!lease.ok()) return notSent(lease.error());
    auto reply = (*lease)->Command(args, count, deadline);
    if (!reply.ok()) {
      if (!pool_->Discovering()) return reply.error();
      // A lost connection may be a master gone: the next connection asks the sentinels again.
      if (reply.error().Kind() == base::ErrorKind::kUnavailable) pool_->Forget(**lease);
      const base::Error e = onlyReads(args[0]) ? notSent(reply.error()) : reply.error();
      if (Pool::Again(e, deadline)) continue;
      return reply.error();
    }
    if (pool_->Discovering() && readOnly(*reply)) {
      lease->Discard();
      pool_->Forget(**lease);
      const base::Error e = refused(args[0], reply->str).WithKind(base::ErrorKind::kUnavailable, true);
      if (Pool::Again(e, deadline)) continue;
      return e;
    }
    if (reply->type == Reply::Type::kError) return refused(args[0], reply->str);
    if (acks.replicas > 0 && !reply->IsNil()) {
      if (base::Error e = acknowledged(**lease, acks, deadline)) return e;
    }
    return reply;
  }
}

base::Result<std::string> Client::Get(const base::Context& ctx, std::string_view key) {
  const std::array<std::string_view, 2> args{"GET", key};
  auto r = command(ctx, args.data(), args.size());
  if (!r.ok()) return r.error();
  // A missing key and a stored empty string look the same to the caller. Do with GET keeps them
  // apart, as it returns the nil reply itself.
  if (r->type == Reply::Type::kNil) return std::string();
  if (r->type != Reply::Type::kString) return unexpected("GET", *r);
  return std::move(r->str);
}

base::Error Client::Set(const base::Context& ctx, std::string_view key, std::string_view value, std::chrono::seconds ex,
                        const Acks& acks) {
  const std::string seconds = std::to_string(ex.count());
  const std::array<std::string_view, 5> args{"SET", key, value, "EX", seconds};
  auto r = command(ctx, args.data(), args.size(), acks);
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kStatus) return unexpected("SET", *r);
  return {};
}

base::Result<bool> Client::SetNX(const base::Context& ctx, std::string_view key, std::string_view value,
                                 std::chrono::seconds ex, const Acks& acks) {
  const std::string seconds = std::to_string(ex.count());
  const std::array<std::string_view, 6> args{"SET", key, value, "EX", seconds, "NX"};
  auto r = command(ctx, args.data(), args.size(), acks);
  if (!r.ok()) return r.error();
  if (r->type == Reply::Type::kNil) return false;
  if (r->type != Reply::Type::kStatus) return unexpected("SET", *r);
  return true;
}

base::Error Client::SetEX(const base::Context& ctx, std::string_view key, std::chrono::seconds seconds,
                          std::string_view value) {
  const std::string secs = std::to_string(seconds.count());
  const std::array<std::string_view, 4> args{"SETEX", key, secs, value};
  auto r = command(ctx, args.data(), args.size());
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kStatus) return unexpected("SETEX", *r);
  return {};
}

base::Result<std::vector<std::string>> Client::Keys(const base::Context& ctx, std::string_view pattern) {
  const std::array<std::string_view, 2> args{"KEYS", pattern};
  auto r = command(ctx, args.data(), args.size());
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kArray) return unexpected("KEYS", *r);
  std::vector<std::string> keys;
  keys.reserve(r->elements.size());
  for (Reply& e : r->elements) {
    // One element of another type fails the whole call, so a partial list is never returned.
    if (e.type != Reply::Type::kString) return unexpected("KEYS", e);
    keys.push_back(std::move(e.str));
  }
  return keys;
}

base::Result<int64_t> Client::Del(const base::Context& ctx, std::string_view key) {
  const std::array<std::string_view, 2> args{"DEL", key};
  auto r = command(ctx, args.data(), args.size());
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kInteger) return unexpected("DEL", *r);
  return r->integer;
}

base::Result<Reply> Client::Do(const base::Context& ctx, std::vector<std::string_view> args, const Acks& acks) {
  return command(ctx, args.data(), args.size(), acks);
}

struct Client::Pending::State {
  State(Pool& p, base::Pool<Connection>::Lease l, const Pool::OpMetrics& m, std::string n, Clock::time_point s,
        base::CallDeadline d, std::chrono::milliseconds b, std::size_t r)
      : pool(p),
        lease(std::move(l)),
        metrics(m),
        name(std::move(n)),
        started(s),
        deadline(std::move(d)),
        budget(b),
        replies(r) {}
  Pool& pool;
  base::Pool<Connection>::Lease lease;
  const Pool::OpMetrics& metrics;
  std::string name;
  Clock::time_point started;
  base::CallDeadline deadline;
  std::chrono::milliseconds budget;
  std::size_t replies;  // 0: one command's reply, else a pipeline's
};

Client::Pending::Pending(std::unique_ptr<State> s) : state_(std::move(s)) {}
Client::Pending::Pending(Pending&&) noexcept = default;
Client::Pending& Client::Pending::operator=(Pending&& other) noexcept {
  if (this != &other) {
    // The connection held so far still has a reply due. Back in the pool, it would hand that reply
    // to the next command, so it is discarded before being replaced.
    if (state_) state_->lease.Discard();
    state_ = std::move(other.state_);
  }
  return *this;
}

Client::Pending::~Pending() {
  if (state_) state_->lease.Discard();  // its reply was never read
}

base::Result<Reply> Client::Pending::Wait() {
  if (!state_) return base::Error::New("redis: reply already read");
  const std::unique_ptr<State> s = std::move(state_);
  base::Result<Reply> reply = Reply::Nil();
  if (s->replies == 0) {
    reply = s->lease->Receive(s->name, s->deadline, s->budget);
  } else {
    std::vector<Reply> all;
    all.reserve(s->replies);
    for (std::size_t i = 0; i < s->replies && reply.ok(); ++i) {
      reply = s->lease->Receive(s->name, s->deadline, s->budget);
      if (reply.ok()) all.push_back(std::move(*reply));
    }
    if (reply.ok()) reply = Reply::Array(std::move(all));
  }
  s->metrics.calls.Inc();
  if (!reply.ok() || reply->type == Reply::Type::kError) s->metrics.errors.Inc();
  s->metrics.duration.ObserveSince(s->started);
  if (!reply.ok()) {
    if (reply.error().Kind() == base::ErrorKind::kUnavailable) s->pool.Forget(*s->lease);
    return reply.error();
  }
  if (reply->type == Reply::Type::kError) {
    base::Error e = refused(s->name, reply->str);
    // A demoted master: neither its connection nor its address is used again.
    if (s->pool.Discovering() && readOnly(*reply)) {
      s->lease.Discard();
      s->pool.Forget(*s->lease);
      e = e.WithKind(base::ErrorKind::kUnavailable, true);
    }
    return e;
  }
  return reply;
}

base::Result<Client::Pending> Client::Send(const base::Context& ctx, std::vector<std::string_view> args) {
  if (args.empty()) return base::Error::New("redis: empty command");
  const auto started = Clock::now();
  const base::CallDeadline deadline = ctx.CallDeadlineFor(options_.command_timeout);
  if (deadline.At() <= started) {
    return base::Error::New(fmt::format("redis: {}: context deadline exceeded", args[0]))
        .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .outcome = base::Outcome::kNotDone});
  }
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.At() - started);
  auto lease = pool_->Acquire(deadline);
  if (!lease.ok()) return notSent(lease.error());
  if (base::Error e = (*lease)->Send(args.data(), args.size(), deadline)) return e;
  return Pending(std::make_unique<Pending::State>(*pool_, std::move(*lease), pool_->MetricsOf(args[0]),
                                                  std::string(args[0]), started, deadline, budget, 0));
}

base::Result<Client::Pending> Client::SendPipeline(const base::Context& ctx,
                                                   const std::vector<std::vector<std::string_view>>& commands) {
  if (commands.empty()) return base::Error::New("redis: empty pipeline");
  for (const auto& c : commands) {
    if (c.empty()) return base::Error::New("redis: empty command in a pipeline");
  }
  const std::string_view name = commands.front()[0];
  const auto started = Clock::now();
  const base::CallDeadline deadline = ctx.CallDeadlineFor(options_.command_timeout);
  if (deadline.At() <= started) {
    return base::Error::New(fmt::format("redis: {}: context deadline exceeded", name))
        .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .outcome = base::Outcome::kNotDone});
  }
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.At() - started);
  auto lease = pool_->Acquire(deadline);
  if (!lease.ok()) return notSent(lease.error());
  for (const auto& c : commands) {
    if (base::Error e = (*lease)->Append(c.data(), c.size())) return e;
  }
  if (base::Error e = (*lease)->Flush(name, deadline)) return e;
  return Pending(std::make_unique<Pending::State>(*pool_, std::move(*lease), pool_->MetricsOf(name), std::string(name),
                                                  started, deadline, budget, commands.size()));
}

}  // namespace platform::redis
