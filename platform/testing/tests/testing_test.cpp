// The peers and ports behave as the failure tests rely on: a held port refuses, a busy one is taken, a
// black hole never completes a connect, a reset peer resets, a silent one accepts and stays silent.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <cerrno>

#include "platform/testing/eventually.h"
#include "platform/testing/peers.h"
#include "platform/testing/ports.h"
#include "platform/testing/process.h"

namespace platform::testing {
namespace {

// Connects without blocking; the result once known within `wait`, or ETIMEDOUT. 0: connected.
int connectResult(std::uint16_t port, int wait_ms, int* fd_out = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
  if (rc == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, wait_ms) <= 0) {
      rc = ETIMEDOUT;
    } else {
      socklen_t len = sizeof rc;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &rc, &len);
    }
  }
  if (fd_out != nullptr && rc == 0) {
    *fd_out = fd;
  } else {
    ::close(fd);
  }
  return rc;
}

TEST(Ports, AHeldPortRefusesAndIsNeverHandedOutTwice) {
  const std::uint16_t a = FreePort();
  const std::uint16_t b = FreePort();
  EXPECT_NE(a, b);
  EXPECT_EQ(connectResult(a, 1000), ECONNREFUSED);
  // A server that binds with SO_REUSEADDR takes the held port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(a);
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  EXPECT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(connectResult(a, 1000), 0);
  ::close(fd);

  BusyPort busy;
  EXPECT_EQ(connectResult(busy.Port(), 1000), 0);
}

TEST(Peers, EachMisbehavesAsNamed) {
  TcpPeer hole(TcpPeer::Mode::kBlackHole);
  EXPECT_EQ(connectResult(hole.Port(), 300), ETIMEDOUT);

  TcpPeer reset(TcpPeer::Mode::kReset);
  int fd = -1;
  ASSERT_EQ(connectResult(reset.Port(), 1000, &fd), 0);
  ASSERT_TRUE(Eventually([&] { return reset.Accepted() == 1; }));
  char c;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(fd, &c, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  ::close(fd);

  TcpPeer silent(TcpPeer::Mode::kSilent);
  ASSERT_EQ(connectResult(silent.Port(), 1000, &fd), 0);
  ASSERT_TRUE(Eventually([&] { return silent.Accepted() == 1; }));
  pollfd q{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&q, 1, 200), 0) << "not a byte, and no close";
  ::close(fd);
}

// A word with quotes, blanks and the shell's own characters reaches the command as it is.
TEST(Process, AQuotedWordArrivesWhole) {
  for (const std::string word : {"", "a b", "it's", "'", "$HOME `x` \\ \"q\" ; | *"}) {
    const ShellResult r = RunShell("printf %s " + ShellQuote(word));
    EXPECT_EQ(r.status, 0) << word;
    EXPECT_EQ(r.out, word);
  }
  EXPECT_EQ(RunShell("exit 3").status, 3);
}

}  // namespace
}  // namespace platform::testing
