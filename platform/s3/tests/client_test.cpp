// The S3 client's retries and outcome classes against a scripted HTTP peer on 127.0.0.1: replies a real
// server gives only when it is in trouble (503, 500, a connection dropped after the request was read).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/s3/client.h"
#include "platform/s3/sigv4.h"
#include "platform/testing/eventually.h"
#include "platform/testing/peers.h"
#include "platform/testing/ports.h"
#include "platform/testing/tls_peer.h"

namespace platform::s3 {
namespace {

using base::Context;
using base::ErrorKind;

// What the peer received for one request, kept as raw text so that the tests can check the exact
// request line, header fields and body.
struct Seen {
  std::string head;  // request line and header fields
  std::string body;
};

// Accepts connections one at a time and answers each request with the next scripted step: a status
// with a body, kDrop (read the request, then close without a word) or kStall (read the request, then
// say nothing until the client gives up and closes). Past the script it answers 200.
class ScriptedPeer {
 public:
  // Negative, so that neither marker can be mistaken for an HTTP status in Step::status.
  static constexpr int kDrop = -1;
  static constexpr int kStall = -2;
  struct Step {
    int status;
    std::string body;
  };

  // Members are built in the order of their declaration, so the mutex and the script are ready
  // before peer_ exists and can call answer(). Moving peer_ above them would let a request reach a
  // script that is not there yet.
  explicit ScriptedPeer(std::vector<Step> script)
      : script_(script.begin(), script.end()),
        peer_([this](const platform::testing::HttpRequestSeen& r) { return answer(r); }) {}

  std::string endpoint() const { return peer_.Address(); }
  // A snapshot by value in order of arrival, so seen()[i] belongs to the i-th request whatever
  // connection it came on.
  std::vector<Seen> seen() const {
    std::vector<Seen> out;
    for (auto& r : peer_.Seen()) out.push_back({r.head, r.body});
    return out;
  }
  // Counts connections, not requests. Set against the size of seen(), it tells whether calls
  // shared a connection.
  int accepted() const { return peer_.Accepted(); }

 private:
  // The return value steers the harness: no value closes the connection, an empty string leaves
  // the client waiting, and other text is sent as the reply.
  std::optional<std::string> answer(const platform::testing::HttpRequestSeen& r) {
    Step step{200, ""};
    {
      // The test builds the script and the peer's callback consumes it, so a step is taken and
      // removed under one lock. The reply is put together outside it.
      std::lock_guard lock(mu_);
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    if (step.status == kDrop) return std::nullopt;
    if (step.status == kStall) return std::string();
    // Content-Length lets the client find the end of the reply without the connection being
    // closed, which the tests on kept connections depend on.
    std::string reply = "HTTP/1.1 " + std::to_string(step.status) +
                        " X\r\nContent-Length: " + std::to_string(step.body.size()) +
                        "\r\nContent-Type: application/xml\r\n\r\n";
    // A HEAD reply announces the length but must carry no body; the extra bytes would be read as
    // the start of the next reply on the same connection.
    if (r.head.rfind("HEAD ", 0) != 0) reply += step.body;
    return reply;
  }

  std::mutex mu_;
  std::deque<Step> script_;
  platform::testing::HttpPeer peer_;  // last: its thread stops before the script goes
};

// Both arguments go in unescaped, so they must be valid XML text already. The client renders such
// a document as "Code: Message".
std::string xmlError(std::string_view code, std::string_view message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + std::string(code) + "</Code><Message>" +
         std::string(message) + "</Message><RequestId>tx1</RequestId></Error>";
}

// The attempts include the first sending, so 4 allows three retries. The backoff of one
// millisecond keeps the retrying tests quick.
std::shared_ptr<Client> clientFor(const std::string& endpoint, int attempts = 4) {
  Options o;
  o.endpoint = endpoint;
  o.access_key = "ak";
  o.secret_key = "sk";
  o.region = "us-west-2";
  o.max_attempts = attempts;
  o.retry_backoff = std::chrono::milliseconds(1);
  auto c = Client::Create(o);
  EXPECT_TRUE(c.ok()) << c.error().Text();
  return *c;
}

const Context ctx = Context::Background();

TEST(S3ClientRetry, UnavailableAndInternalErrorsAreRetriedUntilOneSucceeds) {
  // Two different server errors in a row show that the second one is retried too, and not only the
  // first.
  ScriptedPeer peer({{503, xmlError("SlowDown", "Please reduce your request rate.")},
                     {500, xmlError("UnknownError", "")},
                     {204, ""}});
  auto client = clientFor(peer.endpoint());
  EXPECT_FALSE(client->SetBucketPolicy(ctx, "b", R"({"Version":"2012-10-17"})"));
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 3u);
  // Every attempt must carry the whole request. A body used up by the first sending would arrive
  // empty in the later ones.
  for (const Seen& s : seen) {
    EXPECT_EQ(s.head.rfind("PUT /b?policy HTTP/1.1\r\n", 0), 0u) << s.head;
    EXPECT_EQ(s.body, R"({"Version":"2012-10-17"})");
  }
}

TEST(S3ClientRetry, AttemptsAreBoundedAndTheLastReplyIsTheError) {
  // One reply more than the three attempts, and with another code: a fourth sending would change
  // both the count and the error's text.
  ScriptedPeer peer({{503, xmlError("SlowDown", "Please reduce your request rate.")},
                     {503, xmlError("SlowDown", "Please reduce your request rate.")},
                     {503, xmlError("SlowDown", "Please reduce your request rate.")},
                     {503, xmlError("ServiceUnavailable", "Try later")}});
  auto client = clientFor(peer.endpoint(), 3);
  base::Error e = client->PutObject(ctx, "b", "k", "data", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(peer.seen().size(), 3u);
  EXPECT_EQ(e.Text(), "SlowDown: Please reduce your request rate.");
  EXPECT_EQ(e.Details().http_status, 503);
  EXPECT_EQ(e.Kind(), ErrorKind::kUnavailable);
  EXPECT_TRUE(e.Retryable());
  EXPECT_EQ(e.Outcome(), base::Outcome::kUnknown) << "a 5xx may come after the object was stored";
}

TEST(S3ClientMultipart, CallsThatAreNotIdempotentAreNotSentTwiceOnceTheyMayHaveArrived) {
  {
    // The peer has read the request when it closes, so the client cannot tell whether an upload
    // was started. A repeat would be answered 200 past the script and show up as a second request.
    ScriptedPeer peer({{ScriptedPeer::kDrop, ""}});
    base::Error e = clientFor(peer.endpoint())->CreateMultipartUpload(ctx, "b", "k", {}).error();
    ASSERT_TRUE(e);
    EXPECT_EQ(peer.seen().size(), 1u) << "a second upload would be left behind";
    EXPECT_EQ(e.Outcome(), base::Outcome::kUnknown);
  }
  {
    ScriptedPeer peer({{500, xmlError("InternalError", "")}});
    // The same status on SetBucketPolicy is retried in the test above. What differs is the call: a
    // second completion could meet an upload that is already finished.
    base::Error e = clientFor(peer.endpoint())->CompleteMultipartUpload(ctx, "b", "k", "id", {{1, "\"e\""}});
    ASSERT_TRUE(e);
    EXPECT_EQ(peer.seen().size(), 1u);
    EXPECT_EQ(e.Outcome(), base::Outcome::kUnknown) << "a 500 may come after the parts were joined";
  }
  {
    // SlowDown refuses before any work: tried again.
    ScriptedPeer peer({{503, xmlError("SlowDown", "Please reduce your request rate.")},
                       {200,
                        "<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key>"
                        "<UploadId>2~abc</UploadId></InitiateMultipartUploadResult>"}});
    // The content type is given so that the retried request can be checked for it.
    auto id = clientFor(peer.endpoint())->CreateMultipartUpload(ctx, "b", "k", {.content_type = "image/png"});
    ASSERT_TRUE(id.ok()) << id.error().Text();
    EXPECT_EQ(*id, "2~abc");
    auto seen = peer.seen();
    ASSERT_EQ(seen.size(), 2u);
    // The second request is examined, not the first: a retry has to repeat the operation with its
    // headers, not just its address.
    EXPECT_EQ(seen[1].head.rfind("POST /b/k?uploads HTTP/1.1\r\n", 0), 0u) << seen[1].head;
    EXPECT_NE(seen[1].head.find("Content-Type: image/png\r\n"), std::string::npos);
  }
}

TEST(S3ClientMultipart, ACompletionAnsweredOkWithAnErrorDocumentHasAnUnknownOutcome) {
  // A server may send the 200 before the parts are joined and then fail, so the status alone
  // proves nothing and the body must be read. The second step holds a genuine result for
  // comparison.
  ScriptedPeer peer({{200, xmlError("InternalError", "We encountered an internal error. Please try again.")},
                     {200, "<CompleteMultipartUploadResult><Key>k</Key></CompleteMultipartUploadResult>"}});
  auto client = clientFor(peer.endpoint());
  base::Error e = client->CompleteMultipartUpload(ctx, "b", "k", "id", {{1, "\"a\""}, {2, "\"b&\""}});
  // Taking the status at its word would report an object that may not exist.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "InternalError: We encountered an internal error. Please try again.");
  EXPECT_EQ(e.Outcome(), base::Outcome::kUnknown);
  EXPECT_EQ(e.Details().s3_code, "InternalError");
  // Not retried, although the message asks for it: the first completion may have taken effect.
  EXPECT_EQ(peer.seen().size(), 1u);
  const Seen first = peer.seen()[0];
  EXPECT_EQ(first.head.rfind("POST /b/k?uploadId=id HTTP/1.1\r\n", 0), 0u) << first.head;
  // The ETag's quotes belong to its value and are escaped with the rest, so the second one, "b&"
  // in quotes, is sent as &quot;b&amp;&quot;. A bare "&" would make the document malformed.
  EXPECT_EQ(first.body,
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<Part><PartNumber>1</PartNumber><ETag>&quot;a&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;b&amp;&quot;</ETag></Part></CompleteMultipartUpload>");
  // Same call and same status, but a result document this time: success is decided by what the
  // body holds.
  EXPECT_FALSE(client->CompleteMultipartUpload(ctx, "b", "k", "id", {{1, "\"a\""}}));
}

TEST(S3ClientRetry, RefusalsAreNotRetried) {
  // A single step: a retry would be answered 200 past the script, turning the refusal into a
  // success and failing the check on e.
  ScriptedPeer peer({{400, xmlError("InvalidBucketName", "The specified bucket is not valid.")}});
  auto client = clientFor(peer.endpoint());
  base::Error e = client->MakeBucket(ctx, "Bad_Name");
  ASSERT_TRUE(e);
  EXPECT_EQ(peer.seen().size(), 1u);
  EXPECT_EQ(e.Text(), "InvalidBucketName: The specified bucket is not valid.");
  EXPECT_EQ(e.Kind(), ErrorKind::kInvalid);
  EXPECT_FALSE(e.Retryable());
  EXPECT_EQ(e.Outcome(), base::Outcome::kNotDone) << "a 4xx refuses the request as a whole";
}

TEST(S3ClientRetry, ADroppedConnectionMakesTheOutcomeUnknownEvenWhenALaterAttemptIsRefused) {
  // The code reported is that of the last reply, while the outcome takes in every attempt. The
  // answered second attempt cannot settle what happened to the first.
  ScriptedPeer peer({{ScriptedPeer::kDrop, ""}, {503, xmlError("ServiceUnavailable", "busy")}});
  auto client = clientFor(peer.endpoint(), 2);
  base::Error e = client->DeleteObject(ctx, "b", "k");
  ASSERT_TRUE(e);
  EXPECT_EQ(peer.seen().size(), 2u);
  EXPECT_EQ(e.Details().s3_code, "ServiceUnavailable");
  EXPECT_EQ(e.Outcome(), base::Outcome::kUnknown) << "the first attempt may have deleted the object";

  // With no reply at all there is no server code to show, so the text begins with the operation's
  // name instead.
  ScriptedPeer dropper({{ScriptedPeer::kDrop, ""}, {ScriptedPeer::kDrop, ""}});
  base::Error d = clientFor(dropper.endpoint(), 2)->DeleteObject(ctx, "b", "k");
  ASSERT_TRUE(d);
  EXPECT_EQ(d.Text().rfind("s3 DeleteObject: ", 0), 0u) << d.Text();
  EXPECT_EQ(d.Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(d.Outcome(), base::Outcome::kUnknown);
}

// A kept connection to a gateway that died behind the balancer: the request on it is dropped. Calls
// that may run twice go again on a connection of their own; the object's PUT, the start and the
// completion of a multipart upload are not sent again once they may have arrived (outcome unknown).
TEST(S3ClientRetry, AKeptConnectionToADeadGatewayIsRetriedFreshOnlyWhereTwiceDoesNoHarm) {
  // Each entry reduces its call to a base::Error, empty on success, so that one loop can run
  // operations with different results.
  const std::vector<std::pair<std::string, std::function<base::Error(Client&)>>> again{
      {"HeadBucket", [](Client& c) { return c.BucketExists(ctx, "b").error(); }},
      {"GetBucketPolicy", [](Client& c) { return c.GetBucketPolicy(ctx, "b").error(); }},
      {"PutBucketPolicy", [](Client& c) { return c.SetBucketPolicy(ctx, "b", "{}"); }},
      {"DeleteObject", [](Client& c) { return c.DeleteObject(ctx, "b", "k"); }},
      // The script's answer has no ETag header: the part's call got through when that is all it says.
      {"UploadPart",
       [](Client& c) {
         // The reply must have arrived for the client to find fault with its content, so kProtocol
         // counts as having got through. Other errors are passed on and fail the loop's check.
         auto r = c.UploadPart(ctx, "b", "k", "id", 1, "part");
         return r.ok() || r.error().Kind() == ErrorKind::kProtocol ? base::Error() : r.error();
       }},
      {"AbortMultipartUpload", [](Client& c) { return c.AbortMultipartUpload(ctx, "b", "k", "id"); }},
  };
  for (const auto& [op, call] : again) {
    SCOPED_TRACE(op);
    // The first call keeps its connection; the gateway then dies with the next request on it.
    ScriptedPeer peer({{200, ""}, {ScriptedPeer::kDrop, ""}, {200, "<ETag>\"e\"</ETag>"}});
    // Two attempts: the drop uses up the first, and the one left has to succeed.
    auto client = clientFor(peer.endpoint(), 2);
    // Takes the first step and leaves an open connection behind. Without it the call under test
    // would open its own and the stale case would not arise.
    ASSERT_TRUE(client->BucketExists(ctx, "b").ok());
    EXPECT_FALSE(call(*client));
    // The opening call, the dropped request and its repetition.
    EXPECT_EQ(peer.seen().size(), 3u);
    EXPECT_EQ(peer.accepted(), 2) << "the retry on a connection of its own";
  }
  const std::vector<std::pair<std::string, std::function<base::Error(Client&)>>> once{
      {"PutObject", [](Client& c) { return c.PutObject(ctx, "b", "k", "data", {}); }},
      {"CreateMultipartUpload", [](Client& c) { return c.CreateMultipartUpload(ctx, "b", "k", {}).error(); }},
      {"CompleteMultipartUpload",
       [](Client& c) {
         return c.CompleteMultipartUpload(ctx, "b", "k", "id", {{1, "\"e\""}});
       }},
  };
  for (const auto& [op, call] : once) {
    SCOPED_TRACE(op);
    // The third step is there to be left over: a repeated request would take it and raise the
    // count to three.
    ScriptedPeer peer({{200, ""}, {ScriptedPeer::kDrop, ""}, {200, ""}});
    auto client = clientFor(peer.endpoint(), 2);
    ASSERT_TRUE(client->BucketExists(ctx, "b").ok());
    base::Error e = call(*client);
    ASSERT_TRUE(e);
    // The opening BucketExists and the one sending of the call under test.
    EXPECT_EQ(peer.seen().size(), 2u) << "sent once";
    // The peer did read the request before it closed, so the caller has to find out whether it
    // took effect.
    EXPECT_EQ(e.Outcome(), base::Outcome::kUnknown);
    EXPECT_EQ(e.Kind(), ErrorKind::kUnavailable);
  }
}

TEST(S3ClientRetry, AnUnansweredRequestTimesOutUnknownWithinItsBound) {
  // One silent step for each of the two attempts, so neither can end by being answered.
  ScriptedPeer peer({{ScriptedPeer::kStall, ""}, {ScriptedPeer::kStall, ""}});
  Options o;
  o.endpoint = peer.endpoint();
  o.access_key = "ak";
  o.secret_key = "sk";
  o.max_attempts = 2;
  o.retry_backoff = std::chrono::milliseconds(1);
  // Bounds each attempt, not the whole call: two attempts take about 400 milliseconds. The 20
  // seconds below leave room for a slow machine.
  o.request_timeout = std::chrono::milliseconds(200);
  auto client = *Client::Create(o);
  const auto start = std::chrono::steady_clock::now();
  base::Error e = client->DeleteObject(ctx, "b", "k");
  ASSERT_TRUE(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << "hang guard";
  // The peer reads the second attempt once it is done with the first connection, which on a busy
  // machine may be after the client gave up on it.
  (void)platform::testing::Eventually([&] { return peer.seen().size() >= 2; });
  // Exactly two: the second shows the retry, and a third would break max_attempts.
  EXPECT_EQ(peer.seen().size(), 2u) << "a time-out is retried";
  EXPECT_EQ(e.Kind(), ErrorKind::kTimeout);
  EXPECT_EQ(e.Outcome(), base::Outcome::kUnknown) << "the server read the request and may have deleted the object";

  // Without a per-attempt bound the context's deadline cuts the call.
  ScriptedPeer silent({{ScriptedPeer::kStall, ""}});
  o.endpoint = silent.endpoint();
  o.request_timeout = std::chrono::milliseconds(0);
  // A single attempt, so that the end of this call comes from the deadline alone and not from
  // retries running out.
  o.max_attempts = 1;
  base::Error d = (*Client::Create(o))
                      ->PutObject(Context::Background().WithDeadline(std::chrono::steady_clock::now() +
                                                                     std::chrono::milliseconds(300)),
                                  "b", "k", "data", {});
  ASSERT_TRUE(d);
  // The same kind as a per-attempt time-out, so callers need not tell the two limits apart.
  EXPECT_EQ(d.Kind(), ErrorKind::kTimeout);
}

TEST(S3ClientRetry, NoServerIsADefiniteFailure) {
  // Held, never listened: connections are refused.
  const std::string endpoint = platform::testing::Loopback(platform::testing::FreePort());

  // Even an object's PUT, which elsewhere ends with an unknown outcome, is certain here: without a
  // connection no byte of it can have left.
  base::Error e = clientFor(endpoint, 2)->PutObject(ctx, "b", "k", "data", {});
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(e.Outcome(), base::Outcome::kNotDone) << "nothing was sent";
}

TEST(S3ClientRetry, TheContextDeadlineBoundsTheRetries) {
  // Enough replies for all five attempts, so that a shorter count can only come from the deadline.
  ScriptedPeer peer({{503, ""}, {503, ""}, {503, ""}, {503, ""}, {503, ""}});
  Options o;
  o.endpoint = peer.endpoint();
  o.access_key = "ak";
  o.secret_key = "sk";
  o.max_attempts = 5;
  // One full wait of this length would pass both the deadline of 2 seconds and the hang guard of
  // 30.
  o.retry_backoff = std::chrono::milliseconds(60000);
  auto client = *Client::Create(o);
  const auto start = std::chrono::steady_clock::now();
  // The deadline is counted from the same instant as the measurement below.
  base::Error e = client->DeleteObject(Context::Background().WithDeadline(start + std::chrono::seconds(2)), "b", "k");
  ASSERT_TRUE(e);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "hang guard";
  EXPECT_LT(peer.seen().size(), 5u);
  // The caller learns the server's last answer, not merely that time ran out.
  EXPECT_EQ(e.Details().http_status, 503);
  EXPECT_EQ(e.Details().s3_code, "ServiceUnavailable") << "no body: the code of its status";
}

TEST(S3ClientRequests, SignedPathStyleRequestsAsTheOperationsNeedThem) {
  // One reply per call, in the order of the calls below, so entry i here also answers seen[i]. A
  // call added in the middle needs its reply at the same place, or every later check shifts.
  ScriptedPeer peer({{404, ""},
                     {200, ""},
                     {409, xmlError("BucketAlreadyOwnedByYou", "Your previous request succeeded")},
                     {404, xmlError("NoSuchBucketPolicy", "The bucket policy does not exist")},
                     {200, ""},
                     {404, xmlError("NoSuchKey", "The specified key does not exist.")},
                     {409, xmlError("BucketAlreadyExists", "The requested bucket name is not available.")},
                     {204, ""},
                     {404, xmlError("NoSuchBucketPolicy", "The bucket policy does not exist")},
                     {404, xmlError("NoSuchBucket", "The specified bucket does not exist")}});
  auto client = clientFor(peer.endpoint());
  // A HEAD reply brings no error document, so the bare 404 has to be read as "does not exist".
  auto exists = client->BucketExists(ctx, "tenantid-12");
  ASSERT_TRUE(exists.ok()) << exists.error().Text();
  EXPECT_FALSE(*exists);
  EXPECT_FALSE(client->MakeBucket(ctx, "tenantid-12"));
  EXPECT_FALSE(client->MakeBucket(ctx, "tenantid-12")) << "BucketAlreadyOwnedByYou is success";
  auto policy = client->GetBucketPolicy(ctx, "tenantid-12");
  ASSERT_TRUE(policy.ok()) << policy.error().Text();
  EXPECT_EQ(*policy, "");
  EXPECT_FALSE(client->PutObject(ctx, "tenantid-12", "2024-03-05/a b.pdf", "%PDF",
                                 {.content_type = "application/pdf", .content_disposition = "attachment"}));
  EXPECT_FALSE(client->DeleteObject(ctx, "tenantid-12", "gone")) << "NoSuchKey is success";
  // This reply has status 409, like the one for our own bucket two MakeBucket calls earlier. Only
  // the code in the body tells success from failure.
  base::Error taken = client->MakeBucket(ctx, "tenantid-12");
  EXPECT_EQ(taken.Details().s3_code, "BucketAlreadyExists") << "someone else's bucket is a failure";
  EXPECT_EQ(taken.Kind(), ErrorKind::kConflict);
  EXPECT_FALSE(client->DeleteBucketPolicy(ctx, "tenantid-12"));
  EXPECT_FALSE(client->DeleteBucketPolicy(ctx, "tenantid-12")) << "no policy to remove is success";
  // Status 404 in both this reply and the one before it; again the code decides.
  EXPECT_EQ(client->DeleteBucketPolicy(ctx, "tenantid-12").Details().s3_code, "NoSuchBucket");

  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 10u);
  // The bucket stands in the path and not in the host name, so the Host field checked below is
  // just the endpoint.
  EXPECT_EQ(seen[0].head.rfind("HEAD /tenantid-12 HTTP/1.1", 0), 0u) << seen[0].head;
  EXPECT_EQ(seen[1].head.rfind("PUT /tenantid-12 HTTP/1.1", 0), 0u) << seen[1].head;
  EXPECT_EQ(seen[1].body,
            "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
            "<LocationConstraint>us-west-2</LocationConstraint></CreateBucketConfiguration>");
  EXPECT_EQ(seen[3].head.rfind("GET /tenantid-12?policy HTTP/1.1", 0), 0u) << seen[3].head;
  const std::string& put = seen[4].head;
  // The space is escaped and the slash inside the key is kept.
  EXPECT_EQ(put.rfind("PUT /tenantid-12/2024-03-05/a%20b.pdf HTTP/1.1", 0), 0u) << put;
  EXPECT_NE(put.find("\r\nHost: " + peer.endpoint() + "\r\n"), std::string::npos) << put;
  // The field carries the hash of the very body that is sent, so the test computes it from the
  // same four bytes.
  EXPECT_NE(put.find("\r\nx-amz-content-sha256: " + Sha256Hex("%PDF") + "\r\n"), std::string::npos) << put;
  EXPECT_NE(put.find("\r\nContent-Type: application/pdf\r\n"), std::string::npos) << put;
  EXPECT_NE(put.find("\r\nContent-Disposition: attachment\r\n"), std::string::npos) << put;
  // After the key comes the date of signing, which changes with the clock. The credential is
  // therefore checked in two pieces, before and after it.
  EXPECT_NE(put.find("\r\nAuthorization: AWS4-HMAC-SHA256 Credential=ak/"), std::string::npos) << put;
  // Signature version 4 wants the signed names in lower case, sorted and joined by semicolons. The
  // optional type and disposition have to be listed whenever they are sent.
  EXPECT_NE(put.find("/us-west-2/s3/aws4_request, SignedHeaders=content-disposition;content-type;host;"
                     "x-amz-content-sha256;x-amz-date, Signature="),
            std::string::npos)
      << put;
  EXPECT_EQ(seen[4].body, "%PDF");
  EXPECT_EQ(seen[5].head.rfind("DELETE /tenantid-12/gone HTTP/1.1", 0), 0u) << seen[5].head;
  EXPECT_EQ(seen[7].head.rfind("DELETE /tenantid-12?policy HTTP/1.1", 0), 0u) << seen[7].head;
}

TEST(S3ClientRequests, WithoutARegionBucketsAreMadeWithoutABodyAndSignedForUsEast1) {
  ScriptedPeer peer({{200, ""}});
  Options o;
  o.endpoint = peer.endpoint();
  o.access_key = "ak";
  o.secret_key = "sk";
  auto client = *Client::Create(o);
  EXPECT_FALSE(client->MakeBucket(ctx, "b"));
  auto seen = peer.seen();
  ASSERT_EQ(seen.size(), 1u);
  // With no region there is nothing to name as a location, so the body stays empty instead of
  // holding an empty element.
  EXPECT_EQ(seen[0].body, "");
  // A signature always needs a region in its scope, so the fallback appears here and nowhere in
  // the request's body.
  EXPECT_NE(seen[0].head.find("/us-east-1/s3/aws4_request"), std::string::npos) << seen[0].head;
}

TEST(S3ClientRequests, CallsReuseOneConnection) {
  // With an empty script every request is answered 200 without a body.
  ScriptedPeer peer({});
  auto client = clientFor(peer.endpoint());
  for (int i = 0; i < 5; ++i) {
    // HEAD and PUT take turns, so a reply read too far or not to its end would spoil the next call
    // on the same connection.
    auto exists = client->BucketExists(ctx, "b");
    ASSERT_TRUE(exists.ok()) << exists.error().Text();
    ASSERT_FALSE(client->PutObject(ctx, "b", "k" + std::to_string(i), "data", {}));
  }
  // Five rounds of two calls, each sent exactly once.
  EXPECT_EQ(peer.seen().size(), 10u);
  EXPECT_EQ(peer.accepted(), 1) << "every call after the first rides the kept connection";
}

TEST(S3ClientOptions, BadOptionsAndArgumentsAreRefusedBeforeAnythingIsSent) {
  // The defaults are acceptable ones, so each check below spoils a single option and the refusal
  // can be put down to it.
  auto make = [](std::string endpoint, std::string ak = "ak", std::string sk = "sk", std::string region = "") {
    Options o;
    o.endpoint = std::move(endpoint);
    o.access_key = std::move(ak);
    o.secret_key = std::move(sk);
    o.region = std::move(region);
    return Client::Create(o);
  };
  // In turn: empty, with a scheme, with a path, port zero, a port above 65535, a space, user
  // information, and an IPv6 address without brackets, whose last colon could belong to the
  // address or to the port.
  for (const char* bad : {"", "http://127.0.0.1:9000", "127.0.0.1:9000/path", "host:0", "host:99999", "a b:1",
                          "user@host:1", "::1:9000"}) {
    auto c = make(bad);
    EXPECT_FALSE(c.ok()) << bad;
    if (!c.ok()) {
      EXPECT_EQ(c.error().Kind(), ErrorKind::kInvalid) << bad;
    }
  }
  EXPECT_TRUE(make("127.0.0.1:9000").ok());
  // The brackets settle where the address ends and the port begins.
  EXPECT_TRUE(make("[::1]:9000").ok());
  EXPECT_TRUE(make("minio.internal").ok()) << "a bare host takes the scheme's port";
  EXPECT_FALSE(make("127.0.0.1:9000", "", "sk").ok());
  EXPECT_FALSE(make("127.0.0.1:9000", "ak", "").ok());
  // The region is written into the XML body and into the signature's scope, so characters that
  // mean something there are refused.
  EXPECT_FALSE(make("127.0.0.1:9000", "ak", "sk", "us<east>").ok());

  auto c = *make("127.0.0.1:9");  // never contacted: every call below is refused first
  EXPECT_EQ(c->PutObject(ctx, "", "k", "x").Kind(), ErrorKind::kInvalid);
  // An empty key would turn the object's address into that of the bucket, and the call into
  // another operation.
  EXPECT_EQ(c->PutObject(ctx, "b", "", "x").Kind(), ErrorKind::kInvalid);
  EXPECT_EQ(c->DeleteObject(ctx, "b", "").Kind(), ErrorKind::kInvalid);
  EXPECT_EQ(c->DeleteBucketPolicy(ctx, "").Kind(), ErrorKind::kInvalid);
  // A line break inside the value would end the header field and start a second one of the
  // caller's making.
  EXPECT_EQ(c->PutObject(ctx, "b", "k", "x", {.content_type = "text/plain\r\nX-Evil: 1"}).Kind(), ErrorKind::kInvalid);
  EXPECT_EQ(c->BucketExists(ctx, "").error().Kind(), ErrorKind::kInvalid);
}

TEST(S3ClientTls, SecureSpeaksHttpsAndChecksTheCertificateAndItsName) {
  // Its certificate names 127.0.0.1.
  platform::testing::TlsPeer peer("127.0.0.1", "IP:127.0.0.1");
  // The peer depends on the openssl program, so its absence skips the test and does not fail it.
  if (!peer.Up()) GTEST_SKIP() << "openssl s_server not available";
  // trust says whether the client is given the peer's certificate as its authority, handshake
  // whether the connection is expected to come about.
  struct Row {
    const char* name;
    const char* host;
    bool trust;
    bool handshake;
  } rows[] = {
      {"trusted, for the address dialled", "127.0.0.1", true, true},
      {"unknown authority", "127.0.0.1", false, false},
      {"trusted, but another name than the certificate's", "localhost", true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Options o;
    o.endpoint = std::string(row.host) + ":" + std::to_string(peer.Port());
    o.access_key = "ak";
    o.secret_key = "sk";
    o.secure = true;
    // When this is left out, nothing tells the client to accept the peer's certificate, which is
    // the second row's case.
    if (row.trust) o.ca_file = peer.Cert();
    o.max_attempts = 1;
    auto client = Client::Create(o);
    ASSERT_TRUE(client.ok()) << client.error().Text();
    // The peer answers with a page that is no bucket list, so the call fails in every row. How far
    // it got must be read from the error.
    auto res = (*client)->ListBuckets(ctx);
    ASSERT_FALSE(res.ok()) << "a status page is no bucket list";
    // This text comes from reading a reply, so its presence proves a finished handshake. The kind
    // cannot serve here, being kProtocol in all three rows.
    const bool past_handshake = res.error().Text().find("s3 ListBuckets: the reply is no") != std::string::npos;
    EXPECT_EQ(past_handshake, row.handshake) << res.error().Text();
    EXPECT_EQ(res.error().Kind(), ErrorKind::kProtocol) << res.error().Text();
    // A certificate that was refused would be refused again, and so would the page: repeating
    // changes nothing.
    EXPECT_FALSE(res.error().Retryable());
  }
}

}  // namespace
}  // namespace platform::s3
