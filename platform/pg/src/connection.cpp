#include "connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cstring>

#include "canceller.h"

namespace platform::pg::internal {

namespace {

// Type OIDs of pg_type that come back as something other than text.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// How often a statement waiting for its cancel's answer looks at the cancel's progress.
constexpr auto kCancelLook = std::chrono::milliseconds(20);

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

Value columnValue(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col) != 0) return {};
  const char* s = PQgetvalue(r, row, col);
  const std::size_t n = static_cast<std::size_t>(PQgetlength(r, row, col));
  switch (PQftype(r, col)) {
    case kBool: return Value(n > 0 && s[0] == 't');
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
    case kNumeric: {
      std::int64_t i = 0;
      auto [p, ec] = std::from_chars(s, s + n, i);
      if (ec == std::errc() && p == s + n) return Value(i);
      if (PQftype(r, col) != kNumeric) return Value(std::string(s, n));
      [[fallthrough]];
    }
    case kFloat4:
    case kFloat8: {
      // from_chars of double is not in libstdc++ 12 for every target; strtod on a NUL-terminated copy.
      const std::string text(s, n);
      char* end = nullptr;
      const double d = std::strtod(text.c_str(), &end);
      if (end == text.c_str() + text.size()) return Value(d);
      return Value(text);  // NaN/Infinity spellings and the like stay text
    }
    default: return Value(std::string(s, n));
  }
}

Rows toRows(const PGresult* r) {
  Rows rows;
  const int nrows = PQntuples(r);
  const int ncols = PQnfields(r);
  rows.reserve(static_cast<std::size_t>(nrows));
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(ncols));
  for (int c = 0; c < ncols; ++c) names.emplace_back(PQfname(r, c));
  for (int i = 0; i < nrows; ++i) {
    Row row;
    for (int c = 0; c < ncols; ++c) row.Set(names[static_cast<std::size_t>(c)], columnValue(r, i, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

base::ErrorKind kindOf(std::string_view sqlstate) {
  if (sqlstate == "57014") return base::ErrorKind::kTimeout;
  if (sqlstate.substr(0, 2) == "23") return base::ErrorKind::kConflict;
  if (sqlstate.substr(0, 2) == "08" || sqlstate.substr(0, 3) == "57P" || sqlstate == "25006") {
    return base::ErrorKind::kUnavailable;
  }
  if (sqlstate.substr(0, 2) == "42" || sqlstate.substr(0, 2) == "22") return base::ErrorKind::kInvalid;
  if (sqlstate.substr(0, 2) == "28") return base::ErrorKind::kPermission;
  return base::ErrorKind::kUnknown;
}

// The server ends the session over it: shut down (57P01), crashed (57P02), starting or stopping
// (57P03), or a connection exception of class 08.
bool endsSession(std::string_view sqlstate) {
  return sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03" || sqlstate.substr(0, 2) == "08";
}

// The server takes no writes (a standby, or one turned read-only): its connections are of no use to
// this pool, which only ever writes through a read-write server.
bool readOnly(std::string_view sqlstate) { return sqlstate == "25006"; }

// What a failed statement did to the database. Not done: nothing changed (the server refused it, or it
// never left). Unknown: it left and no answer says whether it took effect.
base::ErrorDetails notDone(base::ErrorDetails d) {
  d.outcome = base::Outcome::kNotDone;
  return d;
}
base::ErrorDetails unknown(base::ErrorDetails d) {
  d.outcome = base::Outcome::kUnknown;
  d.retryable = false;
  return d;
}

std::string sqlstateOf(const PGresult* r) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

// The one translation of a server's refusal: its primary message and SQLSTATE, and what it did.
base::Error serverError(const PGresult* r, std::string_view name) {
  std::string sqlstate = sqlstateOf(r);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string message = primary != nullptr ? primary : PQresultErrorMessage(r);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  base::ErrorDetails d;
  d.kind = kindOf(sqlstate);
  d.sqlstate = sqlstate;
  // Serialization failures and deadlocks are worth a retry of the whole transaction; a read-only
  // server, of the statement on a server that takes writes.
  d.retryable = sqlstate == "40001" || sqlstate == "40P01" || readOnly(sqlstate);
  // A refused statement rolls back: nothing changed. A session the server ended under a statement in
  // flight is another matter: it may have ended it after a commit it had made, and the answer that
  // would say so is lost with the session.
  d = endsSession(sqlstate) ? unknown(d) : notDone(d);
  return base::Error::New(fmt::format("pg: {}: {} (SQLSTATE {})", name, message, sqlstate)).With(d);
}

// Keeps the SQLSTATE of a FATAL message that reaches an idle connection (libpq hands those to the
// notice receiver): the server is ending the session, and says why. Plain notices are dropped.
void noticeReceiver(void* arg, const PGresult* r) {
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity != nullptr && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
    *static_cast<std::string*>(arg) = sqlstateOf(r);
  }
}

}  // namespace

std::uint64_t ServerBook::Epoch(const std::string& server) const {
  std::lock_guard lock(mu_);
  auto it = epochs_.find(server);
  return it != epochs_.end() ? it->second : 0;
}

void ServerBook::Gone(const std::string& server) {
  std::lock_guard lock(mu_);
  ++epochs_[server];
}

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& link, std::string_view name,
                                                           const base::CallDeadline& deadline,
                                                           ConnectionSettings settings) {
  // Nothing has been sent when a connection fails: a statement waiting for it is not done.
  const base::ErrorDetails down{
      .kind = base::ErrorKind::kUnavailable, .retryable = true, .outcome = base::Outcome::kNotDone};
  PGconn* c = PQconnectStart(link.c_str());
  if (c == nullptr) return base::Error::New(fmt::format("pg: {}: out of memory for a connection", name));
  std::unique_ptr<Connection> conn(new Connection(c, std::string(name), std::move(settings)));
  if (PQstatus(c) == CONNECTION_BAD) {
    return base::Error::New(fmt::format("pg: {}: connect: {}", name, conn->lostText())).With(down);
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      return base::Error::New(fmt::format("pg: {}: connect: {}", name, conn->lostText())).With(down);
    }
    if (!conn->wait(st == PGRES_POLLING_WRITING, deadline)) {
      return base::Error::New(fmt::format("pg: {}: connect: timed out", name))
          .With({.kind = base::ErrorKind::kTimeout, .retryable = true, .outcome = base::Outcome::kNotDone});
    }
    st = PQconnectPoll(c);
  }
  // Notices (a DROP ... IF EXISTS that had nothing to drop) are not errors and go nowhere; only the
  // SQLSTATE of the last one is kept, for an idle connection the server ends.
  PQsetNoticeReceiver(c, noticeReceiver, &conn->last_notice_);
  if (PQsetnonblocking(c, 1) != 0) {
    return base::Error::New(fmt::format("pg: {}: connect: cannot switch to non-blocking mode", name))
        .WithOutcome(base::Outcome::kNotDone);
  }
  const char* host = PQhost(c);
  const char* port = PQport(c);
  conn->server_ = fmt::format("{}:{}", host != nullptr ? host : "", port != nullptr ? port : "");
  if (conn->settings_.servers) conn->epoch_ = conn->settings_.servers->Epoch(conn->server_);
  return conn;
}

Connection::~Connection() { PQfinish(conn_); }

std::string Connection::lostText() const {
  std::string m = PQerrorMessage(conn_);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  // libpq's texts name host and port, never the password; several lines become one.
  for (char& ch : m) {
    if (ch == '\n') ch = ' ';
  }
  return m.empty() ? std::string("connection lost") : m;
}

void Connection::serverGone() {
  broken_ = true;
  if (settings_.servers) settings_.servers->Gone(server_);
}

bool Connection::Stale() const { return settings_.servers && settings_.servers->Epoch(server_) != epoch_; }

base::Error Connection::lost(std::string_view what, bool sent) {
  serverGone();
  // Once the statement has left, the server may have run it: the caller cannot tell.
  base::ErrorDetails d{.kind = base::ErrorKind::kUnavailable, .retryable = !sent};
  return base::Error::New(fmt::format("pg: {}: {}: {}", name_, what, lostText())).With(sent ? unknown(d) : notDone(d));
}

base::Error Connection::refused(const PGresult* r, bool cancelled) {
  const std::string sqlstate = sqlstateOf(r);
  if (endsSession(sqlstate) || readOnly(sqlstate)) serverGone();
  base::Error e = serverError(r, name_);
  if (cancelled && sqlstate == "57014") {
    // The cancel was answered: the statement stopped and rolled back.
    return base::Error::Wrap(e, fmt::format("pg: {}: statement timed out", name_))
        .With(notDone({.kind = base::ErrorKind::kTimeout, .retryable = false}));
  }
  return e;
}

bool Connection::wait(bool for_write, const base::CallDeadline& deadline) {
  for (;;) {
    if (deadline.At() <= Clock::now()) return false;
    // Until the deadline, or a look at a late deadline that may have come sooner meanwhile.
    const int n = poll(for_write, deadline.WakeAt());
    if (n > 0) return true;
    if (n < 0) return false;
  }
}

int Connection::poll(bool for_write, Clock::time_point until) {
  const int fd = PQsocket(conn_);
  if (fd < 0) return -1;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (until <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

bool Connection::Healthy() {
  if (broken_ || Stale() || PQstatus(conn_) != CONNECTION_OK) return false;
  const int fd = PQsocket(conn_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  // An idle connection has nothing to read unless the server is closing it (a shut-down, an idle
  // time-out) or sent a notice; read it and look again.
  last_notice_.clear();
  bool ok = PQconsumeInput(conn_) != 0;
  while (ok && PQisBusy(conn_) == 0) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    PQclear(r);
  }
  // The FATAL that ends a session may come before the end of the connection is seen.
  if (ok && PQstatus(conn_) == CONNECTION_OK && last_notice_.empty()) return true;
  // Ended by the server. Unless it said it ended only this session (an idle time-out), the server
  // itself is going away and its other connections are dropped with this one.
  if (last_notice_ != "57P05" && last_notice_ != "25P03") serverGone();
  broken_ = true;
  return false;
}

bool Connection::InTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

base::Result<Outcome> Connection::Run(const std::string& text, const std::vector<Value>& args,
                                      const base::CallDeadline& deadline, const std::function<void()>& on_sent) {
  if (broken_) {
    return base::Error::New(fmt::format("pg: {}: statement: the connection was given up", name_))
        .With(notDone({.kind = base::ErrorKind::kUnavailable, .retryable = true}));
  }
  std::vector<std::optional<std::string>> params;
  params.reserve(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    auto t = args[i].ParamText();
    if (!t.ok()) return t.error().With(notDone({.kind = base::ErrorKind::kInvalid, .retryable = false}));
    // libpq takes parameters as C strings: a NUL would end the text there without a word.
    if (*t && args[i].AsString() != nullptr && (*t)->find('\0') != std::string::npos) {
      return base::Error::New(fmt::format("pg: text parameter ${} holds a NUL byte", i + 1))
          .With(notDone({.kind = base::ErrorKind::kInvalid, .retryable = false}));
    }
    params.push_back(std::move(*t));
  }
  std::vector<const char*> values(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) values[i] = params[i] ? params[i]->c_str() : nullptr;

  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                        0) == 0) {
    return lost("send", false);
  }
  for (;;) {
    const int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return lost("send", true);
    if (!wait(true, deadline)) {
      broken_ = true;
      return base::Error::New(fmt::format("pg: {}: statement timed out while sending", name_))
          .With(unknown({.kind = base::ErrorKind::kTimeout}));
    }
    if (PQconsumeInput(conn_) == 0) return lost("send", true);
  }
  if (on_sent) on_sent();

  ResultPtr last;
  ResultPtr failed;
  // Set once the deadline passed and a cancel was asked for. From then on the connection is not lent
  // again: a cancel that reaches the server late would stop whatever it runs next.
  std::shared_ptr<CancelRequest> cancel;
  std::optional<base::CallDeadline> grace;
  auto timedOut = [&](std::string_view why) {
    if (cancel) cancel->Withdraw();
    return base::Error::New(fmt::format("pg: {}: {}", name_, why)).With(unknown({.kind = base::ErrorKind::kTimeout}));
  };
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!cancel) {
        if (!wait(false, deadline)) {
          broken_ = true;
          cancel = settings_.canceller ? settings_.canceller->Send(conn_) : nullptr;
          if (!cancel) return timedOut("statement timed out (no cancel could be sent)");
          if (deadline.CutOff()) {
            // The work's owner ends it (a shut-down): the answer is not waited for.
            return timedOut("context deadline exceeded while the statement ran (cancel sent)");
          }
          // The answer to the cancel says what happened; it is waited for within the grace, which the
          // owner's stop still ends.
          grace = deadline.Moved(Clock::now() + settings_.cancel_grace);
          continue;
        }
      } else {
        const int n = poll(false, std::min(grace->WakeAt(), Clock::now() + kCancelLook));
        if (n < 0) return lost("statement", true);
        if (n == 0) {
          const CancelRequest::State st = cancel->state();
          if (st == CancelRequest::State::kFailed) {
            return timedOut("statement timed out and its cancel could not reach the server");
          }
          if (st == CancelRequest::State::kDropped ||
              (st == CancelRequest::State::kQueued && Clock::now() >= cancel->start_by() && cancel->Withdraw())) {
            return timedOut("statement timed out and its cancel was not sent (every canceller busy)");
          }
          if (Clock::now() >= grace->At()) return timedOut("statement timed out and the cancel was not answered");
          continue;
        }
      }
      if (PQconsumeInput(conn_) == 0) return lost("statement", true);
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    const ExecStatusType s = PQresultStatus(r);
    if (s == PGRES_FATAL_ERROR || s == PGRES_NONFATAL_ERROR || s == PGRES_BAD_RESPONSE) {
      if (!failed)
        failed.reset(r);
      else
        PQclear(r);
      continue;
    }
    last.reset(r);
  }
  // The answer came: a cancel still waiting for a worker is not sent.
  if (cancel) cancel->Withdraw();
  if (PQstatus(conn_) != CONNECTION_OK) serverGone();
  if (failed) {
    // An error libpq made itself (the connection broke under the statement) has no SQLSTATE.
    if (PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE) == nullptr) return lost("statement", true);
    return refused(failed.get(), cancel != nullptr);
  }
  if (!last) return lost("statement", true);
  Outcome out;
  out.rows = toRows(last.get());
  const char* tuples = PQcmdTuples(last.get());
  if (tuples != nullptr && *tuples != '\0') {
    std::from_chars(tuples, tuples + std::strlen(tuples), out.affected);
  }
  return out;
}

}  // namespace platform::pg::internal
