#pragma once

#include <chrono>
#include <functional>
#include <memory>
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

using Clock = std::chrono::steady_clock;

// A statement's outcome: the rows it returned and the server's count of affected rows.
struct Outcome {
  Rows rows;
  std::int64_t affected = 0;
};

// One libpq connection, used by one caller at a time (the pool lends it). Every wait on the server is
// bounded by a deadline; a statement past its deadline is cancelled, and a connection that cannot be
// trusted afterwards is marked broken.
class Connection {
 public:
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& link, std::string_view name,
                                                        const base::CallDeadline& deadline);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the statement ("?" already numbered) with its parameters and waits for the outcome; `sent`,
  // when given, is called once the statement has gone out.
  base::Result<Outcome> Run(const std::string& text, const std::vector<Value>& args, const base::CallDeadline& deadline,
                            const std::function<void()>& sent = {});

  bool broken() const { return broken_; }
  // False when an idle connection can no longer be used: the server closed it or said something.
  bool Healthy();
  // Inside a transaction block (or a failed one) rather than idle.
  bool InTransaction() const;

 private:
  Connection(pg_conn* conn, std::string name) : conn_(conn), name_(std::move(name)) {}
  base::Error lost(std::string_view what, bool sent);
  std::string lostText() const;
  bool wait(bool for_write, const base::CallDeadline& deadline);

  pg_conn* conn_;
  std::string name_;
  bool broken_ = false;
};

}  // namespace platform::pg::internal
