#pragma once

#include <string>
#include <string_view>

namespace platform::crypto {

// MD5 of the bytes as 32 lower-case hexadecimal digits. For cache keys, not for security. Thread-safe.
std::string Md5Hex(std::string_view bytes);

}  // namespace platform::crypto
