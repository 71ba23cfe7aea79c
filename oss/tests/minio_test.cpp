// The object writer's pure pieces: extension, date, random id, object key and bucket policy.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/http/http.h"
#include "key_shape.h"
#include "oss/minio/bucket_checks.h"
#include "oss/minio/minio.h"

namespace {

namespace minio = oss::minio;
using namespace std::chrono;

using oss::testing::IsUuidCut;

// The time zone is set once, before the first test of the suite, and the dates expected in
// KeyIsDatedInShanghai hold only in that zone. SetTimeZone returns something that tests true when
// it fails, hence the ASSERT_FALSE.
class MinioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(common::http::SetTimeZone("Asia/Shanghai")); }
};

// The position of the dot does not matter: a name that starts with its only dot is all extension,
// and a trailing dot gives a lone dot. Without a dot the result is empty.
TEST_F(MinioTest, ExtensionIsTheLastDotOnward) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", ".pdf"}, {"photo.tar.gz", ".gz"}, {"README", ""}, {".bashrc", ".bashrc"}, {"报告.docx", ".docx"},
      {"照片", ""},           {"trailing.", "."},      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(minio::Extension(name), want) << name;
}

// What the key keeps of an extension: what an address carries as it is. Every byte of the first
// column but the dot is one that would break prefix + key, or a C1 control, or not UTF-8.
TEST_F(MinioTest, KeyExtensionKeepsWhatAnAddressCarries) {
  using namespace std::string_literals;
  // Bad bytes are dropped one by one and the rest is kept: "%41" is not decoded but loses its
  // percent sign and leaves "41". A dot with nothing left after it goes too. The NUL is added as a
  // char because a plain literal would end at it, and one literal is split so that \xFF does not
  // take the following "a" as a further hex digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".pdf", ".pdf"},
      {".tar+gz", ".tar+gz"},
      {".A-z_0~9", ".A-z_0~9"},
      {".b?c#d%41 e", ".bcd41e"},
      {".\"'\\<>`{}|^[]", ""},
      {".b\r\n\t\x1B\x7F"s + '\0' + "c", ".bc"},
      {".\xC2\x80\xC2\x85\xC2\x9F", ""},           // C1 controls
      {".\xC2\xA0\xC3\xA9", ".\xC2\xA0\xC3\xA9"},  // U+00A0, U+00E9
      {".文档", ".文档"},
      {".\xF0\x9F\x93\x84", ".\xF0\x9F\x93\x84"},  // U+1F4C4
      {".\xC0\xAF", ""},                           // overlong
      {".\xED\xA0\x80x", ".x"},                    // a surrogate
      {".\xF4\x90\x80\x80", ""},                   // above U+10FFFF
      {".\xE6\x96", ""},                           // cut short
      {".\xFF"
       "a\x80",
       ".a"},
      {".", ""},
      {"", ""},
  };
  for (const auto& [ext, want] : cases) {
    EXPECT_EQ(minio::KeyExtension(ext), want) << ::testing::PrintToString(ext);
  }
}

TEST_F(MinioTest, RandomIdIsAVersion4UuidCut) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto id = minio::RandomId();
    EXPECT_TRUE(IsUuidCut(id)) << id;
    seen.insert(id);
  }
  // A set keeps one copy of equal ids, so a single repeat would make it smaller than 200.
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(MinioTest, KeyIsDatedInShanghai) {
  // 2024-03-04 16:00:01 UTC is 2024-03-05 00:00:01 in Shanghai: the new day there.
  const auto justAfterMidnight = sys_days{2024y / March / 4} + 16h + 1s;
  EXPECT_EQ(minio::UploadDate(justAfterMidnight), "2024-03-05");
  // Two seconds earlier it is 23:59:59 in Shanghai, still the day before.
  EXPECT_EQ(minio::UploadDate(justAfterMidnight - 2s), "2024-03-04");
  const auto key = minio::ObjectKey(justAfterMidnight, ".pdf");
  // 12 characters of "/2024-03-05/", 32 of the id and 4 of ".pdf". The test stops here on a wrong
  // size, since substr throws when it starts past the end.
  ASSERT_EQ(key.size(), 12u + 32 + 4) << key;
  EXPECT_EQ(key.substr(0, 12), "/2024-03-05/");
  EXPECT_TRUE(IsUuidCut(key.substr(12, 32))) << key;
  EXPECT_EQ(key.substr(44), ".pdf");
  const auto bare = minio::ObjectKey(justAfterMidnight, "");
  EXPECT_EQ(bare.size(), 12u + 32);
  EXPECT_TRUE(IsUuidCut(bare.substr(12))) << bare;
}

TEST_F(MinioTest, PolicyDocumentIsExact) {
  // Compared as text, so the order of the members and the lack of spaces count here, unlike in
  // SamePolicy.
  EXPECT_EQ(minio::BucketPolicy("tenantid-12"),
            R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
            R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::tenantid-12/*"]}]})");
}

TEST_F(MinioTest, SamePolicyIgnoresLayoutNotContent) {
  const auto want = minio::BucketPolicy("tenantid-12");
  EXPECT_TRUE(minio::SamePolicy(want, want));
  // The same policy with its members reordered, spaces added and single values in place of
  // one-element arrays.
  EXPECT_TRUE(minio::SamePolicy(want, R"({ "Statement": [ { "Resource": "arn:aws:s3:::tenantid-12/*",
      "Action": "s3:GetObject", "Principal": {"AWS": "*"}, "Effect": "Allow" } ], "Version": "2012-10-17" })"));
  EXPECT_FALSE(minio::SamePolicy(want, minio::BucketPolicy("tenantid-13")));
  EXPECT_FALSE(minio::SamePolicy(want, R"({"Version":"2012-10-17","Statement":[]})"));
  // Text that cannot be parsed counts as a different policy.
  EXPECT_FALSE(minio::SamePolicy(want, "not json"));
}

}  // namespace

namespace {

using oss::minio::BucketChecks;

TEST(BucketChecks, FreshUntilTheIntervalHasPassedSinceTheCheckWhateverTheUses) {
  const auto t0 = BucketChecks::Clock::now();
  BucketChecks checks(seconds(60));
  EXPECT_FALSE(checks.Fresh("tenantid-1", t0));
  checks.Checked("tenantid-1", t0);
  // The times are passed in, so nothing has to sleep. These uses, the last 1 ms before the limit,
  // do not prolong the entry: it is stale at 60 s all the same.
  for (auto at : {t0, t0 + seconds(30), t0 + milliseconds(59999)}) EXPECT_TRUE(checks.Fresh("tenantid-1", at));
  EXPECT_FALSE(checks.Fresh("tenantid-1", t0 + seconds(60)));
  checks.Checked("tenantid-1", t0 + seconds(61));
  // 59 s after the second check, which restarted the interval at 61 s.
  EXPECT_TRUE(checks.Fresh("tenantid-1", t0 + seconds(120)));
  checks.Drop("tenantid-1");
  // Only 1 s after the last check, so it is Drop and not age that ends the freshness.
  EXPECT_FALSE(checks.Fresh("tenantid-1", t0 + seconds(62)));
  EXPECT_EQ(checks.Size(), 0U);

  // Without an interval nothing is remembered, not even for the instant of the check.
  BucketChecks off;
  off.Checked("tenantid-1", t0);
  EXPECT_FALSE(off.Fresh("tenantid-1", t0));
  EXPECT_EQ(off.Size(), 0U);
}

TEST(BucketChecks, TheLeastRecentlyUsedGoesPastTheCapacity) {
  const auto t0 = BucketChecks::Clock::now();
  BucketChecks checks(seconds(60), 2);
  checks.Checked("a", t0);
  checks.Checked("b", t0);
  EXPECT_TRUE(checks.Fresh("a", t0));  // b is now the least recently used
  // The third name exceeds the capacity of 2. The entry for "a" was checked first but used last,
  // so "b" has to go.
  checks.Checked("c", t0);
  EXPECT_EQ(checks.Size(), 2U);
  EXPECT_TRUE(checks.Fresh("a", t0));
  EXPECT_FALSE(checks.Fresh("b", t0));
  EXPECT_TRUE(checks.Fresh("c", t0));
  EXPECT_EQ(BucketChecks::kCapacity, 100000U);
}

}  // namespace
