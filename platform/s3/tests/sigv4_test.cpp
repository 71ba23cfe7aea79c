#include "platform/s3/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace platform::s3 {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}} +
         std::chrono::hours{hh} + std::chrono::minutes{mm} + std::chrono::seconds{ss};
}

TEST(UriEncode, KeepsOnlyUnreservedBytes) {
  struct Row {
    std::string_view in;
    bool keep_slash;
    std::string_view want;
  } rows[] = {
      {"", false, ""},
      {"AZaz09-._~", false, "AZaz09-._~"},
      {"a b+c", false, "a%20b%2Bc"},
      {"/2024-03-05/x.pdf", true, "/2024-03-05/x.pdf"},
      {"/2024-03-05/x.pdf", false, "%2F2024-03-05%2Fx.pdf"},
      {"100%!*'()", true, "100%25%21%2A%27%28%29"},
      {"\xe4\xb8\xad.txt", true, "%E4%B8%AD.txt"},
      {std::string_view("\0\x7f\xff", 3), false, "%00%7F%FF"},
  };
  for (const Row& r : rows) EXPECT_EQ(UriEncode(r.in, r.keep_slash), r.want) << r.in;
}

TEST(Sha256Hex, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), kEmptyPayloadSha256);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AmzDate, UtcSecondsTruncated) {
  EXPECT_EQ(AmzDate(at(2015, 8, 30, 12, 36, 0) + std::chrono::milliseconds(999)), "20150830T123600Z");
  EXPECT_EQ(AmzDate(at(1999, 12, 31, 23, 59, 59)), "19991231T235959Z");
}

TEST(CanonicalQuery, DecodesReencodesAndSorts) {
  struct Row {
    std::string_view query;
    std::string_view want;
  } rows[] = {
      {"", ""},
      {"policy", "policy="},
      {"policy=", "policy="},
      {"b=2&a=1", "a=1&b=2"},
      {"a=2&a=1&A=3", "A=3&a=1&a=2"},
      {"prefix=J&max-keys=2", "max-keys=2&prefix=J"},
      {"k=a%20b", "k=a%20b"},
      {"k=a+b", "k=a%2Bb"},
      {"k=%e4%b8%ad", "k=%E4%B8%AD"},
      {"k=%zz&j=%4", "j=%254&k=%25zz"},
      {"&&a=1&", "a=1"},
      {"a=b=c", "a=b%3Dc"},
  };
  for (const Row& r : rows) EXPECT_EQ(Signer::CanonicalQuery(r.query), r.want) << r.query;
}

TEST(CanonicalUri, S3KeepsThePathNormalisingResolvesIt) {
  Signer s3({});
  Signer generic({.credentials = {}, .region = "us-east-1", .service = "service", .normalize_path = true});
  struct Row {
    std::string_view path;
    std::string_view s3;
    std::string_view generic;
  } rows[] = {
      {"", "/", "/"},
      {"/", "/", "/"},
      {"/bucket//2024-03-05/x.pdf", "/bucket//2024-03-05/x.pdf", "/bucket/2024-03-05/x.pdf"},
      {"/a/./b/../c/", "/a/./b/../c/", "/a/c/"},
      {"/example/..", "/example/..", "/"},
      {"//example//", "//example//", "/example/"},
      {"/a%20b", "/a%20b", "/a%2520b"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(s3.CanonicalUri(r.path), r.s3) << r.path;
    EXPECT_EQ(generic.CanonicalUri(r.path), r.generic) << r.path;
  }
}

// The worked examples of the S3 documentation of header signing.
TEST(Signer, S3DocumentationExamples) {
  Signer signer({.credentials = {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""},
                 .region = "us-east-1",
                 .service = "s3",
                 .normalize_path = false});
  const auto when = at(2013, 5, 24);
  struct Row {
    std::string_view name, method, path, query;
    std::vector<Header> headers;
    std::string_view payload, want_signed, want_signature;
  } rows[] = {
      {"GET object",
       "GET",
       "/test.txt",
       "",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Range", "bytes=0-9"},
        {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)},
        {"x-amz-date", "20130524T000000Z"}},
       kEmptyPayloadSha256,
       "host;range;x-amz-content-sha256;x-amz-date",
       "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
      {"PUT object",
       "PUT",
       "/test%24file.text",
       "",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
        {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
       "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072",
       "date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class",
       "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
      {"GET bucket lifecycle",
       "GET",
       "/",
       "lifecycle",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)}},
       kEmptyPayloadSha256,
       "host;x-amz-content-sha256;x-amz-date",
       "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
      {"GET bucket list",
       "GET",
       "/",
       "max-keys=2&prefix=J",
       {{"Host", "examplebucket.s3.amazonaws.com"},
        {"x-amz-date", "20130524T000000Z"},
        {"x-amz-content-sha256", std::string(kEmptyPayloadSha256)}},
       kEmptyPayloadSha256,
       "host;x-amz-content-sha256;x-amz-date",
       "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
  };
  for (const Row& r : rows) {
    Signature sig = signer.Sign({r.method, r.path, r.query, &r.headers, r.payload}, when);
    EXPECT_EQ(sig.signed_headers, r.want_signed) << r.name;
    EXPECT_EQ(sig.signature, r.want_signature) << r.name << "\n" << sig.canonical_request;
    EXPECT_EQ(sig.authorization,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=" +
                  std::string(r.want_signed) + ", Signature=" + std::string(r.want_signature))
        << r.name;
  }
}

TEST(Signer, HeadersFoldedJoinedAndSortedWithoutChangingValues) {
  Signer signer({});
  std::vector<Header> headers = {{"X-B", "\t two  \t words "}, {"host", "h"}, {"X-A", "2"}, {"x-a", "1"}};
  Signature sig = signer.Sign({"PUT", "/b/k", "", &headers, kEmptyPayloadSha256}, at(2020, 1, 1));
  EXPECT_EQ(sig.canonical_request,
            "PUT\n/b/k\n\nhost:h\nx-a:2,1\nx-b:two words\n\nhost;x-a;x-b\n" + std::string(kEmptyPayloadSha256));
  EXPECT_EQ(headers[0].value, "\t two  \t words ");
}

TEST(Signer, EverySignedPartChangesTheSignature) {
  Signer signer({.credentials = {"ak", "sk", ""}, .region = "r1", .service = "s3", .normalize_path = false});
  std::vector<Header> headers = {{"host", "h"}};
  const auto when = at(2020, 1, 1);
  const std::string base = signer.Sign({"PUT", "/b/k", "a=1", &headers, kEmptyPayloadSha256}, when).signature;
  std::vector<Header> other_headers = {{"host", "h2"}};
  EXPECT_NE(base, signer.Sign({"GET", "/b/k", "a=1", &headers, kEmptyPayloadSha256}, when).signature);
  EXPECT_NE(base, signer.Sign({"PUT", "/b//k", "a=1", &headers, kEmptyPayloadSha256}, when).signature);
  EXPECT_NE(base, signer.Sign({"PUT", "/b/k", "a=2", &headers, kEmptyPayloadSha256}, when).signature);
  EXPECT_NE(base, signer.Sign({"PUT", "/b/k", "a=1", &other_headers, kEmptyPayloadSha256}, when).signature);
  EXPECT_NE(base, signer.Sign({"PUT", "/b/k", "a=1", &headers, Sha256Hex("x")}, when).signature);
  EXPECT_NE(
      base,
      signer.Sign({"PUT", "/b/k", "a=1", &headers, kEmptyPayloadSha256}, when + std::chrono::hours(24)).signature);
  Signer other_region({.credentials = {"ak", "sk", ""}, .region = "r2", .service = "s3", .normalize_path = false});
  Signer other_secret({.credentials = {"ak", "sk2", ""}, .region = "r1", .service = "s3", .normalize_path = false});
  EXPECT_NE(base, other_region.Sign({"PUT", "/b/k", "a=1", &headers, kEmptyPayloadSha256}, when).signature);
  EXPECT_NE(base, other_secret.Sign({"PUT", "/b/k", "a=1", &headers, kEmptyPayloadSha256}, when).signature);
}

}  // namespace
}  // namespace platform::s3
