#pragma once

// Bytes as text, for comparisons with published vectors and for tools that read hexadecimal.

#include <string>
#include <string_view>

namespace platform::testing {

// Two lower-case hexadecimal digits per byte.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

}  // namespace platform::testing
