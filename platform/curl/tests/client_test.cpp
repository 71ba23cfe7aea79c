/*
 * Exercises the client end to end against small peers on the loopback address, each built to
 * answer, stay silent, break the protocol or drop a connection. Most tests are tables: a row holds
 * a request and the expected error kind, retry flag, outcome or text, and one loop runs the rows
 * through a shared Client. Sharing it matters where connection reuse is the point, since the
 * peer's count of accepted connections is what proves it. The last test needs no network and
 * checks how a status and a Retry-After header are interpreted.
 */
#include "platform/curl/client.h"
#include "platform/testing/fault_proxy.h"
#include "platform/testing/peers.h"
#include "platform/testing/ports.h"
#include "platform/testing/tls_peer.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

extern char** environ;

namespace platform::curl {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The HTTP peer of the test-support library with a reply from the request's head (with its blank line)
// and body: the raw bytes to send; empty says nothing and keeps the connection open until the client goes.
class Peer {
 public:
  using Reply = std::function<std::string(const std::string& head, const std::string& body)>;
  // The reply is wrapped in an engaged optional even when it is an empty string, so a silent peer
  // is expressed by empty text and not by nullopt.
  explicit Peer(Reply reply)
      : peer_([reply = std::move(reply)](const platform::testing::HttpRequestSeen& r) -> std::optional<std::string> {
          return reply(r.head + "\r\n\r\n", r.body);
        }) {}
  std::string Url(std::string_view path = "/") const { return peer_.Url(std::string(path)); }
  int Connections() const { return peer_.Accepted(); }
  // Empty until a request has been seen. A search in an empty string finds nothing, so assert that
  // a call succeeded before checking that a header is absent.
  std::string LastHead() const {
    auto seen = peer_.Seen();
    return seen.empty() ? std::string() : seen.back().head + "\r\n\r\n";
  }

 private:
  platform::testing::HttpPeer peer_;
};

// Content-Length is taken from the body, so the client knows where the answer ends and can keep
// the connection: ok("done") declares 4. Each line in `extra` must bring its own line ending,
// because the blank line that closes the head follows directly.
std::string ok(std::string_view body, std::string_view extra = "") {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + std::string(extra) + "\r\n" +
         std::string(body);
}

TEST(CurlPerform, SendsTheRequestAndReadsTheResponseOverOneReusedConnection) {
  Peer peer([](const std::string& head, const std::string& body) {
    // Echoes the method, which is the head up to its first space, and then the body, so a PUT of
    // "payload" comes back as "PUT payload" and shows that both arrived intact.
    return ok(head.substr(0, head.find(' ')) + " " + body, "X-Echo-Count: 1\r\nx-lower: yes\r\n");
  });
  Client client;
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    auto res = client.Perform(base::Context(), {.method = method,
                                                .url = peer.Url("/obj?x=1"),
                                                .headers = {{"X-Amz-Date", "20260101T000000Z"}},
                                                .body = "payload"});
    ASSERT_TRUE(res.ok()) << res.error().Text();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(method) + " payload");
    // Both lookups use a different letter case from the one the peer sent, so they pass only if
    // header names are matched without regard to case.
    EXPECT_EQ(res->headers.Get("x-echo-count"), "1");
    EXPECT_EQ(res->headers.Get("X-Lower"), "yes");
  }
  auto head = client.Perform(base::Context(), {.method = "HEAD", .url = peer.Url()});
  ASSERT_TRUE(head.ok()) << head.error().Text();
  // Three calls with a body and one HEAD make four requests, and a single accepted connection
  // means that none of them opened a new one.
  EXPECT_EQ(peer.Connections(), 1);
  // libcurl's form content type and 100-continue wait are not sent unasked.
  EXPECT_EQ(peer.LastHead().find("Content-Type"), std::string::npos) << peer.LastHead();
  EXPECT_EQ(peer.LastHead().find("Expect"), std::string::npos) << peer.LastHead();
}

TEST(CurlPerform, FailuresAreClassified) {
  // A port that was just free: nothing listens there.
  int port;
  {
    Peer gone([](const std::string&, const std::string&) { return std::string(); });
    port = std::stoi(gone.Url().substr(std::string("http://127.0.0.1:").size()));
  }
  // Takes the request and never answers, so the timeout and deadline rows can end only by their
  // own clock.
  Peer silent([](const std::string&, const std::string&) { return std::string(); });
  // 2048 bytes is twice the 1024 byte cap set by the row that uses this peer.
  Peer big([](const std::string&, const std::string&) { return ok(std::string(2048, 'x')); });
  Peer garbled(
      [](const std::string&, const std::string&) { return std::string("HTTP/1.1 200 OK\r\nno colon\r\n\r\n"); });

  // Deadlines are set when their row runs: the rows before take a while on a busy machine.
  const auto soon = [] { return base::Context().WithDeadline(Clock::now() + milliseconds(300)); };
  const auto background = [] { return base::Context(); };
  struct Row {
    const char* name;
    std::function<base::Context()> ctx;
    Request req;
    base::ErrorKind kind;
    bool retryable;
    // A fragment that must occur in the error text. "imeout" leaves out the first letter so that
    // either case of it matches.
    const char* text;
  };
  const std::string refused = "http://127.0.0.1:" + std::to_string(port) + "/x?token=secret";
  // Two rows set a context deadline and both expect kTimeout, but they differ in the retry flag: a
  // deadline that runs out during the call is retryable, while one that had passed before the
  // start is not, as the same context could never succeed.
  Row rows[] = {
      {"refused", background, {.url = refused}, base::ErrorKind::kUnavailable, true, "GET http://127.0.0.1:"},
      {"own timeout",
       background,
       {.url = silent.Url(), .timeout = milliseconds(200)},
       base::ErrorKind::kTimeout,
       true,
       "imeout"},
      {"context deadline", soon, {.url = silent.Url()}, base::ErrorKind::kTimeout, true, "deadline passed"},
      {"deadline already passed",
       [] { return base::Context().WithDeadline(Clock::now() - milliseconds(1)); },
       {.url = silent.Url()},
       base::ErrorKind::kTimeout,
       false,
       "before it started"},
      {"body over the cap",
       background,
       {.url = big.Url(), .max_response_bytes = 1024},
       base::ErrorKind::kProtocol,
       false,
       "over 1024 bytes"},
      {"garbled header", background, {.url = garbled.Url()}, base::ErrorKind::kProtocol, false, "Weird server reply"},
      {"header injection",
       background,
       {.url = silent.Url(), .headers = {{"X-A", "1\r\nX-B: 2"}}},
       base::ErrorKind::kInvalid,
       false,
       "bad header"},
      {"other scheme", background, {.url = "file:///etc/passwd"}, base::ErrorKind::kInvalid, false, "http://"},
      {"bad method",
       background,
       {.method = "GE T", .url = silent.Url()},
       base::ErrorKind::kInvalid,
       false,
       "bad method"},
  };
  Client client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = client.Perform(row.ctx(), row.req);
    ASSERT_FALSE(res.ok());
    auto err = res.error();
    EXPECT_EQ(err.Kind(), row.kind) << err.Text();
    EXPECT_EQ(err.Retryable(), row.retryable) << err.Text();
    EXPECT_NE(err.Text().find(row.text), std::string::npos) << err.Text();
    // The refused row carries "token=secret" in its query, so this checks that the query string
    // stays out of error texts, which tend to end up in logs.
    EXPECT_EQ(err.Text().find("secret"), std::string::npos) << err.Text();
  }
}

// Not done only while no attempt of the request has been handed to a connection. libcurl sends a
// request again on a fresh connection when a reused one dies before its answer: a reply lost on a
// keep-alive connection followed by a refused reconnect fails with "couldn't connect", yet the first
// send may have done its work.
TEST(CurlPerform, TheOutcomeIsUnknownOnceAnyAttemptWasSent) {
  using platform::testing::FaultProxy;
  Peer answering([](const std::string&, const std::string&) { return ok("done"); });
  Peer silent([](const std::string&, const std::string&) { return std::string(); });
  // Stands in for a host where the connect itself never completes. The row using it times out
  // before anything is sent, which is why it expects kNotDone, unlike the silent peer that did
  // receive its request.
  platform::testing::TcpPeer hole(platform::testing::TcpPeer::Mode::kBlackHole);
  FaultProxy proxy(static_cast<std::uint16_t>(std::stoi(answering.Url().substr(17))), FaultProxy::Protocol::kHttp);
  const std::string viaProxy = "http://" + proxy.Address() + "/obj";

  Client client;
  // This call opens the keep-alive connection through the proxy that the first row then reuses.
  // Without it the row's PUT would go out on a fresh connection and the case under test would not
  // arise.
  ASSERT_TRUE(client.Perform(base::Context(), {.method = "PUT", .url = viaProxy, .body = "first"}).ok());
  struct Row {
    const char* name;
    // Runs just before the row's call, so the proxy is armed only after the opening PUT has gone
    // through undisturbed.
    std::function<void()> before;
    Request req;
    // Rows one and two expect the same "onnect" text but different outcomes, and so do the two
    // timeout rows. The outcome therefore cannot be derived from curl's code alone.
    base::Outcome outcome;
    const char* text;
  };
  // The keep-alive row first: a failed call's handle (and its connections) is not used again.
  const Row rows[] = {
      {"reply lost on a reused connection, reconnect refused",
       [&] {
         proxy.Arm({.request = FaultProxy::Prefix("PUT /obj"),
                    .point = FaultProxy::Point::kAfter,
                    .action = FaultProxy::Action::kClose,
                    .refuse_after = true});
       },
       {.method = "PUT", .url = viaProxy, .body = "second"},
       base::Outcome::kUnknown,
       "onnect"},
      {"refused",
       [] {},
       {.url = "http://" + platform::testing::Loopback(platform::testing::FreePort()) + "/"},
       base::Outcome::kNotDone,
       "onnect"},
      {"connect timed out",
       [] {},
       {.url = "http://" + hole.Address() + "/", .connect_timeout = milliseconds(200)},
       base::Outcome::kNotDone,
       "imeout"},
      {"sent, no answer",
       [] {},
       {.url = silent.Url(), .timeout = milliseconds(200)},
       base::Outcome::kUnknown,
       "imeout"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    auto res = client.Perform(base::Context(), row.req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().Outcome(), row.outcome) << res.error().Text();
    EXPECT_NE(res.error().Text().find(row.text), std::string::npos) << res.error().Text();
  }
  // One fault fired and one connection accepted confirm that the first row took the intended path.
  // Had its PUT opened a connection of its own, the proxy would have counted two.
  EXPECT_EQ(proxy.Fired(), 1);
  EXPECT_EQ(proxy.Accepted(), 1) << "the second PUT went out on the first connection";
  EXPECT_EQ(answering.Connections(), 1);
}

TEST(CurlPerform, AStopAbortsACallInFlight) {
  Peer silent([](const std::string&, const std::string&) { return std::string(); });
  std::stop_source stop;
  std::thread stopper([&] {
    // Gives the call time to get under way, so that the stop reaches it while it waits for the
    // answer.
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  // The 60 second limit is far beyond the 100 ms stop, so a call that ignored the stop would end
  // as kTimeout and fail the kind check below.
  auto res = Perform(base::Context(), {.url = silent.Url(), .timeout = milliseconds(60000), .stop = stop.get_token()});
  // Joined before the assertions because a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().Kind(), base::ErrorKind::kCanceled) << res.error().Text();
}

TEST(CurlTls, PeersAreVerifiedByDefaultAndByTheGivenName) {
  // Its certificate names "peer.test" (no address in it).
  platform::testing::TlsPeer peer("peer.test", "DNS:peer.test");
  if (!peer.Up()) GTEST_SKIP() << "openssl s_server not available";
  const std::string url = "https://127.0.0.1:" + std::to_string(peer.Port()) + "/";
  struct Row {
    const char* name;
    // The two rows with a ca_file differ only in server_name: the URL holds an address that the
    // certificate does not list, so trust in the authority is not enough until the name to check
    // is given.
    TlsOptions tls;
    bool ok;
  } rows[] = {
      {"unknown authority", {}, false},
      {"trusted, but the address is not the certificate's name", {.ca_file = peer.Cert()}, false},
      {"trusted, checked against the server name", {.ca_file = peer.Cert(), .server_name = "peer.test"}, true},
      {"checks off", {.verify = false}, true},
  };
  Client client;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto res = client.Perform(base::Context(), {.url = url, .timeout = milliseconds(10000), .tls = row.tls});
    // The message picks its side by res.ok(), since a status exists only on success and an error
    // only on failure.
    ASSERT_EQ(res.ok(), row.ok) << (res.ok() ? std::to_string(res->status) : res.error().Text());
    if (row.ok) {
      EXPECT_EQ(res->status, 200);
    } else {
      // A failed verification counts as a protocol error and not as an unavailable peer, so it is
      // not offered for retry: the same certificate would be refused again.
      EXPECT_EQ(res.error().Kind(), base::ErrorKind::kProtocol) << res.error().Text();
      EXPECT_FALSE(res.error().Retryable());
    }
  }
}

TEST(CurlStatus, StatusErrorsCarryTheStatusAndRetryOnlyWhereAllowed) {
  struct Row {
    int status;
    // The caller's permission to retry, passed to StatusError. It can only withhold a retry: 503
    // is retryable with it and not without it, while 404 and 500 stay not retryable even when it
    // is given.
    bool allow;
    bool error;
    bool retryable;
  } rows[] = {{200, true, false, false}, {204, true, false, false}, {404, true, true, false}, {429, true, true, true},
              {503, true, true, true},   {503, false, true, false}, {500, true, true, false}, {304, true, true, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    Response res{.status = row.status, .body = "SlowDown\x01"};
    auto err = StatusError(res, "PUT http://s3/b/k", row.allow);
    // Errors are not limited to 4xx and 5xx: 304 is expected to be one too, while 200 and 204 give
    // an empty error.
    ASSERT_EQ(static_cast<bool>(err), row.error);
    if (!err) continue;
    EXPECT_EQ(err.Details().http_status, row.status);
    EXPECT_EQ(err.Retryable(), row.retryable);
    EXPECT_EQ(err.Text(), "PUT http://s3/b/k: HTTP " + std::to_string(row.status));  // binary body left out
  }
  // The name is in lower case and the value padded with blanks, so this covers both the lookup
  // regardless of case and the trimming before 7 is read as seconds.
  Response slow{.status = 503, .headers = {{"retry-after", " 7 "}}};
  EXPECT_EQ(RetryAfter(slow), std::chrono::seconds(7));
  // The header may also hold a date. That form gives nullopt, so a caller must have a delay of its
  // own to fall back on.
  slow.headers.Set("Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT");
  EXPECT_EQ(RetryAfter(slow), std::nullopt);
}

}  // namespace
}  // namespace platform::curl
