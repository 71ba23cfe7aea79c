#pragma once

// The shape of the writer's object keys, for the suites that check them.

#include <string>
#include <string_view>

namespace oss::testing {

// 8-4-4-4-8 lower-case hexadecimal digits, version 4, RFC 4122 variant: the 32 characters of a version 4
// UUID that a key carries.
inline bool IsUuidCut(std::string_view id) {
  if (id.size() != 32) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// "/YYYY-MM-DD/" + the UUID's 32 characters + `ext`.
inline bool KeyShape(std::string_view key, std::string_view ext) {
  return key.size() == 12 + 32 + ext.size() && key[0] == '/' && key[5] == '-' && key[8] == '-' && key[11] == '/' &&
         IsUuidCut(key.substr(12, 32)) && key.substr(44) == ext;
}

}  // namespace oss::testing
