#include "connection.h"

// hiredis's string header declares its functions for C only, and hiredis.h includes it outside its
// own extern "C": it comes first, wrapped.
extern "C" {
#include <hiredis/sds.h>
}
#include <hiredis/hiredis.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/host_port.h"

namespace platform::redis::internal {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr std::size_t kKeptBuffer = 64 << 10;

milliseconds remaining(Clock::time_point deadline) { return duration_cast<milliseconds>(deadline - Clock::now()); }
milliseconds remaining(const base::CallDeadline& deadline) { return remaining(deadline.At()); }

// Once a byte of the command has left, the server may run it though no reply comes back.
base::Outcome outcomeOf(bool sent) { return sent ? base::Outcome::kUnknown : base::Outcome::kNotDone; }

base::Error deadlineExceeded(std::string_view what) {
  return base::Error::New(fmt::format("redis: {}: deadline exceeded before the call could start", what))
      .With({.kind = base::ErrorKind::kTimeout, .retryable = true, .outcome = base::Outcome::kNotDone});
}

base::Error timedOut(std::string_view what, milliseconds budget, bool sent) {
  return base::Error::New(fmt::format("redis: {} timed out after {} ms", what, budget.count()))
      .With({.kind = base::ErrorKind::kTimeout, .retryable = true, .outcome = outcomeOf(sent)});
}

// The wait ended by `deadline`: its own time-out, or a late deadline of the caller's context (the work's
// owner ending it), which is not worth a retry.
base::Error timedOut(std::string_view what, milliseconds budget, bool sent, const base::CallDeadline& deadline) {
  if (!deadline.CutOff()) return timedOut(what, budget, sent);
  return base::Error::New(fmt::format("redis: {}: context deadline exceeded while waiting for the server", what))
      .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .outcome = outcomeOf(sent)});
}

// Waits until fd is ready for `events` or the deadline passes; false on the deadline. Readiness
// includes errors and hang-ups: the next read or write reports them.
bool waitReady(int fd, short events, const base::CallDeadline& deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadline.At() <= now) return false;
    // Until the deadline, or a look at a late deadline that may have come sooner meanwhile.
    const auto left = std::chrono::ceil<milliseconds>(deadline.WakeAt() - now);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<milliseconds::rep>(left.count(), 1 << 30)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // let the I/O call report it
  }
}

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = 0;
};

// getaddrinfo on a thread of its own, so that a slow resolver costs the caller no more than its
// deadline; a lookup that outlives its caller finishes on its own and frees what it found.
struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* res = nullptr;
  ~Lookup() {
    if (res != nullptr) freeaddrinfo(res);
  }
};

base::Result<std::vector<Address>> resolve(const Endpoint& endpoint, std::string_view what, Clock::time_point deadline,
                                           milliseconds budget) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const std::string port = std::to_string(endpoint.port);
  auto lookup = std::make_shared<Lookup>();
  // Literal addresses need no resolver: answered at once, on this thread.
  hints.ai_flags = AI_NUMERICHOST;
  lookup->rc = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &lookup->res);
  if (lookup->rc == EAI_NONAME) {
    hints.ai_flags = AI_ADDRCONFIG;
    lookup = std::make_shared<Lookup>();
    try {
      std::thread([lookup, hints, host = endpoint.host, port] {
        addrinfo* res = nullptr;
        const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
        std::lock_guard lock(lookup->mu);
        lookup->rc = rc;
        lookup->res = res;
        lookup->done = true;
        lookup->cv.notify_all();
      }).detach();
    } catch (const std::system_error& e) {
      return base::Error::New(fmt::format("redis: {}: no thread to resolve the name: {}", what, e.what()))
          .WithKind(base::ErrorKind::kExhausted, true);
    }
    std::unique_lock lock(lookup->mu);
    if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
      return base::Error::New(fmt::format("redis: {} timed out after {} ms resolving the name", what, budget.count()))
          .WithKind(base::ErrorKind::kTimeout, true);
    }
  }
  if (lookup->rc != 0) {
    return base::Error::New(fmt::format("redis: {}: {}", what, ::gai_strerror(lookup->rc)))
        .WithKind(base::ErrorKind::kUnavailable, true);
  }
  std::vector<Address> out;
  for (const addrinfo* a = lookup->res; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address x;
    std::memcpy(&x.addr, a->ai_addr, a->ai_addrlen);
    x.len = a->ai_addrlen;
    x.family = a->ai_family;
    out.push_back(x);
  }
  if (out.empty()) {
    return base::Error::New(fmt::format("redis: {}: no address", what)).WithKind(base::ErrorKind::kUnavailable, true);
  }
  return out;
}

// A connected non-blocking socket, or the errno of the failure (ETIMEDOUT at the deadline).
int connectOne(const Address& a, Clock::time_point deadline, int& fd_out) {
  const int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len) != 0) {
    if (errno != EINPROGRESS) {
      const int err = errno;
      ::close(fd);
      return err;
    }
    if (!waitReady(fd, POLLOUT, deadline)) {
      ::close(fd);
      return ETIMEDOUT;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) {
      ::close(fd);
      return err;
    }
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_out = fd;
  return 0;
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
  auto hp = base::ParseHostPort(address);
  if (!hp.ok()) {
    return base::Error::New(
               fmt::format("redis: invalid address \"{}\" (want host:port): {}", address, hp.error().Text()))
        .WithKind(base::ErrorKind::kInvalid, false);
  }
  return Endpoint{std::move(hp->host), hp->port, std::string(address)};
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const Endpoint& endpoint, const Options& options,
                                                           Clock::time_point deadline) {
  const std::string what = "connect to " + endpoint.text;
  milliseconds budget = remaining(deadline);
  if (budget <= milliseconds(0)) return deadlineExceeded(what);
  budget = std::min(budget, options.connect_timeout);
  const Clock::time_point connect_deadline = std::min(deadline, Clock::now() + budget);

  auto addresses = resolve(endpoint, what, connect_deadline, budget);
  if (!addresses.ok()) return addresses.error();
  int fd = -1;
  int err = 0;
  for (const Address& a : *addresses) {
    err = connectOne(a, connect_deadline, fd);
    if (err == 0 || err == ETIMEDOUT) break;
  }
  if (err == ETIMEDOUT) return timedOut(what, budget, false);
  if (err != 0) {
    return base::Error::New(fmt::format("redis: {}: {}", what, std::strerror(err)))
        .WithKind(base::ErrorKind::kUnavailable, true);
  }
  redisContext* raw = redisConnectFd(fd);
  if (raw == nullptr || raw->err != 0) {
    base::Error e =
        base::Error::New(fmt::format("redis: {}: {}", what, raw != nullptr ? raw->errstr : "out of memory"));
    if (raw != nullptr) {
      redisFree(raw);  // closes fd
    } else {
      ::close(fd);
    }
    return e;
  }
  // The socket is non-blocking; without the flag hiredis would take EAGAIN for an error.
  raw->flags &= ~REDIS_BLOCK;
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
    if (auto e = handshake({"AUTH", options.password})) return e;
  }
  if (options.db != 0) {
    const std::string db = std::to_string(options.db);
    if (auto e = handshake({"SELECT", db})) return e;
  }
  return conn;
}

Connection::~Connection() { redisFree(ctx_); }

base::Result<Reply> Connection::Command(const std::string_view* args, std::size_t count,
                                        const base::CallDeadline& deadline) {
  const std::string_view name = count > 0 ? args[0] : std::string_view("command");
  const milliseconds budget = remaining(deadline);
  if (base::Error e = Send(args, count, deadline)) return e;
  return Receive(name, deadline, budget);
}

base::Error Connection::ioError(std::string_view name, bool sent) {
  // From any failure on, the context is unusable: hiredis may have sent part of the command or left a
  // half-read reply behind.
  broken_ = true;
  const bool protocol = ctx_->err == REDIS_ERR_PROTOCOL;
  return base::Error::New(fmt::format("redis: {}: {}", name, ctx_->errstr))
      .With({.kind = protocol ? base::ErrorKind::kProtocol : base::ErrorKind::kUnavailable,
             .retryable = !protocol,
             .outcome = outcomeOf(sent)});
}

base::Error Connection::Send(const std::string_view* args, std::size_t count, const base::CallDeadline& deadline) {
  const std::string_view name = count > 0 ? args[0] : std::string_view("command");
  if (remaining(deadline) <= milliseconds(0)) return deadlineExceeded(name);
  if (base::Error e = Append(args, count)) return e;
  return Flush(name, deadline);
}

base::Error Connection::Append(const std::string_view* args, std::size_t count) {
  const std::string_view name = count > 0 ? args[0] : std::string_view("command");
  // Short commands, the usual ones, need no allocation for the argument table.
  constexpr std::size_t kOnStack = 8;
  std::array<const char*, kOnStack> argv_small{};
  std::array<size_t, kOnStack> len_small{};
  std::vector<const char*> argv_large;
  std::vector<size_t> len_large;
  const char** argv = argv_small.data();
  size_t* argvlen = len_small.data();
  if (count > kOnStack) {
    argv_large.resize(count);
    len_large.resize(count);
    argv = argv_large.data();
    argvlen = len_large.data();
  }
  for (std::size_t i = 0; i < count; ++i) {
    // An empty string_view may carry a null pointer, which memcpy must not see even for 0 bytes.
    argv[i] = args[i].data() != nullptr ? args[i].data() : "";
    argvlen[i] = args[i].size();
  }
  if (redisAppendCommandArgv(ctx_, static_cast<int>(count), argv, argvlen) != REDIS_OK) {
    return ioError(name, false);
  }
  return {};
}

base::Error Connection::Flush(std::string_view name, const base::CallDeadline& deadline) {
  const milliseconds budget = remaining(deadline);
  if (budget <= milliseconds(0)) return deadlineExceeded(name);
  // Once a write has handed bytes to the socket, the server may run the command though no reply comes.
  bool sent = false;
  // The buffer goes out with send(MSG_NOSIGNAL) rather than hiredis's write(2): a server gone
  // mid-command gives EPIPE, never a SIGPIPE that would end the process, and no signal mask has to be
  // set and restored around every command.
  const std::size_t total = sdslen(ctx_->obuf);
  std::size_t done = 0;
  while (done < total) {
    const ssize_t n = ::send(ctx_->fd, ctx_->obuf + done, total - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      sent = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      const int err = errno;
      broken_ = true;
      return base::Error::New(fmt::format("redis: {}: {}", name, std::strerror(err)))
          .With({.kind = base::ErrorKind::kUnavailable, .retryable = true, .outcome = outcomeOf(sent)});
    }
    if (!waitReady(ctx_->fd, POLLOUT, deadline)) {
      broken_ = true;
      return timedOut(name, budget, sent, deadline);
    }
  }
  // A large command's buffer is given back, as hiredis does; a small one is kept for the next command.
  if (total > kKeptBuffer) {
    sdsfree(ctx_->obuf);
    ctx_->obuf = sdsempty();
  } else {
    sdsclear(ctx_->obuf);
  }
  return {};
}

base::Result<Reply> Connection::Receive(std::string_view name, const base::CallDeadline& deadline,
                                        milliseconds budget) {
  std::unique_ptr<redisReply, ReplyDeleter> reply;
  bool polled = false;  // true once a read found the buffer drained: the next wait is a poll
  for (;;) {
    void* r = nullptr;
    if (redisGetReplyFromReader(ctx_, &r) != REDIS_OK) return ioError(name, true);
    if (r != nullptr) {
      reply.reset(static_cast<redisReply*>(r));
      break;
    }
    // A read before the poll: the reply is often there already (the caller waited on something else
    // meanwhile), and on the non-blocking socket a read that finds nothing returns at once.
    if (!polled) {
      if (redisBufferRead(ctx_) != REDIS_OK) return ioError(name, true);
      polled = true;
      continue;
    }
    if (!waitReady(ctx_->fd, POLLIN, deadline)) {
      broken_ = true;
      return timedOut(name, budget, true, deadline);
    }
    polled = false;
  }
  return convert(reply.get());
}

base::Result<std::optional<Reply>> Connection::ReceivePushed(milliseconds wait) {
  for (int round = 0; round < 2; ++round) {
    void* r = nullptr;
    if (redisGetReplyFromReader(ctx_, &r) != REDIS_OK) return ioError("message", true);
    if (r != nullptr) {
      const std::unique_ptr<redisReply, ReplyDeleter> reply(static_cast<redisReply*>(r));
      return std::optional<Reply>(convert(reply.get()));
    }
    if (round == 1) break;
    pollfd p{ctx_->fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
    if (n == 0 || (n < 0 && errno == EINTR)) return std::optional<Reply>();
    if (redisBufferRead(ctx_) != REDIS_OK) return ioError("message", true);
  }
  return std::optional<Reply>();
}

bool Connection::StaleWhileIdle() const {
  pollfd p{ctx_->fd, POLLIN, 0};
  return ::poll(&p, 1, 0) != 0;
}

}  // namespace platform::redis::internal
