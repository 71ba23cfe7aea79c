/*
 * Implements an immutable context as a chain of shared heap nodes: adding a value or a deadline
 * puts a new node in front of the older ones, so existing copies keep what they held and lookups
 * run from newest to oldest. Deadlines are ordinary entries under two private keys. A fixed one
 * never changes once stored, while a late one is a shared atomic that can still move earlier under
 * calls already running, which is why those calls reread it through CallDeadline.
 */
#include "platform/base/context.h"

#include <algorithm>

namespace platform::base {

namespace {
// Get compares keys by address, so the identity of these two objects matters and their text does
// not.
const ContextKey kDeadlineKey{"deadline"};
const ContextKey kLateDeadlineKey{"late deadline"};

using Clock = std::chrono::steady_clock;
}  // namespace

void LateDeadline::Set(Clock::time_point at) {
  const Clock::rep want = at.time_since_epoch().count();
  Clock::rep seen = at_.load();
  // A failed exchange reloads `seen`, so the loop ends once the stored time is as early as `want`.
  // Concurrent setters thus leave the earliest time.
  while (want < seen && !at_.compare_exchange_weak(seen, want)) {
  }
}

std::optional<Clock::time_point> LateDeadline::Get() const {
  const Clock::rep at = at_.load();
  // The clock's maximum stands for "not set".
  if (at == Clock::time_point::max().time_since_epoch().count()) return std::nullopt;
  return Clock::time_point(Clock::duration(at));
}

Clock::time_point CallDeadline::At() const {
  if (late_) {
    if (auto late = late_->Get(); late && *late < at_) return *late;
  }
  return at_;
}

Clock::time_point CallDeadline::WakeAt() const {
  const Clock::time_point at = At();
  if (!late_) return at;
  const Clock::time_point now = Clock::now();
  // Set only stores a number and wakes nobody, so a long wait is cut into slices of at most
  // kRecheck; the caller reads the deadline again after each.
  return at - now > LateDeadline::kRecheck ? now + LateDeadline::kRecheck : at;
}

bool CallDeadline::CutOff() const {
  if (!late_) return false;
  const auto late = late_->Get();
  return late && *late < at_ && *late <= Clock::now();
}

Context Context::With(const ContextKey& key, std::any value) const {
  return Context(std::make_shared<const Node>(Node{&key, {}, std::move(value), head_}));
}

const std::any* Context::Get(const ContextKey& key) const {
  for (const Node* n = head_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == &key) return &n->value;
  }
  return nullptr;
}

Context Context::WithValue(std::string key, std::any value) const {
  return Context(std::make_shared<const Node>(Node{nullptr, std::move(key), std::move(value), head_}));
}

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = head_.get(); n != nullptr; n = n->parent.get()) {
    // Keyed nodes carry an empty name; without the null-key test Value("") would match them.
    if (n->key == nullptr && n->name == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  if (auto current = Deadline(); current && *current <= deadline) return *this;
  return With(kDeadlineKey, deadline);
}

// The new node hides older fixed deadlines because Deadline() stops at the nearest one; a late
// deadline still applies.
Context Context::WithOwnDeadline(Clock::time_point deadline) const { return With(kDeadlineKey, deadline); }

Context Context::WithLateDeadline(std::shared_ptr<const LateDeadline> late) const {
  return With(kLateDeadlineKey, std::move(late));
}

std::shared_ptr<const LateDeadline> Context::lateDeadline() const {
  // The cast needs the exact stored type, pointer to const included, which WithLateDeadline's
  // parameter ensures.
  const auto* late = GetAs<std::shared_ptr<const LateDeadline>>(kLateDeadlineKey);
  return late != nullptr ? *late : nullptr;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  // One pass for the nearest fixed deadline (WithDeadline adds only sooner ones, WithOwnDeadline sets its
  // own) and the nearest late one.
  const Clock::time_point* fixed = nullptr;
  const std::shared_ptr<const LateDeadline>* late = nullptr;
  for (const Node* n = head_.get(); n != nullptr && (fixed == nullptr || late == nullptr); n = n->parent.get()) {
    if (fixed == nullptr && n->key == &kDeadlineKey) fixed = std::any_cast<Clock::time_point>(&n->value);
    if (late == nullptr && n->key == &kLateDeadlineKey)
      late = std::any_cast<std::shared_ptr<const LateDeadline>>(&n->value);
  }
  std::optional<Clock::time_point> d = fixed != nullptr ? std::optional(*fixed) : std::nullopt;
  if (late != nullptr && *late) {
    if (auto at = (*late)->Get(); at && (!d || *at < *d)) d = at;
  }
  return d;
}

Context::Clock::time_point Context::EffectiveDeadline(Clock::duration timeout) const {
  // A zero or negative time-out sets no limit of its own, leaving the context's deadline, or the
  // clock's maximum if there is none.
  Clock::time_point own = Clock::time_point::max();
  if (timeout > Clock::duration::zero()) {
    const Clock::time_point now = Clock::now();
    // Saturate instead of overflowing for absurdly long time-outs.
    own = timeout < Clock::time_point::max() - now ? now + timeout : Clock::time_point::max();
  }
  const auto d = Deadline();
  return d && *d < own ? *d : own;
}

CallDeadline Context::CallDeadlineFor(Clock::duration timeout) const {
  // The late deadline goes along as a pointer too, so that a Set made after this call still
  // shortens it.
  return {EffectiveDeadline(timeout), lateDeadline()};
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  const auto d = Deadline();
  if (!d) return std::nullopt;
  return std::max(*d - Clock::now(), Clock::duration::zero());
}

bool Context::Expired() const {
  const auto d = Deadline();
  return d && *d <= Clock::now();
}

}  // namespace platform::base
