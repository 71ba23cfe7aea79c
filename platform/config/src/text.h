/*
 * Small ASCII text helpers that ignore the locale; the trimmed and split results are views into
 * the caller's buffer, which must outlive them.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::config::internal {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

inline std::string_view TrimSpace(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  // Bytes outside A to Z stay as they are, so UTF-8 sequences come through intact.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// "a.b.c" -> {"a", "b", "c"}; empty segments are kept ("a..b" has three).
inline std::vector<std::string_view> SplitDots(std::string_view key) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = key.find('.');
    // Without a dot, substr takes the whole rest, so an empty key gives one empty segment and "a."
    // gives "a" and "".
    out.push_back(key.substr(0, dot));
    if (dot == std::string_view::npos) break;
    key.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace platform::config::internal
