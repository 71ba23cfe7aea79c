/*
 * Remembers when buckets were last checked, in a list ordered by recent use plus an index into it
 * by name, both under one mutex; at capacity the least recently used goes.
 */
#include "oss/minio/bucket_checks.h"

namespace oss::minio {

bool BucketChecks::Fresh(std::string_view bucket, Clock::time_point now) {
  if (interval_.count() <= 0) return false;
  std::lock_guard lock(mu_);
  auto it = index_.find(bucket);
  if (it == index_.end()) return false;
  // An age equal to the interval is stale: at 60 s, 59 s passes and 60 s does not.
  if (now - it->second->second >= interval_) return false;
  order_.splice(order_.begin(), order_, it->second);
  return true;
}

void BucketChecks::Checked(std::string_view bucket, Clock::time_point now) {
  if (interval_.count() <= 0 || capacity_ == 0) return;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(bucket); it != index_.end()) {
    // Two uploads that checked at once: the later check's time stands.
    if (now > it->second->second) it->second->second = now;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  if (order_.size() >= capacity_) {
    // The name is read from the last node, so this precedes the pop.
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  order_.emplace_front(std::string(bucket), now);
  index_.emplace(order_.front().first, order_.begin());
}

void BucketChecks::Drop(std::string_view bucket) {
  std::lock_guard lock(mu_);
  auto it = index_.find(bucket);
  if (it == index_.end()) return;
  // Copied out because erasing the index entry invalidates `it`.
  Order::iterator pos = it->second;
  index_.erase(it);
  order_.erase(pos);
}

std::size_t BucketChecks::Size() const {
  std::lock_guard lock(mu_);
  return order_.size();
}

}  // namespace oss::minio
