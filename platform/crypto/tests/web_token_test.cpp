/*
 * Tests JWT signing, verification and the refusals. Tokens are a fixed sample, come from the
 * signing functions or are put together by hand from encoded parts. Time is passed in as a plain
 * number, so no result depends on the clock. Refusals are matched by a piece of the error text,
 * which shows the step at which verification stopped.
 */
#include "platform/crypto/web_token.h"

#include <gtest/gtest.h>

namespace {

using namespace platform::crypto;

// Encodes raw JSON as one token part, which allows headers that JwtSign would not write.
std::string part(const std::string& json) { return Base64UrlEncode(json); }

TEST(Jwt, VerifiesAKnownHs256Token) {
  const char* token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0IjoxNTE2MjM5MDIyfQ."
      "SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  auto c = JwtVerify(token, "your-256-bit-secret", 0);
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ((*c)["name"], "John Doe");
  // The key differs only in the case of its last letter, enough to change the MAC.
  EXPECT_FALSE(JwtVerify(token, "your-256-bit-secreT", 0).ok());
}

TEST(Jwt, SignsAndVerifiesEachHmacAlgorithmWithExactNumbers) {
  // The first number is the largest 64-bit unsigned value and the second is 2^53 + 1, the first
  // whole number a double cannot hold. A detour through double would change both.
  JwtClaims claims = {{"Data", {{"tenantId", 18446744073709551615ULL}, {"id", 9007199254740993ULL}}}};
  for (Hash h : {Hash::kSha256, Hash::kSha384, Hash::kSha512}) {
    auto c = JwtVerify(JwtSign(h, claims, "k"), "k", 0);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    EXPECT_EQ((*c)["Data"]["tenantId"].get<std::uint64_t>(), 18446744073709551615ULL);
    EXPECT_EQ((*c)["Data"]["id"].get<std::uint64_t>(), 9007199254740993ULL);
  }
}

TEST(Jwt, PreparedKeyAgreesWithTheOneOffFunctions) {
  const JwtKey key("k");
  const JwtClaims claims = {{"sub", "x"}, {"exp", 10}};
  for (Hash h : {Hash::kSha256, Hash::kSha384, Hash::kSha512}) {
    // Whole tokens are compared, so header, claims and MAC must all agree.
    EXPECT_EQ(key.Sign(h, claims), JwtSign(h, claims, "k"));
    EXPECT_TRUE(key.Verify(JwtSign(h, claims, "k"), 9).ok());
    // One second after the passing check above, the same token has reached its exp of 10.
    EXPECT_EQ(key.Verify(JwtSign(h, claims, "k"), 10).error().Text(), "jwt: expired");
    EXPECT_EQ(key.Verify(JwtSign(h, claims, "K"), 9).error().Text(), "jwt: signature mismatch");
  }
  // The signature part is empty, yet the error names the algorithm, because that is settled first.
  EXPECT_EQ(key.Verify(Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode("{}") + ".", 0).error().Text(),
            "jwt: algorithm refused");
}

TEST(Jwt, RefusesForeignAlgorithmsAndBadForms) {
  const std::string body = part(R"({"sub":"x"})");
  const std::string hs256 = JwtSign(Hash::kSha256, JwtClaims{{"sub", "x"}}, "k");
  // A well-formed signature for the cases with a bad header, so that the header is the only
  // malformed part.
  const std::string sig = hs256.substr(hs256.rfind('.') + 1);
  // The HMAC of a forged header under the right key would pass if the algorithm came from the token.
  auto forged = [&](const std::string& header) {
    const std::string input = part(header) + "." + body;
    return input + "." + Base64UrlEncode(Hmac(Hash::kSha256, "k", input));
  };
  // An empty signature decodes to zero bytes and ends as a mismatch, while an added "=" is outside
  // the URL alphabet and ends as malformed. "[1]" is valid JSON but not an object, so it counts as
  // a malformed header.
  const std::pair<std::string, std::string> cases[] = {
      {part(R"({"alg":"none"})") + "." + body + ".", "algorithm refused"},
      {forged(R"({"alg":"none"})"), "algorithm refused"},
      {forged(R"({"alg":"RS256"})"), "algorithm refused"},
      {forged(R"({"alg":"ES256"})"), "algorithm refused"},
      {forged(R"({"alg":"PS512"})"), "algorithm refused"},
      {forged(R"({"alg":"hs256"})"), "algorithm refused"},
      {forged(R"({"typ":"JWT"})"), "algorithm refused"},
      {forged(R"({"alg":256})"), "algorithm refused"},
      {JwtSign(Hash::kSha256, JwtClaims{{"sub", "x"}}, "other"), "signature mismatch"},
      {hs256.substr(0, hs256.rfind('.') + 1), "signature mismatch"},
      {hs256 + "=", "malformed signature"},
      {hs256 + ".x", "not three"},
      {"a.b", "not three"},
      {"", "not three"},
      {"!." + body + "." + sig, "malformed header"},
      {part("[1]") + "." + body + "." + sig, "malformed header"},
      {forged(R"({"alg":"HS256"})").substr(0, 4), "not three"},
  };
  for (const auto& [token, want] : cases) {
    auto r = JwtVerify(token, "k", 0);
    ASSERT_FALSE(r.ok()) << token;
    EXPECT_NE(r.error().Text().find(want), std::string::npos) << token << " -> " << r.error().Text();
    // No error may repeat the token. An empty token would be found in every text, so a character
    // that the messages do not contain is searched for instead.
    EXPECT_EQ(r.error().Text().find(token.empty() ? "\x01" : token), std::string::npos);
  }
}

TEST(Jwt, ExpAndNbfAtTheBoundaryWithoutLeeway) {
  struct Case {
    JwtClaims claims;
    std::int64_t now;
    const char* want;  // nullptr: valid
  };
  // Unsigned, negative and fractional dates each take their own comparison branch. exp 100.5 still
  // holds at 100, where nbf 100.5 does not yet; the largest unsigned exp must count as far ahead,
  // not as -1. Strings and null are refused, and claims without dates pass at any time.
  const Case cases[] = {
      {{{"exp", 100}}, 99, nullptr},
      {{{"exp", 100}}, 100, "expired"},
      {{{"exp", 100}}, 101, "expired"},
      {{{"exp", 100.5}}, 100, nullptr},
      {{{"exp", 18446744073709551615ULL}}, 100, nullptr},
      {{{"exp", -1}}, 0, "expired"},
      {{{"exp", "100"}}, 0, "exp is not a number"},
      {{{"nbf", 100}}, 100, nullptr},
      {{{"nbf", 100}}, 99, "not valid yet"},
      {{{"nbf", 100.5}}, 100, "not valid yet"},
      {{{"nbf", nullptr}}, 100, "nbf is not a number"},
      {{{"nbf", 90}, {"exp", 100}}, 95, nullptr},
      {JwtClaims::object(), 5, nullptr},
  };
  for (const auto& c : cases) {
    // Signed and verified with the same key, so only the dates can cause a refusal.
    auto r = JwtVerify(JwtSign(Hash::kSha256, c.claims, "k"), "k", c.now);
    if (c.want == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(r.ok()) << c.claims.dump() << " at " << c.now << ": " << r.error().Text();
    } else {
      ASSERT_FALSE(r.ok()) << c.claims.dump() << " at " << c.now;
      EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
    }
  }
}

}  // namespace
