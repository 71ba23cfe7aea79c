#include "shared_cache.h"

#include <fmt/format.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "common/redis/redis.h"
#include "platform/log/log.h"

namespace common::db::internal {

namespace pb = platform::base;
namespace pr = platform::redis;

namespace {

constexpr std::string_view kTenantPrefix = "sql:tenantId-";

// A Lua script run by its SHA-1 (loaded on first use); when the server no longer knows it (a restart,
// SCRIPT FLUSH) it is sent in full once, which loads it again.
class Script {
 public:
  explicit Script(std::string text) : text_(std::move(text)) {}

  // The script's SHA-1 as the server knows it, loaded with the first call.
  pb::Result<std::string> Sha(const pb::Context& ctx) {
    std::lock_guard lock(mu_);
    if (sha_.empty()) {
      auto r = redis::Default().Do(ctx, {"SCRIPT", "LOAD", text_});
      if (!r.ok()) return r.error();
      if (r->type != pr::Reply::Type::kString) return pb::Error::New("redis: SCRIPT LOAD: unexpected reply");
      sha_ = std::move(r->str);
    }
    return sha_;
  }

  // EVALSHA's arguments; the caller keeps `sha` and `nkeys` alive.
  static std::vector<std::string_view> Argv(std::string_view sha, std::string_view nkeys,
                                            const std::vector<std::string_view>& keys,
                                            const std::vector<std::string_view>& args) {
    std::vector<std::string_view> argv{"EVALSHA", sha, nkeys};
    argv.reserve(3 + keys.size() + args.size());
    for (std::string_view k : keys) argv.push_back(k);
    for (std::string_view a : args) argv.push_back(a);
    return argv;
  }

  pb::Result<pr::Reply> Run(const pb::Context& ctx, const std::vector<std::string_view>& keys,
                            const std::vector<std::string_view>& args) {
    auto sha = Sha(ctx);
    if (!sha.ok()) return sha.error();
    const std::string nkeys = std::to_string(keys.size());
    std::vector<std::string_view> argv = Argv(*sha, nkeys, keys, args);
    auto r = redis::Default().Do(ctx, argv);
    if (r.ok() || !Unknown(r.error())) return r;
    argv[0] = "EVAL";
    argv[1] = text_;
    return redis::Default().Do(ctx, argv);
  }

  static bool Unknown(const pb::Error& e) { return e.Text().find("NOSCRIPT") != std::string::npos; }

 private:
  const std::string text_;
  std::mutex mu_;
  std::string sha_;
};

// The server's clock in milliseconds, so that every instance scores expiry alike. Redis before 7
// replicates scripts verbatim unless told otherwise, and refuses writes after TIME then.
constexpr std::string_view kNow = R"(
if redis.replicate_commands then redis.replicate_commands() end
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
)";

// KEYS: entry, index, writes. ARGV: bytes, lifetime in seconds. 0 while a write is in progress. A mark
// is scored with its writer's clock, so one is taken for ended only a whole mark's life after its end
// by this server's clock: clocks may differ by that much. SET first: a lifetime the server refuses
// fails the call before the index changes.
Script& storeScript() {
  static Script& s = *new Script(std::string(kNow) + R"(
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', '(' .. (now - )" +
                                 std::to_string(kMarkLife.count()) + R"())
if redis.call('ZCARD', KEYS[3]) > 0 then return 0 end
local ttl = tonumber(ARGV[2])
redis.call('SET', KEYS[1], ARGV[1], 'EX', ARGV[2])
redis.call('ZADD', KEYS[2], now + ttl * 1000, KEYS[1])
redis.call('ZREMRANGEBYSCORE', KEYS[2], '-inf', '(' .. now)
if redis.call('PTTL', KEYS[2]) < ttl * 1000 then redis.call('PEXPIRE', KEYS[2], ttl * 1000) end
return 1
)");
  return s;
}

// KEYS: indexes. Unlinks their members a thousand at a time (unpack's stack), then the indexes.
Script& dropScript() {
  static Script& s = *new Script(R"(
local n = 0
for i = 1, #KEYS do
  local keys = redis.call('ZRANGE', KEYS[i], 0, -1)
  for j = 1, #keys, 1000 do
    n = n + redis.call('UNLINK', unpack(keys, j, math.min(j + 999, #keys)))
  end
  redis.call('UNLINK', KEYS[i])
end
return n
)");
  return s;
}

// KEYS: writes keys; ARGV: the token to remove from each, pairwise.
Script& liftScript() {
  static Script& s = *new Script(R"(
for i = 1, #KEYS do redis.call('ZREM', KEYS[i], ARGV[i]) end
return #KEYS
)");
  return s;
}

// The marks of finished writes, waiting to be lifted. The next write takes them along in its own
// call, which costs nothing more; marks no write takes within kGrace are lifted by a thread of its
// own. While writes come, that thread wakes by itself every kGrace and a write hands over its marks
// without waking it (a wake-up costs the writer a system call, and on a virtual machine often much
// more); after a quiet spell it sleeps until the next marks come. Made on first use and never
// destroyed: a write may finish while the process exits.
class Lifts;
Lifts& lifts();

class Lifts {
 public:
  Lifts() {
    // The connection is made first, so that it outlives the lifts, which stop at exit.
    (void)redis::Default();
    std::thread([this] { loop(); }).detach();
    std::atexit([] { lifts().Stop(); });
  }

  void Push(std::vector<Mark> marks) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu_);
    for (Mark& m : marks) queue_.push_back(Queued{std::move(m), now});
    ++pushes_;
    if (asleep_) {
      asleep_ = false;
      work_.notify_one();
    }
  }

  std::vector<Mark> Take(std::size_t at_most) {
    std::vector<Mark> out;
    std::lock_guard lock(mu_);
    if (queue_.empty()) return out;
    // The newest: the oldest are the first the thread lifts.
    const std::size_t n = std::min(at_most, queue_.size());
    out.reserve(n);
    for (auto it = queue_.end() - static_cast<std::ptrdiff_t>(n); it != queue_.end(); ++it) {
      out.push_back(std::move(it->mark));
    }
    queue_.resize(queue_.size() - n);
    if (queue_.empty() && !busy_) idle_.notify_all();
    return out;
  }

  // Until every mark handed over so far is lifted: the thread lifts them at once, whatever their age.
  void Await() {
    std::unique_lock lock(mu_);
    if (queue_.empty() && !busy_) return;
    flush_ = true;
    asleep_ = false;
    work_.notify_one();
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
  }

  // At exit: what is queued is lifted (briefly), and the thread ends before the connection goes.
  void Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    asleep_ = false;
    work_.notify_all();
    idle_.wait(lock, [this] { return ended_; });
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    Mark mark;
    Clock::time_point at;
  };

  static constexpr std::chrono::milliseconds kGrace{20};
  static constexpr std::chrono::milliseconds kAtExit{200};

  void loop() {
    std::unique_lock lock(mu_);
    std::uint64_t seen = pushes_;
    for (;;) {
      if (!stopping_ && !flush_) {
        if (queue_.empty() && pushes_ == seen) {
          // Nothing came since the last look: sleep until marks come.
          asleep_ = true;
          work_.wait(lock, [this] { return !asleep_; });
        }
        seen = pushes_;
        // A moment for following writes to take the marks along.
        work_.wait_for(lock, kGrace, [this] { return stopping_ || flush_; });
      }
      const bool all = stopping_ || flush_;
      // What no write took along within the grace (everything when asked to): the oldest first.
      const Clock::time_point cutoff = Clock::now() - kGrace;
      std::size_t n = 0;
      while (n < queue_.size() && (all || queue_[n].at <= cutoff)) ++n;
      std::vector<Mark> batch;
      batch.reserve(n);
      for (std::size_t i = 0; i < n; ++i) batch.push_back(std::move(queue_[i].mark));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(n));
      const bool last = stopping_;
      if (!batch.empty()) {
        busy_ = true;
        lock.unlock();
        lift(batch, last ? pb::Context().WithDeadline(pb::Context::Clock::now() + kAtExit) : pb::Context());
        lock.lock();
        busy_ = false;
      }
      if (last) {
        ended_ = true;
        idle_.notify_all();
        return;
      }
      if (queue_.empty()) {
        flush_ = false;
        idle_.notify_all();
      }
    }
  }

  static void lift(const std::vector<Mark>& batch, const pb::Context& ctx) {
    constexpr std::size_t kPerCall = 500;
    for (std::size_t first = 0; first < batch.size(); first += kPerCall) {
      std::vector<std::string_view> keys, tokens;
      for (std::size_t i = first; i < std::min(batch.size(), first + kPerCall); ++i) {
        keys.push_back(batch[i].writes);
        tokens.push_back(batch[i].token);
      }
      if (auto r = liftScript().Run(ctx, keys, tokens); !r.ok()) {
        platform::log::Warning("[DB] lifting write marks failed (they end by themselves): {}", r.error().Text());
      }
    }
  }

  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::vector<Queued> queue_;  // in the order handed over
  std::uint64_t pushes_ = 0;   // hand-overs so far
  bool asleep_ = false;        // the thread waits for marks, with no time-out
  bool flush_ = false;         // lift everything now (Await)
  bool busy_ = false;
  bool stopping_ = false;
  bool ended_ = false;
};

std::atomic<bool> gLiftsMade{false};

Lifts& lifts() {
  static Lifts& l = *[] {
    auto* made = new Lifts();
    gLiftsMade = true;
    return made;
  }();
  return l;
}

// Tokens unique across instances: a random part per process and a counter.
std::string newToken() {
  static const std::uint64_t process = [] {
    std::random_device rd;
    return (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }();
  static std::atomic<std::uint64_t> next{0};
  return fmt::format("{:016x}-{}", process, next.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace

std::string_view tenantPrefixOf(std::string_view key) {
  if (!key.starts_with(kTenantPrefix)) return {};
  const std::size_t digest = key.rfind(':');
  if (digest == std::string_view::npos || digest == 0) return {};
  const std::size_t kind = key.rfind(':', digest - 1);
  if (kind == std::string_view::npos || kind < kTenantPrefix.size()) return {};
  return key.substr(0, kind);
}

// "sql:" becomes "sqlkeys:" or "sqlwrites:": neither matches a pattern of the entries.
std::string indexKeyOf(std::string_view prefix) { return "sqlkeys:" + std::string(prefix.substr(4)); }
std::string writesKeyOf(std::string_view prefix) { return "sqlwrites:" + std::string(prefix.substr(4)); }

pb::Result<bool> storeShared(const pb::Context& ctx, std::string_view key, std::string_view bytes,
                             std::chrono::seconds ttl) {
  const std::string_view prefix = tenantPrefixOf(key);
  if (prefix.empty()) {
    if (pb::Error e = redis::Default().Set(ctx, key, bytes, ttl)) return e;
    return true;
  }
  const std::string index = indexKeyOf(prefix);
  const std::string writes = writesKeyOf(prefix);
  const std::string seconds = std::to_string(ttl.count());
  auto r = storeScript().Run(ctx, {key, index, writes}, {bytes, seconds});
  if (!r.ok()) return r.error();
  return r->integer != 0;
}

pb::Error dropShared(const pb::Context& ctx, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return {};
  std::vector<std::string> indexes;
  indexes.reserve(prefixes.size());
  for (const std::string& p : prefixes) indexes.push_back(indexKeyOf(p));
  const std::vector<std::string_view> keys(indexes.begin(), indexes.end());
  auto r = dropScript().Run(ctx, keys, {});
  return r.ok() ? pb::Error() : r.error();
}

SharedWrite::SharedWrite(std::vector<std::string> prefixes) : prefixes_(std::move(prefixes)) {}

void SharedWrite::Begin(const pb::Context& ctx) {
  if (prefixes_.empty() || begun_) return;
  begun_ = true;
  started_ = std::chrono::steady_clock::now();
  token_ = newToken();
  // Native commands only, in one write: earlier writes' lifts, then for each prefix this write's mark
  // and whether its index exists. Stores run atomically and index what they store, so once the mark
  // stands, a missing index means nothing is cached for the prefix; an existing one is dropped by
  // Finish.
  constexpr std::size_t kLiftsPerWrite = 64;
  taken_ = lifts().Take(kLiftsPerWrite);
  std::vector<std::string> keys;
  keys.reserve(2 * prefixes_.size());
  for (const std::string& p : prefixes_) {
    keys.push_back(writesKeyOf(p));
    keys.push_back(indexKeyOf(p));
  }
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch() + kMarkLife);
  const std::string end = std::to_string(wall.count());
  const std::string life = std::to_string(kMarkLife.count());
  std::vector<std::vector<std::string_view>> commands;
  commands.reserve(taken_.size() + 3 * prefixes_.size());
  for (const Mark& m : taken_) commands.push_back({"ZREM", m.writes, m.token});
  for (std::size_t i = 0; i < keys.size(); i += 2) {
    commands.push_back({"ZADD", keys[i], end, token_});
    commands.push_back({"PEXPIRE", keys[i], life});
    commands.push_back({"EXISTS", keys[i + 1]});
  }
  auto sent = redis::Default().SendPipeline(ctx, commands);
  if (sent.ok()) pending_.emplace(std::move(*sent));
}

SharedWrite::~SharedWrite() {
  if (begun_ && !finished_) lift(false);
}

void SharedWrite::lift(bool taken_done) {
  std::vector<Mark> marks;
  if (!taken_done) marks = std::move(taken_);
  for (const std::string& p : prefixes_) marks.push_back(Mark{writesKeyOf(p), token_});
  lifts().Push(std::move(marks));
}

pb::Error SharedWrite::Finish(const pb::Context& ctx) {
  if (finished_ || prefixes_.empty()) return {};
  finished_ = true;
  if (!begun_) return dropShared(ctx, prefixes_);
  // The prefixes whose index exists; all of them when the replies are not all there.
  std::vector<std::string> cached;
  bool marked = false;
  if (pending_) {
    auto r = pending_->Wait();
    pending_.reset();
    const std::size_t first = taken_.size();
    marked = r.ok() && r->elements.size() == first + 3 * prefixes_.size();
    for (std::size_t i = 0; marked && i < r->elements.size(); ++i) {
      marked = r->elements[i].type != pr::Reply::Type::kError;
    }
    for (std::size_t i = 0; marked && i < prefixes_.size(); ++i) {
      if (r->elements[first + 3 * i + 2].integer != 0) cached.push_back(prefixes_[i]);
    }
  }
  // This write's mark is lifted even when the replies failed (the commands may have run), and so are
  // the earlier ones it took along unless they went through.
  lift(marked);
  // Not sent, failed or outlasted its mark: after the statement, a drop alone is what a write needs.
  if (!marked || std::chrono::steady_clock::now() - started_ >= kMarkLife / 2) return dropShared(ctx, prefixes_);
  return dropShared(ctx, cached);
}

void awaitLiftedMarks() { lifts().Await(); }

void stopLifts() {
  if (gLiftsMade) lifts().Stop();
}

}  // namespace common::db::internal
