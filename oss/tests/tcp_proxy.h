#pragma once

// A loopback TCP forwarder to stand between the service and a real server, so a test can take the
// server away (Stop: connections refused from then on) without touching the server shared by other
// suites, lose the reply of an object PUT after the server has read it (DropObjectPutReplies), or
// pause the server as SIGSTOP would (Hold: connections stay open, nothing is passed on).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace oss::testing {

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
        pump(client, server, [this, doomed](std::string_view data) {
          if ((drop_puts_ && objectPut(data)) || (drop_parts_ && partPut(data))) *doomed = true;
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
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

}  // namespace oss::testing
