// Readiness as the service manager sees it: the notification arrives on the socket named by NOTIFY_SOCKET
// only once both listeners accept connections, and never from a start that fails.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/http/testing/client.h"
#include "platform/testing/ports.h"
#include "service.h"

namespace {

namespace fs = std::filesystem;
using oss::testing::FreePort;
using oss::testing::Service;

// A datagram socket of the test's own, the way the service manager listens: a path, or an abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(bool abstract) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    name_ = abstract ? "@oss-notify-test-" + std::to_string(::getpid())
                     : (fs::temp_directory_path() / ("oss-notify-" + std::to_string(::getpid()))).string();
    if (!abstract) fs::remove(name_);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name_.data(), name_.size());
    if (abstract) addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name_.size() + (abstract ? 0 : 1));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~NotifySocket() {
    ::close(fd_);
    if (name_[0] == '/') fs::remove(name_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Env() const { return "NOTIFY_SOCKET=" + name_; }
  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buf[4096];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_ = -1;
  std::string name_;
};

std::string configFor(std::uint16_t port, std::uint16_t admin) {
  return "server:\n  address: \"127.0.0.1:" + std::to_string(port) +
         "\"\n  adminAddress: \"127.0.0.1:" + std::to_string(admin) + "\"\n  shutdownTimeout: 1s\n";
}

TEST(Notify, ReadyComesOnceBothListenersAcceptAndStoppingAtTheDrain) {
  for (bool abstract : {false, true}) {
    NotifySocket sock(abstract);
    const std::uint16_t port = FreePort(), admin = FreePort();
    Service s("config.yaml", configFor(port, admin), {sock.Env()});
    const auto ready = sock.Next(std::chrono::seconds(30));
    ASSERT_EQ(ready, "READY=1") << s.Output();
    // Right at the notification, with no wait: both accept.
    EXPECT_TRUE(platform::http::testing::Connection(port).Connected());
    EXPECT_TRUE(platform::http::testing::Connection(admin).Connected());
    s.Signal(SIGTERM);
    EXPECT_EQ(sock.Next(std::chrono::seconds(30)), "STOPPING=1") << s.Output();
    EXPECT_EQ(s.Wait(), 0) << s.Output();
    // The first line names the build.
    const std::string out = s.Output();
    EXPECT_NE(out.substr(0, out.find('\n')).find("oss 1.0.0 (commit "), std::string::npos) << out;
  }
}

TEST(Notify, AStartThatFailsNeverSaysReady) {
  // The admin listener binds first and the public one after it: a failure of either ends the start.
  platform::testing::BusyPort busy;
  for (bool adminBusy : {true, false}) {
    NotifySocket sock(false);
    const std::uint16_t free = FreePort();
    Service s("config.yaml", adminBusy ? configFor(free, busy.Port()) : configFor(busy.Port(), free), {sock.Env()});
    EXPECT_EQ(s.Wait(), 1) << s.Output();
    EXPECT_EQ(sock.Next(std::chrono::milliseconds(0)), std::nullopt) << s.Output();
  }
}

}  // namespace
