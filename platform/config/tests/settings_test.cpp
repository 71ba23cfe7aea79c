/*
 * Checks how a SettingsReader turns JSON values into integers, byte sizes, durations and host:port
 * texts. The first test is a table: each row gets a fresh section and reader, makes one read and
 * compares either the output or the error text. The second makes several reads on one reader, to
 * show that errors add up while a good key is still read.
 */
#include "platform/config/settings.h"

#include <gtest/gtest.h>

namespace platform::config {
namespace {

using std::chrono::milliseconds;

// Each row reads one key of a one-key section into a default of 7 (7 ms for durations).
TEST(SettingsReader, ReadsPresentValuesAndRefusesBadOnesByName) {
  enum Kind { kInteger, kSize, kDuration, kHostPort };
  struct Case {
    Kind kind;
    nlohmann::json value;  // null: the key is absent
    std::string want;      // the value read, or "!" and the error text
  };
  const Case cases[] = {
      {kInteger, nullptr, "7"},
      {kInteger, 42, "42"},
      {kInteger, "0x1F", "31"},
      {kInteger, "-3", "-3"},
      {kInteger, 1.5, "!s.k: 1.5 is not an integer"},
      {kInteger, "12abc", "!s.k: \"12abc\" is not an integer"},
      {kInteger, "", "!s.k: \"\" is not an integer"},
      {kInteger, true, "!s.k: true is not an integer"},
      {kInteger, 101, "!s.k: 101 is out of range [-5, 100]"},
      // Past the 64-bit range: refused as out of range, not wrapped into a negative number.
      {kInteger, 18446744073709551615ULL, "!s.k: 18446744073709551615 is out of range [-5, 100]"},
      {kSize, "8K", "8192"},
      {kSize, 64, "64"},
      {kSize, "1G", "!s.k: \"1G\" is out of range [-5, 100000]"},
      {kSize, 2.5, "!s.k: 2.5 is not a size (bytes, or a number with K, M or G)"},
      {kSize, "lots", "!s.k: \"lots\" is not a size (bytes, or a number with K, M or G)"},
      {kDuration, "2s", "2000"},
      {kDuration, 250, "250"},
      {kDuration, "0ms", "!s.k: \"0ms\" is out of range [1ms, 60000ms]"},
      {kDuration, 0.5, "!s.k: 0.5 is not a duration (milliseconds, or a number with ms, s, m or h)"},
      {kDuration, "soon", "!s.k: \"soon\" is not a duration (milliseconds, or a number with ms, s, m or h)"},
      {kHostPort, "127.0.0.1:6379", "127.0.0.1:6379"},
      {kHostPort, "", ""},
      {kHostPort, 6379, "!s.k: 6379 is not a host:port text"},
      {kHostPort, "127.0.0.1", "!s.k: \"127.0.0.1\" is not host:port: want host:port"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.dump());
    nlohmann::json section = nlohmann::json::object();
    // A null row leaves the key out rather than storing a JSON null, so the default 7 must survive
    // without an error.
    if (!c.value.is_null()) section["k"] = c.value;
    SettingsReader r(Value(section), "s");
    std::string got;
    if (c.kind == kInteger) {
      int n = 7;
      r.Integer("k", -5, 100, n);
      got = std::to_string(n);
    } else if (c.kind == kSize) {
      std::size_t n = 7;
      // "8K" is 8 * 1024 = 8192 and fits; "1G" is 1073741824, far above 100000.
      r.Size("k", -5, 100000, n);
      got = std::to_string(n);
    } else if (c.kind == kDuration) {
      milliseconds d{7};
      r.Duration("k", milliseconds(1), milliseconds(60000), d);
      got = std::to_string(d.count());
    } else {
      // Starts from a non-empty text so that the row wanting "" proves the empty value was written
      // over the default.
      got = "7";
      r.HostPort("k", got);
    }
    // A refused row compares only the error text, without its "!" marker; the next test checks
    // that refused outputs keep their values.
    if (c.want.starts_with("!")) {
      EXPECT_EQ(r.Err().Text(), c.want.substr(1));
    } else {
      EXPECT_FALSE(r.Err()) << r.Err().Text();
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(SettingsReader, EveryRefusalIsKeptOneALineAndRefusedOutputsStayAsTheyWere) {
  SettingsReader r(Value(nlohmann::json{{"a", "x"}, {"b", 50}, {"c", 5}}), "grp.sub");
  int a = 1, b = 2, c = 3;
  r.Integer("a", 0, 10, a);
  r.Integer("b", 0, 10, b);
  r.Integer("c", 0, 10, c);
  // Errors stand in the order of the reads, each with the section path in front, and no line break
  // follows the last.
  EXPECT_EQ(r.Err().Text(), "grp.sub.a: \"x\" is not an integer\ngrp.sub.b: 50 is out of range [0, 10]");
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(c, 5);
}

}  // namespace
}  // namespace platform::config
