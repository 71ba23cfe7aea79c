#pragma once

// Loopback ports for the servers a test starts.

#include <cstdint>
#include <string>

namespace platform::testing {

// A port of 127.0.0.1 that nothing listens on, held for the rest of the test process: the port stays
// bound by a socket that never listens (SO_REUSEADDR, closed on exec), so no other program's
// ephemeral port and no later FreePort() of any process can take it, while a server told to use it
// binds it (servers set SO_REUSEADDR). Until the server listens, connections to it are refused: it
// also serves as a port where nothing answers.
std::uint16_t FreePort();

// "127.0.0.1:PORT".
std::string Loopback(std::uint16_t port);

// A socket listening on a port of 127.0.0.1 that accepts nothing: the port is in use while it lives.
class BusyPort {
 public:
  BusyPort();
  ~BusyPort();
  BusyPort(const BusyPort&) = delete;
  BusyPort& operator=(const BusyPort&) = delete;
  std::uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace platform::testing
