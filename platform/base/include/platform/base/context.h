#pragma once

#include <any>
#include <atomic>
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

// A deadline decided after the work under it has begun, by the owner of that work (a shut-down that
// gives a job in progress what is left of its own time). Until it is set it bounds nothing; once set it
// can only come sooner. Thread-safe.
class LateDeadline {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a call waiting under a context that carries one goes before it looks at it again.
  static constexpr std::chrono::milliseconds kRecheck{50};

  // Sets the deadline, or brings it forward; a later time than the one set is ignored.
  void Set(Clock::time_point at);
  std::optional<Clock::time_point> Get() const;

 private:
  std::atomic<Clock::rep> at_{Clock::time_point::max().time_since_epoch().count()};
};

// The deadline of one call as its waits see it: the fixed time the call began with and, when its
// context carries one, a late deadline that may still come sooner while the call waits. A wait blocks
// until WakeAt, then looks at At again.
class CallDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // A fixed time and nothing else.
  CallDeadline(Clock::time_point at) : at_(at) {}  // NOLINT(google-explicit-constructor): a time is a deadline
  CallDeadline(Clock::time_point at, std::shared_ptr<const LateDeadline> late) : at_(at), late_(std::move(late)) {}

  // The deadline as it stands now.
  Clock::time_point At() const;
  // Until when a wait may block before it must look at At again.
  Clock::time_point WakeAt() const;
  // The late deadline has passed, before the fixed time: the call's work is being ended by its owner.
  bool CutOff() const;
  // The same late deadline with another fixed time: a grace granted after the first time passed,
  // which the owner's stop still ends.
  CallDeadline Moved(Clock::time_point at) const { return {at, late_}; }

 private:
  Clock::time_point at_;
  std::shared_ptr<const LateDeadline> late_;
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
  // The same values with `deadline` as the fixed deadline, sooner or later than this one's: for work
  // that must run once the caller's time is spent (undoing a failed call's side effects). A late
  // deadline in the chain (a shut-down's) still bounds it.
  Context WithOwnDeadline(Clock::time_point deadline) const;
  // A context whose deadline is also `late` once its owner sets it (the nearest one in the chain
  // counts). Deadline, Remaining and Expired read it each time they are called.
  Context WithLateDeadline(std::shared_ptr<const LateDeadline> late) const;
  std::optional<Clock::time_point> Deadline() const;

  // The deadline a call with its own `timeout` must meet: the sooner of now + timeout and the
  // context's deadline. A timeout that is zero or negative means "no own bound" (the context's deadline
  // alone, or time_point::max() when the context has none).
  Clock::time_point EffectiveDeadline(Clock::duration timeout) const;
  // The same as the deadline of one call, with the context's late deadline (if any) for its waits.
  CallDeadline CallDeadlineFor(Clock::duration timeout) const;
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
  std::shared_ptr<const LateDeadline> lateDeadline() const;
  std::shared_ptr<const Node> head_;
};

}  // namespace platform::base
