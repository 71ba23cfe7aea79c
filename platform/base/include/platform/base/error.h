#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base {

// What went wrong, in the terms retries and logs care about. kUnknown means "not said".
enum class ErrorKind {
  kUnknown,
  kTimeout,      // a deadline or time-out passed
  kUnavailable,  // the peer could not be reached or went away
  kExhausted,    // a bounded resource (pool, queue, budget) had nothing free
  kCanceled,     // a stop was requested
  kNotFound,
  kConflict,  // already exists, a lock is held, a constraint was violated
  kInvalid,   // the request or the input is malformed
  kPermission,
  kProtocol,  // the peer said something this side cannot understand
  kInternal,
};

std::string_view ErrorKindName(ErrorKind kind);

// What a failed call did to the state it may change. The layer that made the call says it for its own
// call (a command never sent, a statement refused with a SQLSTATE, a 4xx: not done; a reply lost after
// the request went out: unknown); wrappers carry it up the cause chain, and no caller guesses it from
// another property: a missing SQLSTATE or code says nothing about it. Not said reads as kUnknown.
enum class Outcome {
  kUnknown,  // it may or may not have taken effect
  kNotDone,  // nothing changed anywhere
  kDone,     // it took effect; what failed came after the change
};

std::string_view OutcomeName(Outcome outcome);

// Properties of an error beside its text and envelope code, for logs and retry decisions. They never
// reach a client: the envelope shows only Code() and Text(). Every field is optional; reading them
// through Error::Details() takes each field from the outermost error down the cause chain that sets it,
// so a wrapper can add or override a property without hiding the ones below.
struct ErrorDetails {
  ErrorKind kind = ErrorKind::kUnknown;
  // Whether trying the same call again may succeed.
  std::optional<bool> retryable;
  // What the failed call did (see Outcome); unset here means "as the cause says".
  std::optional<Outcome> outcome;
  std::string sqlstate;            // a database's five-character SQLSTATE
  std::string s3_code;             // an object store's <Code>
  std::optional<int> http_status;  // a peer's HTTP status

  bool operator==(const ErrorDetails&) const = default;
};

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
  // This error with `details` attached (replacing details set on this very error; the cause chain keeps
  // its own). Text, code, cause and stack stay as they are. On a nil error it returns nil.
  Error With(ErrorDetails details) const;
  // Shorthands for With: the kind, and the kind with retryable set.
  Error WithKind(ErrorKind kind) const;
  Error WithKind(ErrorKind kind, bool retryable) const;
  // This error with its outcome set, its other details kept.
  Error WithOutcome(base::Outcome outcome) const;
  // The merged properties of this error and its causes (see ErrorDetails). Empty for nil.
  ErrorDetails Details() const;
  ErrorKind Kind() const { return Details().kind; }
  bool Retryable() const { return Details().retryable.value_or(false); }
  // The outcome of the failed call: the outermost one set down the cause chain, kUnknown when none is.
  base::Outcome Outcome() const { return Details().outcome.value_or(base::Outcome::kUnknown); }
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
