#pragma once

// JSON Web Tokens in compact form (RFC 7519) signed with HMAC-SHA2. Only HS256, HS384 and HS512 are
// taken: "none" and every other algorithm are refused from the header alone, before any signature work,
// so a token cannot choose how it is checked. Claims are parsed with exact integers (unsigned 64-bit
// values survive).

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/crypto/crypto.h"

namespace platform::crypto {

using JwtClaims = nlohmann::ordered_json;

// The header {"alg","typ":"JWT"}, the claims as given, and the signature under key.
std::string JwtSign(Hash hash, const JwtClaims& claims, std::string_view key);

// Checks the signature under key in constant time, then "exp" and "nbf" when present with no leeway:
// valid while now < exp and nbf <= now (now in whole seconds since the epoch). Returns the claims, an
// object. Error texts say what failed ("jwt: signature mismatch", "jwt: expired", ...) and never
// repeat the token.
base::Result<JwtClaims> JwtVerify(std::string_view token, std::string_view key, std::int64_t now);

// A signing key prepared once for the three algorithms, for a process that checks many tokens under
// one key: the same checks as JwtVerify without setting the key up on every call. Thread-safe.
class JwtKey {
 public:
  explicit JwtKey(std::string_view key);

  std::string Sign(Hash hash, const JwtClaims& claims) const;
  base::Result<JwtClaims> Verify(std::string_view token, std::int64_t now) const;

 private:
  const HmacKey& of(Hash hash) const;
  HmacKey hs256_, hs384_, hs512_;
};

}  // namespace platform::crypto
