#pragma once

// Which tenants' buckets an upload may take as checked: seen to exist with the public-read policy in
// place no longer ago than the interval. The check's time counts, never a later use, so a bucket is
// looked at again at least once an interval however busy its tenant. At most `capacity` buckets are
// kept; past that the least recently used goes. Thread-safe.

#include <chrono>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace oss::minio {

class BucketChecks {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kCapacity = 100000;

  // An interval of zero keeps nothing: every upload checks.
  explicit BucketChecks(std::chrono::milliseconds interval = {}, std::size_t capacity = kCapacity)
      : interval_(interval), capacity_(capacity) {}

  std::chrono::milliseconds Interval() const { return interval_; }

  // Whether `bucket` was checked less than the interval before `now`.
  bool Fresh(std::string_view bucket, Clock::time_point now);
  // The bucket was seen with its policy at `now` (the check's start).
  void Checked(std::string_view bucket, Clock::time_point now);
  // Forgets the bucket (it was found gone).
  void Drop(std::string_view bucket);
  std::size_t Size() const;

 private:
  using Order = std::list<std::pair<std::string, Clock::time_point>>;

  std::chrono::milliseconds interval_;
  std::size_t capacity_;
  mutable std::mutex mu_;
  Order order_;                                                  // most recently used first
  std::unordered_map<std::string_view, Order::iterator> index_;  // keys view the list's strings
};

}  // namespace oss::minio
