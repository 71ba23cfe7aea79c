#pragma once

// What a write does after its commit: for each prefix of the tables it wrote, INCR the generation
// (renewing its 10-minute expiry), then drop the prefix's entries from Redis — every key of the
// pattern "<prefix>:*" by SCAN in the scan mode, the keys of the prefix's index in the index mode —
// and from this process. Runs on a Redis connection taken for this work alone, never across a
// statement. Inside a transaction of the layer it is kept for after the commit, and dropped with a
// rollback.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/error.h"

namespace common::db::internal {

// The prefixes written inside one transaction, dropped once it has committed.
struct AfterCommit {
  std::mutex mu;
  std::vector<std::string> prefixes;
  bool Has(std::string_view prefix);
};
platform::base::Context withAfterCommit(const platform::base::Context& ctx, std::shared_ptr<AfterCommit> after);
std::shared_ptr<AfterCommit> afterCommitOf(const platform::base::Context& ctx);

// Bumps and drops the prefixes now.
platform::base::Error invalidatePrefixes(const platform::base::Context& ctx, const std::vector<std::string>& prefixes);
// What the write hooks call once their statement has run: now, or after the transaction's commit.
// A failure is logged and counted, and comes back marked done: the row stands.
platform::base::Error afterWrite(const platform::base::Context& ctx, const std::vector<std::string>& prefixes);
// The same for a transaction that committed.
platform::base::Error afterCommit(const platform::base::Context& ctx, const std::vector<std::string>& prefixes);

}  // namespace common::db::internal
