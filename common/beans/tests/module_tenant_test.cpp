/*
 * Pins down the JSON form of the User record: its key names, their order and the exact range of
 * its integers. One test encodes a full record and decodes it again; the other reads JSON text
 * directly, with values at and just past the limits.
 */
#include "common/beans/module_tenant.h"

#include <gtest/gtest.h>

namespace {

using common::beans::User;
using platform::record::Json;

TEST(User, TravelsUnderTheFamilyKeysInOrder) {
  User u{.Id = 1,
         .UserName = "alice",
         .UserNickname = "Alice",
         .UserPassword = "p",
         .UserSalt = "s",
         .UserStatus = 2,
         .IsAdmin = -1,
         .Avatar = "a.png",
         .DeptId = 3,
         .TenantId = 18446744073709551615ULL};
  Json j = platform::record::Encode(u);
  // The text is compared, not the parsed value, so a changed field order fails as well.
  EXPECT_EQ(j.dump(),
            R"({"id":1,"userName":"alice","userNickname":"Alice","userPassword":"p","userSalt":"s","userStatus":2,)"
            R"("isAdmin":-1,"avatar":"a.png","deptId":3,"tenantId":18446744073709551615})");
  User back;
  ASSERT_FALSE(platform::record::Decode(j, back, ""));
  EXPECT_EQ(back, u);
}

TEST(User, NumbersAreReadExactlyAndRefusedWhenTheyDoNotFit) {
  // 9007199254740993 is 2^53 + 1, which a double would round to 9007199254740992, so a detour
  // through floating point would show.
  auto one = platform::record::FromJsonText<User>(R"({"id":9007199254740993,"isAdmin":-9223372036854775808})");
  ASSERT_TRUE(one.ok()) << one.error().Text();
  EXPECT_EQ(one->Id, 9007199254740993ULL);
  EXPECT_EQ(one->IsAdmin, INT64_MIN);

  // In turn: a negative number for an unsigned field, 2^64, 2^63 for a signed field, an object
  // where a string belongs, and an array in place of the record.
  for (const char* bad : {R"({"tenantId":-1})", R"({"tenantId":18446744073709551616})",
                          R"({"isAdmin":9223372036854775808})", R"({"userName":{}})", R"([1])"}) {
    auto r = platform::record::FromJsonText<User>(bad);
    EXPECT_FALSE(r.ok()) << bad;
  }
}

}  // namespace
