/*
 * Finds the master through the sentinels and opens role-checked connections to it. Open takes the
 * address from Current, which answers from master_ or lets one caller at a time ask the sentinels
 * in turn. The watcher thread, started by the first valid Current, feeds announced failovers into
 * the same state through switchTo. The address and its generation change together under mu_, so a
 * failure reported late cannot wipe out a newer master. Stop must end the watcher before the
 * object goes away, which the destructor sees to.
 */
#include "sentinel.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

namespace platform::redis::internal {

namespace {

using std::chrono::milliseconds;

constexpr std::string_view kSwitchChannel = "+switch-master";
// How long the watcher waits for a message before it looks whether it was stopped.
constexpr milliseconds kWatchPoll{200};
// The pause before the watcher tries the next sentinel after losing one.
constexpr milliseconds kWatchRetry{500};

// The outcome is kNotDone because these failures come before the caller's own command is sent.
base::Error unavailable(std::string text) {
  return base::Error::New(std::move(text))
      .With({.kind = base::ErrorKind::kUnavailable, .retryable = true, .outcome = base::Outcome::kNotDone});
}

// "host:port" of an address a sentinel gave, bracketed for an IPv6 literal.
base::Result<Endpoint> endpointOf(std::string_view host, std::string_view port) {
  const std::string text =
      host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
  return ParseAddress(text);
}

// Caps one step without extending the call: with 5 s left and a bound of 1 s the step gets 1 s,
// with 300 ms left it gets 300 ms.
base::CallDeadline sooner(const base::CallDeadline& deadline, milliseconds bound) {
  return base::CallDeadline(std::min(deadline.At(), Clock::now() + bound));
}

}  // namespace

Discovery::Discovery(const Options& options) : options_(options) {
  // Just these settings are copied: the master's password and db are not meant for the sentinels.
  sentinel_options_.password = options.sentinel_password;
  sentinel_options_.connect_timeout = options.connect_timeout;
  sentinel_options_.command_timeout = options.command_timeout;
  if (options.master_name.empty()) {
    // A constructor has no result to return, so a bad configuration is kept here and handed out by
    // Current.
    invalid_ =
        base::Error::New("redis: sentinels are set but no master name").WithKind(base::ErrorKind::kInvalid, false);
  }
  for (const std::string& s : options.sentinels) {
    auto e = ParseAddress(s);
    if (!e.ok()) {
      invalid_ = base::Error::Wrap(e.error(), "redis: sentinel");
      break;
    }
    sentinels_.push_back(std::move(*e));
  }
  // The test of invalid_ keeps an earlier, more exact error from being replaced.
  if (!invalid_ && sentinels_.empty()) {
    invalid_ = base::Error::New("redis: no sentinel given").WithKind(base::ErrorKind::kInvalid, false);
  }
}

Discovery::~Discovery() { Stop(); }

// May block until the watcher next looks at stop_: a poll of kWatchPoll when it is listening, or
// up to the connect or command time-out when it is setting up a connection.
void Discovery::Stop() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  // No watcher starts from here on; the one that did is joined once.
  std::call_once(watcher_once_, [] {});
  // The call_once above also waits for a start already under way, so watcher_ is settled by now.
  // The lock lets concurrent callers in one by one, and after the first join the thread is no
  // longer joinable.
  std::lock_guard lock(join_mu_);
  if (watcher_.joinable()) watcher_.join();
}

bool Discovery::pause(milliseconds d) {
  std::unique_lock lock(stop_mu_);
  // wait_for returns the value of stop_, so a stop set before the wait began is seen at once.
  return !stop_cv_.wait_for(lock, d, [this] { return stop_; });
}

base::Result<Discovery::Master> Discovery::Current(const base::CallDeadline& deadline) {
  // Must come before the watcher starts: with no sentinels, watch would take a remainder by zero.
  if (invalid_) return invalid_;
  std::call_once(watcher_once_, [this] {
    try {
      // The exception is caught inside the call, so the once flag counts as used and a failed
      // start is not tried again.
      watcher_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
      // Without the watcher a failover is still found by the failed calls; nothing else is lost.
    }
  });
  {
    std::lock_guard lock(mu_);
    if (master_) return Master{*master_, generation_.load()};
  }
  {
    std::unique_lock ask_lock(ask_mu_);
    // The loop copes with spurious wake-ups and with another waiter taking the flag first. If an
    // ask fails, master_ stays empty and the next waiter asks for itself.
    while (asking_) {
      if (base::CallDeadline::Clock::now() >= deadline.At()) {
        return base::Error::New(fmt::format("redis: asking the sentinels for master \"{}\": deadline exceeded",
                                            options_.master_name))
            .With({.kind = base::ErrorKind::kTimeout, .retryable = true, .outcome = base::Outcome::kNotDone});
      }
      ask_cv_.wait_until(ask_lock, deadline.WakeAt());
    }
    asking_ = true;
  }
  // Clears the flag on every way out, errors included; otherwise the waiters would sit until their
  // deadlines. Locks on mu_ taken below are released before this runs, so mu_ and ask_mu_ are not
  // held together.
  struct AskDone {
    Discovery* d;
    explicit AskDone(Discovery* owner) : d(owner) {}
    AskDone(const AskDone&) = delete;
    AskDone& operator=(const AskDone&) = delete;
    ~AskDone() {
      {
        std::lock_guard lock(d->ask_mu_);
        d->asking_ = false;
      }
      d->ask_cv_.notify_all();
    }
  } ask_done(this);
  // Another caller may have asked meanwhile.
  {
    std::lock_guard lock(mu_);
    if (master_) return Master{*master_, generation_.load()};
  }
  auto found = ask(deadline);
  if (!found.ok()) return found.error();
  std::lock_guard lock(mu_);
  // The watcher may have set a master during the ask, and its news wins. Filling an empty master_
  // leaves the generation alone, as Forget has already raised it.
  if (!master_) master_ = std::move(*found);
  return Master{*master_, generation_.load()};
}

void Discovery::Forget(std::uint64_t generation) {
  std::lock_guard lock(mu_);
  // Several connections may fail under one generation, but the first report alone counts:
  // Forget(1) moves 1 to 2, and a second Forget(1) then changes nothing.
  if (generation_.load() != generation) return;
  master_.reset();
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

void Discovery::switchTo(Endpoint master) {
  std::lock_guard lock(mu_);
  // A repeated announcement of the same address must not raise the generation, which would retire
  // good connections.
  if (master_ && master_->host == master.host && master_->port == master.port) return;
  master_ = std::move(master);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

base::Result<Endpoint> Discovery::ask(const base::CallDeadline& deadline) {
  std::string reasons;
  std::size_t first = 0;
  {
    std::lock_guard lock(mu_);
    first = preferred_;
  }
  for (std::size_t i = 0; i < sentinels_.size(); ++i) {
    // Starts at the preferred sentinel and wraps round: with three sentinels and first 2, the
    // order is 2, 0, 1.
    const std::size_t at = (first + i) % sentinels_.size();
    if (deadline.At() <= Clock::now()) break;
    // The connect time-out covers connecting and asking together, so one silent sentinel need not
    // use up the whole deadline.
    auto r = askOne(sentinels_[at], sooner(deadline, options_.connect_timeout));
    if (r.ok()) {
      std::lock_guard lock(mu_);
      preferred_ = at;
      return r;
    }
    if (!reasons.empty()) reasons += "; ";
    reasons += r.error().Text();
  }
  // No sentinel was tried because the deadline had already passed.
  if (reasons.empty()) reasons = "deadline exceeded";
  base::Error e = unavailable(
      fmt::format("redis: no sentinel gave the address of master \"{}\": {}", options_.master_name, reasons));
  // Cut short by the deadline: what an earlier, whole ask said is worth more than this one.
  if (deadline.At() <= Clock::now()) e = e.WithKind(base::ErrorKind::kTimeout, true);
  return e;
}

base::Result<Endpoint> Discovery::askOne(const Endpoint& sentinel, const base::CallDeadline& deadline) {
  auto conn = Connection::Open(sentinel, sentinel_options_, deadline.At());
  if (!conn.ok()) return conn.error();
  const std::array<std::string_view, 3> args{"SENTINEL", "get-master-addr-by-name", options_.master_name};
  auto r = (*conn)->Command(args.data(), args.size(), deadline);
  if (!r.ok()) return r.error();
  if (r->type == Reply::Type::kError) return unavailable(fmt::format("sentinel {}: {}", sentinel.text, r->str));
  if (r->type == Reply::Type::kNil) {
    return unavailable(fmt::format("sentinel {} knows no master named \"{}\"", sentinel.text, options_.master_name));
  }
  if (r->type != Reply::Type::kArray || r->elements.size() != 2 || r->elements[0].type != Reply::Type::kString ||
      r->elements[1].type != Reply::Type::kString) {
    return unavailable(fmt::format("sentinel {}: unexpected reply to get-master-addr-by-name", sentinel.text));
  }
  auto e = endpointOf(r->elements[0].str, r->elements[1].str);
  if (!e.ok()) return unavailable(fmt::format("sentinel {}: {}", sentinel.text, e.error().Text()));
  return e;
}

base::Result<std::unique_ptr<Connection>> Discovery::Open(const base::CallDeadline& deadline) {
  auto master = Current(deadline);
  if (!master.ok()) return master.error();
  auto conn = Connection::Open(master->endpoint, options_, deadline.At());
  if (!conn.ok()) {
    const base::ErrorKind kind = conn.error().Kind();
    // Errors of other kinds leave the known master in place.
    if (kind == base::ErrorKind::kUnavailable || kind == base::ErrorKind::kTimeout) Forget(master->generation);
    return conn.error();
  }
  const std::array<std::string_view, 1> role{"ROLE"};
  auto r = (*conn)->Command(role.data(), role.size(), deadline);
  if (!r.ok()) {
    Forget(master->generation);
    return r.error();
  }
  // ROLE answers with an array whose first element names the role; a replica says "slave".
  if (r->type != Reply::Type::kArray || r->elements.empty() || r->elements[0].str != "master") {
    Forget(master->generation);
    // A reply that is no array, such as an error, carries its text in str.
    const std::string said = r->type == Reply::Type::kArray && !r->elements.empty() ? r->elements[0].str : r->str;
    return unavailable(fmt::format("redis: {} is not the master of \"{}\" (role {})", master->endpoint.text,
                                   options_.master_name, said));
  }
  (*conn)->set_generation(master->generation);
  // If the master moved while this was opening, the connection carries the older number and no
  // longer matches Generation().
  return conn;
}

void Discovery::watch() {
  const std::array<std::string_view, 2> subscribe{"SUBSCRIBE", kSwitchChannel};
  // Each round takes the next sentinel, so a dead one does not hold the watcher up for good.
  for (std::size_t next = 0;; ++next) {
    {
      std::lock_guard lock(stop_mu_);
      if (stop_) return;
    }
    const Endpoint& sentinel = sentinels_[next % sentinels_.size()];
    auto conn = Connection::Open(sentinel, sentinel_options_, Clock::now() + options_.connect_timeout);
    if (conn.ok()) {
      auto r = (*conn)->Command(subscribe.data(), subscribe.size(),
                                base::CallDeadline(Clock::now() + options_.command_timeout));
      // r does not change in here: the loop ends by a stop or a failed receive.
      while (r.ok()) {
        {
          std::lock_guard lock(stop_mu_);
          if (stop_) return;
        }
        auto pushed = (*conn)->ReceivePushed(kWatchPoll);
        if (!pushed.ok()) break;
        // Nothing came within kWatchPoll; go round to look at stop_ again.
        if (!*pushed) continue;
        const Reply& m = **pushed;
        // ["message", "+switch-master", "<name> <old ip> <old port> <new ip> <new port>"]
        if (m.type != Reply::Type::kArray || m.elements.size() != 3 || m.elements[0].str != "message") continue;
        std::istringstream words(m.elements[2].str);
        std::string name, oldHost, oldPort, host, port;
        // The channel carries the failovers of all masters the sentinel watches, so other names
        // are skipped. From "m a 1 b 2" the new master is host b, port 2.
        if (!(words >> name >> oldHost >> oldPort >> host >> port) || name != options_.master_name) continue;
        if (auto e = endpointOf(host, port); e.ok()) switchTo(std::move(*e));
      }
    }
    // Reached after a failed connect as well as a lost subscription, so unreachable sentinels are
    // not tried in a tight loop.
    if (!pause(kWatchRetry)) return;
  }
}

}  // namespace platform::redis::internal
