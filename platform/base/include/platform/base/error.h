#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::base {

// The one error value of the system. A default-constructed Error is "no error" (nil); a set one carries
// a text, an optional numeric code, an optional wrapped cause and, when made with New or Wrap, the call
// stack of the place that made it. Copies share the same immutable payload, so passing errors up the
// stack is cheap and thread-safe.
class Error {
 public:
  Error() = default;

  // A new error with a captured stack.
  static Error New(std::string message);
  static Error WithCode(int code, std::string message);
  // A new error without a stack (for hot paths and errors whose origin tells nothing).
  static Error Plain(std::string message, std::optional<int> code = std::nullopt);
  // An error that reads as "message: cause". A nil cause gives a plain New(message).
  static Error Wrap(const Error& cause, std::string message);

  explicit operator bool() const noexcept { return data_ != nullptr; }
  bool IsNil() const noexcept { return data_ == nullptr; }

  // The full text: own message, then ": " and the cause's text for wrapping errors. Empty for nil.
  std::string Text() const;
  // The own message only.
  const std::string& Message() const;
  // The error's code, or the first code found down the cause chain.
  std::optional<int> Code() const;
  // The wrapped error, nil if none.
  Error Cause() const;
  // The text followed by the captured call stack, one frame a line (the "%+v" form).
  std::string Detailed() const;
  bool HasStack() const;

 private:
  struct Data;
  explicit Error(std::shared_ptr<const Data> d) : data_(std::move(d)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace platform::base

template <>
struct fmt::formatter<platform::base::Error> : fmt::formatter<std::string> {
  template <typename Ctx>
  auto format(const platform::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string>::format(e ? e.Text() : std::string("<nil>"), ctx);
  }
};
