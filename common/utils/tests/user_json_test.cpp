/*
 * Checks that two ways of reading a User from JSON text give the same outcome, good or bad. Each
 * result is flattened to one string, the re-encoded record on success or the error text on
 * failure, so a single string comparison covers both. The first test compares the readers with
 * each other over many inputs, and the second holds both to exact expected strings.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/utils/user_info.h"
#include "platform/record/record.h"

namespace {

using common::beans::User;
using common::utils::UserFromJson;
using common::utils::testing::UserFromJsonParsed;

// The prefix keeps a failure distinct from a record, whose encoding starts with a brace. Error
// wording is part of the result, so two readers that refuse the same text with different messages
// count as disagreeing.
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
  // Integer limits come in pairs, the last value that fits and the first that does not:
  // 18446744073709551615 is 2^64-1, and the next case is one more. When adding byte cases,
  // remember that a \x escape swallows every hex digit after it.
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
      R"({"tenantId":1.5})",
      R"({"tenantId":1e-300})",
      R"({"tenantId":-0})",
      R"({"tenantId":" 5"})",
      R"({"tenantId":1,"tenantId":1.5})",
      R"({"tenantId":1.5,"tenantId":1})",
      R"({"nested":{"tenantId":1.5},"tenantId":1})",
      R"({"userStatus":false,"tenantId":1})",
      R"({"isAdmin":-9223372036854775808})",
      R"({"isAdmin":-9223372036854775809})",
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
  // Agreement alone would also hold if both readers refused everything, so this requires that a
  // good record really comes back unchanged.
  EXPECT_EQ(describe(UserFromJson(platform::record::Encode(alice).dump())), platform::record::Encode(alice).dump());
}

// A refused number is shown as it was sent, and only a member of the User's own is looked at.
TEST(UserFromJson, NamesTheNumberAsSent) {
  // Long values are cut in the message: of the 80 b's, the opening quote and 63 letters remain, 64
  // bytes in all, then three dots and no closing quote.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"tenantId":1.5})", "error tenantId: 1.5 is not an integer in [0, 18446744073709551615]"},
      {R"({"tenantId":-0})", R"({"id":0,"userName":"","userNickname":"","userPassword":"","userSalt":"",)"
                             R"("userStatus":0,"isAdmin":0,"avatar":"","deptId":0,"tenantId":0})"},
      {R"({"nested":{"tenantId":2.5},"tenantId":1.25})",
       "error tenantId: 1.25 is not an integer in [0, 18446744073709551615]"},
      {R"({"x":[1.5],"tenantId":1})",
       R"({"id":0,"userName":"","userNickname":"","userPassword":"",)"
       R"("userSalt":"","userStatus":0,"isAdmin":0,"avatar":"","deptId":0,"tenantId":1})"},
      {R"({"userName":")" + std::string(80, 'a') + R"(","tenantId":"x"})",
       R"(error tenantId: "x" is not an integer in [0, 18446744073709551615])"},
      {R"({"tenantId":")" + std::string(80, 'b') + R"("})",
       "error tenantId: \"" + std::string(63, 'b') + "... is not an integer in [0, 18446744073709551615]"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(describe(UserFromJson(text)), want) << text;
    EXPECT_EQ(describe(UserFromJsonParsed(text)), want) << text;
  }
}

}  // namespace
