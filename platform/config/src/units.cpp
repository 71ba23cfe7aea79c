/*
 * Turns configuration values into byte counts and millisecond durations. Both conversions hand
 * back the fallback for a nil value and take a JSON number as it stands; other values go as text
 * through splitNumber, and the unit left over picks the multiplier. Text with an unreadable
 * number, or a nonzero amount of an unknown unit, gives the fallback.
 */
#include "platform/config/units.h"

#include <cctype>
#include <cstdlib>
#include <string>

namespace platform::config {

namespace {

// Splits "12.5 MB" into 12.5 and "MB" (upper case); false when it is not a number and a unit.
bool splitNumber(const std::string& s, double& number, std::string& unit, bool upper) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  std::size_t start = i;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  if (i == start) return false;
  char* end = nullptr;
  std::string digits = s.substr(start, i - start);
  number = std::strtod(digits.c_str(), &end);
  // strtod stops at a second dot, so "1.2.3" leaves ".3" over and is refused.
  if (end == nullptr || *end != '\0') return false;
  unit.clear();
  for (; i < s.size(); ++i) {
    if (s[i] == ' ') continue;
    unit += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(s[i]))) : s[i];
  }
  return true;
}

}  // namespace

std::int64_t SizeOf(const Value& v, std::int64_t fallback) {
  if (v.IsNil()) return fallback;
  if (v.Json().is_number()) return v.Int();
  double n = 0;
  std::string unit;
  if (!splitNumber(v.String(), n, unit, true)) return fallback;
  double scale = 0;
  if (unit.empty() || unit == "B") scale = 1;
  if (unit == "K" || unit == "KB") scale = 1024.0;
  if (unit == "M" || unit == "MB") scale = 1024.0 * 1024;
  if (unit == "G" || unit == "GB") scale = 1024.0 * 1024 * 1024;
  if (scale == 0) return fallback;
  // The fraction survives until here: "1.5 kb" gives 1.5 * 1024 = 1536.
  return static_cast<std::int64_t>(n * scale);
}

std::chrono::milliseconds DurationOf(const Value& v, std::chrono::milliseconds fallback) {
  if (v.IsNil()) return fallback;
  if (v.Json().is_number()) return std::chrono::milliseconds(v.Int());
  double n = 0;
  std::string unit;
  if (!splitNumber(v.String(), n, unit, false)) return fallback;
  double ms = 0;
  if (unit.empty() || unit == "ms") ms = n;
  if (unit == "s") ms = n * 1000;
  if (unit == "m") ms = n * 60000;
  if (unit == "h") ms = n * 3600000;
  // "0s" is a real zero; the test on n keeps it apart from an unknown unit.
  if (ms == 0 && n != 0) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace platform::config
