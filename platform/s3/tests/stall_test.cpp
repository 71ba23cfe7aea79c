// The delayed-ACK stall: a peer with Nagle's algorithm on writes an answer's head and body in two
// writes, and the body waits for the client's ACK of the head. Linux acknowledges a new connection's
// first segments at once, so the case is a connection in steady keep-alive use.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "platform/s3/client.h"
#include "platform/testing/nagle_peer.h"

namespace platform::s3 {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr char kPolicy[] = R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
                           R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::tenantid-1/*"]}]})";

std::shared_ptr<Client> clientOf(const testing::NaglePeer& peer, bool quickAck) {
  Options o;
  o.endpoint = peer.Endpoint();
  o.access_key = "test";
  o.secret_key = "secret";
  o.quick_ack = quickAck;
  o.max_attempts = 1;
  auto c = Client::Create(o);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : nullptr;
}

// The median time of `rounds` runs of `op`, after `warm` runs that take the connection out of its
// first, quickly acknowledged segments.
milliseconds median(const std::function<void()>& op, int rounds = 5, int warm = 20) {
  for (int i = 0; i < warm; ++i) op();
  std::vector<Clock::duration> took;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    op();
    took.push_back(Clock::now() - start);
  }
  std::sort(took.begin(), took.end());
  return std::chrono::duration_cast<milliseconds>(took[took.size() / 2]);
}

struct Times {
  milliseconds policyRead;
  milliseconds upload;  // bucket check, policy read, PUT of 64 KiB
};

Times measure(bool quickAck) {
  testing::NaglePeer peer(kPolicy);
  auto client = clientOf(peer, quickAck);
  const auto ctx = base::Context::Background();
  const std::string data(std::size_t{64} * 1024, 'x');
  Times t;
  t.policyRead = median([&] {
    auto p = client->GetBucketPolicy(ctx, "tenantid-1");
    ASSERT_TRUE(p) << p.error().Text();
    EXPECT_EQ(*p, kPolicy);
  });
  t.upload = median([&] {
    auto exists = client->BucketExists(ctx, "tenantid-1");
    ASSERT_TRUE(exists && *exists);
    ASSERT_TRUE(client->GetBucketPolicy(ctx, "tenantid-1"));
    ASSERT_FALSE(client->PutObject(ctx, "tenantid-1", "2026-01-01/a.bin", data));
  });
  EXPECT_EQ(peer.Accepted(), 1) << "every call on the one kept connection";
  return t;
}

TEST(DelayedAck, AnAnswersHeadIsAcknowledgedAtOnce) {
  const Times on = measure(true);
  const Times off = measure(false);
  // Off shows the stall the peer is built for (the delayed-ACK timer is 40 ms at the least); on, the
  // same calls take what loopback takes.
  EXPECT_GE(off.policyRead, milliseconds(40)) << "the peer did not stall the client";
  EXPECT_GE(off.upload, milliseconds(40));
  EXPECT_LT(on.policyRead, milliseconds(10)) << "off: " << off.policyRead.count() << " ms";
  EXPECT_LT(on.upload, milliseconds(10)) << "off: " << off.upload.count() << " ms";
  std::printf("policy read: %lld ms with quick ACK, %lld ms without; upload: %lld ms, %lld ms\n",
              static_cast<long long>(on.policyRead.count()), static_cast<long long>(off.policyRead.count()),
              static_cast<long long>(on.upload.count()), static_cast<long long>(off.upload.count()));
}

}  // namespace
}  // namespace platform::s3
