#pragma once

#include <any>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform::base {

// A typed context key. Keys compare by address, so each module declares its own as a static
// object and no other module can read or overwrite its values by accident.
struct ContextKey {
  const char* name;
};

// The request context that travels as the first parameter of every operation: an immutable chain of
// values (the current span, the request, "user", ...) and an optional deadline. Copying is one
// shared_ptr copy; With* returns a new context and leaves this one untouched, so contexts can be
// shared across threads freely.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;
  static Context Background() { return {}; }

  // A context whose typed key `key` maps to `value`.
  Context With(const ContextKey& key, std::any value) const;
  // The value under a typed key, nullptr if none.
  const std::any* Get(const ContextKey& key) const;
  template <class T>
  const T* GetAs(const ContextKey& key) const {
    const std::any* v = Get(key);
    return v != nullptr ? std::any_cast<T>(v) : nullptr;
  }

  // Values under text keys ("user", "token"), as handlers and middleware set them.
  Context WithValue(std::string key, std::any value) const;
  const std::any* Value(std::string_view key) const;

  Context WithDeadline(Clock::time_point deadline) const;
  std::optional<Clock::time_point> Deadline() const;

  // The deadline a call with its own `timeout` must meet: the sooner of now + timeout and the
  // context's deadline. A timeout that is zero or negative means "no own bound" (the context's deadline
  // alone, or time_point::max() when the context has none).
  Clock::time_point EffectiveDeadline(Clock::duration timeout) const;
  // Time left before the context's deadline, never negative; nullopt when the context has none.
  std::optional<Clock::duration> Remaining() const;
  // True once the context's deadline has passed (never for a context without one).
  bool Expired() const;

 private:
  struct Node {
    const ContextKey* key;  // null for text keys
    std::string name;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  explicit Context(std::shared_ptr<const Node> head) : head_(std::move(head)) {}
  std::shared_ptr<const Node> head_;
};

}  // namespace platform::base
