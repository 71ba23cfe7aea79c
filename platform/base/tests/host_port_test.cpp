/*
 * Runs a table of texts through ParseHostPort and compares either the parsed pair or the exact
 * refusal text. Rows with default rules refuse an empty host and port 0; the rows that accept them
 * switch on the matching rule.
 */
#include "platform/base/host_port.h"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

TEST(HostPort, ParsesAndRefuses) {
  struct Case {
    std::string_view text;
    HostPortRules rules;
    // The mark cannot clash with a parsed host, as '!' is not among the characters a host may
    // have.
    std::string host;  // "!" + reason when refused
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:6379", {}, "127.0.0.1", 6379},
      {"redis-1.local:1", {}, "redis-1.local", 1},
      {"[::1]:65535", {}, "::1", 65535},
      {":8000", {.empty_host = true}, "", 8000},
      {"[::]:0", {.port_zero = true}, "::", 0},
      {"", {}, "!want host:port", 0},
      {"localhost", {}, "!want host:port", 0},
      {"localhost:", {}, "!bad port", 0},
      {":6379", {}, "!missing host", 0},
      {"host:port", {}, "!bad port", 0},
      {"host:0", {}, "!port out of range", 0},
      {"host:65536", {}, "!port out of range", 0},
      {"host:+80", {}, "!bad port", 0},
      {"host:63 79", {}, "!bad port", 0},
      {"::1:6379", {}, "!an IPv6 literal needs brackets", 0},
      {"[]:6379", {}, "!bad IPv6 literal", 0},
      {"[::1:6379", {}, "!bad IPv6 literal", 0},
      {"ho st:80", {}, "!bad host", 0},
      {"host\r\n:80", {}, "!bad host", 0},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the same checks below.
    SCOPED_TRACE(c.text);
    auto r = ParseHostPort(c.text, c.rules);
    if (c.host.starts_with('!')) {
      // Stops here on an unexpected success, because error text is then not there to compare.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.host.substr(1));
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, (HostPort{c.host, static_cast<std::uint16_t>(c.port)}));
    }
  }
}

}  // namespace
}  // namespace platform::base
