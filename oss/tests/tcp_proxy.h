#pragma once

// A loopback TCP forwarder to stand between the service and a real server, so a test can take the
// server away (Stop: connections refused from then on) without touching the server shared by other
// suites, lose the reply of an object PUT after the server has read it (DropObjectPutReplies), or
// pause the server as SIGSTOP would (Hold: connections stay open, nothing is passed on), and count the
// HTTP requests that pass by method and target (Requests).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace oss::testing {

// Splits one connection's client-to-server bytes into HTTP/1.1 requests (heads, and bodies by their
// Content-Length) and names each as "METHOD /bucket", "METHOD /bucket/*" (an object) with the names of
// its query parameters ("GET /tenantid-7?policy").
class RequestSplitter {
 public:
  template <typename Each>
  void Feed(std::string_view data, Each each) {
    while (!data.empty()) {
      if (body_left_ > 0) {
        const std::size_t n = std::min<std::size_t>(body_left_, data.size());
        body_left_ -= n;
        data.remove_prefix(n);
        continue;
      }
      head_.append(data);
      data = {};
      const std::size_t end = head_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string rest = head_.substr(end + 4);
      each(Name(head_.substr(0, end)));
      body_left_ = contentLength(head_.substr(0, end));
      head_.clear();
      // What followed the head: its body, then the next request.
      Feed(rest, each);
      return;
    }
  }

  static std::string Name(std::string_view head) {
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const std::size_t sp = line.find(' ');
    const std::string_view method = line.substr(0, sp);
    std::string_view target = line.substr(sp + 1, line.find(' ', sp + 1) - sp - 1);
    std::string_view query;
    if (const std::size_t q = target.find('?'); q != std::string_view::npos) {
      query = target.substr(q + 1);
      target = target.substr(0, q);
    }
    std::string name(method);
    name += ' ';
    const std::size_t slash = target.find('/', 1);
    name += slash == std::string_view::npos ? target : std::string(target.substr(0, slash)) + "/*";
    char sep = '?';
    while (!query.empty()) {
      const std::string_view param = query.substr(0, query.find('&'));
      name += sep;
      name += param.substr(0, param.find('='));
      sep = '&';
      query.remove_prefix(std::min(query.size(), param.size() + 1));
    }
    return name;
  }

 private:
  static std::size_t contentLength(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      const std::string_view field = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") return std::stoull(std::string(field.substr(colon + 1)));
    }
    return 0;
  }

  std::string head_;
  std::size_t body_left_ = 0;
};

class TcpProxy {
 public:
  explicit TcpProxy(std::uint16_t upstream) : upstream_(upstream) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 64);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~TcpProxy() {
    Stop();
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  std::uint16_t Port() const { return port_; }

  // From now on the request of an object PUT ("PUT /bucket/key", neither a bucket nor a ?policy PUT)
  // reaches the server whole, and its connection is closed before a byte of the reply is passed on:
  // the object may be stored, the caller cannot know. Clients send one request at a time on a
  // connection, so what the server says after that request is its reply.
  void DropObjectPutReplies() { drop_puts_ = true; }
  // The same for the part PUTs of multipart uploads ("PUT /bucket/key?partNumber=...") alone.
  void DropPartPutReplies() { drop_parts_ = true; }
  int DroppedReplies() const { return dropped_; }

  // From Hold on, what either side sends is read and kept, not passed on (HeldBytes counts it), until
  // Release passes it on.
  void Hold() { hold_ = true; }
  void Release() { hold_ = false; }
  std::size_t HeldBytes() const { return held_; }

  // The requests passed on so far, by name (see RequestSplitter), and how often each.
  std::map<std::string, int> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Requests() of names that begin with `prefix` ("PUT /tenantid-7"), "" for all.
  std::map<std::string, int> Requests(std::string_view prefix) const {
    std::map<std::string, int> out;
    for (const auto& [name, n] : Requests()) {
      if (std::string_view(name).starts_with(prefix)) out[name] = n;
    }
    return out;
  }
  void ResetRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
  }

  // Closes the listener and every forwarded connection.
  void Stop() {
    if (stopped_.exchange(true)) return;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    accept_.join();
    std::lock_guard lock(mu_);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stopped_) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) return;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(upstream_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard lock(mu_);
      fds_.push_back(client);
      fds_.push_back(server);
      auto doomed = std::make_shared<std::atomic<bool>>(false);
      pumps_.emplace_back([this, client, server, doomed] {
        RequestSplitter split;
        pump(client, server, [this, doomed, &split](std::string_view data) {
          if ((drop_puts_ && objectPut(data)) || (drop_parts_ && partPut(data))) *doomed = true;
          split.Feed(data, [this](std::string name) {
            std::lock_guard lock(mu_);
            ++requests_[std::move(name)];
          });
          return true;
        });
      });
      pumps_.emplace_back([this, client, server, doomed] {
        pump(server, client, [this, client, server, doomed](std::string_view) {
          if (!*doomed) return true;
          ++dropped_;
          ::shutdown(client, SHUT_RDWR);
          ::shutdown(server, SHUT_RDWR);
          return false;
        });
      });
    }
  }
  // A request line of an object PUT at the start of data (where a client's request begins).
  static bool objectPut(std::string_view data) {
    if (!data.starts_with("PUT /")) return false;
    const std::string_view target = data.substr(5, data.find(' ', 5) - 5);
    return target.find('/') != std::string_view::npos && target.find('?') == std::string_view::npos;
  }
  static bool partPut(std::string_view data) {
    if (!data.starts_with("PUT /")) return false;
    const std::string_view target = data.substr(5, data.find(' ', 5) - 5);
    return target.find("?partNumber=") != std::string_view::npos;
  }
  // Copies from one side to the other while pass(data) says so, holding it while Hold is in force.
  template <typename Pass>
  void pump(int from, int to, Pass pass) {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      if (n <= 0) break;
      if (!pass(std::string_view(buf, static_cast<std::size_t>(n)))) return;
      if (hold_) {
        held_ += static_cast<std::size_t>(n);
        while (hold_ && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      for (ssize_t off = 0; off < n;) {
        const ssize_t w = ::send(to, buf + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return;
        off += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t upstream_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> drop_parts_{false};
  std::atomic<bool> drop_puts_{false};
  std::atomic<int> dropped_{0};
  std::atomic<bool> hold_{false};
  std::atomic<std::size_t> held_{0};
  std::thread accept_;
  mutable std::mutex mu_;
  std::map<std::string, int> requests_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace oss::testing
