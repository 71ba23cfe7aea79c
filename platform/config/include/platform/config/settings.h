#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/config/config.h"

namespace platform::config {

// Strict reading of one section's settings at start-up. A value that is present but cannot be read, or
// lies outside its bounds, is an error that names the key ("<prefix>.<key>: <value as JSON> <why>");
// an absent or null value leaves the output as it was, and so does a refused one. Every refusal is kept
// and reading goes on, so a caller reads all its keys, checks Err() once, and an operator learns of every
// bad setting of the section in one go.
class SettingsReader {
 public:
  // `prefix` is the section's own key ("server", "redis.default").
  SettingsReader(Value section, std::string prefix);

  // A whole number: a JSON integer, or text in decimal or "0x" hexadecimal. A fraction is refused.
  template <typename T>
  void Integer(std::string_view key, std::int64_t lo, std::int64_t hi, T& out) {
    if (auto n = integer(key, lo, hi)) out = static_cast<T>(*n);
  }
  // Bytes: a JSON integer, or text such as "8MB" (see SizeOf).
  template <typename T>
  void Size(std::string_view key, std::int64_t lo, std::int64_t hi, T& out) {
    if (auto n = size(key, lo, hi)) out = static_cast<T>(*n);
  }
  // Milliseconds: a JSON integer, or text such as "500ms" or "60s" (see DurationOf).
  void Duration(std::string_view key, std::chrono::milliseconds lo, std::chrono::milliseconds hi,
                std::chrono::milliseconds& out);
  // "host:port" text; "" is accepted and means unset.
  void HostPort(std::string_view key, std::string& out);

  // Every refusal, one a line in the order read, as one error; none when every value was good.
  const base::Error& Err() const { return err_; }

 private:
  std::optional<std::int64_t> integer(std::string_view key, std::int64_t lo, std::int64_t hi);
  std::optional<std::int64_t> size(std::string_view key, std::int64_t lo, std::int64_t hi);
  // The value of `key` when it is present and no error came before.
  std::optional<Value> present(std::string_view key) const;
  bool inRange(std::string_view key, const Value& v, std::int64_t n, std::int64_t lo, std::int64_t hi,
               std::string_view unit = "");
  void refuse(std::string_view key, const Value& v, std::string_view why);

  Value section_;
  std::string prefix_;
  base::Error err_;
};

}  // namespace platform::config
