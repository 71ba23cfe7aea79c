/*
 * Plays a small threaded HTTP server inside the test process. The constructor binds, listens and
 * starts an accept thread, which gives each connection its own thread; that thread reads a whole
 * request, answers it and loops for the next. The accept thread records sockets and threads under
 * a mutex, and the counters are atomics, so a test can read them while traffic runs. Destruction
 * unblocks the threads by shutting their sockets down, then joins them.
 */
#pragma once

// An HTTP/1.1 peer on 127.0.0.1 that answers the way a gateway with Nagle's algorithm on does: its
// sockets keep Nagle (no TCP_NODELAY) and each answer goes out as two writes, the head and then the
// body, on keep-alive connections. A second small write waits for the first's ACK, so a client that
// delays its ACK sees the body late. Every request is answered 200; a GET gets `body`, others none.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::testing {

class NaglePeer {
 public:
  explicit NaglePeer(std::string body) : body_(std::move(body)) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // The port was left at 0, so the kernel picked a free one at bind; it is read back here.
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listen_, 16);
    accept_ = std::thread([this] { acceptLoop(); });
  }
  ~NaglePeer() {
    stopped_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    // Once this thread has ended, nothing adds to `fds_` or `conns_`, so the loops below see every
    // connection.
    accept_.join();
    {
      std::lock_guard lock(mu_);
      // Shutdown wakes a thread blocked in read. Closing waits until after the joins, so no
      // descriptor number is reused while a thread still holds it.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  NaglePeer(const NaglePeer&) = delete;
  NaglePeer& operator=(const NaglePeer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }
  int Answered() const { return answered_; }

 private:
  void acceptLoop() {
    while (!stopped_) {
      const int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) return;
      ++accepted_;
      std::lock_guard lock(mu_);
      fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  static std::size_t contentLength(std::string_view head) {
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
      // The last field has no line end after it: find gives npos and substr clamps the huge count.
      // In "GET / HTTP/1.1\r\nHost: x", `at` is 14 and the field is "Host: x".
      const std::string_view field = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      const std::size_t colon = field.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(field.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") return std::stoull(std::string(field.substr(colon + 1)));
    }
    return 0;
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a vanished client into an error return instead of a SIGPIPE.
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      const std::string head = in.substr(0, end);
      const std::size_t need = end + 4 + contentLength(head);
      while (in.size() < need) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      // Bytes beyond this request stay for the next round: with `end` 60 and a length of 10,
      // `need` is 74, so 100 buffered bytes leave 26.
      in.erase(0, need);
      const bool get = head.starts_with("GET ");
      const std::string_view body = get ? std::string_view(body_) : std::string_view();
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: keep-alive\r\n\r\n";
      // Keep the two sends apart: joined, they would remove the delay this peer exists to show.
      if (!sendAll(fd, answer)) return;
      if (!body.empty() && !sendAll(fd, body)) return;
      ++answered_;
    }
  }

  std::string body_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stopped_{false};
  std::atomic<int> accepted_{0};
  std::atomic<int> answered_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
};

}  // namespace platform::testing
