#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/base/result.h"
#include "platform/pg/model.h"
#include "platform/pg/value.h"

struct pg_conn;
struct pg_result;

namespace platform::pg::internal {

class Canceller;

using Clock = std::chrono::steady_clock;

// A statement's outcome: the rows it returned and the server's count of affected rows.
struct Outcome {
  Rows rows;
  std::int64_t affected = 0;
};

// The servers of one Database that were seen going away (shut down, crashed, unreachable, turned
// read-only): each has an epoch, raised by every such sighting, and a connection opened under an older
// epoch of its server is not used again. Thread-safe.
class ServerBook {
 public:
  std::uint64_t Epoch(const std::string& server) const;
  void Gone(const std::string& server);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint64_t, std::less<>> epochs_;
};

// What a connection shares with its Database.
struct ConnectionSettings {
  std::shared_ptr<Canceller> canceller;
  std::shared_ptr<ServerBook> servers;
  // How long a statement past its deadline waits for the server to answer its cancel.
  std::chrono::milliseconds cancel_grace{10000};
};

// One libpq connection, used by one caller at a time (the pool lends it). Every wait on the server is
// bounded by a deadline; a statement past its deadline is cancelled, and a connection that had a cancel
// sent, or cannot be trusted otherwise, is marked broken and never lent again.
class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& link, std::string_view name,
                                                        const base::CallDeadline& deadline,
                                                        ConnectionSettings settings);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the statement ("?" already numbered) with its parameters and waits for the outcome; `sent`,
  // when given, is called once the statement has gone out.
  base::Result<Outcome> Run(const std::string& text, const std::vector<Value>& args, const base::CallDeadline& deadline,
                            const std::function<void()>& sent = {});

  bool broken() const { return broken_; }
  // Its server was seen going away since this connection was opened (through any connection).
  bool Stale() const;
  // False when an idle connection can no longer be used: the server closed it or said something.
  bool Healthy();
  // Inside a transaction block (or a failed one) rather than idle.
  bool InTransaction() const;
  // host:port of the server it reached.
  const std::string& server() const { return server_; }

 private:
  Connection(pg_conn* conn, std::string name, ConnectionSettings settings)
      : conn_(conn), name_(std::move(name)), settings_(std::move(settings)) {}
  base::Error lost(std::string_view what, bool sent);
  base::Error refused(const pg_result* r, bool cancelled);
  std::string lostText() const;
  bool wait(bool for_write, const base::CallDeadline& deadline);
  int poll(bool for_write, Clock::time_point until);
  void serverGone();

  pg_conn* conn_;
  std::string name_;
  ConnectionSettings settings_;
  std::string server_;
  std::uint64_t epoch_ = 0;
  std::string last_notice_;  // SQLSTATE of a FATAL that reached it while idle (libpq's notice receiver)
  bool broken_ = false;
};

}  // namespace platform::pg::internal
