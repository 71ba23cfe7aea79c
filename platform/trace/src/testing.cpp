/*
 * Keeps ended spans in memory under a mutex, so tests can look them up; readers get copies that
 * stay valid after Clear.
 */
#include "platform/trace/testing.h"

namespace platform::trace {

void InMemorySpanProcessor::OnEnd(std::unique_ptr<SpanData> span) {
  if (!span) return;
  std::lock_guard lock(mu_);
  spans_.push_back(std::move(span));
}

std::vector<SpanData> InMemorySpanProcessor::Spans() const {
  std::lock_guard lock(mu_);
  std::vector<SpanData> out;
  out.reserve(spans_.size());
  for (const auto& s : spans_) out.push_back(*s);
  return out;
}

// Searches from the back, so among spans of the same name the last one received wins.
std::optional<SpanData> InMemorySpanProcessor::Find(std::string_view name) const {
  std::lock_guard lock(mu_);
  for (auto it = spans_.rbegin(); it != spans_.rend(); ++it) {
    if ((*it)->name == name) return **it;
  }
  return std::nullopt;
}

void InMemorySpanProcessor::Clear() {
  std::lock_guard lock(mu_);
  spans_.clear();
}

}  // namespace platform::trace
