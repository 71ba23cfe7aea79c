// Readiness against a real Redis that stops and comes back.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "common/admin/admin.h"
#include "platform/http/testing/client.h"
#include "platform/redis/client.h"

namespace admin = common::admin;
namespace pt = platform::http::testing;
using namespace std::chrono_literals;

namespace {

// A variable set to an empty string counts as unset and gives the fallback.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Binding to port 0 lets the kernel choose a port; getsockname reads the choice back, and the
// socket is closed so that Redis can bind the same number.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is stored in network byte order and has to be converted before it is printed into an
  // address.
  return ntohs(a.sin_port);
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// A Redis of this test alone, run by the project's script in a fresh directory.
class ThrowawayRedis {
 public:
  // mkdtemp replaces the X's in place, so templ holds the real directory name afterwards. The port
  // is fixed here once, which lets a restarted server come back at the address the client already
  // has.
  ThrowawayRedis() : port_(freePort()) {
    std::filesystem::path base = envOr("OSS_TEST_STATE", "/tmp");
    std::filesystem::create_directories(base);
    std::string templ = (base / "admin-redis-XXXXXX").string();
    dir_ = ::mkdtemp(templ.data()) != nullptr ? templ : "";
  }
  // The server is stopped before its directory is removed, so it does not write there meanwhile.
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~ThrowawayRedis() {
    Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool Start() { return script("start " + dir_ + " " + std::to_string(port_)); }
  bool Stop() { return script("stop " + dir_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static bool script(const std::string& args) {
    // Standard output is dropped, while the script's error output still reaches the test log.
    const std::string cmd = "bash '" + envOr("OSS_SOURCE_DIR", ".") + "/scripts/redis.sh' " + args + " >/dev/null";
    return std::system(cmd.c_str()) == 0;
  }
  int port_;
  std::string dir_;
};

TEST(AdminRedis, ReadinessFollowsRedisDownAndBack) {
  ThrowawayRedis redis;
  ASSERT_TRUE(redis.Start());
  platform::redis::Client client({.address = redis.Address(), .connect_timeout = 200ms, .command_timeout = 500ms});
  // The check goes through the same client during the whole test, so the last step also proves
  // that this client reconnects after the restart.
  admin::AddCheck("redis", [&client](const platform::base::Context& ctx) { return client.Do(ctx, {"PING"}).error(); });
  ASSERT_FALSE(admin::Start({.address = "127.0.0.1:0", .interval = 100ms, .check_timeout = 300ms}));
  const auto port = admin::Port();
  auto status = [port] { return pt::Request(port, "GET", "/readyz").status; };

  EXPECT_TRUE(eventually([&] { return status() == 200; }));
  ASSERT_TRUE(redis.Stop());
  // Readiness changes after a later round of checks, not at the moment Redis stops, hence the
  // polling.
  EXPECT_TRUE(eventually([&] { return status() == 503; }));
  EXPECT_NE(pt::Request(port, "GET", "/readyz").body.find(R"("failed":["redis"])"), std::string::npos);
  // Read while Redis is still down: the gauge must be 0 here, before the restart below lets it
  // rise again.
  auto metrics = pt::Request(port, "GET", "/metrics").body;
  EXPECT_NE(metrics.find(R"(readiness_check_up{check="redis"} 0)"), std::string::npos);
  EXPECT_NE(metrics.find(R"(redis_call_errors_total{op="PING"})"), std::string::npos);
  ASSERT_TRUE(redis.Start());
  EXPECT_TRUE(eventually([&] { return status() == 200; }));
  // The check uses client by reference, so the checker is stopped while client is still in scope.
  admin::Stop();
}

}  // namespace
