#pragma once

// The login service's tokens: what a client sends (Base64 of the AES-256-CBC ciphertext of user key +
// login id), the record kept under keyPrefix + user key ({"jwtToken","uuId"}) and the signed token in
// it. Pure code: the Redis lookup lives with GetUserInfo.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.h"
#include "platform/config/config.h"
#include "platform/crypto/web_token.h"

namespace common::utils {

// The login id is this long, always: the plaintext's last bytes.
inline constexpr std::size_t kLoginIdSize = 32;

// The settings of the token component; their values must equal those of the login service.
struct TokenSettings {
  std::string keyPrefix;   // token.keyPrefix: put in front of the user key
  std::string encryptKey;  // token.encryptKey: 32 characters, the raw AES-256 key bytes
  std::string iv;          // token.iv: 16 bytes
  std::string signKey;     // token.signKey: the HMAC key of the signed token

  // From the token.* keys of a configuration snapshot. The error names the first bad setting, never
  // its value ("token.iv must be 16 bytes").
  static platform::base::Result<TokenSettings> From(const platform::config::Value& root);
};

struct TokenLogin {
  std::string userKey;
  std::string loginId;
};

struct TokenRecord {
  std::string jwtToken;
  std::string uuId;
};

class TokenCodec {
 public:
  explicit TokenCodec(TokenSettings settings) : s_(std::move(settings)), sign_(s_.signKey) {}

  // The token a client sends for this login. loginId must be kLoginIdSize bytes.
  platform::base::Result<std::string> Encode(std::string_view userKey, std::string_view loginId) const;
  // The login a token names. Errors: "decrypt Token empty", "decode error" (not Base64), "decrypt error"
  // (not a whole number of blocks, bad padding, plaintext shorter than a login id).
  platform::base::Result<TokenLogin> Decode(std::string_view token) const;
  // The Redis key of a user's token record.
  std::string RecordKey(std::string_view userKey) const { return s_.keyPrefix + std::string(userKey); }
  // The signed token's claims, checked under the signing key at now (seconds since the epoch).
  platform::base::Result<platform::crypto::JwtClaims> Verify(std::string_view jwt, std::int64_t now) const;

  const TokenSettings& Settings() const { return s_; }

 private:
  TokenSettings s_;
  platform::crypto::JwtKey sign_;
};

// The record of a stored value; nullopt when it is not a JSON object with text "jwtToken" and "uuId".
// Records as the login service writes them (plain ASCII strings) are read in one pass without building
// a JSON tree; any other text goes through the full JSON parser, with the same result.
std::optional<TokenRecord> ParseTokenRecord(std::string_view value);
std::string TokenRecordJson(const TokenRecord& record);

}  // namespace common::utils
