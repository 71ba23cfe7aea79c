/*
 * Checks the encoders, AES-256-CBC, HMAC and random helpers against published vectors, round trips
 * and malformed input. Expected bytes are written as hex and converted by unhex, and raw results
 * are turned back by hex for comparison.
 */
#include "platform/crypto/crypto.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/testing/hex.h"

namespace {

using namespace platform::crypto;

// Expects valid hex digits: std::stoi throws on a pair that starts with none. An odd last digit is
// ignored.
std::string unhex(std::string_view h) {
  std::string out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// Comes from the testing library, so the code under test does not format its own expected values.
const auto hex = platform::testing::Hex;

TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<const char*, const char*> cases[] = {{"", ""},
                                                       {"f", "Zg=="},
                                                       {"fo", "Zm8="},
                                                       {"foo", "Zm9v"},
                                                       {"foob", "Zm9vYg=="},
                                                       {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  for (auto [plain, text] : cases) {
    EXPECT_EQ(Base64Encode(plain), text);
    EXPECT_EQ(Base64Decode(text), plain) << text;
  }
  // The bits of 0xfb 0xff split into 62, 63 and 60, which reaches the two symbols where the
  // alphabets differ.
  EXPECT_EQ(Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(Base64UrlEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64UrlDecode("-_8"), "\xfb\xff");
}

// Covers wrong lengths, misplaced padding, whitespace, symbols of the other alphabet and a byte
// above 0x7f. "Zh==" and "Zm9=" have only legal symbols but leave non-zero bits after the last
// byte.
TEST(Base64, RefusesEverythingButTheOneCanonicalText) {
  for (const char* bad : {"Zg", "Zg=", "Zg===", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v",
                          "Zh==", "Zm9=", "Zg==Zg==", "Zm8=Zm8=", "Zm\x80v"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
  for (const char* bad : {"Zg==", "Z", "+/8", "-_9", "Zm9v Zm9v"}) EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
}

TEST(Aes256Cbc, NistVectorAndPkcs7Padding) {
  // SP 800-38A F.2.5, first block; a whole block of padding follows a block-aligned plaintext.
  const std::string key = unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  const std::string plain = unhex("6bc1bee22e409f96e93d7e117393172a");
  auto c = Aes256CbcEncrypt(plain, key, iv);
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->size(), 32U);
  EXPECT_EQ(hex(c->substr(0, 16)), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  EXPECT_EQ(Aes256CbcDecrypt(*c, key, iv).value(), plain);

  // Lengths on both sides of the block boundary: 15 bytes fit one block with a single padding
  // byte, while 16 need a second block, so the size is 32.
  for (std::size_t n : {0, 1, 15, 16, 17, 47}) {
    const std::string p(n, 'x');
    auto enc = Aes256CbcEncrypt(p, key, iv);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16);
    EXPECT_EQ(Aes256CbcDecrypt(*enc, key, iv).value(), p);
  }
}

TEST(Aes256Cbc, RefusesBadInputWithoutShowingIt) {
  const std::string key(32, 'k'), iv(16, 'i');
  // Twenty bytes leave four in the second block, so the padding is twelve bytes of 0x0c.
  auto good = Aes256CbcEncrypt("twenty bytes of text", key, iv).value();
  std::string badPad = good;
  // In CBC a flipped byte of one block flips the same byte of the next plaintext block: here the last
  // padding byte, 0x0c, becomes 0x0d while its neighbours stay 0x0c.
  badPad[15] ^= 0x01;
  const std::pair<std::string, std::string> cases[] = {
      {"", "shorter than one block"},
      {std::string(15, 'a'), "whole number of blocks"},
      {good.substr(0, 17), "whole number of blocks"},
      {badPad, "bad padding"},
  };
  for (const auto& [in, want] : cases) {
    auto r = Aes256CbcDecrypt(in, key, iv);
    ASSERT_FALSE(r.ok());
    // Looks for a part of the text only, so the wording around it may change.
    EXPECT_NE(r.error().Text().find(want), std::string::npos) << r.error().Text();
  }
  EXPECT_EQ(Aes256CbcDecrypt(good, std::string(31, 'k'), iv).error().Text(), "aes: key must be 32 bytes");
  EXPECT_EQ(Aes256CbcEncrypt("x", key, std::string(17, 'i')).error().Text(), "aes: iv must be 16 bytes");
}

TEST(Hmac, Rfc4231Case2) {
  const std::string data = "what do ya want for nothing?";
  EXPECT_EQ(hex(Hmac(Hash::kSha256, "Jefe", data)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(Hmac(Hash::kSha384, "Jefe", data)),
            "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649");
  EXPECT_EQ(hex(Hmac(Hash::kSha512, "Jefe", data)),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d"
            "4a6b4b636e070a38bce737");
  // An empty key must be accepted and still give a full-length MAC.
  EXPECT_EQ(Hmac(Hash::kSha256, "", "x").size(), 32U);
  // A prepared key gives the same MAC, message after message.
  for (Hash h : {Hash::kSha256, Hash::kSha384, Hash::kSha512}) {
    // The same data is signed first and last, with an empty and a long message between, so
    // anything a message left behind in the key would show.
    const HmacKey key(h, "Jefe");
    for (const std::string& m : {data, std::string(), std::string(1000, 'm'), data})
      EXPECT_EQ(key.Sign(m), Hmac(h, "Jefe", m));
    EXPECT_EQ(HmacKey(h, "").Sign("x"), Hmac(h, "", "x"));
  }
}

TEST(Random, HexOfFreshBytes) {
  const std::string a = RandomHex(16), b = RandomHex(16);
  EXPECT_EQ(a.size(), 32U);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(ConstantTimeEqual(a, a));
  EXPECT_FALSE(ConstantTimeEqual(a, b));
  // Drops one digit to reach the unequal-length path.
  EXPECT_FALSE(ConstantTimeEqual(a, a.substr(1)));
}

}  // namespace
