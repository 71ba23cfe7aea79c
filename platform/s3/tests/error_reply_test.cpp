#include "platform/s3/error_reply.h"

#include <gtest/gtest.h>

namespace platform::s3 {
namespace {

TEST(ParseErrorReply, ReadsTheDocumentOfAServer) {
  auto r = ParseErrorReply(R"(<?xml version="1.0" encoding="UTF-8"?>)"
                           "\n<Error><Code>NoSuchBucket</Code><Message>The specified bucket does not exist</Message>"
                           "<BucketName>tenantid-12</BucketName><Resource>/tenantid-12</Resource>"
                           "<RequestId>tx00000a-0065</RequestId><HostId>abc</HostId></Error>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "NoSuchBucket");
  EXPECT_EQ(r->message, "The specified bucket does not exist");
  EXPECT_EQ(r->bucket_name, "tenantid-12");
  EXPECT_EQ(r->resource, "/tenantid-12");
  EXPECT_EQ(r->request_id, "tx00000a-0065");
  EXPECT_EQ(r->key, "");
}

TEST(ParseErrorReply, RefusesWhatIsNoErrorDocument) {
  for (std::string_view body : {
           "",
           "<html><body>502 Bad Gateway</body></html>",
           "<Error><Code>NoSuchKey</Code><Message>cut",
           "<Error><Message>no code</Message></Error>",
           "<Error><Code>  </Code></Error>",
           "<ListAllMyBucketsResult/>",
           "NoSuchBucket",
       }) {
    EXPECT_FALSE(ParseErrorReply(body)) << body;
  }
}

TEST(ParseErrorReply, TextsAreDecodedCleanedAndBounded) {
  auto r = ParseErrorReply(
      "<Error><Code> AccessDenied\n</Code><Message>a &amp; b &#x4e2d;\r\nline\x01two</Message></Error>");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->code, "AccessDenied");
  EXPECT_EQ(r->message, "a & b \xe4\xb8\xad line two");  // CR LF read as one line end

  // A DOCTYPE is skipped, and no entity it declares is expanded.
  auto dtd = ParseErrorReply(
      R"(<!DOCTYPE Error [<!ENTITY x "expanded">]><Error><Code>C</Code><Message>&x;</Message></Error>)");
  ASSERT_TRUE(dtd);
  EXPECT_EQ(dtd->message.find("expanded"), std::string::npos);

  std::string long_message(2000, 'm');
  long_message.replace(510, 3, "\xe4\xb8\xad");  // a three-byte character across the cut
  auto long_r = ParseErrorReply("<Error><Code>C</Code><Message>" + long_message + "</Message></Error>");
  ASSERT_TRUE(long_r);
  EXPECT_EQ(long_r->message, std::string(510, 'm'));

  std::string huge = "<Error><Code>C</Code><Message>" + std::string(std::size_t{70} * 1024, 'x') + "</Message></Error>";
  EXPECT_FALSE(ParseErrorReply(huge));
}

TEST(CodeForStatus, BodilessRepliesGetTheUsualCodes) {
  EXPECT_EQ(CodeForStatus(404, false), "NoSuchBucket");
  EXPECT_EQ(CodeForStatus(404, true), "NoSuchKey");
  EXPECT_EQ(CodeForStatus(403, false), "AccessDenied");
  EXPECT_EQ(CodeForStatus(503, true), "ServiceUnavailable");
  EXPECT_EQ(CodeForStatus(418, false), "HTTP418");
}

}  // namespace
}  // namespace platform::s3
