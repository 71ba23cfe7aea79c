/*
 * Runs the Consul client and the registry against the agent double over HTTP. The double also
 * reports its services, checks and recorded requests, so the tests can check what reached the
 * agent as well as what the client returned. It is shared by the tests: each one starts by
 * dropping recorded requests and injected failures, and builds its keys on the double from its own
 * name.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/consul/client.h"
#include "platform/consul/registry.h"
#include "platform/consul/testing/double.h"
#include "platform/testing/eventually.h"

namespace platform::consul {
namespace {

namespace dbl = platform::consul::testing;
using namespace std::chrono_literals;

const base::Context kCtx = base::Context::Background();

std::unique_ptr<Client> client(std::string token = "") {
  Options o;
  o.address = dbl::Address();
  o.token = std::move(token);
  auto c = Client::New(o);
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

class ConsulClient : public ::testing::Test {
 protected:
  void SetUp() override { dbl::Clear(); }
  // With the test's name in the key, a value left by one test is not read by another.
  std::string key(const char* name) {
    return std::string("client-test/") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name;
  }
};

TEST_F(ConsulClient, ReadsValuesIndexesAndMissingKeys) {
  auto c = client("secret-token");
  dbl::Delete(key("k"));
  auto missing = c->KvGet(kCtx, key("k"));
  ASSERT_TRUE(missing.ok()) << missing.error().Text();
  EXPECT_FALSE(missing->pair);
  // A missing key still has an index, which a caller needs to block until the key is created.
  EXPECT_GT(missing->last_index, 0u);

  // The explicit length 7 keeps the zero byte and the "b" after it; a plain literal would end
  // after five bytes.
  dbl::Put(key("k"), std::string("a: 1\n\0b", 7));
  auto got = c->KvGet(kCtx, key("k"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_TRUE(got->pair);
  EXPECT_EQ(got->pair->value, std::string("a: 1\n\0b", 7));
  EXPECT_EQ(got->last_index, got->pair->modify_index);

  auto reqs = dbl::Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back()["headers"]["x-consul-token"], "secret-token");
}

TEST_F(ConsulClient, BlockingReadReturnsOnChangeAndAtTheWaitWithTheSameIndex) {
  auto c = client();
  dbl::Put(key("k"), "v1");
  auto first = c->KvGet(kCtx, key("k"));
  ASSERT_TRUE(first.ok());

  // Nobody writes the key during these 300 ms, so the read ends at its wait, and the unchanged
  // index tells the caller that nothing happened.
  auto quiet = c->KvGet(kCtx, key("k"), {.wait_index = first->last_index, .wait_time = 300ms});
  ASSERT_TRUE(quiet.ok()) << quiet.error().Text();
  EXPECT_EQ(quiet->last_index, first->last_index);

  // This read blocks until the key changes, so it needs its own thread while this one makes the
  // change.
  auto changed = std::async(std::launch::async, [&] {
    return c->KvGet(kCtx, key("k"), {.wait_index = first->last_index, .wait_time = 30s});
  });
  // Gives the read time to reach the agent and be held there; a write that came first would be
  // answered at once.
  std::this_thread::sleep_for(200ms);
  dbl::Put(key("k"), "v2");
  // 10 s is well under the 30 s wait, so an answer by then comes from the write and not from the
  // wait running out.
  ASSERT_EQ(changed.wait_for(10s), std::future_status::ready);
  auto r = changed.get();
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_GT(r->last_index, first->last_index);
  EXPECT_EQ(r->pair->value, "v2");
  bool sent = false;
  for (const auto& q : dbl::Requests()) {
    if (q["method"] == "GET" && q["query"].value("wait", "") == "30s") {
      sent = q["query"].value("index", "") == std::to_string(first->last_index);
    }
  }
  EXPECT_TRUE(sent) << "no blocking read with index and wait=30s";
}

TEST_F(ConsulClient, FailuresCarryTheStatus) {
  auto c = client();
  dbl::Control({{"failReads", 1}, {"status", 500}});
  auto r = c->KvGet(kCtx, key("k"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Details().http_status, 500);

  Options o;
  o.address = "127.0.0.1:1";
  o.connect_timeout = 500ms;
  auto down = Client::New(o);
  // New succeeds because it does not contact the agent; the failed connection shows only at the
  // read.
  ASSERT_TRUE(down.ok());
  EXPECT_FALSE((*down)->KvGet(kCtx, "k").ok());
}

TEST_F(ConsulClient, RegistersPassesAndDeregisters) {
  auto c = client();
  ServiceInstance in{.name = "client-test", .host = "127.0.0.1", .port = 9, .tags = {""}};
  ASSERT_FALSE(c->ServiceRegister(kCtx, RegistrationBody(in, {})));
  EXPECT_TRUE(dbl::Services().contains(in.Id()));
  // A TTL check starts critical and stays so until its first pass, which is why Registry::Register
  // sends one at once.
  EXPECT_EQ(dbl::Checks()["service:" + in.Id()]["Status"], "critical");
  ASSERT_FALSE(c->CheckPass(kCtx, "service:" + in.Id()));
  EXPECT_EQ(dbl::Checks()["service:" + in.Id()]["Status"], "passing");
  ASSERT_FALSE(c->ServiceDeregister(kCtx, in.Id()));
  EXPECT_FALSE(dbl::Services().contains(in.Id()));
  // The check went away with its service, and this answer is what makes the registry's heartbeat
  // register again.
  base::Error unknown = c->CheckPass(kCtx, "service:" + in.Id());
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(IsUnknownCheck(unknown)) << unknown.Text();
}

TEST_F(ConsulClient, RegistryRegistersAgainWhenTheAgentForgotTheCheck) {
  auto shared = std::shared_ptr<Client>(client());
  Registry reg(shared, {.ttl = 20s, .deregister_after = 1min, .heartbeat = 200ms});
  ServiceInstance in{.name = "registry-test", .host = "127.0.0.1", .port = 10, .tags = {""}};
  ASSERT_FALSE(reg.Register(kCtx, in));
  EXPECT_EQ(dbl::Checks()["service:" + in.Id()]["Status"], "passing");

  // A failed renewal does not stop the heartbeat.
  dbl::Control({{"failPasses", 2}, {"status", 500}});
  // At a 200 ms heartbeat this leaves room for about three renewals, enough to use up both
  // injected failures and go on.
  std::this_thread::sleep_for(700ms);
  // The agent lost the service (a restart, say): the next heartbeat registers it again.
  dbl::Call("PUT", "/v1/agent/service/deregister/" + in.Id());
  (void)platform::testing::Eventually([&] { return dbl::Services().contains(in.Id()); }, 5s);
  EXPECT_TRUE(dbl::Services().contains(in.Id()));

  int passes = 0;
  for (const auto& r : dbl::Requests()) {
    if (r["path"] == "/v1/agent/check/pass/service:" + in.Id()) ++passes;
  }
  EXPECT_GE(passes, 4);  // the first at once, the failed ones, and the ones after
  // Deregister joins the heartbeat thread before it calls the agent, so no late renewal can bring
  // the service back before the next check.
  ASSERT_FALSE(reg.Deregister(kCtx, in));
  EXPECT_FALSE(dbl::Services().contains(in.Id()));
}

}  // namespace
}  // namespace platform::consul
