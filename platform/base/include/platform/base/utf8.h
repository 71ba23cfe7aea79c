#pragma once

// The one UTF-8 reader of the system: outside text (request targets, headers, bodies, configuration
// files) is checked, cleaned or cut with these before it goes where only UTF-8 may go.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::base {

struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;  // 0: the bytes at that place are not UTF-8
};

// The well-formed UTF-8 sequence at s[i] (i < s.size()). Overlong forms, surrogates and code points past
// U+10FFFF are malformed, as is a sequence cut short by the end of `s`.
inline Utf8Char DecodeUtf8(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  if (b < 0x80) return {b, 1};
  std::size_t len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {};
  char32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  static constexpr char32_t kMinOf[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMinOf[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
  return {cp, len};
}

inline bool IsUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = DecodeUtf8(s, i).length;
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// `s` with each byte that does not belong to a well-formed sequence replaced by `replacement` (U+FFFD
// unless said otherwise; empty drops them).
inline std::string CleanUtf8(std::string_view s, std::string_view replacement = "\xEF\xBF\xBD") {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : DecodeUtf8(s, i).length;
    if (len == 0) {
      out += replacement;
      ++i;
      continue;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The largest n <= max_bytes such that s[0, n) does not end inside a multi-byte character (for text that
// is UTF-8; other bytes count as characters of their own).
inline std::size_t Utf8Boundary(std::string_view s, std::size_t max_bytes) {
  if (max_bytes >= s.size()) return s.size();
  std::size_t n = max_bytes;
  // At most three continuation bytes belong to the character that straddles the cut.
  for (std::size_t back = 0; back < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++back) --n;
  if ((static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) return max_bytes;  // no lead byte near: not UTF-8
  return n;
}

}  // namespace platform::base
