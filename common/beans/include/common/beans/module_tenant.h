#pragma once

#include <cstdint>
#include <optional>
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

// The base columns of every table row of the family. Rows embed it; its columns count as the row's
// own. Time stamps travel as the database's text form and are absent until the row is written.
struct SQLBaseDO {
  std::int64_t Id = 0;
  std::uint64_t TenantId = 0;
  std::string Creator;
  std::optional<std::string> CreatedAt;
  std::string Updater;
  std::optional<std::string> UpdatedAt;
  std::optional<std::string> DeletedAt;

  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    v.Field(self.Id, {.json = "id", .column = "id", .as_string = true});
    v.Field(self.TenantId, {.json = "tenantId", .column = "tenant_id"});
    v.Field(self.Creator, {.json = "creator", .column = "creator"});
    v.Field(self.CreatedAt, {.json = "createdAt", .column = "created_at"});
    v.Field(self.Updater, {.json = "updater", .column = "updater"});
    v.Field(self.UpdatedAt, {.json = "updatedAt", .column = "updated_at"});
    v.Field(self.DeletedAt, {.json = "deletedAt", .column = "deleted_at"});
  }
};

// The names of the base columns, one field per SQLBaseDO field in the same order.
struct SQLBaseCol {
  std::string Id;
  std::string TenantId;
  std::string Creator;
  std::string CreatedAt;
  std::string Updater;
  std::string UpdatedAt;
  std::string DeletedAt;
};

// The base column names as every table of the family has them.
inline SQLBaseCol BaseColumns() {
  return {"id", "tenant_id", "creator", "created_at", "updater", "updated_at", "deleted_at"};
}

}  // namespace common::beans
