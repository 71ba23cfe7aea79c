/*
 * Checks token settings, the token codec and the stored login record in memory, with no Redis or
 * server. Settings are read from an edited JSON tree, while the codec tests share one valid set
 * built directly. Tokens are made either by the codec or by encrypting chosen plaintext, which
 * reaches failures that Encode would not produce. Errors are compared by their exact text, so
 * rewording a message means changing these tables too.
 */
#include "common/utils/token.h"

#include <gtest/gtest.h>

#include "platform/crypto/crypto.h"

namespace {

using namespace common::utils;

// The encryption key is 32 bytes and the iv 16, the lengths TokenSettings::From insists on. This
// aggregate does not pass through From, so a wrong length here would not be reported as a settings
// error.
TokenSettings goodSettings() {
  return {"login:t:", "0123456789abcdef0123456789abcdef", "fedcba9876543210", "sign-key-14byt"};
}

// Each case changes one key of an otherwise valid document, so the message can only stem from that
// key. Comparing the whole text also proves that the rejected value is not part of it.
TEST(TokenSettings, EachBadSettingIsNamedWithoutItsValue) {
  const char* kGood = R"({"token":{"keyPrefix":"login:t:","encryptKey":"0123456789abcdef0123456789abcdef",
                          "iv":"fedcba9876543210","signKey":"sign-key-14byt"}})";
  struct Case {
    const char* key;
    nlohmann::json value;  // null: removed
    const char* want;
  };
  // Lengths sit one off the limit: 31 and 33 bytes for the encryption key, 15 for the iv. A
  // missing key and a wrong length share one message.
  const Case cases[] = {
      {"keyPrefix", nullptr, "token.keyPrefix is not set"},
      {"keyPrefix", "", "token.keyPrefix is not set"},
      {"encryptKey", nullptr, "token.encryptKey must be 32 bytes"},
      {"encryptKey", "0123456789abcdef0123456789abcde", "token.encryptKey must be 32 bytes"},
      {"encryptKey", "0123456789abcdef0123456789abcdef0", "token.encryptKey must be 32 bytes"},
      {"iv", "fedcba987654321", "token.iv must be 16 bytes"},
      {"iv", nullptr, "token.iv must be 16 bytes"},
      {"signKey", "", "token.signKey is not set"},
  };
  for (const auto& c : cases) {
    auto tree = nlohmann::json::parse(kGood);
    if (c.value.is_null()) {
      tree["token"].erase(c.key);
    } else {
      tree["token"][c.key] = c.value;
    }
    auto s = TokenSettings::From(platform::config::Value(tree));
    ASSERT_FALSE(s.ok()) << c.key;
    EXPECT_EQ(s.error().Text(), c.want);
  }
  auto s = TokenSettings::From(platform::config::Value(nlohmann::json::parse(kGood)));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->signKey, "sign-key-14byt");
  // Other lengths of the prefix and the signing key are taken as they are.
  auto tree = nlohmann::json::parse(kGood);
  tree["token"]["keyPrefix"] = "p";
  tree["token"]["signKey"] = std::string(100, 'k');
  EXPECT_TRUE(TokenSettings::From(platform::config::Value(tree)).ok());
}

TEST(TokenCodec, RoundTripsAnyUserKey) {
  const TokenCodec codec(goodSettings());
  const std::string id(32, '7');
  // The explicit length 2 is needed because a plain literal would end at the NUL byte and test an
  // empty key again.
  for (const std::string& user :
       {std::string(), std::string("alice"), std::string(16, 'x'), std::string("\0\xff", 2)}) {
    auto token = codec.Encode(user, id);
    ASSERT_TRUE(token.ok());
    auto login = codec.Decode(*token);
    ASSERT_TRUE(login.ok()) << login.error().Text();
    EXPECT_EQ(login->userKey, user);
    EXPECT_EQ(login->loginId, id);
  }
  EXPECT_EQ(codec.RecordKey("alice"), "login:t:alice");
  EXPECT_FALSE(codec.Encode("alice", "short").ok());
}

TEST(TokenCodec, DecodeFailuresInOrder) {
  const TokenSettings s = goodSettings();
  const TokenCodec codec(s);
  // Encrypts any plaintext under the codec's own key and iv, bypassing Encode, which refuses a
  // login id as short as "short".
  auto encrypt = [&](const std::string& plain) {
    return platform::crypto::Base64Encode(platform::crypto::Aes256CbcEncrypt(plain, s.encryptKey, s.iv).value());
  };
  // 40 bytes are padded to 48, three whole blocks. Changing the last ciphertext byte keeps that
  // length, so the failure comes from the padding check and not from the block size.
  std::string badPad = platform::crypto::Base64Decode(encrypt(std::string(40, 'a'))).value();
  badPad.back() ^= 0x5a;
  const std::pair<std::string, std::string> cases[] = {
      {"", "decrypt Token empty"},
      {"not base64!", "decode error"},
      {"QUJD", "decrypt error"},  // Base64 of 3 bytes: not a block
      {platform::crypto::Base64Encode(std::string(15, 'a')), "decrypt error"},
      {platform::crypto::Base64Encode(badPad), "decrypt error"},
      {encrypt(std::string(31, 'a')), "decrypt error"},
      {platform::crypto::Base64Encode(std::string(32, 'z')), "decrypt error"},
  };
  for (const auto& [token, want] : cases) {
    auto r = codec.Decode(token);
    ASSERT_FALSE(r.ok()) << token;
    EXPECT_EQ(r.error().Text(), want) << token;
  }
  // Exactly 32 bytes are all login id, leaving an empty user key; the 31 bytes in the table above
  // are one too few.
  auto exact = codec.Decode(encrypt(std::string(32, 'a')));
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->userKey, "");
}

TEST(TokenRecord, ReadsOnlyTextMembers) {
  auto r = ParseTokenRecord(TokenRecordJson({"a.b.c", "id"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->jwtToken, "a.b.c");
  EXPECT_EQ(r->uuId, "id");
  // Covers a wrong top-level type, a missing or non-text member, truncation, trailing text, comma
  // mistakes and a byte that is not UTF-8.
  for (const char* bad : {"", "null", "[]", "{}", R"({"jwtToken":"x"})", R"({"jwtToken":"x","uuId":1})", "{",
                          R"({"jwtToken":"x","uuId":"y"} x)", R"({"jwtToken":"x","uuId":"y",})",
                          R"({"jwtToken":"x" "uuId":"y"})", "{\"jwtToken\":\"x\",\"uuId\":\"\xff\"}"}) {
    EXPECT_FALSE(ParseTokenRecord(bad)) << bad;
  }
  // Escapes, other members, repeats and blanks read as JSON reads them.
  const std::pair<const char*, TokenRecord> good[] = {
      {R"( { "uuId" : "i" , "jwtToken" : "j" } )", {"j", "i"}},
      {R"({"jwtToken":"a\u002eb","uuId":"\"q\""})", {"a.b", "\"q\""}},
      {R"({"jwtToken":"old","uuId":"i","jwtToken":"new"})", {"new", "i"}},
      {R"({"n":1,"jwtToken":"j","o":{"x":[1]},"uuId":"i"})", {"j", "i"}},
      {R"({"jwtToken":"é","uuId":"i"})", {"é", "i"}},
  };
  for (const auto& [text, want] : good) {
    auto r = ParseTokenRecord(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->jwtToken, want.jwtToken) << text;
    EXPECT_EQ(r->uuId, want.uuId) << text;
  }
}

}  // namespace
