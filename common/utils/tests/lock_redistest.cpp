#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/utils/lock.h"
#include "platform/config/config.h"
#include "platform/crypto/crypto.h"
#include "platform/log/log.h"
#include "platform/testing/env.h"
#include "platform/testing/fault_proxy.h"
#include "platform/testing/ports.h"

namespace common::utils {
namespace {

using platform::base::Context;
using platform::base::Error;
using Clock = std::chrono::steady_clock;

using platform::testing::RedisAddress;

int redisPort() { return platform::testing::PortOf(RedisAddress()); }

// One command as Redis's MONITOR reported it: the server's time and the arguments.
struct Seen {
  double at = 0;
  bool fromScript = false;  // run by a Lua script, not sent by a client
  std::vector<std::string> args;
};

// Watches every command the server runs (MONITOR) and keeps those that name key.
class Monitor {
 public:
  explicit Monitor(std::string key) : key_(std::move(key)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(redisPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("monitor connect");
    const std::string cmd = "MONITOR\r\n";
    if (::send(fd_, cmd.data(), cmd.size(), 0) != static_cast<ssize_t>(cmd.size())) throw std::runtime_error("send");
    std::string ok;
    while (ok.find("\r\n") == std::string::npos) {
      char c[64];
      const ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) throw std::runtime_error("monitor reply");
      ok.append(c, static_cast<std::size_t>(n));
    }
    buffer_ = ok.substr(ok.find("\r\n") + 2);
    reader_ = std::thread([this] { read(); });
  }
  ~Monitor() {
    ::shutdown(fd_, SHUT_RDWR);
    reader_.join();
    ::close(fd_);
  }
  // The commands seen so far; waits for lines still on their way (until there are `atLeast`, at most
  // ten seconds).
  std::vector<Seen> Commands(std::size_t atLeast = 0) {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mu_);
        if (seen_.size() >= atLeast && i > 0) return seen_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The names of the client commands that write, in order ("SET", "EVALSHA", ...); the tests' own
  // GETs are left out.
  std::vector<std::string> Names(std::size_t atLeast = 0) {
    std::vector<std::string> out;
    for (const Seen& s : Commands(atLeast)) {
      if (!s.fromScript && s.args.at(0) != "GET") out.push_back(s.args.at(0));
    }
    return out;
  }

 private:
  void read() {
    char c[4096];
    for (;;) {
      for (auto nl = buffer_.find("\r\n"); nl != std::string::npos; nl = buffer_.find("\r\n")) {
        parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 2);
      }
      const ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return;
      buffer_.append(c, static_cast<std::size_t>(n));
    }
  }
  // +1703131234.123456 [0 127.0.0.1:5555] "SET" "key" "value"
  void parse(const std::string& line) {
    if (line.size() < 2 || line[0] != '+') return;
    Seen s;
    s.at = std::stod(line.substr(1));
    const auto close = line.find(']');
    s.fromScript = line.find("lua]") != std::string::npos && line.find("lua]") < close;
    for (std::size_t i = line.find('"', close); i != std::string::npos; i = line.find('"', i + 1)) {
      std::string arg;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        arg += line[i];
      }
      s.args.push_back(arg);
    }
    if (s.args.size() < 2) return;
    bool names = false;
    for (std::size_t i = 1; i < s.args.size(); ++i) names = names || s.args[i] == key_;
    if (!names) return;
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(s));
  }

  std::string key_;
  int fd_ = -1;
  std::string buffer_;
  std::thread reader_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

class LockTest : public ::testing::Test {
 protected:
  LockTest() : key_("lock-test:" + platform::crypto::RandomHex(6)) {
    platform::redis::Options o;
    o.address = RedisAddress();
    client_ = std::make_unique<platform::redis::Client>(o);
  }
  ~LockTest() override { (void)client_->Del(Context(), key_); }

  std::string value() { return client_->Get(Context(), key_).value_or(std::string("<error>")); }

  std::string key_;
  std::unique_ptr<platform::redis::Client> client_;
};

TEST_F(LockTest, FreeKeyOneSetAndOneScriptedRelease) {
  platform::config::Default().SetTree({{"redis", {{"default", {{"address", RedisAddress()}}}}}});
  // No script cached yet: the release falls back from EVALSHA to EVAL, which caches it.
  ASSERT_TRUE(client_->Do(Context(), {"SCRIPT", "FLUSH"}).ok());
  Monitor m(key_);
  std::string during;
  auto r = Lock(Context().WithValue("user", 1), key_, 60, [&](const Context& ctx) {
    EXPECT_NE(ctx.Value("user"), nullptr);  // the caller's context
    during = value();
    return Error();
  });
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.error) << r.error.Text();
  EXPECT_EQ(during.size(), 32U);
  EXPECT_EQ(during.find_first_not_of("0123456789abcdef"), std::string::npos) << during;
  EXPECT_EQ(value(), "");
  auto cmds = m.Commands(4);
  ASSERT_GE(cmds.size(), 1U);
  EXPECT_EQ(cmds[0].args, (std::vector<std::string>{"SET", key_, during, "EX", "60", "NX"}));
  EXPECT_EQ(m.Names(7), (std::vector<std::string>{"SET", "EVALSHA", "EVAL"}));

  // Cached now: one EVALSHA, and the script's own GET and DEL.
  Monitor again(key_);
  r = Lock(*client_, Context(), key_, 60, [](const Context&) { return Error(); });
  EXPECT_TRUE(r.done);
  EXPECT_EQ(again.Names(4), (std::vector<std::string>{"SET", "EVALSHA"}));
  std::vector<std::string> scripted;
  for (const Seen& s : again.Commands()) {
    if (s.fromScript) scripted.push_back(s.args[0]);
  }
  EXPECT_EQ(scripted, (std::vector<std::string>{"GET", "DEL"}));
}

// redis.default.waitReplicas above what the lone test server has: the lock's SET is not acknowledged,
// which counts as the store failing while taking the lock; the key is released and the work never runs.
TEST_F(LockTest, AnUnacknowledgedLockIsAStoreFailureAndReleased) {
  platform::config::Default().SetTree({{"redis", {{"default", {{"address", RedisAddress()}, {"waitReplicas", 1}}}}}});
  bool ran = false;
  auto r = Lock(*client_, Context(), key_, 60, [&](const Context&) {
    ran = true;
    return Error();
  });
  platform::config::Default().SetTree({{"redis", {{"default", {{"address", RedisAddress()}}}}}});
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.error.Text(), "redis WAIT: 0 of 1 replicas acknowledged");
  EXPECT_FALSE(ran);
  EXPECT_EQ(value(), "");
}

TEST_F(LockTest, BusyKeyFourAttemptsOneSecondApartThenExhausted) {
  ASSERT_FALSE(client_->Set(Context(), key_, "other", std::chrono::seconds(10)));
  Monitor m(key_);
  bool ran = false;
  const auto start = Clock::now();
  auto r = Lock(*client_, Context(), key_, 60, [&](const Context&) {
    ran = true;
    return Error();
  });
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.error.Text(), "锁重试次数耗尽");
  EXPECT_FALSE(ran);
  EXPECT_EQ(value(), "other");
  // A wait follows the fourth attempt too.
  EXPECT_GE(took, std::chrono::milliseconds(3990));
  std::vector<Seen> cmds;
  for (Seen& s : m.Commands(5)) {
    if (s.args.at(0) != "GET") cmds.push_back(std::move(s));
  }
  ASSERT_EQ(cmds.size(), 4U);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    EXPECT_EQ(cmds[i].args.at(0), "SET");
    if (i > 0) {
      EXPECT_GE(cmds[i].at - cmds[i - 1].at, 0.99);
      EXPECT_LT(cmds[i].at - cmds[i - 1].at, 2.0);  // a guard against a far longer pause
    }
  }
}

// The work ends well before the lock could lapse under it: 10 s before its expiry, or sooner when the
// caller's own deadline is sooner; a short expiry keeps half of itself as the margin.
TEST_F(LockTest, TheWorksDeadlineEndsBeforeTheLocksExpiry) {
  struct Case {
    std::int64_t expiry;
    std::optional<std::chrono::seconds> caller;  // the caller's deadline, from now
    std::chrono::seconds want;                   // the work's deadline, from about now
  };
  for (const Case& c :
       {Case{60, std::nullopt, std::chrono::seconds(50)}, Case{60, std::chrono::seconds(3), std::chrono::seconds(3)},
        Case{4, std::nullopt, std::chrono::seconds(2)}}) {
    SCOPED_TRACE(c.expiry);
    const auto start = Clock::now();
    const Context ctx = c.caller ? Context().WithDeadline(start + *c.caller) : Context();
    std::optional<Clock::time_point> seen;
    auto r = Lock(*client_, ctx, key_, c.expiry, [&](const Context& work) {
      seen = work.Deadline();
      return Error();
    });
    ASSERT_TRUE(r.done) << r.error.Text();
    ASSERT_TRUE(seen.has_value());
    EXPECT_LE(*seen, start + c.want + std::chrono::milliseconds(500));
    EXPECT_GE(*seen, start + c.want - std::chrono::milliseconds(500));
  }
}

// A caller's deadline ends its waits for a held lock: the context's error, not "锁重试次数耗尽", and
// no later than the deadline.
TEST_F(LockTest, WaitsForAHeldLockEndAtTheCallersDeadline) {
  ASSERT_FALSE(client_->Set(Context(), key_, "other", std::chrono::seconds(10)));
  bool ran = false;
  const auto start = Clock::now();
  auto r =
      Lock(*client_, Context().WithDeadline(start + std::chrono::milliseconds(1500)), key_, 60, [&](const Context&) {
        ran = true;
        return Error();
      });
  const auto took = Clock::now() - start;
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(ran);
  EXPECT_NE(r.error.Text().find("context deadline exceeded while waiting for the lock"), std::string::npos)
      << r.error.Text();
  EXPECT_EQ(r.error.Kind(), platform::base::ErrorKind::kTimeout);
  EXPECT_EQ(r.error.Outcome(), platform::base::Outcome::kNotDone);
  EXPECT_GE(took, std::chrono::milliseconds(1490));
  EXPECT_LT(took, std::chrono::milliseconds(2500)) << "the wait outlasted the deadline";
  EXPECT_EQ(value(), "other");
}

TEST_F(LockTest, KeyFreedMidwayIsTakenByTheThirdAttempt) {
  ASSERT_FALSE(client_->Set(Context(), key_, "other", std::chrono::seconds(10)));
  Monitor m(key_);
  // Freed between the second attempt and the third, a second later.
  std::thread freer([&] {
    (void)m.Commands(2);
    (void)client_->Del(Context(), key_);
  });
  int runs = 0;
  auto r = Lock(*client_, Context(), key_, 60, [&](const Context&) {
    ++runs;
    return Error();
  });
  freer.join();
  EXPECT_TRUE(r.done);
  EXPECT_EQ(runs, 1);
  std::size_t sets = 0;
  for (const auto& n : m.Names(6)) sets += n == "SET" ? 1 : 0;
  EXPECT_EQ(sets, 3U);
  EXPECT_EQ(value(), "");
}

TEST_F(LockTest, FailingAndThrowingWorkAreReleasedAndPassedOn) {
  Monitor m(key_);
  Error failure = Error::New("quota exceeded");
  auto r = Lock(*client_, Context(), key_, 60, [&](const Context&) { return failure; });
  EXPECT_FALSE(r.done);
  EXPECT_EQ(r.error.Text(), "quota exceeded");
  EXPECT_TRUE(r.error.HasStack());  // the very error, not a copy of its text
  EXPECT_EQ(value(), "");

  struct Boom : std::runtime_error {
    Boom() : std::runtime_error("boom") {}
  };
  EXPECT_THROW((void)Lock(*client_, Context(), key_, 60, [&](const Context&) -> Error { throw Boom(); }), Boom);
  EXPECT_EQ(value(), "");
  EXPECT_EQ(m.Names(10), (std::vector<std::string>{"SET", "EVALSHA", "SET", "EVALSHA"}));
}

TEST_F(LockTest, StoppedRedisFailsAtOnce) {
  platform::redis::Options o;
  o.address = platform::testing::Loopback(platform::testing::FreePort());  // nobody listens there
  platform::redis::Client dead(o);

  bool ran = false;
  const auto start = Clock::now();
  auto r = Lock(dead, Context(), key_, 60, [&](const Context&) {
    ran = true;
    return Error();
  });
  EXPECT_FALSE(r.done);
  EXPECT_FALSE(ran);
  EXPECT_NE(r.error.Text().find("refused"), std::string::npos) << r.error.Text();
  // Any pause would be a whole second.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(900));
}

// A server that stalls runs the SET it had received once it resumes, long after the caller gave up on
// the reply: the lock must not stay taken by nobody until it expires.
TEST_F(LockTest, SetGivenUpOnIsReleasedOnceTheServerResumes) {
  Monitor monitor(key_);
  {
    platform::testing::FaultProxy proxy(static_cast<std::uint16_t>(redisPort()),
                                        platform::testing::FaultProxy::Protocol::kRedis);
    platform::redis::Options o;
    o.address = proxy.Address();
    o.command_timeout = std::chrono::milliseconds(200);
    platform::redis::Client impatient(o);
    ASSERT_TRUE(impatient.Do(Context(), {"PING"}).ok());  // a connection open before the stall
    proxy.Stall();  // what clients send (and their closing) is held in arrival order, as by SIGSTOP
    bool ran = false;
    auto r = Lock(impatient, Context(), key_, 60, [&](const Context&) {
      ran = true;
      return Error();
    });
    EXPECT_FALSE(r.done);
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.error.Outcome(), platform::base::Outcome::kUnknown) << r.error.Text();
    proxy.Resume();
    // Both ran after the stall, the SET first.
    EXPECT_EQ(monitor.Names(2), (std::vector<std::string>{"SET", "EVAL"}));
  }
  EXPECT_EQ(value(), "");
}

TEST_F(LockTest, FailedReleaseIsLoggedAndKeepsTheResult) {
  std::mutex mu;
  std::vector<std::string> errors;
  platform::log::SetSinkForTesting([&](platform::log::Level level, std::string_view line) {
    std::lock_guard lock(mu);
    if (level == platform::log::Level::kError) errors.emplace_back(line);
  });
  // The work turns the key into a hash: the release script's GET then fails with WRONGTYPE.
  auto r = Lock(*client_, Context(), key_, 60, [&](const Context& ctx) {
    (void)client_->Del(ctx, key_);
    EXPECT_TRUE(client_->Do(ctx, {"HSET", key_, "f", "v"}).ok());
    return Error();
  });
  platform::log::SetSinkForTesting(nullptr);
  EXPECT_TRUE(r.done);
  EXPECT_FALSE(r.error);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_NE(errors[0].find("redis client Del error: redis: EVALSHA"), std::string::npos) << errors[0];
  EXPECT_NE(errors[0].find("WRONGTYPE"), std::string::npos) << errors[0];
}

TEST_F(LockTest, OutlivedHolderLeavesItsSuccessorsLock) {
  std::atomic<bool> firstDone{false};
  std::string successorSaw;
  std::thread successor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // the first holder's 1 s has run out
    auto r = Lock(*client_, Context(), key_, 30, [&](const Context&) {
      const std::string mine = value();
      while (!firstDone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The first holder has released by now; the lock must still be this holder's.
      successorSaw = value() == mine && !mine.empty() ? "kept" : "lost: " + value();
      return Error();
    });
    EXPECT_TRUE(r.done) << r.error.Text();
  });
  auto r = Lock(*client_, Context(), key_, 1, [&](const Context&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    return Error();
  });
  firstDone = true;
  successor.join();
  EXPECT_TRUE(r.done);
  EXPECT_EQ(successorSaw, "kept");
  EXPECT_EQ(value(), "");
}

}  // namespace
}  // namespace common::utils
