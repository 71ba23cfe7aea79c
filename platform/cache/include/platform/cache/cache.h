#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <time.h>

namespace platform::cache {

// The kernel's coarse monotonic clock: a few nanoseconds to read instead of a few tens, at a resolution
// of a few milliseconds, which is plenty for entry lifetimes of a second and more.
struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

struct Options {
  // Independent parts, each with its own lock; a key's part is fixed by its hash. 1 gives one lock.
  std::size_t shards = 16;
  // How often a part looks through all its entries for expired ones. The look happens on a write to
  // the part, so memory follows the live entries without a thread of its own; Sweep() does it at once.
  std::chrono::milliseconds sweep_interval{1000};
};

// A process-local key-value cache in which every entry has its own lifetime.
//
// Thread-safe. Reads copy the value out, so V should be cheap to copy (a small struct, a string, a
// shared_ptr to something larger). An expired entry is never returned; it is erased when a read meets
// it, when a sweep finds it, or when its key is written again.
//
// Lifetimes: a positive ttl expires the entry that long after the write; zero keeps it until it is
// removed; a negative ttl removes the key (a write that means "forget it").
//
// Groups: an entry may belong to one named group, and RemoveGroup drops a group's entries at a cost
// that follows their number, not the size of the cache. A group is held only while it has entries:
// every way an entry leaves (expiry, removal, a rewrite into another group) takes it out of its group.
template <class V, class Clock = CoarseClock>
class Cache {
 public:
  using Duration = typename Clock::duration;
  using TimePoint = typename Clock::time_point;

  explicit Cache(Options options = {})
      : sweep_interval_(options.sweep_interval), shards_(options.shards == 0 ? 1 : options.shards) {}
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  std::optional<V> Get(std::string_view key) {
    const Probe p = probe(key);
    Shard& s = shard(p);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(p);
    if (it == s.map.end()) return std::nullopt;
    if (expired(it->second, Clock::now())) {
      eraseLocked(s, it);
      return std::nullopt;
    }
    return it->second.value;
  }

  bool Contains(std::string_view key) {
    const Probe p = probe(key);
    Shard& s = shard(p);
    std::lock_guard lock(s.mu);
    auto it = s.map.find(p);
    return it != s.map.end() && !expired(it->second, Clock::now());
  }

  void Set(std::string_view key, V value, Duration ttl) { Set(key, std::move(value), ttl, {}); }

  // The same, the entry in `group` ("" for none) and out of any group it was in before.
  void Set(std::string_view key, V value, Duration ttl, std::string_view group) {
    if (ttl < Duration::zero()) {
      Remove(key);
      return;
    }
    const TimePoint now = Clock::now();
    TimePoint expires = TimePoint::max();
    if (ttl > Duration::zero() && ttl < TimePoint::max() - now) expires = now + ttl;
    const Probe p = probe(key);
    Shard& s = shard(p);
    std::vector<Entry> dead;  // destroyed after the lock is let go
    std::lock_guard lock(s.mu);
    if (now >= s.next_sweep) dead = sweepLocked(s, now);
    auto it = s.map.find(p);
    if (it != s.map.end()) {
      Entry& e = it->second;
      std::swap(e.value, value);  // the old value is destroyed after the lock is let go
      e.expires = expires;
      if (e.group == nullptr || e.group->first != group) {
        leaveGroupLocked(s, it);
        joinGroupLocked(s, it, group);
      }
    } else {
      it = s.map.emplace(Key{std::string(key), p.hash}, Entry{std::move(value), expires, nullptr}).first;
      joinGroupLocked(s, it, group);
    }
  }

  // True when a live entry was removed.
  bool Remove(std::string_view key) {
    const Probe p = probe(key);
    Shard& s = shard(p);
    std::optional<Entry> old;
    std::lock_guard lock(s.mu);
    auto it = s.map.find(p);
    if (it == s.map.end()) return false;
    const bool live = !expired(it->second, Clock::now());
    old.emplace(std::move(it->second));
    eraseLocked(s, it);
    return live;
  }

  // Removes every entry of `group` (nothing for ""); the number of live entries removed.
  std::size_t RemoveGroup(std::string_view group) {
    if (group.empty()) return 0;
    std::size_t removed = 0;
    const TimePoint now = Clock::now();
    for (Shard& s : shards_) {
      std::vector<Entry> dead;
      std::lock_guard lock(s.mu);
      auto g = s.groups.find(group);
      if (g == s.groups.end()) continue;
      for (const Key* k : g->second) {
        auto it = s.map.find(Probe{k->text, k->hash});
        if (!expired(it->second, now)) ++removed;
        dead.push_back(std::move(it->second));
        s.map.erase(it);
      }
      s.groups.erase(g);
    }
    return removed;
  }

  // Removes every key that starts with `prefix` (all of them for ""); the number of live entries removed.
  // Visits every entry: meant for invalidation, not the hot path.
  std::size_t RemovePrefix(std::string_view prefix) {
    return RemoveIf([prefix](std::string_view k) { return k.substr(0, prefix.size()) == prefix; });
  }

  // Removes every key for which `match` is true; the number of live entries removed.
  std::size_t RemoveIf(const std::function<bool(std::string_view)>& match) {
    std::size_t removed = 0;
    const TimePoint now = Clock::now();
    for (Shard& s : shards_) {
      std::vector<Entry> dead;
      std::lock_guard lock(s.mu);
      for (auto it = s.map.begin(); it != s.map.end();) {
        if (match(it->first.text)) {
          if (!expired(it->second, now)) ++removed;
          dead.push_back(std::move(it->second));
          it = eraseLocked(s, it);
        } else {
          ++it;
        }
      }
    }
    return removed;
  }

  // Erases every expired entry now; the number erased.
  std::size_t Sweep() {
    std::size_t n = 0;
    const TimePoint now = Clock::now();
    for (Shard& s : shards_) {
      std::vector<Entry> dead;
      std::lock_guard lock(s.mu);
      dead = sweepLocked(s, now);
      n += dead.size();
    }
    return n;
  }

  // Entries held, expired ones not yet erased included.
  std::size_t Size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      n += s.map.size();
    }
    return n;
  }

  // Groups held (those with at least one entry, expired ones not yet erased included). Visits every
  // group: for tests and diagnostics.
  std::size_t Groups() const {
    std::unordered_set<std::string> names;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (const auto& g : s.groups) names.insert(g.first);
    }
    return names.size();
  }

  void Clear() {
    RemoveIf([](std::string_view) { return true; });
  }

 private:
  struct Key;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // A group's entries in one part, by their keys (the map's nodes, which stay where they are).
  using GroupMap = std::unordered_map<std::string, std::unordered_set<const Key*>, TextHash, std::equal_to<>>;

  struct Entry {
    V value;
    TimePoint expires;
    typename GroupMap::value_type* group;  // null for none
  };

  // Keys carry their hash, so a call hashes its key once for both the part and the bucket.
  struct Key {
    std::string text;
    std::size_t hash;
  };
  struct Probe {
    std::string_view text;
    std::size_t hash;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(const Key& k) const noexcept { return k.hash; }
    std::size_t operator()(const Probe& k) const noexcept { return k.hash; }
  };
  struct Equal {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const noexcept {
      return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
    }
  };

  struct alignas(64) Shard {
    mutable std::mutex mu;
    std::unordered_map<Key, Entry, Hash, Equal> map;
    GroupMap groups;
    TimePoint next_sweep{};
  };
  using Iterator = typename std::unordered_map<Key, Entry, Hash, Equal>::iterator;

  // Require s.mu.
  static void joinGroupLocked(Shard& s, Iterator it, std::string_view group) {
    if (group.empty()) return;
    auto g = s.groups.find(group);
    if (g == s.groups.end()) g = s.groups.emplace(std::string(group), std::unordered_set<const Key*>{}).first;
    g->second.insert(&it->first);
    it->second.group = &*g;
  }
  static void leaveGroupLocked(Shard& s, Iterator it) {
    auto* g = it->second.group;
    if (g == nullptr) return;
    it->second.group = nullptr;
    g->second.erase(&it->first);
    if (g->second.empty()) s.groups.erase(s.groups.find(g->first));
  }
  static Iterator eraseLocked(Shard& s, Iterator it) {
    leaveGroupLocked(s, it);
    return s.map.erase(it);
  }

  static bool expired(const Entry& e, TimePoint now) { return e.expires <= now; }

  static Probe probe(std::string_view key) { return Probe{key, std::hash<std::string_view>{}(key)}; }

  Shard& shard(const Probe& p) {
    // Mixed upper bits pick the part: the map inside uses the whole hash modulo a prime.
    return shards_[(p.hash >> 32 ^ p.hash) % shards_.size()];
  }

  // Requires s.mu. Takes the expired entries out (the caller destroys them unlocked) and lets the bucket
  // array shrink when most of it is empty, so a burst of short-lived keys leaves no lasting footprint.
  std::vector<Entry> sweepLocked(Shard& s, TimePoint now) {
    std::vector<Entry> dead;
    for (auto it = s.map.begin(); it != s.map.end();) {
      if (expired(it->second, now)) {
        dead.push_back(std::move(it->second));
        it = eraseLocked(s, it);
      } else {
        ++it;
      }
    }
    if (!dead.empty() && s.map.size() * 4 < s.map.bucket_count()) s.map.rehash(0);
    if (!dead.empty() && s.groups.size() * 4 < s.groups.bucket_count()) s.groups.rehash(0);
    s.next_sweep = now + std::chrono::duration_cast<Duration>(sweep_interval_);
    return dead;
  }

  const std::chrono::milliseconds sweep_interval_;
  std::vector<Shard> shards_;
};

}  // namespace platform::cache
