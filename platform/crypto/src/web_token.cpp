/*
 * Signs and verifies JSON Web Tokens with HMAC over SHA-256, SHA-384 or SHA-512. The two templates
 * hold the token logic and take the MAC as a callable, so the one-off functions, which key it on
 * each call, and the class with three prepared keys behave alike. Verification runs in a fixed
 * order: split, header, algorithm, signature, and only then claims and dates. The caller passes
 * the current time in.
 */
#include "platform/crypto/web_token.h"

#include <optional>

namespace platform::crypto {

namespace {

// Names match exactly, case included, so "none", "hs256" or an absent alg give nullopt, which
// verify reports as a refused algorithm.
std::optional<Hash> hashOf(const JwtClaims& header) {
  auto alg = header.find("alg");
  // The type is tested first because get_ref throws on a value that is not a string.
  if (alg == header.end() || !alg->is_string()) return std::nullopt;
  const auto& name = alg->get_ref<const std::string&>();
  if (name == "HS256") return Hash::kSha256;
  if (name == "HS384") return Hash::kSha384;
  if (name == "HS512") return Hash::kSha512;
  return std::nullopt;
}

std::string_view algName(Hash h) {
  switch (h) {
    case Hash::kSha256: return "HS256";
    case Hash::kSha384: return "HS384";
    case Hash::kSha512: return "HS512";
  }
  return "HS256";
}

std::optional<JwtClaims> jsonObject(std::string_view b64) {
  auto raw = Base64UrlDecode(b64);
  if (!raw) return std::nullopt;
  // The final false turns exceptions off: bad JSON comes back as a discarded value.
  JwtClaims j = JwtClaims::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A NumericDate against now: -1 when the date is before now, 0 at now, 1 after; nullopt when it is not a
// number. Integers compare exactly; fractional dates (allowed by RFC 7519) compare as doubles.
std::optional<int> compareDate(const JwtClaims& date, std::int64_t now) {
  // Must come before the signed branch, because is_number_integer also holds for unsigned values:
  // 18446744073709551615 read as int64 would become -1, long past.
  if (date.is_number_unsigned()) {
    const auto v = date.get<std::uint64_t>();
    // A negative now lies before every unsigned date; cast to unsigned it would look huge instead.
    if (now < 0 || v > static_cast<std::uint64_t>(now)) return 1;
    return v == static_cast<std::uint64_t>(now) ? 0 : -1;
  }
  if (date.is_number_integer()) {
    const auto v = date.get<std::int64_t>();
    return v > now ? 1 : v == now ? 0 : -1;
  }
  if (date.is_number_float()) {
    const double v = date.get<double>();
    const auto n = static_cast<double>(now);
    return v > n ? 1 : v == n ? 0 : -1;
  }
  return std::nullopt;
}

template <class Mac>
std::string sign(Hash hash, const JwtClaims& claims, const Mac& mac) {
  const JwtClaims header = {{"alg", algName(hash)}, {"typ", "JWT"}};
  // The MAC covers the encoded text, so verify can check the characters as received without
  // dumping the JSON again.
  std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  const std::string sig = mac(hash, input);
  return input + "." + Base64UrlEncode(sig);
}

// mac(hash, input) is the HMAC of input under the key.
template <class Mac>
base::Result<JwtClaims> verify(std::string_view token, std::int64_t now, const Mac& mac) {
  const auto dot1 = token.find('.');
  // Without a first dot npos is passed on, since npos + 1 would wrap to 0 and search from the
  // start. The next test then covers both cases.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Error::Plain("jwt: not three dot-separated parts");
  }
  auto header = jsonObject(token.substr(0, dot1));
  if (!header) return base::Error::Plain("jwt: malformed header");
  // The algorithm is settled before anything is computed: a token never picks a weaker check.
  const auto hash = hashOf(*header);
  if (!hash) return base::Error::Plain("jwt: algorithm refused");
  const auto sig = Base64UrlDecode(token.substr(dot2 + 1));
  if (!sig) return base::Error::Plain("jwt: malformed signature");
  // The signed text runs up to the second dot, without it. A signature of the wrong length fails
  // here as a mismatch too.
  if (!ConstantTimeEqual(mac(*hash, token.substr(0, dot2)), *sig)) {
    return base::Error::Plain("jwt: signature mismatch");
  }
  // Claims are parsed only once the signature has matched.
  auto claims = jsonObject(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!claims) return base::Error::Plain("jwt: malformed claims");
  if (auto exp = claims->find("exp"); exp != claims->end()) {
    auto c = compareDate(*exp, now);
    if (!c) return base::Error::Plain("jwt: exp is not a number");
    // The token ends at exp itself: exp 100 passes at 99 and fails at 100.
    if (*c <= 0) return base::Error::Plain("jwt: expired");
  }
  if (auto nbf = claims->find("nbf"); nbf != claims->end()) {
    auto c = compareDate(*nbf, now);
    if (!c) return base::Error::Plain("jwt: nbf is not a number");
    // nbf is inclusive: nbf 100 fails at 99 and passes at 100.
    if (*c > 0) return base::Error::Plain("jwt: not valid yet");
  }
  return std::move(*claims);
}

}  // namespace

std::string JwtSign(Hash hash, const JwtClaims& claims, std::string_view key) {
  return sign(hash, claims, [key](Hash h, std::string_view in) { return Hmac(h, key, in); });
}

base::Result<JwtClaims> JwtVerify(std::string_view token, std::string_view key, std::int64_t now) {
  return verify(token, now, [key](Hash h, std::string_view in) { return Hmac(h, key, in); });
}

// All three are keyed up front, as the algorithm to check with is known only once a token's header
// is read.
JwtKey::JwtKey(std::string_view key)
    : hs256_(Hash::kSha256, key), hs384_(Hash::kSha384, key), hs512_(Hash::kSha512, key) {}

const HmacKey& JwtKey::of(Hash hash) const {
  return hash == Hash::kSha256 ? hs256_ : hash == Hash::kSha384 ? hs384_ : hs512_;
}

std::string JwtKey::Sign(Hash hash, const JwtClaims& claims) const {
  return sign(hash, claims, [this](Hash h, std::string_view in) { return of(h).Sign(in); });
}

base::Result<JwtClaims> JwtKey::Verify(std::string_view token, std::int64_t now) const {
  return verify(token, now, [this](Hash h, std::string_view in) { return of(h).Sign(in); });
}

}  // namespace platform::crypto
