// The S3 client against a real server: the Ceph RADOS Gateway of the "s3" fixture (OSS_TEST_S3_*).
// Every test works in buckets of its own, named afresh for each run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/curl/client.h"
#include "platform/s3/client.h"
#include "platform/testing/env.h"

namespace platform::s3 {
namespace {

using base::Context;
using base::ErrorKind;
using platform::testing::EnvOr;

// Built afresh on each call, so a test may spoil one field of its copy (region, secret or access
// key) and leave the other tests' settings alone.
Options testOptions() {
  Options o;
  o.endpoint = EnvOr("OSS_TEST_S3_ENDPOINT", "127.0.0.1:17480");
  o.access_key = EnvOr("OSS_TEST_S3_ACCESS_KEY", "oss-test-access");
  o.secret_key = EnvOr("OSS_TEST_S3_SECRET_KEY", "oss-test-secret");
  o.region = EnvOr("OSS_TEST_S3_REGION", "us-west-2");
  return o;
}

// The options come by value, so a changed copy can be handed in. A failed Create is recorded with
// its error text and yields null; the value of a failed result is never read.
std::shared_ptr<Client> makeClient(Options o = testOptions()) {
  auto c = Client::Create(std::move(o));
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return c.ok() ? *c : nullptr;
}

// The generator is static: seeded once per process, it then moves on, so two calls with the same
// prefix draw different numbers. The remainder keeps the suffix to 12 digits at most, and digits
// and a hyphen are legal in a bucket name.
std::string freshBucket(std::string_view prefix) {
  static std::mt19937_64 gen{std::random_device{}()};
  return std::string(prefix) + "-" + std::to_string(gen() % 1000000000000ULL);
}

// A GET without any credentials, as a browser fetches a public object.
curl::Response anonymousGet(std::string_view path) {
  // The path is joined to the endpoint as it stands: it must begin with "/" and be percent-encoded
  // by the caller already.
  curl::Request req;
  req.url = "http://" + testOptions().endpoint + std::string(path);
  auto res = curl::Perform(Context::Background(), req);
  EXPECT_TRUE(res.ok()) << res.error().Text();
  // A transfer that failed is recorded by the line above; the empty response merely lets the
  // caller's own checks run on.
  return res.ok() ? *res : curl::Response{};
}

std::string publicReadPolicy(std::string_view bucket) {
  // Grants reading of objects and nothing else. Listing stays forbidden, which is why a missing
  // key answers 403 and not 404 in the tests below. The raw string's last piece ends at its `)"`,
  // so the quote that closes the ARN is part of the JSON.
  return R"({"Version":"2012-10-17","Statement":[{"Effect":"Allow","Principal":{"AWS":["*"]},)"
         R"("Action":["s3:GetObject"],"Resource":["arn:aws:s3:::)" +
         std::string(bucket) + R"(/*"]}]})";
}

const Context ctx = Context::Background();

TEST(S3Client, BucketIsCreatedOnceAndRecreatingOurOwnIsSuccess) {
  auto client = makeClient();
  ASSERT_TRUE(client);
  const std::string bucket = freshBucket("tenantid");

  // Asked before the bucket is made, so that the true further down can only come from MakeBucket.
  // Absence is a value of false, not an error.
  auto before = client->BucketExists(ctx, bucket);
  ASSERT_TRUE(before.ok()) << before.error().Text();
  EXPECT_FALSE(*before);

  // Calls without a value return a base::Error, which tests true when something failed:
  // ASSERT_FALSE around a call means that it succeeded.
  ASSERT_FALSE(client->MakeBucket(ctx, bucket)) << "created with the region as LocationConstraint";
  auto after = client->BucketExists(ctx, bucket);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  EXPECT_TRUE(*after);
  EXPECT_FALSE(client->MakeBucket(ctx, bucket)) << "a bucket we own already";

  // The server may hold buckets of other tests and earlier runs, so only membership is checked,
  // not the whole list.
  auto names = client->ListBuckets(ctx);
  ASSERT_TRUE(names.ok()) << names.error().Text();
  EXPECT_NE(std::find(names->begin(), names->end(), bucket), names->end());

  // Without a region no LocationConstraint is sent, which every server takes.
  Options no_region = testOptions();
  no_region.region = "";
  EXPECT_FALSE(makeClient(no_region)->MakeBucket(ctx, freshBucket("noregion")));

  // A region the server does not serve is its refusal, with the server's code.
  Options other = testOptions();
  other.region = "eu-west-1";
  base::Error e = makeClient(other)->MakeBucket(ctx, freshBucket("otherregion"));
  ASSERT_TRUE(e);
  // rfind from position 0 can match only at the very start, so this is a prefix test. What follows
  // the code is the server's own wording and is left open.
  EXPECT_EQ(e.Text().rfind("InvalidLocationConstraint: ", 0), 0u) << e.Text();
  EXPECT_EQ(e.Details().s3_code, "InvalidLocationConstraint");
  EXPECT_EQ(e.Details().http_status, 400);
  EXPECT_EQ(e.Kind(), ErrorKind::kInvalid);
  // The same request would be refused again, so a retry is pointless, and no bucket was made, so
  // the outcome is certain.
  EXPECT_FALSE(e.Retryable());
  EXPECT_EQ(e.Outcome(), base::Outcome::kNotDone);
}

TEST(S3Client, PolicyReadsBackExactlyAbsentIsEmptyAndRemovalTakesThePublicReadAway) {
  auto client = makeClient();
  const std::string bucket = freshBucket("policy");
  ASSERT_FALSE(client->MakeBucket(ctx, bucket));

  // A bucket without a policy is a normal state: the caller gets an empty string and needs no
  // error code to recognise it.
  auto none = client->GetBucketPolicy(ctx, bucket);
  ASSERT_TRUE(none.ok()) << none.error().Text();
  EXPECT_EQ(*none, "");

  const std::string policy = publicReadPolicy(bucket);
  ASSERT_FALSE(client->SetBucketPolicy(ctx, bucket, policy));
  auto got = client->GetBucketPolicy(ctx, bucket);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // Compared byte for byte: the document must come back without its JSON being reformatted or its
  // fields reordered.
  EXPECT_EQ(*got, policy);
  // Setting the same document again is harmless.
  EXPECT_FALSE(client->SetBucketPolicy(ctx, bucket, policy));

  // Removed, the policy is gone and so is the public read; removing it again is no error.
  ASSERT_FALSE(client->PutObject(ctx, bucket, "k", "x", {}));
  // Shows that the policy does open the object. Without this 200, the 403 after the removal would
  // prove nothing.
  EXPECT_EQ(anonymousGet("/" + bucket + "/k").status, 200);
  ASSERT_FALSE(client->DeleteBucketPolicy(ctx, bucket));
  auto removed = client->GetBucketPolicy(ctx, bucket);
  ASSERT_TRUE(removed.ok()) << removed.error().Text();
  EXPECT_EQ(*removed, "");
  EXPECT_EQ(anonymousGet("/" + bucket + "/k").status, 403);
  EXPECT_FALSE(client->DeleteBucketPolicy(ctx, bucket));
  // Only the absent policy counts as success; an absent bucket must still come through as an
  // error.
  EXPECT_EQ(client->DeleteBucketPolicy(ctx, freshBucket("missing")).Details().s3_code, "NoSuchBucket");

  auto missing = client->GetBucketPolicy(ctx, freshBucket("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Details().s3_code, "NoSuchBucket");
}

TEST(S3Client, PutObjectIsServedAnonymouslyWithItsTypeAndDisposition) {
  auto client = makeClient();
  const std::string bucket = freshBucket("objects");
  ASSERT_FALSE(client->MakeBucket(ctx, bucket));
  const std::string html = "<html><script>alert(1)</script></html>";
  ASSERT_FALSE(client->PutObject(ctx, bucket, "2024-03-05/page.html", html,
                                 {.content_type = "text/html; charset=utf-8", .content_disposition = "attachment"}));
  // The length is given because the data holds NUL bytes. Built from the pointer alone, the string
  // would stop after 8 bytes; 8 of signature, 4 of length and 4 of "IHDR" make the 16.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // The key says .txt and the options say image/png, so the type served below shows which of the
  // two counts.
  ASSERT_FALSE(client->PutObject(ctx, bucket, "2024-03-05/photo.txt", png, {.content_type = "image/png"}));

  // Not readable before the bucket is public.
  EXPECT_EQ(anonymousGet("/" + bucket + "/2024-03-05/page.html").status, 403);
  ASSERT_FALSE(client->SetBucketPolicy(ctx, bucket, publicReadPolicy(bucket)));

  curl::Response page = anonymousGet("/" + bucket + "/2024-03-05/page.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, html);
  EXPECT_EQ(page.headers.Get("Content-Type").value_or(""), "text/html; charset=utf-8");
  // This header makes a browser save the page instead of running its script, so it has to survive
  // storage.
  EXPECT_EQ(page.headers.Get("Content-Disposition").value_or(""), "attachment");

  curl::Response photo = anonymousGet("/" + bucket + "/2024-03-05/photo.txt");
  EXPECT_EQ(photo.status, 200);
  EXPECT_EQ(photo.body, png);
  EXPECT_EQ(photo.headers.Get("Content-Type").value_or(""), "image/png");
  // A disposition left out of the options must not come back as an empty header.
  EXPECT_FALSE(photo.headers.Has("Content-Disposition"));

  // A megabyte, and an empty object.
  std::string big(1 << 20, '\0');
  // The product is shifted and then cut to its low 8 bits: i = 0 gives 0, i = 1 gives 7919 >> 3 =
  // 989, kept as 221. The data thus holds zero bytes and bytes above 127, which any handling as
  // text would damage.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 >> 3);
  ASSERT_FALSE(client->PutObject(ctx, bucket, "big.bin", big, {.content_type = "application/octet-stream"}));
  EXPECT_EQ(anonymousGet("/" + bucket + "/big.bin").body, big);
  ASSERT_FALSE(client->PutObject(ctx, bucket, "empty", "", {}));
  // A zero-length body must still create an object; were it skipped, the key would be missing and
  // answer 403.
  EXPECT_EQ(anonymousGet("/" + bucket + "/empty").status, 200);
}

TEST(S3Client, KeysAreStoredExactlyAsGiven) {
  auto client = makeClient();
  const std::string bucket = freshBucket("keys");
  ASSERT_FALSE(client->MakeBucket(ctx, bucket));
  ASSERT_FALSE(client->SetBucketPolicy(ctx, bucket, publicReadPolicy(bucket)));

  // A leading "/" is part of the key: the object lives at "//" and the single-slash address is another key.
  ASSERT_FALSE(client->PutObject(ctx, bucket, "/2024-03-05/lead.txt", "lead", {.content_type = "text/plain"}));
  // The first slash ends the bucket's name and the second is the first byte of the key.
  EXPECT_EQ(anonymousGet("/" + bucket + "//2024-03-05/lead.txt").body, "lead");
  // (A missing key answers anonymous callers 403, as they may not list the bucket.)
  EXPECT_EQ(anonymousGet("/" + bucket + "/2024-03-05/lead.txt").status, 403);

  // Without it, the address is prefix + "/" + key.
  ASSERT_FALSE(client->PutObject(ctx, bucket, "2024-03-05/plain.txt", "plain", {.content_type = "text/plain"}));
  EXPECT_EQ(anonymousGet("/" + bucket + "/2024-03-05/plain.txt").body, "plain");

  // Bytes that need escaping are signed as sent and stored as given.
  const std::string odd = "dir with space/\xe4\xb8\xad\xe6\x96\x87+%2F&=?#;~!'().txt";
  // The key goes in raw, because escaping is the client's work. Only the plain GET below has to
  // spell out the address.
  ASSERT_FALSE(client->PutObject(ctx, bucket, odd, "odd", {.content_type = "text/plain"}));
  // Every byte outside the unreserved set is escaped, except the "/" between segments. The key's
  // own "%2F" becomes "%252F", or the server would decode it to a slash and store another key. A
  // space is %20, not "+", and "~" stays as it is.
  EXPECT_EQ(
      anonymousGet("/" + bucket + "/dir%20with%20space/%E4%B8%AD%E6%96%87%2B%252F%26%3D%3F%23%3B~%21%27%28%29.txt")
          .body,
      "odd");
}

TEST(S3Client, ServerRefusalsCarryTheirCodes) {
  auto client = makeClient();
  // Never created, and shared by the calls below. Those with bad credentials must fail on the
  // credentials before the bucket's absence matters.
  const std::string missing = freshBucket("missing");

  base::Error e = client->PutObject(ctx, missing, "k", "x", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("NoSuchBucket: ", 0), 0u) << e.Text();
  EXPECT_EQ(e.Details().s3_code, "NoSuchBucket");
  EXPECT_EQ(e.Details().http_status, 404);
  EXPECT_EQ(e.Kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(e.Retryable());
  EXPECT_EQ(e.Outcome(), base::Outcome::kNotDone) << "a refusal is a definite failure";

  Options wrong_secret = testOptions();
  wrong_secret.secret_key = "not-the-secret";
  auto bad = makeClient(wrong_secret);
  base::Error sig = bad->PutObject(ctx, missing, "k", "x", {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig.Details().s3_code, "SignatureDoesNotMatch");
  EXPECT_EQ(sig.Kind(), ErrorKind::kPermission);
  // Error texts end up in logs, so the configured secret must not appear in them.
  EXPECT_EQ(sig.Text().find("not-the-secret"), std::string::npos);
  // HEAD replies have no body: the status names the code.
  auto head = bad->BucketExists(ctx, missing);
  ASSERT_FALSE(head.ok());
  EXPECT_EQ(head.error().Details().http_status, 403);
  // Several refusals share status 403, so the signature error seen on the PUT above cannot be told
  // apart here.
  EXPECT_EQ(head.error().Details().s3_code, "AccessDenied");

  Options unknown_key = testOptions();
  unknown_key.access_key = "nobody";
  // The access key is looked up first, so this refusal differs from that of a known key with a
  // wrong secret.
  base::Error key = makeClient(unknown_key)->MakeBucket(ctx, missing);
  ASSERT_TRUE(key);
  EXPECT_EQ(key.Details().s3_code, "InvalidAccessKeyId");
}

TEST(S3Client, DeleteRemovesTheObjectAndAMissingKeyIsNoError) {
  auto client = makeClient();
  const std::string bucket = freshBucket("delete");
  ASSERT_FALSE(client->MakeBucket(ctx, bucket));
  ASSERT_FALSE(client->SetBucketPolicy(ctx, bucket, publicReadPolicy(bucket)));
  ASSERT_FALSE(client->PutObject(ctx, bucket, "2024-03-05/gone.txt", "bye", {}));
  // Fatal when it fails: the 403 after the delete means something only if the object could be read
  // before it.
  ASSERT_EQ(anonymousGet("/" + bucket + "/2024-03-05/gone.txt").status, 200);

  EXPECT_FALSE(client->DeleteObject(ctx, bucket, "2024-03-05/gone.txt"));
  EXPECT_EQ(anonymousGet("/" + bucket + "/2024-03-05/gone.txt").status, 403) << "missing, to an anonymous caller";
  // Deleting twice ends in the same state, which is what lets the client send a delete again after
  // a lost reply.
  EXPECT_FALSE(client->DeleteObject(ctx, bucket, "2024-03-05/gone.txt"));

  base::Error e = client->DeleteObject(ctx, freshBucket("missing"), "k");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Details().s3_code, "NoSuchBucket");
}

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Keeps bits 13 to 20 of the sum, so neighbouring bytes differ: with seed 1 and a 64-bit size_t
  // the data begins 0, 187, 119. The same arguments always give the same bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

TEST(S3Client, MultipartUploadWithPartsInFlightReadsBackWhole) {
  auto client = makeClient();
  const std::string bucket = freshBucket("multipart");
  ASSERT_FALSE(client->MakeBucket(ctx, bucket));
  ASSERT_FALSE(client->SetBucketPolicy(ctx, bucket, publicReadPolicy(bucket)));

  constexpr std::size_t kPart = std::size_t{5} << 20;  // the smallest part a server takes
  // Three full parts and a tail of 12345 bytes, 15740985 in all. The size minimum does not bind
  // the last part.
  const std::string data = pattern(3 * kPart + 12345, 1);
  auto id = client->CreateMultipartUpload(ctx, bucket, "2024-03-05/big.bin",
                                          {.content_type = "image/png", .content_disposition = "attachment"});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  ASSERT_FALSE(id->empty());

  auto listed = client->ListMultipartUploads(ctx, bucket);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  // The bucket is new, so this upload is the only one that can be listed.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, "2024-03-05/big.bin");
  EXPECT_EQ((*listed)[0].upload_id, *id);

  // The parts go at once, from threads of their own, and are completed in order.
  const int parts = 4;
  // Both vectors get their full size before the threads start. Each thread then writes only
  // element n - 1, so nothing is reallocated and no lock is needed.
  std::vector<CompletedPart> done(parts);
  std::vector<std::string> errors(parts);
  std::vector<std::thread> senders;
  for (int n = 1; n <= parts; ++n) {
    // The part number is captured by value, as the loop changes n while the threads run. All else
    // is captured by reference and outlives them through the joins below.
    senders.emplace_back([&, n] {
      // Part numbers count from 1, offsets from 0. For n = 4 the offset is 15728640, and the
      // smaller of 5 MiB and the remainder is 12345.
      const std::size_t at = static_cast<std::size_t>(n - 1) * kPart;
      auto etag = client->UploadPart(ctx, bucket, "2024-03-05/big.bin", *id, n,
                                     std::string_view(data).substr(at, std::min(kPart, data.size() - at)));
      if (etag.ok()) {
        // Stored by part number, so the list is in ascending order for the completion whichever
        // thread finishes first.
        done[n - 1] = {n, *etag};
      } else {
        // A fatal assertion here would leave only the lambda, so the text is kept and checked on
        // the test's own thread.
        errors[n - 1] = etag.error().Text();
      }
    });
  }
  // All joins come before the first assertion: leaving the test with a joinable thread would end
  // the process.
  for (auto& t : senders) t.join();
  for (const auto& e : errors) ASSERT_EQ(e, "");
  ASSERT_FALSE(client->CompleteMultipartUpload(ctx, bucket, "2024-03-05/big.bin", *id, done));

  curl::Response got = anonymousGet("/" + bucket + "/2024-03-05/big.bin");
  EXPECT_EQ(got.status, 200);
  // Compared inside EXPECT_TRUE, so a mismatch prints two sizes and not 15 megabytes of data
  // twice.
  EXPECT_TRUE(got.body == data) << "read back " << got.body.size() << " bytes of " << data.size();
  // Type and disposition were given when the upload was created; neither the parts nor the
  // completion repeats them.
  EXPECT_EQ(got.headers.Get("Content-Type").value_or(""), "image/png");
  EXPECT_EQ(got.headers.Get("Content-Disposition").value_or(""), "attachment");
  auto after = client->ListMultipartUploads(ctx, bucket);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->empty());

  // A completed upload is unknown to abort: told apart from one that was aborted now.
  base::Error gone = client->AbortMultipartUpload(ctx, bucket, "2024-03-05/big.bin", *id);
  EXPECT_EQ(gone.Details().s3_code, "NoSuchUpload") << gone.Text();
  EXPECT_EQ(gone.Kind(), ErrorKind::kNotFound);
}

TEST(S3Client, AbortLeavesNoPartsAndABadCompletionIsADefiniteRefusal) {
  auto client = makeClient();
  const std::string bucket = freshBucket("abort");
  ASSERT_FALSE(client->MakeBucket(ctx, bucket));
  ASSERT_FALSE(client->SetBucketPolicy(ctx, bucket, publicReadPolicy(bucket)));
  constexpr std::size_t kPart = std::size_t{5} << 20;
  const std::string data = pattern(kPart, 2);

  auto id = client->CreateMultipartUpload(ctx, bucket, "k", {});
  ASSERT_TRUE(id.ok()) << id.error().Text();
  auto etag = client->UploadPart(ctx, bucket, "k", *id, 1, data);
  ASSERT_TRUE(etag.ok()) << etag.error().Text();
  // Sending a part again replaces it (the retry of an idempotent call).
  auto again = client->UploadPart(ctx, bucket, "k", *id, 1, data);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // Equal bytes give an equal ETag, so a completion may use the one from either sending.
  EXPECT_EQ(*again, *etag);

  // A part the server does not have: refused, nothing stored, the upload still there to be aborted.
  base::Error bad = client->CompleteMultipartUpload(ctx, bucket, "k", *id, {{1, *etag}, {2, "\"0123\""}});
  // Part 1 is genuine and part 2 was never sent, so a single bad entry must refuse the whole
  // completion.
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Details().s3_code, "InvalidPart") << bad.Text();
  EXPECT_EQ(bad.Outcome(), base::Outcome::kNotDone);
  // The bucket is publicly readable, so this 403 means that the key does not exist.
  EXPECT_EQ(anonymousGet("/" + bucket + "/k").status, 403);

  // Succeeds only because the refused completion did not use up the upload.
  ASSERT_FALSE(client->AbortMultipartUpload(ctx, bucket, "k", *id));
  auto listed = client->ListMultipartUploads(ctx, bucket);
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  EXPECT_TRUE(listed->empty());
  // Unlike deleting a missing object, a second abort is reported to the caller.
  EXPECT_EQ(client->AbortMultipartUpload(ctx, bucket, "k", *id).Details().s3_code, "NoSuchUpload");
  // A part that arrives late is refused as well, so it cannot leave data behind after the abort.
  auto part = client->UploadPart(ctx, bucket, "k", *id, 2, data);
  ASSERT_FALSE(part.ok());
  EXPECT_EQ(part.error().Details().s3_code, "NoSuchUpload");

  auto missing = client->CreateMultipartUpload(ctx, freshBucket("missing"), "k", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Details().s3_code, "NoSuchBucket");
  EXPECT_EQ(missing.error().Outcome(), base::Outcome::kNotDone);
}

}  // namespace
}  // namespace platform::s3
