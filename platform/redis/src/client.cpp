#include "platform/redis/client.h"

#include <fmt/format.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "connection.h"

namespace platform::redis {

using internal::Clock;
using internal::Connection;

// Idle connections plus a count of all open ones (idle and lent); at most max_connections are open.
class Client::Pool {
 public:
  // Lends one connection to a call and takes it back when the call ends; a broken one is closed.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(std::move(other.conn_)) {}
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
      if (conn_) pool_->release(std::move(conn_));
    }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  explicit Pool(const Options& options) : options_(options), endpoint_(internal::ParseAddress(options.address)) {}

  base::Result<Lease> Acquire(Clock::time_point deadline) {
    if (!endpoint_.ok()) return endpoint_.error();
    if (options_.max_connections == 0) return base::Error::New("redis: max_connections must be at least 1");
    std::unique_lock lock(mu_);
    for (;;) {
      if (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        lock.unlock();
        if (!conn->StaleWhileIdle()) return Lease(this, std::move(conn));
        conn.reset();
        lock.lock();
        --open_;
        continue;
      }
      if (open_ < options_.max_connections) {
        ++open_;
        lock.unlock();
        auto conn = Connection::Open(*endpoint_, options_, deadline);
        if (!conn.ok()) {
          forget();
          return conn.error();
        }
        return Lease(this, std::move(*conn));
      }
      if (freed_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          open_ >= options_.max_connections) {
        return base::Error::New(fmt::format("redis: no free connection to {} before the deadline (all {} in use)",
                                            options_.address, options_.max_connections));
      }
    }
  }

 private:
  void release(std::unique_ptr<Connection> conn) {
    if (conn->broken()) {
      conn.reset();
      forget();
      return;
    }
    {
      std::lock_guard lock(mu_);
      idle_.push_back(std::move(conn));
    }
    freed_.notify_one();
  }

  // A lent or reserved connection is gone for good: its slot is free for a new one.
  void forget() {
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    freed_.notify_one();
  }

  const Options& options_;
  const base::Result<internal::Endpoint> endpoint_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

namespace {

std::string_view typeName(Reply::Type t) {
  switch (t) {
    case Reply::Type::kNil: return "nil";
    case Reply::Type::kStatus: return "status";
    case Reply::Type::kError: return "error";
    case Reply::Type::kInteger: return "integer";
    case Reply::Type::kString: return "string";
    case Reply::Type::kArray: return "array";
  }
  return "unknown";
}

base::Error unexpected(std::string_view command, const Reply& r) {
  return base::Error::New(fmt::format("redis: {}: unexpected {} reply", command, typeName(r.type)));
}

}  // namespace

Client::Client(Options options) : options_(std::move(options)), pool_(std::make_unique<Pool>(options_)) {}

Client::~Client() = default;

base::Result<Reply> Client::command(const base::Context& ctx, const std::string_view* args, std::size_t count) {
  if (count == 0) return base::Error::New("redis: empty command");
  Clock::time_point deadline = Clock::now() + options_.command_timeout;
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  if (deadline <= Clock::now()) {
    return base::Error::New(fmt::format("redis: {}: context deadline exceeded", args[0]));
  }
  auto lease = pool_->Acquire(deadline);
  if (!lease.ok()) return lease.error();
  auto reply = (*lease)->Command(args, count, deadline);
  if (!reply.ok()) return reply.error();
  if (reply->type == Reply::Type::kError) {
    return base::Error::New(fmt::format("redis: {}: {}", args[0], reply->str));
  }
  return reply;
}

base::Result<std::string> Client::Get(const base::Context& ctx, std::string_view key) {
  const std::array<std::string_view, 2> args{"GET", key};
  auto r = command(ctx, args.data(), args.size());
  if (!r.ok()) return r.error();
  if (r->type == Reply::Type::kNil) return std::string();
  if (r->type != Reply::Type::kString) return unexpected("GET", *r);
  return std::move(r->str);
}

base::Error Client::Set(const base::Context& ctx, std::string_view key, std::string_view value,
                        std::chrono::seconds ex) {
  const std::string seconds = std::to_string(ex.count());
  const std::array<std::string_view, 5> args{"SET", key, value, "EX", seconds};
  auto r = command(ctx, args.data(), args.size());
  if (!r.ok()) return r.error();
  if (r->type != Reply::Type::kStatus) return unexpected("SET", *r);
  return {};
}

base::Result<bool> Client::SetNX(const base::Context& ctx, std::string_view key, std::string_view value,
                                 std::chrono::seconds ex) {
  const std::string seconds = std::to_string(ex.count());
  const std::array<std::string_view, 6> args{"SET", key, value, "EX", seconds, "NX"};
  auto r = command(ctx, args.data(), args.size());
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

base::Result<Reply> Client::Do(const base::Context& ctx, std::vector<std::string_view> args) {
  return command(ctx, args.data(), args.size());
}

}  // namespace platform::redis
