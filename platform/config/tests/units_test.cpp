/*
 * Checks SizeOf and DurationOf against tables of plain numbers, numbers with units and unreadable
 * text, which has to give back the caller's fallback.
 */
#include <gtest/gtest.h>

#include "platform/config/units.h"

namespace platform::config {
namespace {

TEST(Units, SizesAndDurations) {
  using std::chrono::milliseconds;
  struct SizeCase {
    nlohmann::json in;
    std::int64_t want;
  };
  // Fractions are scaled before the result becomes whole: "1.5G" is 1.5 * 1073741824 = 1610612736.
  for (const auto& c : {SizeCase{1024, 1024}, SizeCase{"8MB", 8388608}, SizeCase{"512k", 524288},
                        SizeCase{"1.5G", 1610612736}, SizeCase{"12", 12}, SizeCase{"10 MB", 10485760},
                        SizeCase{"lots", -1}, SizeCase{"5XB", -1}, SizeCase{nullptr, -1}}) {
    EXPECT_EQ(SizeOf(Value(c.in), -1), c.want) << c.in.dump();
  }
  EXPECT_EQ(SizeOf(Value(), 7), 7);
  struct DurCase {
    nlohmann::json in;
    std::int64_t want_ms;
  };
  // "0s" wants 0 rather than the fallback of -1, so zero counts as a readable duration.
  for (const auto& c :
       {DurCase{250, 250}, DurCase{"60s", 60000}, DurCase{"500ms", 500}, DurCase{"2m", 120000}, DurCase{"1h", 3600000},
        DurCase{"0s", 0}, DurCase{"1.5s", 1500}, DurCase{"soon", -1}, DurCase{"5d", -1}}) {
    EXPECT_EQ(DurationOf(Value(c.in), milliseconds(-1)).count(), c.want_ms) << c.in.dump();
  }
}

}  // namespace
}  // namespace platform::config
