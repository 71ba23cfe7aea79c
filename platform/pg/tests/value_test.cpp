/*
 * Checks how single values become log-style text and PostgreSQL parameters, and that rows survive
 * a trip through JSON. Malformed input and out-of-range numbers must come back as errors.
 */
#include "platform/pg/value.h"

#include <gtest/gtest.h>

#include <limits>

namespace platform::pg {
namespace {

TEST(ValueTest, DefaultTextForms) {
  EXPECT_EQ(ArgsText({}), "[]");
  EXPECT_EQ(ArgsText({Value(7), Value("a b"), Value(nullptr), Value(true), Value(std::uint64_t{18446744073709551615u}),
                      Value(1.5)}),
            "[7 a b <nil> true 18446744073709551615 1.5]");
}

TEST(ValueTest, UnsignedAboveInt64RefusedBeforeSending) {
  // The largest value accepted is 2^63-1; adding 1 below gives the first one refused.
  auto ok = Value(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())).ParamText();
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(**ok, "9223372036854775807");
  auto bad = Value(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1).ParamText();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "pg: argument 9223372036854775808 is out of range: PostgreSQL integers end at 2^63-1");
  // Null succeeds but carries no text, which keeps it distinct from an empty string.
  auto null = Value().ParamText();
  ASSERT_TRUE(null.ok());
  EXPECT_FALSE(null->has_value());
}

TEST(ValueTest, RowsThroughJson) {
  Rows rows = {Row{{"id", 1}, {"name", "x"}, {"gone", nullptr}, {"ok", true}, {"f", 2.5}}, Row{{"id", 2}}};
  const std::string text = RowsToJson(rows);
  EXPECT_EQ(text, R"([{"id":1,"name":"x","gone":null,"ok":true,"f":2.5},{"id":2}])");
  auto back = RowsFromJson(text);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, rows);
  // Refused in turn: a top-level object, an element that is not an object, and truncated text.
  EXPECT_FALSE(RowsFromJson("{}").ok());
  EXPECT_FALSE(RowsFromJson("[1]").ok());
  EXPECT_FALSE(RowsFromJson("[{").ok());
}

}  // namespace
}  // namespace platform::pg
