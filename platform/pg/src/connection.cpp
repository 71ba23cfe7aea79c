#include "connection.h"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cstring>
#include <thread>

namespace platform::pg::internal {

namespace {

// Type OIDs of pg_type that come back as something other than text.
constexpr Oid kBool = 16, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

// How long a cancelled statement may take to report back before its connection is given up.
constexpr auto kCancelGrace = std::chrono::seconds(2);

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
  if (sqlstate.substr(0, 2) == "08" || sqlstate.substr(0, 3) == "57P") return base::ErrorKind::kUnavailable;
  if (sqlstate.substr(0, 2) == "42" || sqlstate.substr(0, 2) == "22") return base::ErrorKind::kInvalid;
  if (sqlstate.substr(0, 2) == "28") return base::ErrorKind::kPermission;
  return base::ErrorKind::kUnknown;
}

// The one translation of a server's refusal: its primary message and SQLSTATE. The statement did not
// take effect (a refused statement rolls back), so the failure is definite.
base::Error serverError(const PGresult* r, std::string_view name) {
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  std::string sqlstate = state != nullptr ? state : "";
  std::string message = primary != nullptr ? primary : PQresultErrorMessage(r);
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  base::ErrorDetails d;
  d.kind = kindOf(sqlstate);
  d.sqlstate = sqlstate;
  d.uncertain = false;
  // Serialization failures and deadlocks are worth a retry of the whole transaction.
  d.retryable = sqlstate == "40001" || sqlstate == "40P01";
  return base::Error::New(fmt::format("pg: {}: {} (SQLSTATE {})", name, message, sqlstate)).With(d);
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& link, std::string_view name,
                                                           const base::CallDeadline& deadline) {
  PGconn* c = PQconnectStart(link.c_str());
  if (c == nullptr) return base::Error::New(fmt::format("pg: {}: out of memory for a connection", name));
  std::unique_ptr<Connection> conn(new Connection(c, std::string(name)));
  if (PQstatus(c) == CONNECTION_BAD) {
    return base::Error::New(fmt::format("pg: {}: connect: {}", name, conn->lostText()))
        .With({.kind = base::ErrorKind::kUnavailable, .retryable = true, .uncertain = false});
  }
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) {
      return base::Error::New(fmt::format("pg: {}: connect: {}", name, conn->lostText()))
          .With({.kind = base::ErrorKind::kUnavailable, .retryable = true, .uncertain = false});
    }
    if (!conn->wait(st == PGRES_POLLING_WRITING, deadline)) {
      return base::Error::New(fmt::format("pg: {}: connect: timed out", name))
          .With({.kind = base::ErrorKind::kTimeout, .retryable = true, .uncertain = false});
    }
    st = PQconnectPoll(c);
  }
  // Notices (a DROP ... IF EXISTS that had nothing to drop) are not errors and go nowhere.
  PQsetNoticeProcessor(
      c, [](void*, const char*) {}, nullptr);
  if (PQsetnonblocking(c, 1) != 0) {
    return base::Error::New(fmt::format("pg: {}: connect: cannot switch to non-blocking mode", name));
  }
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

base::Error Connection::lost(std::string_view what, bool sent) {
  broken_ = true;
  // Once the statement has left, the server may have run it: the caller cannot tell.
  return base::Error::New(fmt::format("pg: {}: {}: {}", name_, what, lostText()))
      .With({.kind = base::ErrorKind::kUnavailable, .retryable = !sent, .uncertain = sent});
}

bool Connection::wait(bool for_write, const base::CallDeadline& deadline) {
  const int fd = PQsocket(conn_);
  if (fd < 0) return false;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (deadline.At() <= now) return false;
    // Until the deadline, or a look at a late deadline that may have come sooner meanwhile.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.WakeAt() - now).count();
    pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool Connection::Healthy() {
  if (broken_ || PQstatus(conn_) != CONNECTION_OK) return false;
  const int fd = PQsocket(conn_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) == 0) return true;
  // An idle connection has nothing to read unless the server is closing it (a shut-down, an idle
  // time-out) or sent a notice; read it and look again.
  if (PQconsumeInput(conn_) == 0) return false;
  while (PQisBusy(conn_) == 0) {
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    PQclear(r);
  }
  return PQstatus(conn_) == CONNECTION_OK;
}

bool Connection::InTransaction() const { return PQtransactionStatus(conn_) != PQTRANS_IDLE; }

base::Result<Outcome> Connection::Run(const std::string& text, const std::vector<Value>& args,
                                      const base::CallDeadline& deadline, const std::function<void()>& on_sent) {
  if (broken_) return lost("statement", false);
  std::vector<std::optional<std::string>> params;
  params.reserve(args.size());
  for (const Value& a : args) {
    auto t = a.ParamText();
    if (!t.ok()) return t.error().WithKind(base::ErrorKind::kInvalid);
    params.push_back(std::move(*t));
  }
  std::vector<const char*> values(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) values[i] = params[i] ? params[i]->c_str() : nullptr;

  if (PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                        0) == 0) {
    return lost("send", false);
  }
  bool sent = false;
  for (;;) {
    const int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return lost("send", true);
    if (!wait(true, deadline)) {
      broken_ = true;
      return base::Error::New(fmt::format("pg: {}: statement timed out while sending", name_))
          .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .uncertain = true});
    }
    if (PQconsumeInput(conn_) == 0) return lost("send", true);
  }
  sent = true;
  if (on_sent) on_sent();

  ResultPtr last;
  ResultPtr failed;
  bool cancelled = false;
  base::CallDeadline limit = deadline;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!wait(false, limit)) {
        if (cancelled) {
          broken_ = true;
          return base::Error::New(fmt::format("pg: {}: statement timed out and the cancel was not answered", name_))
              .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .uncertain = true});
        }
        // Past the deadline: ask the server to cancel, then wait a little for it to report back.
        cancelled = true;
        if (PGcancel* c = PQgetCancel(conn_)) {
          // PQcancel has no time-out of its own: a paused server (it takes the connection and never
          // answers) would hold this statement past every deadline. The request goes out on a thread
          // of its own; its answer, if any comes in time, arrives on this connection as 57014.
          std::thread([c] {
            char buf[256];
            PQcancel(c, buf, sizeof buf);
            PQfreeCancel(c);
          }).detach();
        }
        if (deadline.CutOff()) {
          // The work's owner ends it (a shut-down): the statement's answer is not waited for, and the
          // connection, on which it may still run, is given up.
          broken_ = true;
          return base::Error::New(
                     fmt::format("pg: {}: context deadline exceeded while the statement ran (cancel sent)", name_))
              .With({.kind = base::ErrorKind::kTimeout, .retryable = false, .uncertain = true});
        }
        limit = Clock::now() + kCancelGrace;
        continue;
      }
      if (PQconsumeInput(conn_) == 0) return lost("statement", sent);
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
  if (PQstatus(conn_) != CONNECTION_OK) broken_ = true;
  if (failed) {
    // A statement the server cut off because the connection is going away still says why (57P01).
    if (PQresultErrorField(failed.get(), PG_DIAG_SQLSTATE) == nullptr) return lost("statement", sent);
    base::Error e = serverError(failed.get(), name_);
    if (cancelled && e.Details().sqlstate == "57014") {
      return base::Error::Wrap(e, fmt::format("pg: {}: statement timed out", name_))
          .With({.kind = base::ErrorKind::kTimeout});
    }
    return e;
  }
  if (!last) return lost("statement", sent);
  Outcome out;
  out.rows = toRows(last.get());
  const char* tuples = PQcmdTuples(last.get());
  if (tuples != nullptr && *tuples != '\0') {
    std::from_chars(tuples, tuples + std::strlen(tuples), out.affected);
  }
  return out;
}

}  // namespace platform::pg::internal
