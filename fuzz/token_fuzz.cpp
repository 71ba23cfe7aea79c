// Input: anything a client or the token record may carry. Drives every decoding step of a login token:
// standard Base64 (the client token), AES-256-CBC with its padding and the login id split, the record
// JSON, the compact signed token with its header, signature and claims, and the claims' "Data" as a
// User. Accepted Base64 must be the canonical text of its bytes; a token this code signs must verify.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/beans/module_tenant.h"
#include "common/utils/token.h"
#include "platform/crypto/crypto.h"
#include "platform/crypto/web_token.h"

namespace {

volatile std::size_t sink;

// The record as the full JSON parser reads it: what the one-pass reader must agree with.
std::optional<common::utils::TokenRecord> referenceRecord(std::string_view value) {
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto jwt = j.find("jwtToken");
  auto id = j.find("uuId");
  if (jwt == j.end() || id == j.end() || !jwt->is_string() || !id->is_string()) return std::nullopt;
  return common::utils::TokenRecord{jwt->get<std::string>(), id->get<std::string>()};
}

const common::utils::TokenCodec& codec() {
  static const common::utils::TokenCodec c(
      {"fz:", "0123456789abcdef0123456789abcdef", "fedcba9876543210", "sign-key-14byt"});
  return c;
}

void claims(std::string_view jwt) {
  auto c = codec().Verify(jwt, 1700000000);
  if (!c.ok()) {
    sink = c.error().Text().size();
    return;
  }
  if (!c->is_object()) std::abort();
  if (auto data = c->find("Data"); data != c->end() && !data->is_null()) {
    common::beans::User u;
    sink = platform::record::Decode(*data, u, "").IsNil() ? u.UserName.size() : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto b = platform::crypto::Base64Decode(in); b && platform::crypto::Base64Encode(*b) != in) std::abort();
  if (auto b = platform::crypto::Base64UrlDecode(in); b && platform::crypto::Base64UrlEncode(*b) != in) std::abort();

  // The client token as it arrives, and the input as the plaintext of one (so decryption succeeds and
  // the split and padding see arbitrary lengths).
  if (auto login = codec().Decode(in); login.ok() && login->loginId.size() != common::utils::kLoginIdSize) std::abort();
  const auto& s = codec().Settings();
  auto cipher = platform::crypto::Aes256CbcEncrypt(in, s.encryptKey, s.iv);
  if (!cipher.ok()) std::abort();
  auto login = codec().Decode(platform::crypto::Base64Encode(*cipher));
  if (login.ok() != (in.size() >= common::utils::kLoginIdSize)) std::abort();
  if (login.ok() && login->userKey + login->loginId != in) std::abort();

  auto record = common::utils::ParseTokenRecord(in);
  auto reference = referenceRecord(in);
  if (record.has_value() != reference.has_value() ||
      (record && (record->jwtToken != reference->jwtToken || record->uuId != reference->uuId))) {
    std::abort();
  }
  if (record) claims(record->jwtToken);
  claims(in);
  // The prepared key and the one-off function agree.
  if (codec().Verify(in, 1700000000).ok() != platform::crypto::JwtVerify(in, s.signKey, 1700000000).ok()) std::abort();

  // Claims this code signs verify unless their own dates refuse them.
  auto j = platform::crypto::JwtClaims::parse(in, nullptr, false);
  if (!j.is_discarded() && j.is_object() && !j.contains("exp") && !j.contains("nbf")) {
    if (!codec().Verify(platform::crypto::JwtSign(platform::crypto::Hash::kSha512, j, s.signKey), 0).ok()) std::abort();
  }
  return 0;
}
