#include "platform/testing/fault_proxy.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace platform::testing {

namespace {

constexpr std::uint64_t kOpen = std::numeric_limits<std::uint64_t>::max();

// One request of the client's stream: its name and where it lies (absolute offsets in the stream; end
// kOpen while not yet known).
struct Req {
  std::string name;
  std::uint64_t begin = 0;
  std::uint64_t end = kOpen;
};

// Cuts the client's byte stream into requests. Feed takes the bytes in order; Decided is the offset up
// to which every byte belongs to a request whose name is known (or to none): a fault may still be
// placed anywhere after it, so the bytes after it wait.
class Splitter {
 public:
  virtual ~Splitter() = default;
  virtual void Feed(std::string_view data) = 0;
  virtual std::uint64_t Decided() const = 0;
  std::vector<Req> reqs;
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

class HttpSplitter : public Splitter {
 public:
  void Feed(std::string_view data) override {
    while (!data.empty()) {
      if (body_left_ > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, data.size()));
        body_left_ -= n;
        fed_ += n;
        data.remove_prefix(n);
        if (body_left_ == 0) head_begin_ = fed_;
        continue;
      }
      const std::size_t old = head_.size();
      head_.append(data);
      const std::size_t end = head_.find("\r\n\r\n", old >= 3 ? old - 3 : 0);
      if (end == std::string::npos) {
        fed_ += data.size();
        return;
      }
      const std::size_t used = end + 4 - old;
      fed_ += used;
      data.remove_prefix(used);
      head_.resize(end);
      const std::uint64_t length = contentLength(head_);
      reqs.push_back({name(head_), head_begin_, head_begin_ + end + 4 + length});
      head_.clear();
      body_left_ = length;
      if (length == 0) head_begin_ = fed_;
    }
  }
  std::uint64_t Decided() const override { return body_left_ > 0 ? fed_ : head_begin_; }

 private:
  static std::string name(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) return std::string(line);
    const std::string_view method = line.substr(0, sp);
    std::string_view target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    std::string_view query;
    if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
      query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    std::string out(method);
    out += ' ';
    const std::size_t slash = target.find('/', 1);
    out += slash == std::string_view::npos ? std::string(target) : std::string(target.substr(0, slash)) + "/*";
    char sep = '?';
    while (!query.empty()) {
      const std::string_view param = query.substr(0, query.find('&'));
      out += sep;
      out += param.substr(0, param.find('='));
      sep = '&';
      query.remove_prefix(std::min(query.size(), param.size() + 1));
    }
    return out;
  }
  static std::uint64_t contentLength(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      const std::string_view field = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      if (lower(field.substr(0, colon)) == "content-length") {
        return std::stoull(std::string(field.substr(colon + 1)));
      }
    }
    return 0;
  }

  std::string head_;
  std::uint64_t head_begin_ = 0;
  std::uint64_t fed_ = 0;
  std::uint64_t body_left_ = 0;
};

// Whole commands only: a command's bytes wait until the last of them is in.
class RedisSplitter : public Splitter {
 public:
  void Feed(std::string_view data) override {
    buf_.append(data);
    for (;;) {
      std::vector<std::string> args;
      const std::size_t used = parse(args);
      if (used == 0) return;
      std::string name;
      if (!args.empty()) {
        name = args[0];
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (args.size() > 1) name += " " + args[1];
      }
      reqs.push_back({std::move(name), begin_, begin_ + used});
      begin_ += used;
      buf_.erase(0, used);
    }
  }
  std::uint64_t Decided() const override { return begin_; }

 private:
  // The bytes of the first whole command in buf_ (0: not whole yet), its arguments into `args`.
  std::size_t parse(std::vector<std::string>& args) const {
    if (buf_.empty()) return 0;
    std::size_t at = 0;
    auto line = [&](std::string& out) {
      const std::size_t e = buf_.find("\r\n", at);
      if (e == std::string::npos) return false;
      out = buf_.substr(at, e - at);
      at = e + 2;
      return true;
    };
    std::string l;
    if (buf_[0] != '*') {  // an inline command
      if (!line(l)) return 0;
      for (std::size_t p = 0; p < l.size();) {
        const std::size_t q = std::min(l.find(' ', p), l.size());
        if (q > p) args.emplace_back(l.substr(p, q - p));
        p = q + 1;
      }
      return at;
    }
    if (!line(l)) return 0;
    const long n = std::strtol(l.c_str() + 1, nullptr, 10);
    for (long i = 0; i < n; ++i) {
      if (!line(l)) return 0;
      const auto len = static_cast<std::size_t>(std::strtoll(l.c_str() + 1, nullptr, 10));
      if (buf_.size() < at + len + 2) return 0;
      if (args.size() < 2) args.emplace_back(buf_.substr(at, len));
      at += len + 2;
    }
    return at;
  }

  std::string buf_;
  std::uint64_t begin_ = 0;
};

// Whole messages only. A request is a simple query ('Q'), or the extended-protocol messages from the
// first after a Sync up to the next Sync ('S'), named by its Parse's statement.
class PostgresSplitter : public Splitter {
 public:
  void Feed(std::string_view data) override {
    buf_.append(data);
    for (;;) {
      if (startup_) {
        if (buf_.size() < 8) return;
        const std::uint32_t len = be32(0);
        if (buf_.size() < len) return;
        const std::uint32_t code = be32(4);
        if (code == 80877102) {
          reqs.push_back({"CANCEL", begin_, begin_ + len});
        } else if (code != 80877103 && code != 80877104) {  // not an SSL or GSS request: the start-up
          startup_ = false;
        }
        consume(len);
        continue;
      }
      if (buf_.size() < 5) return;
      const std::size_t total = 1 + static_cast<std::size_t>(be32(1));
      if (buf_.size() < total) return;
      const char type = buf_[0];
      if (type == 'Q') {
        reqs.push_back({cstring(5), begin_, begin_ + total});
      } else if (type == 'S') {
        if (open_) reqs.back().end = begin_ + total;
        open_ = false;
      } else if (std::strchr("PBDECHF", type) != nullptr && !open_) {
        // The statement of a Parse; a Bind of a prepared statement is named by the statement's name.
        std::string name = type == 'P' ? cstring(5 + cstring(5).size() + 1) : std::string(1, type) + " " + cstring(5);
        reqs.push_back({std::move(name), begin_, kOpen});
        open_ = true;
      }
      consume(total);
    }
  }
  std::uint64_t Decided() const override { return begin_; }

 private:
  std::uint32_t be32(std::size_t at) const {
    const auto* p = reinterpret_cast<const unsigned char*>(buf_.data() + at);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
  }
  std::string cstring(std::size_t at) const {
    if (at >= buf_.size()) return {};
    return std::string(buf_.c_str() + at, std::min(std::strlen(buf_.c_str() + at), buf_.size() - at));
  }
  void consume(std::size_t n) {
    buf_.erase(0, n);
    begin_ += n;
  }

  std::string buf_;
  std::uint64_t begin_ = 0;
  bool startup_ = true;
  bool open_ = false;
};

std::unique_ptr<Splitter> splitterFor(FaultProxy::Protocol p) {
  switch (p) {
    case FaultProxy::Protocol::kHttp: return std::make_unique<HttpSplitter>();
    case FaultProxy::Protocol::kRedis: return std::make_unique<RedisSplitter>();
    case FaultProxy::Protocol::kPostgres: return std::make_unique<PostgresSplitter>();
  }
  return nullptr;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

}  // namespace

FaultProxy::Match FaultProxy::Prefix(std::string prefix) {
  return [prefix = std::move(prefix)](std::string_view name) { return name.starts_with(prefix); };
}

// One forwarded connection: the client's socket and the one to the server. Its sockets close when the
// last of its pumps and held chunks lets go of it.
struct Conn {
  int client = -1;
  int server = -1;
  std::atomic<bool> dead{false};
  bool stalled = false;                        // under Impl::mu
  std::optional<FaultProxy::Action> withhold;  // under Impl::mu: the reply of a request cut "after"
  ~Conn() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

struct FaultProxy::Impl {
  std::uint16_t upstream;
  Protocol protocol;
  std::uint16_t port = 0;

  mutable std::mutex mu;
  std::mutex control;  // one Refuse or Accept at a time, whole
  int listen_fd = -1;  // listening, or bound and not listening while refusing
  bool refusing = false;
  bool stopping = false;
  std::thread acceptor;
  std::vector<std::thread> pumps;
  std::vector<std::weak_ptr<Conn>> conns;
  std::map<std::string, int> requests;
  int accepted = 0;

  std::optional<Fault> fault;
  int matched = 0;  // requests matched since Arm
  int fired = 0;

  bool stall = false;
  struct Held {
    std::shared_ptr<Conn> conn;
    bool to_server;
    std::string bytes;  // empty: the sender's closing
  };
  std::vector<Held> held;
  std::size_t held_bytes = 0;

  int bindReserved() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("fault proxy: cannot bind its loopback port");
    }
    return fd;
  }

  void startAccepting() {
    if (::listen(listen_fd, 64) != 0) throw std::runtime_error("fault proxy: cannot listen");
    const int fd = listen_fd;
    acceptor = std::thread([this, fd] { acceptLoop(fd); });
  }

  void acceptLoop(int fd) {
    for (;;) {
      const int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      auto conn = std::make_shared<Conn>();
      conn->client = client;
      conn->server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a = loopback(upstream);
      if (::connect(conn->server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;  // ~Conn closes
      std::lock_guard lock(mu);
      if (stopping) return;
      ++accepted;
      conns.push_back(conn);
      pumps.emplace_back([this, conn] { fromClient(conn); });
      pumps.emplace_back([this, conn] { fromServer(conn); });
    }
  }

  // Ends a connection: RST (reset) or FIN on both sides. shutdown(SHUT_RD) wakes the pumps without a
  // word to either peer; the sockets' last owner closes them, with linger 0 for the reset.
  static void kill(Conn& c, bool reset) {
    if (c.dead.exchange(true)) return;
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(c.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      ::setsockopt(c.server, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::shutdown(c.client, reset ? SHUT_RD : SHUT_RDWR);
    ::shutdown(c.server, reset ? SHUT_RD : SHUT_RDWR);
  }

  // Hands `bytes` on (empty: the sender's closing), or keeps them while a stall holds.
  void pass(const std::shared_ptr<Conn>& c, bool to_server, std::string_view bytes) {
    {
      std::lock_guard lock(mu);
      if (stall || c->stalled) {
        held.push_back({c, to_server, std::string(bytes)});
        held_bytes += bytes.size();
        return;
      }
    }
    deliver(*c, to_server, bytes);
  }
  static void deliver(Conn& c, bool to_server, std::string_view bytes) {
    if (c.dead) return;
    const int to = to_server ? c.server : c.client;
    if (bytes.empty()) {
      ::shutdown(to, SHUT_WR);
    } else if (!sendAll(to, bytes)) {
      kill(c, true);
    }
  }

  // The server gone once it has this request: new connections refused, the other open ones reset.
  void goAway(const std::shared_ptr<Conn>& keep) {
    refuseNow();
    std::lock_guard lock(mu);
    for (auto& w : conns) {
      if (auto other = w.lock(); other && other != keep) kill(*other, true);
    }
  }

  // Refusing first: once the client sees its connection end, a reconnect is refused.
  void act(const std::shared_ptr<Conn>& c, Action action, bool refuse) {
    if (refuse) goAway(c);
    if (action == Action::kStall) {
      std::lock_guard lock(mu);
      c->stalled = true;
    } else {
      kill(*c, action == Action::kReset);
    }
  }

  void refuseNow() {
    std::lock_guard whole(control);
    std::thread old;
    {
      std::lock_guard lock(mu);
      if (refusing || stopping) return;
      refusing = true;
      ::shutdown(listen_fd, SHUT_RD);
      old = std::move(acceptor);
    }
    old.join();
    std::lock_guard lock(mu);
    ::close(listen_fd);
    listen_fd = bindReserved();
  }

  struct Cut {
    std::size_t req;  // index into the splitter's requests
    Point point;
    std::size_t byte;
    Action action;
    bool refuse;
  };

  // Client to server: requests are named and counted, and the armed fault placed, before their bytes
  // go on.
  void fromClient(const std::shared_ptr<Conn>& c) {
    auto split = splitterFor(protocol);
    std::string pending;     // read, not yet handed on
    std::uint64_t at = 0;    // the stream offset of pending[0]
    std::size_t looked = 0;  // requests named and matched so far
    std::optional<Cut> cut;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(c->client, buf, sizeof buf);
      if (c->dead) return;
      if (n < 0) {
        kill(*c, true);
        return;
      }
      if (n == 0) {
        if (!pending.empty()) pass(c, true, pending);
        pass(c, true, {});
        return;
      }
      const std::string_view data(buf, static_cast<std::size_t>(n));
      split->Feed(data);
      pending.append(data);
      for (; looked < split->reqs.size(); ++looked) {
        std::lock_guard lock(mu);
        ++requests[split->reqs[looked].name];
        if (cut || !fault || (fault->request && !fault->request(split->reqs[looked].name))) continue;
        ++matched;
        if (matched < fault->nth || (fault->times > 0 && matched >= fault->nth + fault->times)) continue;
        ++fired;
        cut = Cut{looked, fault->point, fault->byte, fault->action, fault->refuse_after};
      }
      for (;;) {
        std::uint64_t limit = split->Decided();
        std::uint64_t cutAt = kOpen;
        if (cut) {
          const Req& r = split->reqs[cut->req];
          cutAt = cut->point == Point::kBefore   ? r.begin
                  : cut->point == Point::kAtByte ? std::min(r.begin + cut->byte, r.end)
                                                 : r.end;
          limit = std::min(limit, cutAt);
        }
        if (limit > at) {
          const auto len = static_cast<std::size_t>(limit - at);
          if (cut && cut->point == Point::kAfter && limit == cutAt) {
            if (cut->refuse) goAway(c);
            std::lock_guard lock(mu);
            c->withhold = cut->action;
          }
          pass(c, true, std::string_view(pending).substr(0, len));
          pending.erase(0, len);
          at = limit;
        }
        if (!cut || at != cutAt) break;
        const Cut done = *cut;
        cut.reset();
        if (done.point == Point::kAfter) continue;  // what follows the request goes on; its reply will not
        act(c, done.action, done.refuse);
        if (done.action != Action::kStall) return;
        // Stalled: the rest of the stream is held from here on.
      }
    }
  }

  void fromServer(const std::shared_ptr<Conn>& c) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(c->server, buf, sizeof buf);
      if (c->dead) return;
      if (n < 0) {
        kill(*c, true);
        return;
      }
      if (n == 0) {
        pass(c, false, {});
        return;
      }
      std::optional<Action> withheld;
      {
        std::lock_guard lock(mu);
        withheld = c->withhold;
      }
      if (withheld) {
        if (*withheld != Action::kStall) {
          kill(*c, *withheld == Action::kReset);
          return;
        }
        std::lock_guard lock(mu);
        c->stalled = true;
        c->withhold.reset();
      }
      pass(c, false, std::string_view(buf, static_cast<std::size_t>(n)));
    }
  }
};

FaultProxy::FaultProxy(std::uint16_t upstream, Protocol protocol, std::uint16_t listen)
    : impl_(std::make_unique<Impl>()) {
  impl_->upstream = upstream;
  impl_->protocol = protocol;
  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(listen);
  socklen_t len = sizeof a;
  const int one = 1;
  ::setsockopt(impl_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fault proxy: cannot bind a loopback port");
  }
  impl_->port = ntohs(a.sin_port);
  impl_->startAccepting();
}

FaultProxy::~FaultProxy() {
  impl_->refuseNow();
  std::vector<std::thread> pumps;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->held.clear();
    impl_->stall = false;
    for (auto& w : impl_->conns) {
      if (auto c = w.lock()) Impl::kill(*c, false);
    }
    pumps.swap(impl_->pumps);
  }
  for (auto& t : pumps) t.join();
  ::close(impl_->listen_fd);
}

std::uint16_t FaultProxy::Port() const { return impl_->port; }
std::string FaultProxy::Address() const { return "127.0.0.1:" + std::to_string(impl_->port); }

void FaultProxy::Arm(Fault fault) {
  std::lock_guard lock(impl_->mu);
  impl_->fault = std::move(fault);
  impl_->matched = 0;
  impl_->fired = 0;
}
void FaultProxy::Disarm() {
  std::lock_guard lock(impl_->mu);
  impl_->fault.reset();
}
int FaultProxy::Fired() const {
  std::lock_guard lock(impl_->mu);
  return impl_->fired;
}

void FaultProxy::Refuse() { impl_->refuseNow(); }
void FaultProxy::Accept() {
  std::lock_guard whole(impl_->control);
  std::lock_guard lock(impl_->mu);
  if (!impl_->refusing || impl_->stopping) return;
  impl_->refusing = false;
  impl_->startAccepting();
}

void FaultProxy::ResetAll() {
  std::lock_guard lock(impl_->mu);
  for (auto& w : impl_->conns) {
    if (auto c = w.lock()) Impl::kill(*c, true);
  }
}

void FaultProxy::Stall() {
  std::lock_guard lock(impl_->mu);
  impl_->stall = true;
}

void FaultProxy::Resume() {
  // What is handed on here keeps the stall in force, so that chunks read meanwhile queue behind it.
  for (;;) {
    std::vector<Impl::Held> now;
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->held.empty()) {
        impl_->stall = false;
        for (auto& w : impl_->conns) {
          if (auto c = w.lock()) c->stalled = false;
        }
        return;
      }
      impl_->stall = true;
      now.swap(impl_->held);
    }
    for (auto& h : now) Impl::deliver(*h.conn, h.to_server, h.bytes);
  }
}

std::size_t FaultProxy::HeldBytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->held_bytes;
}

std::map<std::string, int> FaultProxy::Requests(std::string_view prefix) const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, int> out;
  for (const auto& [name, n] : impl_->requests) {
    if (std::string_view(name).starts_with(prefix)) out[name] = n;
  }
  return out;
}
void FaultProxy::ResetRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}
int FaultProxy::Accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

}  // namespace platform::testing
