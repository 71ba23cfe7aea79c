/*
 * Feeds configuration groups to CheckedOptionsFrom and compares the outcome with the expected
 * error text, with no Redis server involved. A table covers one group per row, and the checks
 * after it look closer at the values parsed from three of the accepted rows.
 */
#include <gtest/gtest.h>

#include "common/redis/redis.h"

namespace common::redis {
namespace {

TEST(Settings, OutOfBoundsAndUnreadableValuesAreRefusedByName) {
  struct Case {
    nlohmann::json group;
    std::string error;  // empty: accepted
  };
  // Rows 1, 11 and 12, counted from 0, are used again by index below, so a new row belongs at the
  // end or those indexes must move with it.
  const Case cases[] = {
      {nlohmann::json::object(), ""},
      {{{"address", "127.0.0.1:6379"},
        {"db", "0x2"},
        {"maxActive", 0},
        {"dialTimeout", "500ms"},
        {"readTimeout", 3000}},
       ""},
      {{{"address", "127.0.0.1"}}, "redis.default.address: \"127.0.0.1\" is not host:port: want host:port"},
      {{{"address", 6379}}, "redis.default.address: 6379 is not a host:port text"},
      {{{"db", -1}}, "redis.default.db: -1 is out of range [0, 65535]"},
      {{{"db", "one"}}, "redis.default.db: \"one\" is not an integer"},
      {{{"maxActive", 100000}}, "redis.default.maxActive: 100000 is out of range [0, 10000]"},
      {{{"maxActive", -5}}, "redis.default.maxActive: -5 is out of range [0, 10000]"},
      {{{"dialTimeout", 0}}, "redis.default.dialTimeout: 0 is out of range [1ms, 600000ms]"},
      {{{"readTimeout", "forever"}},
       "redis.default.readTimeout: \"forever\" is not a duration (milliseconds, or a number with ms, s, m or h)"},
      {{{"readTimeout", "2h"}}, "redis.default.readTimeout: \"2h\" is out of range [1ms, 600000ms]"},
      {{{"sentinels", "127.0.0.1:26380, 127.0.0.1:26381"}, {"masterName", "m"}}, ""},
      {{{"sentinels", {"127.0.0.1:26380", "127.0.0.1:26381,127.0.0.1:26382"}}, {"masterName", "m"}}, ""},
      {{{"address", "127.0.0.1:6379"}, {"sentinels", "127.0.0.1:26380"}, {"masterName", "m"}},
       "redis.default.address and redis.default.sentinels are both set: give one of them"},
      {{{"sentinels", "127.0.0.1:26380"}}, "redis.default.sentinels is set without redis.default.masterName"},
      {{{"masterName", "m"}}, "redis.default.masterName is set without redis.default.sentinels"},
      {{{"sentinels", "127.0.0.1:26380,sentinel"}, {"masterName", "m"}},
       "redis.default.sentinels: \"sentinel\" is not host:port: want host:port"},
      {{{"sentinels", {"127.0.0.1:26380", 26381}}, {"masterName", "m"}},
       "redis.default.sentinels: every entry must be a host:port text"},
      {{{"waitReplicas", 101}}, "redis.default.waitReplicas: 101 is out of range [0, 100]"},
      {{{"waitReplicas", "one"}}, "redis.default.waitReplicas: \"one\" is not an integer"},
      {{{"sentinels", 26380}, {"masterName", "m"}},
       "redis.default.sentinels: want a list of host:port entries or one comma-separated text"},
  };
  for (const Case& c : cases) {
    // Adds the group to each failure message, since the rows share the same assertions.
    SCOPED_TRACE(c.group.dump());
    auto o = CheckedOptionsFrom(platform::config::Value(c.group), "redis.default");
    if (c.error.empty()) {
      EXPECT_TRUE(o.ok()) << o.error().Text();
    } else {
      ASSERT_FALSE(o.ok());
      // The whole text is compared, so a change of wording in the checks has to be repeated in the
      // table.
      EXPECT_EQ(o.error().Text(), c.error);
    }
  }
  auto o = CheckedOptionsFrom(platform::config::Value(cases[1].group), "redis.default");
  ASSERT_TRUE(o.ok());
  // The text "0x2" is read as hexadecimal.
  EXPECT_EQ(o->db, 2);
  // The row sets maxActive to 0, which keeps the client's default of 32 connections.
  EXPECT_EQ(o->max_connections, 32U);
  EXPECT_EQ(o->connect_timeout, std::chrono::milliseconds(500));
  // The row gives 3000 as a bare number, which counts as milliseconds.
  EXPECT_EQ(o->command_timeout, std::chrono::milliseconds(3000));
  EXPECT_TRUE(o->sentinels.empty());

  // Both forms give the same entries, in order, trimmed.
  for (const auto& c : {cases[11], cases[12]}) {
    auto s = CheckedOptionsFrom(platform::config::Value(c.group), "redis.default");
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->master_name, "m");
  }
  auto s = CheckedOptionsFrom(platform::config::Value(cases[12].group), "redis.default");
  // The list has two elements, but the second holds a comma and is split in turn, which makes
  // three sentinels.
  EXPECT_EQ(s->sentinels, (std::vector<std::string>{"127.0.0.1:26380", "127.0.0.1:26381", "127.0.0.1:26382"}));
}

}  // namespace
}  // namespace common::redis
