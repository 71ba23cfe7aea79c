/*
 * Checks how a retried request is recognised: how the header's fields become a key, how caller and
 * key become the name of a stored record, and how that record is written, read back and given a
 * lifetime. The steps are tested apart and share no state; each test calls the functions directly,
 * with no service started. A key is first parsed, then hashed into a name, so the raw key must not
 * show in the name.
 */
#include "oss/service/idempotency.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace idem = oss::service::idempotency;

// One row of the table. Exactly one of key and error is non-empty, and an empty error is what
// marks the row as accepted.
struct KeyCase {
  // One entry for each time the header was sent.
  std::vector<std::string> fields;
  std::string key;    // the key when accepted
  std::string error;  // the refusal otherwise
};

TEST(IdempotencyKeyTest, SyntaxTable) {
  // The longest key accepted. The limit counts the decoded key, so the quotes around it are free,
  // while 254 letters and two escaped backslashes decode to 256 characters and are refused.
  const std::string max(255, 'k');
  const std::vector<KeyCase> cases = {
      {{"abc"}, "abc", ""},
      {{"\"abc\""}, "abc", ""},  // the same key as the bare form
      {{"  abc\t"}, "abc", ""},
      {{"\"a b,c;d=e\""}, "a b,c;d=e", ""},
      {{R"("say \"hi\" \\ there")"}, R"(say "hi" \ there)", ""},
      {{"!#$%&'()*+-./09:;<=>?@AZ[]^_`az{|}~"}, "!#$%&'()*+-./09:;<=>?@AZ[]^_`az{|}~", ""},
      {{max}, max, ""},
      {{"\"" + max + "\""}, max, ""},
      {{""}, "", "Idempotency-Key: empty"},
      {{"   "}, "", "Idempotency-Key: empty"},
      {{"\"\""}, "", "Idempotency-Key: empty"},
      {{max + "k"}, "", "Idempotency-Key: longer than 255 characters"},
      {{"\"" + max + "k\""}, "", "Idempotency-Key: longer than 255 characters"},
      {{"\"" + std::string(254, 'k') + "\\\\\\\\\""}, "", "Idempotency-Key: longer than 255 characters"},
      {{"a,b"}, "", "Idempotency-Key: not a string"},
      {{"a b"}, "", "Idempotency-Key: not a string"},
      {{"a\\b"}, "", "Idempotency-Key: not a string"},
      {{"a\"b"}, "", "Idempotency-Key: not a string"},
      {{"caf\xc3\xa9"}, "", "Idempotency-Key: not a string"},
      {{"\"abc"}, "", "Idempotency-Key: not a string"},
      {{"\"abc\";p=1"}, "", "Idempotency-Key: not a string"},
      {{"\"abc\" x"}, "", "Idempotency-Key: not a string"},
      {{"\"a\\nb\""}, "", "Idempotency-Key: not a string"},
      {{"\"a\tb\""}, "", "Idempotency-Key: not a string"},
      {{"\"caf\xc3\xa9\""}, "", "Idempotency-Key: not a string"},
      {{"\"abc\\\""}, "", "Idempotency-Key: not a string"},
      {{"a", "a"}, "", "Idempotency-Key: sent 2 times"},
      {{"a", "b", "c"}, "", "Idempotency-Key: sent 3 times"},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> fields(c.fields.begin(), c.fields.end());
    auto got = idem::ParseKey(fields);
    const std::string shown = c.fields.empty() ? "" : c.fields.front();
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << shown << ": " << got.error().Text();
      // Two layers: ok() says that nothing was refused, has_value() that a key was sent at all.
      ASSERT_TRUE(got->has_value()) << shown;
      EXPECT_EQ(**got, c.key) << shown;
    } else {
      ASSERT_FALSE(got.ok()) << shown;
      EXPECT_EQ(got.error().Text(), c.error) << shown;
      EXPECT_FALSE(got.error().Code().has_value()) << "the envelope shows code 50";
    }
  }
  // No header is no fault: the result is ok and holds no key, while a header that is sent empty is
  // refused.
  auto none = idem::ParseKey({});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(IdempotencyKeyTest, RecordKeyScopesByCallerAndHidesTheKey) {
  const std::string k = idem::RecordKey(7, 12, "alice", "retry-me");
  EXPECT_EQ(k.rfind("idem:7:", 0), 0U) << k;
  EXPECT_EQ(k.size(), std::string("idem:7:").size() + 64);
  EXPECT_EQ(k.find("retry-me"), std::string::npos);
  // One argument changes at a time. The first shows only in the prefix and is not part of the
  // hash, so the last of these three differs by its prefix.
  EXPECT_NE(k, idem::RecordKey(7, 13, "alice", "retry-me"));
  EXPECT_NE(k, idem::RecordKey(7, 12, "bob", "retry-me"));
  EXPECT_NE(k, idem::RecordKey(8, 12, "alice", "retry-me"));
  // The lengths keep the parts apart: ("ab", "c") is not ("a", "bc").
  EXPECT_NE(idem::RecordKey(1, 1, "ab", "c"), idem::RecordKey(1, 1, "a", "bc"));
  // sha256(len8be("12") "12" len8be("alice") "alice" len8be("retry-me") "retry-me"), computed apart.
  EXPECT_EQ(k, "idem:7:34ea3b02da74414b3009bb714bed2496aa37a9f70b99996113688ad7558b0688");
}

TEST(IdempotencyKeyTest, RecordRoundTripsAndRefusesOtherValues) {
  idem::Record r;
  r.state = std::string(idem::Record::kDone);
  r.token = "t0k";
  r.holderExpiry = 1700000000000;
  r.bucket = "tenantid-7";
  r.objectKey = "/2024-03-05/abc.pdf";
  r.size = 42;
  r.fingerprint = std::string(64, 'f');
  r.fileName = "a.pdf";
  r.charged = 42;
  r.response = platform::record::Json{{"code", 0}, {"message", "OK"}, {"data", {{"fileURL", "/x"}}}};
  const std::string v = r.Value();
  EXPECT_EQ(v.rfind("t0k\n", 0), 0U);
  auto back = idem::Record::Parse(v);
  ASSERT_TRUE(back);
  // Equal text covers what Value() writes but would miss a field that it leaves out, hence the
  // direct checks of two fields below.
  EXPECT_EQ(back->Value(), v);
  EXPECT_EQ(back->charged, 42);
  EXPECT_EQ(back->objectKey, r.objectKey);
  // In turn: nothing, no line break, an empty token, a body that is no object, an unknown state, a
  // done record without its details, and a body that is not JSON.
  for (std::string bad :
       {"", "t0k", "\n{}", "t\n[]", "t\n{\"state\":\"odd\"}", "t\n{\"state\":\"done\"}", "t\nnot json"}) {
    EXPECT_FALSE(idem::Record::Parse(bad)) << bad;
  }
  // An in-progress record lives at least until a minute after its holder expiry.
  idem::Record p;
  p.state = std::string(idem::Record::kInProgress);
  // With 1000 as the present time, the holder expires TTL + 5000 ms from now, and the minute on
  // top makes TTL + 65000 ms.
  p.holderExpiry = 1000 + idem::TTL().count() + 5000;
  EXPECT_EQ(idem::LifeOf(p, 1000).count(), idem::TTL().count() + 5000 + 60000);
  // The holder expiry is still the far one set above, but in this state it no longer stretches the
  // life.
  p.state = std::string(idem::Record::kUnknown);
  EXPECT_EQ(idem::LifeOf(p, 1000), idem::TTL());
}

}  // namespace
