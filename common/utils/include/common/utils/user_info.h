#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "common/beans/module_tenant.h"
#include "platform/base/context.h"
#include "platform/base/result.h"

namespace common::utils {

// The caller of ctx, resolved afresh on every call, first match wins:
//   1. the context value "user": a beans::User, or a JSON object (platform::record::Json, nlohmann::json
//      or JSON text in a std::string) with the User's keys;
//   2. the request's "X-User-Info" header (JSON of a User), only when the connection's peer is one of
//      gateway.trustedAddresses; forwarding headers never count. Its number fields are read exactly (a
//      JSON integer within the field's range); the header sent more than once is refused;
//   3. the context value "token" (a std::string), looked up and verified, "exp" required;
//   4. the request's token ("Authorization: Bearer ...", then the parameter, then the cookie "token").
// The token settings (token.*) are read on the first call that needs them; a failed read is tried
// again on the next call. Errors carry no code and never repeat a token, a key or a record value.
// Thread-safe.
platform::base::Result<beans::User> GetUserInfo(const platform::base::Context& ctx);

// The User of a JSON text, as GetUserInfo reads the header and a context value of JSON text: a number
// field takes only a JSON integer without fraction or exponent within its range, else the error reads
// "<member>: <value as sent> is not an integer in [<min>, <max>]".
platform::base::Result<beans::User> UserFromJson(std::string_view text);

namespace testing {
// UserFromJson through the full JSON parser alone, which the one-pass reading must agree with.
platform::base::Result<beans::User> UserFromJsonParsed(std::string_view text);
// Replaces the clock that "exp" and "nbf" are checked against (seconds since the epoch); an empty
// function restores the system clock. Not for use while other threads resolve callers.
void SetClock(std::function<std::int64_t()> now);
// Forgets the token component so that the next call reads the settings again.
void ResetTokenComponent();
}  // namespace testing

}  // namespace common::utils
