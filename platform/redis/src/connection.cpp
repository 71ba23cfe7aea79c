#include "connection.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

namespace platform::redis::internal {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// hiredis writes with write(2): a server that goes away mid-command would raise SIGPIPE and end the
// whole process unless the program ignores it. Blocking the signal in this thread for the duration of
// one command (and swallowing one it caused) turns that into the EPIPE error it should be, without
// touching the process-wide disposition.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &block, &old_);
  }
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        const timespec zero{};
        sigtimedwait(&pipe, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t old_{};
  bool was_pending_ = false;
};

milliseconds remaining(Clock::time_point deadline) { return duration_cast<milliseconds>(deadline - Clock::now()); }

// A zero timeval means "wait for ever" to the socket layer, so a budget never goes below 1 ms.
timeval toTimeval(milliseconds budget) {
  budget = std::max(budget, milliseconds(1));
  return timeval{static_cast<time_t>(budget.count() / 1000), static_cast<suseconds_t>((budget.count() % 1000) * 1000)};
}

base::Error deadlineExceeded(std::string_view what) {
  return base::Error::New(fmt::format("redis: {}: deadline exceeded before the call could start", what));
}

// The one translation of hiredis errors: the context's err/errstr plus the errno of the failed call,
// which tells a time-out (EAGAIN from a socket time-out, ETIMEDOUT from connect) from other I/O errors.
base::Error translateError(std::string_view what, const redisContext* c, int saved_errno, milliseconds budget) {
  if (c == nullptr) return base::Error::New(fmt::format("redis: {}: out of memory", what));
  const bool timed_out =
      c->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK || saved_errno == ETIMEDOUT);
  if (timed_out) {
    return base::Error::New(fmt::format("redis: {} timed out after {} ms: {}", what, budget.count(), c->errstr));
  }
  return base::Error::New(fmt::format("redis: {}: {}", what, c->errstr));
}

Reply convert(const redisReply* r) {
  switch (r->type) {
    case REDIS_REPLY_STATUS: return Reply::Status(std::string(r->str, r->len));
    case REDIS_REPLY_ERROR: return Reply::ErrorReply(std::string(r->str, r->len));
    case REDIS_REPLY_INTEGER: return Reply::Integer(r->integer);
    case REDIS_REPLY_STRING: return Reply::String(std::string(r->str, r->len));
    case REDIS_REPLY_ARRAY: {
      std::vector<Reply> elements;
      elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; ++i) elements.push_back(convert(r->element[i]));
      return Reply::Array(std::move(elements));
    }
    default: return Reply::Nil();
  }
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

}  // namespace

base::Result<Endpoint> ParseAddress(std::string_view address) {
  auto invalid = [&] {
    return base::Error::New(fmt::format("redis: invalid address \"{}\" (want host:port)", address));
  };
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return invalid();
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return invalid();
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return invalid();  // an IPv6 literal needs brackets
  }
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() || port < 1 ||
      port > 65535) {
    return invalid();
  }
  return Endpoint{std::string(host), port, std::string(address)};
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& endpoint, const Options& options,
                                                           Clock::time_point deadline) {
  const std::string what = "connect to " + endpoint.text;
  milliseconds budget = remaining(deadline);
  if (budget <= milliseconds(0)) return deadlineExceeded(what);
  budget = std::min(budget, options.connect_timeout);
  errno = 0;
  redisContext* raw = redisConnectWithTimeout(endpoint.host.c_str(), endpoint.port, toTimeval(budget));
  const int saved_errno = errno;
  if (raw == nullptr || raw->err != 0) {
    base::Error err = translateError(what, raw, saved_errno, budget);
    redisFree(raw);
    return err;
  }
  std::unique_ptr<Connection> conn(new Connection(raw));
  // Keep-alive lets the kernel notice a vanished peer of a long-idle pooled connection.
  redisEnableKeepAlive(raw);

  auto handshake = [&](std::initializer_list<std::string_view> args) -> base::Error {
    auto r = conn->Command(args.begin(), args.size(), deadline);
    if (!r.ok()) return r.error();
    if (r->type == Reply::Type::kError) {
      return base::Error::New(fmt::format("redis: {}: {}", *args.begin(), r->str));
    }
    return {};
  };
  if (!options.password.empty()) {
    if (auto err = handshake({"AUTH", options.password})) return err;
  }
  if (options.db != 0) {
    const std::string db = std::to_string(options.db);
    if (auto err = handshake({"SELECT", db})) return err;
  }
  return conn;
}

Connection::~Connection() { redisFree(ctx_); }

base::Result<Reply> Connection::Command(const std::string_view* args, std::size_t count, Clock::time_point deadline) {
  const std::string_view name = count > 0 ? args[0] : std::string_view("command");
  const milliseconds budget = remaining(deadline);
  if (budget <= milliseconds(0)) return deadlineExceeded(name);

  std::vector<const char*> argv(count);
  std::vector<size_t> argvlen(count);
  for (std::size_t i = 0; i < count; ++i) {
    // An empty string_view may carry a null pointer, which memcpy must not see even for 0 bytes.
    argv[i] = args[i].data() != nullptr ? args[i].data() : "";
    argvlen[i] = args[i].size();
  }

  std::unique_ptr<redisReply, ReplyDeleter> reply;
  int saved_errno = 0;
  {
    SigpipeGuard guard;
    if (redisSetTimeout(ctx_, toTimeval(budget)) != REDIS_OK) {
      saved_errno = errno;
    } else {
      errno = 0;
      reply.reset(
          static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(count), argv.data(), argvlen.data())));
      saved_errno = errno;
    }
  }
  if (reply == nullptr) {
    // The context is unusable after any failure: hiredis may have sent part of the command or left a
    // half-read reply behind.
    broken_ = true;
    return translateError(name, ctx_, saved_errno, budget);
  }
  return convert(reply.get());
}

bool Connection::StaleWhileIdle() const {
  pollfd p{ctx_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace platform::redis::internal
