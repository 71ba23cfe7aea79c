#pragma once

// The caller of a statement, resolved once: DB(ctx) resolves it to choose the group, and a model made
// from that handle with a context of the same caller carries the outcome to its hooks, which would
// otherwise resolve it again (a header parse, or a token lookup in Redis).

#include <memory>
#include <string>
#include <string_view>

#include "common/beans/module_tenant.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace common::db::internal {

using Caller = std::shared_ptr<const platform::base::Result<beans::User>>;

// ctx with the resolved caller attached.
platform::base::Context withCaller(const platform::base::Context& ctx, Caller caller);
// The caller attached to ctx, else GetUserInfo(ctx).
platform::base::Result<beans::User> callerOf(const platform::base::Context& ctx);
// True when the two contexts hold the very same inputs GetUserInfo reads (the "user" and "token"
// values and the request), so that it gives both the same caller.
bool sameCaller(const platform::base::Context& a, const platform::base::Context& b);

// ctx with the database group its models run on, for the digest of their cached reads.
platform::base::Context withGroup(const platform::base::Context& ctx, std::string group);
// The group withGroup attached, else "".
std::string_view groupOf(const platform::base::Context& ctx);

}  // namespace common::db::internal
