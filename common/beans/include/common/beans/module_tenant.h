#pragma once

#include <cstdint>
#include <string>

#include "platform/record/record.h"

namespace common::beans {

// The caller identity record of the service family. It travels as JSON under these keys (the login
// service's "Data" claim, the gateway's "X-User-Info" header); the columns are those of the family's
// user table. TenantId 0 means the caller has no tenant.
struct User {
  std::uint64_t Id = 0;
  std::string UserName;
  std::string UserNickname;
  std::string UserPassword;
  std::string UserSalt;
  std::uint64_t UserStatus = 0;
  std::int64_t IsAdmin = 0;
  std::string Avatar;
  std::uint64_t DeptId = 0;
  std::uint64_t TenantId = 0;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Field(self.Id, {.json = "id", .column = "id"});
    v.Field(self.UserName, {.json = "userName", .column = "user_name"});
    v.Field(self.UserNickname, {.json = "userNickname", .column = "user_nickname"});
    v.Field(self.UserPassword, {.json = "userPassword", .column = "user_password"});
    v.Field(self.UserSalt, {.json = "userSalt", .column = "user_salt"});
    v.Field(self.UserStatus, {.json = "userStatus", .column = "user_status"});
    v.Field(self.IsAdmin, {.json = "isAdmin", .column = "is_admin"});
    v.Field(self.Avatar, {.json = "avatar", .column = "avatar"});
    v.Field(self.DeptId, {.json = "deptId", .column = "dept_id"});
    v.Field(self.TenantId, {.json = "tenantId", .column = "tenant_id"});
  }

  bool operator==(const User&) const = default;
};

}  // namespace common::beans
