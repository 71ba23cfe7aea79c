/*
 * Checks that RedactQuery hides the values of secret query parameters and leaves the rest of the
 * target byte for byte.
 */
#include "platform/base/redact.h"

#include <gtest/gtest.h>

namespace platform::base {
namespace {

// Names match whole, in either case and after percent-decoding, yet are written back as they came:
// "%74oken" counts as "token", while "tokens" and "mytoken" do not. A name without '=' has no
// value to hide.
TEST(RedactQuery, SecretValuesGoTheRestStays) {
  struct Row {
    std::string_view target;
    std::string_view want;
  } rows[] = {
      {"/file/list", "/file/list"},
      {"/file/list?", "/file/list?"},
      {"/f?token=abc", "/f?token=[REDACTED]"},
      {"/f?a=1&TOKEN=abc&b=2", "/f?a=1&TOKEN=[REDACTED]&b=2"},
      {"/f?password=p&passwd=q&secret=s&Authorization=t&secretKey=k",
       "/f?password=[REDACTED]&passwd=[REDACTED]&secret=[REDACTED]&Authorization=[REDACTED]&secretKey=[REDACTED]"},
      {"/f?%74oken=abc", "/f?%74oken=[REDACTED]"},
      {"/f?token=a&token=b", "/f?token=[REDACTED]&token=[REDACTED]"},
      {"/f?tokens=abc&mytoken=x&token", "/f?tokens=abc&mytoken=x&token"},
      {"/f?a=1&&token=x=y", "/f?a=1&&token=[REDACTED]"},
      {"/f?token=", "/f?token=[REDACTED]"},
      {"/f?%zz=1&token=x&", "/f?%zz=1&token=[REDACTED]&"},
  };
  for (const auto& row : rows) EXPECT_EQ(RedactQuery(row.target), row.want) << row.target;
}

}  // namespace
}  // namespace platform::base
