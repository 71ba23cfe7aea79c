/*
 * Loopback servers that misbehave on purpose, for tests of client code. TcpPeer's constructor
 * listens and, unless it is a black hole, starts one thread that accepts connections and resets,
 * scripts or holds them by mode. HttpPeer runs on a scripted TcpPeer: it reads requests off the
 * connection, records them under a mutex and sends what its reply callback returns. Scripts run on
 * the accepting thread, so a second client waits until the first one's script returns.
 */
#include "platform/testing/peers.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace platform::testing {

TcpPeer::TcpPeer(Mode mode, Serve serve) : mode_(mode), serve_(std::move(serve)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Backlog 0 holds one connection: the filler's. Every later SYN finds the queue full and is dropped.
  const int backlog = mode_ == Mode::kBlackHole ? 0 : 64;
  // The port is still 0 from the zeroed struct, so bind lets the kernel pick one and getsockname
  // writes the choice back into a.
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, backlog) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("peer: cannot listen on a loopback port");
  }
  port_ = ntohs(a.sin_port);
  if (mode_ == Mode::kBlackHole) {
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("peer: cannot fill the accept queue");
    }
    return;  // nothing is ever accepted
  }
  thread_ = std::thread([this] { run(); });
}

TcpPeer::~TcpPeer() {
  // run() polls for 20 ms at a time, so it sees the flag soon. held_ is read only after the join,
  // when the thread can no longer append to it.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  for (int c : held_) ::close(c);
  if (filler_ >= 0) ::close(filler_);
  ::close(fd_);
}

std::string TcpPeer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void TcpPeer::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++accepted_;
    switch (mode_) {
      case Mode::kReset: {
        linger l{1, 0};  // close with RST
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(c);
        break;
      }
      case Mode::kScripted:
        // The callback borrows c: it is closed here once the callback returns.
        if (serve_) serve_(c, stop_);
        ::close(c);
        break;
      default: held_.push_back(c); break;
    }
  }
}

// buf carries bytes read past this request over to the next call, so pipelined requests work if
// the caller keeps one buf per connection. An end or error in mid-request gives false.
bool ReadHttpRequest(int fd, std::string& buf, HttpRequestSeen& out) {
  char chunk[65536];
  auto more = [&] {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  };
  std::size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!more()) return false;
  }
  out.head = buf.substr(0, end);
  std::string lower = out.head;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  std::size_t length = 0;
  // 17 is the length of the searched text. Its leading line break keeps a name such as
  // X-Content-Length from matching; without the header the body is empty.
  if (auto p = lower.find("\r\ncontent-length:"); p != std::string::npos) length = std::stoul(lower.substr(p + 17));
  buf.erase(0, end + 4);
  while (buf.size() < length) {
    if (!more()) return false;
  }
  out.body = buf.substr(0, length);
  buf.erase(0, length);
  return true;
}

HttpPeer::HttpPeer(Reply reply)
    : reply_(std::move(reply)),
      peer_(TcpPeer::Mode::kScripted, [this](int fd, const std::atomic<bool>& stopping) { serve(fd, stopping); }) {}

std::vector<HttpRequestSeen> HttpPeer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

void HttpPeer::serve(int fd, const std::atomic<bool>& stopping) {
  std::string buf;
  for (;;) {
    HttpRequestSeen req;
    if (!ReadHttpRequest(fd, buf, req)) return;
    {
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    // No value closes the connection, an empty string leaves the client without an answer,
    // anything else is sent as it is.
    std::optional<std::string> out = reply_(req);
    if (!out) return;
    if (out->empty()) {
      // Until the client gives up and closes, or the peer goes.
      char chunk[4096];
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, 50);
        if (stopping) return;
        if (r > 0 && ::recv(fd, chunk, sizeof chunk, 0) <= 0) return;
      }
    }
    if (::send(fd, out->data(), out->size(), MSG_NOSIGNAL) < 0) return;
  }
}

}  // namespace platform::testing
