/*
 * Checks which peer addresses TrustedSender accepts for a given trusted-address setting. A single
 * table drives it, pairing a JSON setting and a peer with the expected answer.
 */
#include "common/utils/gateway.h"

#include <gtest/gtest.h>

namespace {

using common::utils::TrustedSender;
using platform::config::Value;

TEST(TrustedSender, AddressesNetworksAndMappedForms) {
  struct Case {
    nlohmann::json trusted;
    const char* peer;
    bool want;
  };
  const Case cases[] = {
      {nullptr, "127.0.0.1", false},
      {nlohmann::json::array(), "127.0.0.1", false},
      {"", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"127.0.0.2, 10.0.0.0/8", "10.200.3.4", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {nlohmann::json::array({"192.168.1.0/24", "::1"}), "::1", true},
      {nlohmann::json::array({"192.168.1.0/24", "::1"}), "192.168.1.255", true},
      {nlohmann::json::array({"192.168.1.0/24", "::1"}), "192.168.2.1", false},
      {nlohmann::json::array({"10.0.0.1,10.0.0.2"}), "10.0.0.2", true},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"::ffff:10.0.0.0/104", "10.9.9.9", true},
      {"fd00::/8", "fd12::5", true},
      {"fd00::/8", "fe80::1", false},
      {"0.0.0.0/0", "203.0.113.9", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"10.0.0.0/33, not-an-ip, 10.0.0.1/x, /8, 10.0.0.1", "10.0.0.1", true},
      {"10.0.0.0/33, not-an-ip", "10.0.0.1", false},
      {"127.0.0.1", "", false},
      {"127.0.0.1", "127.0.0.1:80", false},
      {"10.0.0.0/9", "10.127.255.255", true},
      {"10.0.0.0/9", "10.128.0.0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrustedSender(Value(c.trusted), c.peer), c.want) << c.trusted.dump() << " " << c.peer;
  }
}

}  // namespace
