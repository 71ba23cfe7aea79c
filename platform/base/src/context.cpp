#include "platform/base/context.h"

#include <algorithm>

namespace platform::base {

namespace {
const ContextKey kDeadlineKey{"deadline"};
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
    if (n->key == nullptr && n->name == key) return &n->value;
  }
  return nullptr;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  if (auto current = Deadline(); current && *current <= deadline) return *this;
  return With(kDeadlineKey, deadline);
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  const auto* d = GetAs<Clock::time_point>(kDeadlineKey);
  return d != nullptr ? std::optional(*d) : std::nullopt;
}

Context::Clock::time_point Context::EffectiveDeadline(Clock::duration timeout) const {
  Clock::time_point own = Clock::time_point::max();
  if (timeout > Clock::duration::zero()) {
    const Clock::time_point now = Clock::now();
    // Saturate instead of overflowing for absurdly long time-outs.
    own = timeout < Clock::time_point::max() - now ? now + timeout : Clock::time_point::max();
  }
  const auto d = Deadline();
  return d && *d < own ? *d : own;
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
