// The executable with a Consul agent (the test double): configuration loaded at start-up, the service
// registered while it runs and deregistered on a termination signal.

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/consul/testing/double.h"
#include "platform/testing/eventually.h"
#include "platform/testing/ports.h"
#include "service.h"

namespace {

namespace dbl = platform::consul::testing;
using namespace std::chrono_literals;
using oss::testing::FreePort;
using oss::testing::Service;

// `server_extra`: more lines of the section server.
std::string localConfig(const std::string& name, std::uint16_t port, const std::string& agent = dbl::Address(),
                        const std::string& server_extra = "") {
  // server_extra lands directly before the logger section, so each of its lines needs the
  // two-space indent of the server section and a newline at its end.
  return "consul:\n  address: \"" + agent + "\"\nserver:\n  name: " + name +
         "\n  address: \"127.0.0.1:" + std::to_string(port) + "\"\n" + server_extra + "logger:\n  level: info\n";
}

// Returns copies of the requests the double has recorded for exactly this path, in recorded order.
std::vector<nlohmann::json> requestsTo(const std::string& path) {
  std::vector<nlohmann::json> out;
  for (auto& r : dbl::Requests()) {
    if (r["path"] == path) out.push_back(r);
  }
  return out;
}

TEST(ServiceWithConsul, RegistersRenewsAndDeregistersOnSigterm) {
  dbl::Clear();
  std::uint16_t port = FreePort();
  // The process id in the name keeps services of test processes running at the same time apart in
  // the agent.
  const std::string name = "oss-reg-" + std::to_string(::getpid());
  const std::string id = name + "--127.0.0.1:" + std::to_string(port);
  Service s("config.yaml", localConfig(name, port));
  ASSERT_TRUE(s.WaitListening(port)) << s.Output();
  const std::string pass = "/v1/agent/check/pass/service:" + id;
  (void)platform::testing::Eventually([&] { return !requestsTo(pass).empty(); });

  auto services = dbl::Services();
  // Must stop the test when the id is missing: the index operator used on services below would
  // insert a null entry instead of failing.
  ASSERT_TRUE(services.contains(id)) << services.dump() << "\n" << s.Output();
  nlohmann::json want = {{"ID", id},
                         {"Service", name},
                         {"Tags", {""}},
                         {"Meta", {{"version", ""}, {"metadata", R"({"protocol":"http","insecure":true})"}}},
                         {"Address", "127.0.0.1"},
                         {"Port", port}};
  EXPECT_EQ(services[id], want);
  auto registered = requestsTo("/v1/agent/service/register");
  ASSERT_EQ(registered.size(), 1u);
  auto body = nlohmann::json::parse(registered[0]["body"].get<std::string>());
  // The check lives for 20 s without a renewal, so the renewals of about every 10 s measured below
  // leave room for one to be late.
  EXPECT_EQ(body["Check"],
            (nlohmann::json{{"CheckID", "service:" + id}, {"TTL", "20s"}, {"DeregisterCriticalServiceAfter", "1m"}}));
  EXPECT_EQ(dbl::Checks()["service:" + id]["Status"], "passing");

  // Marked passing at once, then about every 10 s (the bound above only guards against a far longer
  // pause on a busy machine).
  (void)platform::testing::Eventually([&] { return requestsTo(pass).size() >= 2; }, 30s);
  auto passes = requestsTo(pass);
  // Exactly two: polling ends soon after the second renewal, well before a third is due. A
  // timed-out wait also ends up here, with the service's output.
  ASSERT_EQ(passes.size(), 2u) << s.Output();
  // The double's times are in milliseconds, the bounds below in seconds.
  double gap = (passes[1]["time"].get<double>() - passes[0]["time"].get<double>()) / 1000;
  EXPECT_GT(gap, 9.0);
  EXPECT_LT(gap, 15.0);

  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  EXPECT_FALSE(dbl::Services().contains(id));
  EXPECT_EQ(requestsTo("/v1/agent/service/deregister/" + id).size(), 1u);
}

// Failing to load the configuration is survivable, since the local file takes over; failing to
// register is not. The output must therefore show both configuration messages and then the fatal
// registration line.
TEST(ServiceWithConsul, UnreachableAgentAtServerStartEndsTheProcess) {
  std::uint16_t port = FreePort();
  // Nothing is expected to listen on port 1 of the loopback address, so connections to the agent
  // fail at once instead of running into a timeout.
  Service s("config.yaml", localConfig("oss-unreachable", port, "127.0.0.1:1"));
  EXPECT_EQ(s.Wait(), 1) << s.Output();
  std::string out = s.Output();
  EXPECT_NE(out.find("从 Consul 读取配置失败"), std::string::npos) << out;
  EXPECT_NE(out.find("从 Consul 获取配置失败，使用本地配置文件"), std::string::npos) << out;
  EXPECT_NE(out.find("[fatal]"), std::string::npos) << out;
  EXPECT_NE(out.find("service registration failed"), std::string::npos) << out;
}

TEST(ServiceWithConsul, TheDocumentReplacesTheLocalFile) {
  dbl::Clear();
  std::uint16_t local_port = FreePort();
  std::uint16_t doc_port = FreePort();
  const std::string name = "oss-doc-" + std::to_string(::getpid());
  // The document differs from the local file in the server's port, so listening on doc_port proves
  // which of the two was used. It names the agent again because it replaces the local file as a
  // whole.
  dbl::Put("config/" + name + "/" + name, "server:\n  name: " + name +
                                              "\n  address: \"127.0.0.1:" + std::to_string(doc_port) +
                                              "\"\nconsul:\n  address: \"" + dbl::Address() + "\"\n");
  Service s("config.yaml", localConfig(name, local_port));
  ASSERT_TRUE(s.WaitListening(doc_port)) << s.Output();
  std::string out = s.Output();
  EXPECT_NE(out.find("已从 Consul 成功加载初始配置"), std::string::npos) << out;
  // Registered once the server listens: by then the signal handling is in place too.
  (void)platform::testing::Eventually(
      [&] { return dbl::Services().contains(name + "--127.0.0.1:" + std::to_string(doc_port)); });
  EXPECT_TRUE(dbl::Services().contains(name + "--127.0.0.1:" + std::to_string(doc_port))) << s.Output();
  // A SIGTERM sent before the process has blocked it would kill it by the default action, and the
  // exit status 0 expected below would not be reached.
  ASSERT_TRUE(s.WaitBlocked(SIGTERM, 20s)) << s.Output();
  s.Signal(SIGTERM);
  EXPECT_EQ(s.Wait(), 0) << s.Output();
  // Removes the key again, so that the double does not keep the document beyond this test.
  dbl::Delete("config/" + name + "/" + name);
}

// A start that fails (the admin address in use) ends with one clear line and status 1 before anything
// is announced: the agent never hears of the service.
TEST(ServiceWithConsul, AnAdminPortInUseEndsTheStartBeforeTheRegistration) {
  dbl::Clear();
  // Holds its port for the whole test, so the service's attempt to bind the admin address must
  // fail.
  platform::testing::BusyPort busy;
  std::uint16_t port = FreePort();
  const std::string name = "oss-busy-" + std::to_string(::getpid());
  Service s("config.yaml", localConfig(name, port, dbl::Address(),
                                       "  adminAddress: \"127.0.0.1:" + std::to_string(busy.Port()) + "\"\n"));
  EXPECT_EQ(s.Wait(), 1) << s.Output();
  const std::string out = s.Output();
  std::size_t fatal = 0;
  // Counts the occurrences of the marker; searching on from at + 1 moves past the one just found.
  for (std::size_t at = out.find("[fatal]"); at != std::string::npos; at = out.find("[fatal]", at + 1)) ++fatal;
  EXPECT_EQ(fatal, 1u) << out;
  EXPECT_NE(out.find(std::to_string(busy.Port())), std::string::npos) << out;
  // The C++ runtime prints this text when an exception escapes, so its absence shows that the
  // failure was reported in an orderly way.
  EXPECT_EQ(out.find("terminate called"), std::string::npos) << out;
  EXPECT_TRUE(requestsTo("/v1/agent/service/register").empty()) << dbl::Requests().dump();
  EXPECT_FALSE(platform::http::testing::Connection(port).Connected()) << "the public server never started";
}

// With an agent that stops answering (renewals and the deregistration hang), SIGTERM still ends the
// process within server.shutdownTimeout and 2 s.
TEST(ServiceWithConsul, AHungAgentDoesNotHoldTheShutDownPastItsBound) {
  dbl::Clear();
  std::uint16_t port = FreePort();
  const std::string name = "oss-hung-" + std::to_string(::getpid());
  Service s("config.yaml", localConfig(name, port, dbl::Address(), "  shutdownTimeout: 2s\n"));
  ASSERT_TRUE(s.WaitListening(port)) << s.Output();
  (void)platform::testing::Eventually([&] { return !requestsTo("/v1/agent/service/register").empty(); });
  ASSERT_TRUE(s.WaitBlocked(SIGTERM, 20s)) << s.Output();
  // Switched on only after the registration has been seen, so the start goes through normally and
  // just the later calls to the agent hang.
  dbl::Control({{"hangAgent", true}});
  const auto signalled = std::chrono::steady_clock::now();
  s.Signal(SIGTERM);
  // Waits far longer than the 4 s allowed, so a slow shutdown is still measured and reported with
  // its real duration.
  const int status = s.Wait(30s);
  // Taken before the double is cleared, so that call does not count towards the shutdown time.
  const auto took = std::chrono::steady_clock::now() - signalled;
  dbl::Clear();
  EXPECT_EQ(status, 0) << s.Output();
  // The configured shutdownTimeout of 2 s plus the 2 s of allowance.
  EXPECT_LT(took, 4s) << s.Output();
  std::printf("hung agent, server.shutdownTimeout 2 s: SIGTERM to exit %.0f ms\n",
              std::chrono::duration<double, std::milli>(took).count());
}

}  // namespace
