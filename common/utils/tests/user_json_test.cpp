/*
 * Compares two ways of reading a User from JSON text, UserFromJson and UserFromJsonParsed, over
 * one list of valid, odd and broken documents. Both results are turned into text and must be
 * equal, so error messages have to match as well as values. A new kind of input needs only another
 * line in the list, with no expected result.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/utils/user_info.h"
#include "platform/record/record.h"

namespace {

using common::beans::User;
using common::utils::UserFromJson;
using common::utils::testing::UserFromJsonParsed;

// An error keeps its own prefix, so it cannot be taken for an encoded user.
std::string describe(const platform::base::Result<User>& r) {
  if (!r.ok()) return "error " + r.error().Text();
  return platform::record::Encode(*r).dump();
}

// The one-pass reading of the gateway's text and the full parse agree on every input: texts it reads
// itself, and texts it hands over (escapes, other value types, errors).
TEST(UserFromJson, AgreesWithTheFullParser) {
  User alice;
  alice.Id = 1;
  alice.UserName = "alice";
  alice.UserNickname = "爱丽丝";
  alice.IsAdmin = 1;
  alice.TenantId = 42;
  // The numbers sit at the edges: 18446744073709551615 is the largest unsigned 64-bit value and
  // the next case is one more, while 9223372036854775808 is one above the signed maximum.
  const std::string cases[] = {
      platform::record::Encode(alice).dump(),
      platform::record::Encode(alice).dump(2),
      R"({})",
      R"( { "tenantId" : 7 , "userName" : "bench" } )",
      R"({"tenantId":7,"tenantId":8})",
      R"({"tenantId":7,"tenantId":null})",
      R"({"userName":"a","userName":null})",
      R"({"unknown":"x","other":true,"more":false,"n":null,"k":12,"tenantId":3})",
      R"({"tenantId":18446744073709551615})",
      R"({"tenantId":18446744073709551616})",
      R"({"isAdmin":9223372036854775808})",
      R"({"isAdmin":-1})",
      R"({"tenantId":-1})",
      R"({"tenantId":"7"})",
      R"({"tenantId":7.0})",
      R"({"tenantId":7e0})",
      R"({"tenantId":07})",
      R"({"tenantId":true})",
      R"({"userName":7})",
      R"({"userName":"a\"b"})",
      R"({"userName":"a\u0041"})",
      R"({"nested":{"tenantId":9},"tenantId":1})",
      R"({"list":[1,2],"tenantId":1})",
      "{\"userName\":\"\xE7\x88\xB1\"}",
      "{\"userName\":\"\xC0\xAF\"}",          // overlong
      "{\"userName\":\"\xED\xA0\x80\"}",      // a surrogate
      "{\"userName\":\"\xF4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"userName\":\"\xE7\x88\"}",          // cut short
      "{\"userName\":\"a\tb\"}",
      "{\"userName\":\"a\x7F\"}",
      "\xEF\xBB\xBF{\"tenantId\":1}",
      R"({"tenantId":1} x)",
      R"({"tenantId":1,})",
      R"({"tenantId" 1})",
      R"({"tenantId":1)",
      R"([])",
      R"("text")",
      "",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(describe(UserFromJson(text)), describe(UserFromJsonParsed(text))) << text;
  }
  // Agreement alone would also hold if both readers failed alike, so one result is checked against
  // the known text.
  EXPECT_EQ(describe(UserFromJson(platform::record::Encode(alice).dump())), platform::record::Encode(alice).dump());
}

}  // namespace
