/*
 * Supplies loopback ports for tests in two states. FreePort binds a socket but never listens on
 * it, so connects are refused while the port stays reserved; BusyPort listens too, and so occupies
 * its port until destroyed. Both rely on boundSocket, whose caller owns the returned descriptor.
 */
#include "platform/testing/ports.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <vector>

namespace platform::testing {

namespace {

// A loopback socket bound to an ephemeral port; its port in *port.
int boundSocket(bool reuse, std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  int one = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

std::uint16_t FreePort() {
  // Held until the process ends: a handful per test process.
  static std::mutex mu;
  static std::vector<int> held;
  std::uint16_t port = 0;
  // With SO_REUSEADDR on both sockets, a server under test can still bind this port, but only
  // because the held socket never listens.
  int fd = boundSocket(true, &port);
  std::lock_guard lock(mu);
  held.push_back(fd);
  return port;
}

std::string Loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

BusyPort::BusyPort() {
  fd_ = boundSocket(false, &port_);
  if (::listen(fd_, 1) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen() failed");
  }
}

BusyPort::~BusyPort() { ::close(fd_); }

}  // namespace platform::testing
