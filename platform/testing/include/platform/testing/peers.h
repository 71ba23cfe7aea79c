#pragma once

// Scripted peers: servers on 127.0.0.1 that misbehave in one chosen way, for the clients' failure paths.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// A TCP peer on a free loopback port, one of:
//   kSilent     accepts every connection and never says a word (reads nothing either)
//   kReset      accepts, then resets the connection at once (RST)
//   kBlackHole  never completes a handshake: its one-slot accept queue is kept full, so the kernel drops
//               every SYN and a connect() hangs until the client's own time-out
//   kScripted   runs `serve` for each connection, one at a time, on the peer's thread (the socket is
//               closed after it returns)
class TcpPeer {
 public:
  enum class Mode { kSilent, kReset, kBlackHole, kScripted };
  using Serve = std::function<void(int fd, const std::atomic<bool>& stopping)>;

  explicit TcpPeer(Mode mode, Serve serve = {});
  ~TcpPeer();
  TcpPeer(const TcpPeer&) = delete;
  TcpPeer& operator=(const TcpPeer&) = delete;

  std::uint16_t Port() const { return port_; }
  std::string Address() const;  // 127.0.0.1:PORT
  int Accepted() const { return accepted_; }

 private:
  void run();
  Mode mode_;
  Serve serve_;
  int fd_ = -1;
  int filler_ = -1;  // kBlackHole: the connection that fills the accept queue
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

// Reads one HTTP/1.1 request (head and a Content-Length body) from `fd`, buffering in `buf` what came
// after it; false when the connection ended first.
struct HttpRequestSeen {
  std::string head;  // request line and header fields, without the blank line
  std::string body;
};
bool ReadHttpRequest(int fd, std::string& buf, HttpRequestSeen& out);

// An HTTP peer: for each request of each connection (one connection at a time), `reply` gives the raw
// bytes to send; std::nullopt closes the connection without a word, an empty string says nothing and
// waits until the client gives up and closes.
class HttpPeer {
 public:
  using Reply = std::function<std::optional<std::string>(const HttpRequestSeen&)>;
  explicit HttpPeer(Reply reply);

  std::uint16_t Port() const { return peer_.Port(); }
  std::string Address() const { return peer_.Address(); }
  std::string Url(const std::string& path = "/") const { return "http://" + Address() + path; }
  int Accepted() const { return peer_.Accepted(); }
  std::vector<HttpRequestSeen> Seen() const;

 private:
  void serve(int fd, const std::atomic<bool>& stopping);
  Reply reply_;
  mutable std::mutex mu_;
  std::vector<HttpRequestSeen> seen_;
  TcpPeer peer_;  // last: its thread stops before the rest goes
};

}  // namespace platform::testing
