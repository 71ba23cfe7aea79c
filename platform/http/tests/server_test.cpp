/*
 * Runs a real HTTP server on the loopback address and checks what comes back over sockets:
 * routing, body binding, framing, limits, time-outs, shut-down and the generated API description.
 * The fixture holds the options, a demo controller and the server. A case fills in the options,
 * calls start(), sends requests through the test client, and tear-down stops whatever server is
 * left. The demo handlers echo what they received into a reply record, and a wrapping middleware
 * turns that record or the error into a JSON body that the case parses. Work that other threads do
 * is awaited by polling a condition with a bound. A few cases need no server and call the response
 * head writer, the test client or the parameter parser directly.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../src/response_head.h"
#include "platform/http/controller.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/metrics/metrics.h"
#include "platform/testing/eventually.h"
#include "platform/trace/testing.h"

namespace demo {

// Input of the echo route. It can be filled from the query alone: "?note=hi&count=3" sets Note and
// Count and leaves File empty, so handlers must test File before using it.
struct EchoReq {
  // The tag, summary and description are compared word for word by the API description case, so a
  // change here needs the same change there.
  static constexpr platform::http::RouteMeta kMeta{
      .path = "/echo/", .method = "post", .tag = "t", .summary = "echo it", .description = "echoes"};
  std::optional<platform::http::UploadFile> File;
  std::string Note;
  int64_t Count = 0;
  // One list serves both reading a request and describing it: the json names are the keys looked
  // up in the request and also the property names in the API description. The flag .file = true
  // shows up there as format "binary".
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.File, {.json = "file", .file = true});
    v.Field(s.Note, {.json = "note", .description = "a note"});
    v.Field(s.Count, {.json = "count"});
  }
};

// Answer of both demo routes. Cases read it by these json names under "data", so renaming a key
// breaks the lookups, not the build.
struct EchoRes {
  std::string Name;
  // The echo route reports the size the upload states; the stream route reports the number of
  // bytes it actually collected.
  int64_t Size = 0;
  std::string Content;  // hex, so binary survives JSON
  std::string Note;
  // Carries two different things: the request's count on the echo route, and the upper bound for
  // the file's size on the stream route.
  int64_t Count = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.Name, {.json = "name", .description = "file name"});
    v.Field(s.Size, {.json = "size"});
    v.Field(s.Content, {.json = "content"});
    v.Field(s.Note, {.json = "note"});
    v.Field(s.Count, {.json = "count"});
  }
};

// A route that reads its file as the body arrives.
struct StreamReq {
  static constexpr platform::http::RouteMeta kMeta{
      .path = "/stream", .method = "post", .tag = "t", .summary = "stream it", .description = "streams"};
  // Makes the handler start before the body is complete. The streaming case depends on it: it
  // sends part of the file and waits for the handler to start before it sends the rest.
  static constexpr bool kStreamBody = true;
  std::optional<platform::http::UploadFile> File;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.File, {.json = "file", .file = true});
  }
};

// Atomic because handlers add to it on server threads while a test polls it. It lives as long as
// the process, so a test notes the value first and waits for it to grow instead of expecting a
// fixed number.
inline std::atomic<int> streamHandlersStarted{0};

// Keeps no data members, so one instance can serve several requests at the same time without a
// lock. A member added here would be shared by concurrent handlers.
struct echoController {
  platform::http::Reply<EchoRes> Echo(const platform::base::Context&, const EchoReq& req) {
    EchoRes res;
    if (req.File) {
      res.Name = req.File->Filename();
      res.Size = req.File->Size();
      auto reader = req.File->Open();
      // The buffer gets its full length up front because Read writes straight into it.
      std::string content(static_cast<std::size_t>(req.File->Size()), '\0');
      // Trimmed to the count that Read returns, so a short read shows up as missing content and
      // not as trailing NUL bytes.
      content.resize(reader.Read(content.data(), content.size()));
      static const char* kHex = "0123456789abcdef";
      // Two digits per byte, high half first: 0x0a becomes "0a", 0xff becomes "ff". The loop
      // variable must be unsigned, since a negative char would index before the digit table.
      for (unsigned char ch : content) (res.Content += kHex[ch >> 4]) += kHex[ch & 15];
    }
    res.Note = req.Note;
    res.Count = req.Count;
    return res;
  }
  // ?mode=refuse answers before reading the file; otherwise the file is read in pieces of 7 bytes,
  // then the rest of the body, and the fields before and after it come back as note "before|after".
  platform::http::Reply<EchoRes> Stream(const platform::base::Context& ctx, const StreamReq& req) {
    // Counted before the checks and the first read, so a test can see that the handler runs even
    // while it is waiting for more of the file.
    ++streamHandlersStarted;
    auto r = platform::http::RequestFromContext(ctx);
    if (!req.File) return platform::base::Error::New("no file");
    // Leaves the file unread on purpose. The server then has to answer while the client is still
    // sending, which the streaming case checks.
    if (r->Query("mode") == "refuse") return platform::base::Error::New("refused before the body's end");
    EchoRes res;
    res.Name = req.File->Filename();
    // Taken before the first piece is read, so it is the bound known at the start, not the size of
    // what arrived.
    res.Count = req.File->MaxSize();
    std::string content;
    while (true) {
      auto piece = req.File->Next(7);
      if (!piece) {
        // A failed body read is thrown so that the request ends as a 500 with the server's own
        // text. Other errors are returned and reach the client in the "error" field of the wrapped
        // answer.
        if (platform::http::IsBodyReadFailure(piece.error())) throw platform::http::BodyReadError();
        return piece.error();
      }
      // An empty piece marks the end of the file's content, not of the body; other parts may still
      // follow.
      if (piece->empty()) break;
      content.append(*piece);
    }
    // Has to come before Params(): a form field placed after the file, such as "after", has not
    // arrived until the remaining body is read.
    if (auto e = req.File->ReadRest()) return e;
    auto params = r->Params();
    // Absent fields fall back to the empty string, so a request with neither gives "|".
    res.Note = params->value("before", "") + "|" + params->value("after", "");
    res.Size = static_cast<int64_t>(content.size());
    res.Content = content;
    return res;
  }
  // The handlers offered for binding, as member pointers. Each one's request record supplies its
  // path and method.
  static constexpr auto kHandlers = std::tuple{&echoController::Echo, &echoController::Stream};
};

}  // namespace demo

namespace platform::http {
namespace {

using platform::testing::Eventually;
using testing::FormPart;
using testing::MultipartBody;

// Parses without exceptions: malformed text gives a discarded value, so the problem appears where
// the case looks into the result.
record::Json parse(const std::string& body) { return record::Json::parse(body, nullptr, false); }

// Complete requests waiting in the handler queue, as the server counts them.
double queuedRequests() {
  // Looked up once and kept. Cases compare against a reading taken before they send, so a value
  // left over from an earlier case does no harm.
  static const auto depth = metrics::GaugeOf("http_handler_queue_depth", "Requests waiting for a handler thread.");
  return depth.Value();
}

// Fixture for the cases that need a running server. Set opts and demoGroup first, then call
// start(); the options are passed on when the server is built there.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the system pick a free port, so test runs do not collide. Cases ask the server for
  // the real one with Port().
  void SetUp() override { opts.address = "127.0.0.1:0"; }
  // A case may already have stopped its server, or dropped it, hence the check. Shutdown() and
  // Wait() are then called a second time on the same server, so both must accept being repeated.
  void TearDown() override {
    if (server) {
      server->Shutdown();
      server->Wait();
    }
  }
  // Records the handler's outcome as the response body, like an envelope would.
  std::function<void(RouteGroup&)> demoGroup;  // applied to the group "/demo" before its routes are bound
  // Builds and starts the server in a fixed order: wrapper, demo group, routes, the case's own
  // set-up, then Start(). The wrapper and the set-up must precede Start(), because Use() returns
  // an error once the server runs.
  void start(const std::function<void(Server&)>& configure = nullptr) {
    server = std::make_unique<Server>(opts);
    (void)server->Use([](Request& r) {
      // The rest of the chain runs first; the error and the handler's record are known only
      // afterwards.
      r.Next();
      // A handler that wrote its own body, such as "done", keeps it unwrapped.
      if (r.GetResponse().HasBody()) return;
      // Success gives an empty "error" and the record under "data"; without a record "data" is
      // null. The status is left alone, so an error that a handler returns still arrives with
      // status 200.
      record::Json out{{"error", r.GetError() ? r.GetError().Text() : ""},
                       {"data", r.HandlerResponse() ? *r.HandlerResponse() : record::Json()}};
      r.GetResponse().Write(out.dump());
    });
    auto& g = server->Group("/demo");
    if (demoGroup) demoGroup(g);
    ASSERT_FALSE(BindController(g, &controller));
    if (configure) configure(*server);
    ASSERT_FALSE(server->Start());
  }
  ServerOptions opts;
  demo::echoController controller;
  // Declared last so that it is destroyed first: the bound routes refer to the controller, which
  // must outlive the server.
  std::unique_ptr<Server> server;
};

TEST_F(ServerTest, RoutesByPathAndMethod) {
  start();
  EXPECT_EQ(server->Routes().front().path, "/demo/echo");  // trailing "/" of the record's path dropped
  auto ok = testing::Request(server->Port(), "POST", "/demo/echo?note=hi&count=3");
  ASSERT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(parse(ok.body)["data"]["note"], "hi");
  EXPECT_EQ(parse(ok.body)["data"]["count"], 3);
  // A known path with the wrong method counts as not found, 404 and not 405. The two checks below
  // show that the group's prefix is required and that a longer path does not match a shorter
  // route.
  EXPECT_EQ(testing::Request(server->Port(), "GET", "/demo/echo").status, 404);
  EXPECT_EQ(testing::Request(server->Port(), "POST", "/echo").status, 404);
  EXPECT_EQ(testing::Request(server->Port(), "POST", "/demo/echo/x").status, 404);
}

TEST_F(ServerTest, BindsMultipartUploads) {
  start();
  // Holds hyphens of its own, and the binary content below contains "--XyZ--", one letter short of
  // the delimiter "--XyZ--b". That content is built with an explicit length because it holds a
  // NUL: 1 + 2 + 7 + 2 + 1 + 1 + 2 + 7 = 23 bytes.
  const std::string boundary = "XyZ--b";
  // Binary content holding CRLF, NUL and a delimiter-like line that lacks the full boundary.
  std::string binary("a\r\n--XyZ--\r\n\0\xff\r\n--XyZ--", 23);
  struct Case {
    std::string name;
    std::vector<FormPart> parts;
    std::string file, content, note, error;
  };
  // An uploaded name loses its directory, so "dir/b.txt" comes back as "b.txt". A part the record
  // does not know ("other") is ignored. An empty file is still a file: it has a name and size 0.
  std::vector<Case> cases = {
      {"no file part", {{"note", "only"}}, "", "", "only", ""},
      {"several parts",
       {{"note", "n"}, {"other", "x", "a.txt"}, {"file", "hello", "dir/b.txt", "text/plain"}},
       "b.txt",
       "hello",
       "n",
       ""},
      {"binary content", {{"file", binary, "bin.dat"}}, "bin.dat", binary, "", ""},
      {"empty file", {{"file", "", "e.txt"}}, "e.txt", "", "", ""},
  };
  for (const auto& c : cases) {
    // The boundary is quoted here and unquoted in the truncated request below, so both spellings
    // are covered.
    auto reply = testing::Request(server->Port(), "POST", "/demo/echo", MultipartBody(c.parts, boundary),
                                  "multipart/form-data; boundary=\"" + boundary + "\"");
    ASSERT_EQ(reply.status, 200) << c.name;
    auto j = parse(reply.body);
    EXPECT_EQ(j["error"], "") << c.name;
    EXPECT_EQ(j["data"]["name"], c.file) << c.name;
    EXPECT_EQ(j["data"]["size"], c.content.size()) << c.name;
    std::string hex;
    // The expected hex is worked out separately from the handler's digit table: {:02x} pads, so
    // 0x0d gives "0d" and not "d".
    for (unsigned char ch : c.content) hex += fmt::format("{:02x}", ch);
    EXPECT_EQ(j["data"]["content"].get<std::string>(), hex) << c.name;
    EXPECT_EQ(j["data"]["note"], c.note) << c.name;
  }

  std::string body = MultipartBody({{"file", "hello", "a.txt"}}, boundary);
  // Cutting 12 bytes reaches into the closing delimiter, so the form ends without its proper end.
  // Binding fails, which the wrapper reports as error text under status 200.
  auto truncated = testing::Request(server->Port(), "POST", "/demo/echo", body.substr(0, body.size() - 12),
                                    "multipart/form-data; boundary=" + boundary);
  ASSERT_EQ(truncated.status, 200);
  EXPECT_NE(parse(truncated.body)["error"].get<std::string>(), "");
}

TEST_F(ServerTest, BodyOverTheLimitFailsTheRequest) {
  opts.client_max_body_size = 1024;
  start();
  // The limit is inclusive: 1024 bytes pass and 1025 fail. The last size is far over it.
  for (std::size_t size : {1024u, 1025u, 200000u}) {
    auto reply = testing::Request(server->Port(), "POST", "/demo/echo", std::string(size, 'x'), "text/plain");
    if (size <= 1024) {
      EXPECT_EQ(reply.status, 200);
    } else {
      // An oversized body is answered in plain text, not in the wrapper's JSON, and with 500.
      EXPECT_EQ(reply.status, 500) << size;
      EXPECT_EQ(reply.body, "Read from request Body failed");
    }
  }
  // A chunked body has no declared length: it fails when it grows past the limit.
  testing::Connection c(server->Port());
  std::string chunk(2000, 'y');
  // The chunk size is hexadecimal: 7d0 is 2000, above the limit of 1024.
  c.Send("POST /demo/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + chunk + "\r\n0\r\n\r\n");
  auto reply = c.Read();
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "Read from request Body failed");
}

TEST_F(ServerTest, FailuresInHandlersAndMiddlewareAnswer500WithTheirText) {
  start([](Server& s) {
    RouteGroup& g = s.Group("/fail");
    // The exception's text is what the client gets as the body, checked below as "kaput".
    ASSERT_FALSE(g.Bind({.path = "/throw", .method = "get"}, [](Request&) { throw std::runtime_error("kaput"); }));
    RouteGroup& m = s.Group("/mw");
    m.Middleware([](Request& r) {
      (void)r.Body();  // a middleware reading a body that failed aborts the chain
      r.Next();
    });
    // The handler writes "fine" without looking at the body, so a failure on this route can only
    // come from the middleware that reads it first.
    ASSERT_FALSE(m.Bind({.path = "/x", .method = "post"}, [](Request& r) { r.GetResponse().Write("fine"); }));
    ASSERT_FALSE(g.Bind({.path = "/headers", .method = "get"}, [](Request& r) {
      // The whole field is dropped, not cut at the line break: neither X-Evil nor Injected reaches
      // the client.
      r.GetResponse().Header().Set("X-Evil", "a\r\nInjected: 1");  // would end the head early
      r.GetResponse().Header().Set("Content-Length", "999");       // framing belongs to the server
      r.GetResponse().Header().Set("X-Fine", "ok");
      r.GetResponse().Write("body");
    }));
  });
  auto headers = testing::Request(server->Port(), "GET", "/fail/headers");
  // The body arrives complete although the handler claimed 999 bytes, so the length sent was the
  // real one, 4.
  EXPECT_EQ(headers.body, "body");
  EXPECT_EQ(headers.Header("x-fine"), "ok");
  EXPECT_EQ(headers.Header("injected"), "");
  EXPECT_EQ(headers.Header("x-evil"), "");
  auto thrown = testing::Request(server->Port(), "GET", "/fail/throw");
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "kaput");

  // The small body shows that the middleware lets a readable body through; the big one below takes
  // the failing path on the same route.
  EXPECT_EQ(testing::Request(server->Port(), "POST", "/mw/x", "small").body, "fine");
  const std::string big_body(std::size_t{8} * 1024 * 1024 + 1, 'z');  // one byte over the default limit
  auto big = testing::Request(server->Port(), "POST", "/mw/x", big_body);
  EXPECT_EQ(big.status, 500);
  EXPECT_EQ(big.body, "Read from request Body failed");
}

TEST_F(ServerTest, MalformedRequestsGetAClearAnswerAndTheServerGoesOn) {
  opts.max_header_size = 4096;
  start();
  struct Case {
    std::string raw;
    int status;
  };
  // Each input gets a connection of its own, since the server closes after answering: once a head
  // cannot be parsed, the start of the next request is unknown. The X-Big line of 8000 letters
  // exceeds the 4096 set above and gives 431 instead of 400.
  for (const auto& c : {Case{"GARBAGE\r\n\r\n", 400}, Case{"GET / HTTP/9.9\r\n\r\n", 400},
                        Case{"GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
                        Case{"GET / HTTP/1.1\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n", 431},
                        Case{"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 400}}) {
    testing::Connection conn(server->Port());
    conn.Send(c.raw);
    auto reply = conn.Read();
    EXPECT_EQ(reply.status, c.status) << c.raw.substr(0, 40);
    EXPECT_TRUE(conn.ClosedByPeer());
  }
  EXPECT_EQ(testing::Request(server->Port(), "POST", "/demo/echo").status, 200);
}

TEST_F(ServerTest, SlowClientsOccupyNoHandler) {
  // With a single handler thread, one slow body occupying it would be enough to stall the quick
  // request.
  opts.handler_threads = 1;
  start();
  // Three clients trickle their bodies; the one handler stays free for a complete request.
  std::vector<std::unique_ptr<testing::Connection>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<testing::Connection>(server->Port()));
    // Announces 100 bytes and sends 3. The 97 sent to the first connection at the end complete it.
    slow.back()->Send("POST /demo/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  }
  // From here on the name start means this time and hides the fixture's method, which has to be
  // called before.
  auto start = std::chrono::steady_clock::now();
  auto reply = testing::Request(server->Port(), "POST", "/demo/echo?note=fast");
  EXPECT_EQ(reply.status, 200);
  // Five seconds is a bound against stalling, not a measure of speed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The slow ones still complete once their bodies arrive.
  slow[0]->Send(std::string(97, 'd'));
  EXPECT_EQ(slow[0]->Read().status, 200);
}

TEST_F(ServerTest, HandlersAreBoundedAndExcessRequestsQueueThenOverflow) {
  // Two threads and two queue places make room for four requests; a fifth must be turned away.
  opts.handler_threads = 2;
  opts.handler_queue = 2;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> running{0}, maxRunning{0};
  start([&](Server& s) {
    ASSERT_FALSE(s.Group("/b").Bind({.path = "/block", .method = "get"}, [&](Request& r) {
      int now = ++running;
      // Keeps the highest count seen without a lock. A failed exchange reloads m, and the loop
      // ends once the value is stored or a higher one is there: if 2 is already stored, the
      // handler holding 1 leaves at once.
      for (int m = maxRunning; now > m && !maxRunning.compare_exchange_weak(m, now);) {
      }
      std::unique_lock lock(mu);
      // Waiting on the flag and not on the bare signal matters for the two queued requests: they
      // start after the signal was given and must pass straight through.
      cv.wait(lock, [&] { return release; });
      --running;
      r.GetResponse().Write("done");
    }));
    // The last argument marks the route as one that does not block, so it needs neither a handler
    // thread nor a queue place.
    ASSERT_FALSE(s.Group("/b").Bind(
        {.path = "/quick", .method = "get"}, [](Request& r) { r.GetResponse().Write("quick"); }, {}, true));
  });
  const double queuedBefore = queuedRequests();
  std::vector<std::unique_ptr<testing::Connection>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_unique<testing::Connection>(server->Port()));
    conns.back()->Send("GET /b/block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Two run, two wait in the queue; wait until they are all in (one still on its way would take the
  // place the next request is to find taken).
  ASSERT_TRUE(Eventually([&] { return running == 2 && queuedRequests() == queuedBefore + 2; }))
      << running << " running, " << queuedRequests() - queuedBefore << " queued";
  // The fifth request is refused with 503 at once instead of waiting for a place.
  auto overflow = testing::Request(server->Port(), "GET", "/b/block");
  EXPECT_EQ(overflow.status, 503);
  // Routes that never block, and unmatched paths, are answered on the I/O threads meanwhile.
  EXPECT_EQ(testing::Request(server->Port(), "GET", "/b/quick").body, "quick");
  EXPECT_EQ(testing::Request(server->Port(), "GET", "/nowhere").status, 404);
  {
    // The flag changes under the lock. Otherwise a handler that has just tested it, but does not
    // sleep yet, could miss the signal and wait forever.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& c : conns) EXPECT_EQ(c->Read().body, "done");
  // All four were answered, yet no more than two ran at the same time.
  EXPECT_EQ(maxRunning.load(), 2);
}

TEST_F(ServerTest, KeepAliveExpectContinueAndIdleConnections) {
  start();
  testing::Connection c(server->Port());
  // Three requests over one connection. The changing count shows that each answer belongs to its
  // own request and nothing is carried over.
  for (int i = 0; i < 3; ++i) {
    c.Send("POST /demo/echo?count=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    auto r = c.Read();
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(parse(r.body)["data"]["count"], i);
  }
  c.Send("POST /demo/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim answer has to arrive before the body is sent; the final one follows the five
  // bytes.
  EXPECT_EQ(c.Read().status, 100);
  c.Send("hello");
  EXPECT_EQ(c.Read().status, 200);

  // HEAD gets the head only, and the connection stays usable.
  c.Send("HEAD /nowhere HTTP/1.1\r\nHost: x\r\n\r\n");
  c.Send("POST /demo/echo?count=9 HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  std::string raw;
  // Reads the two answers as raw bytes up to a mark in the second body, so that stray bytes after
  // the first head stay visible. A failed read ends the loop too.
  for (char ch = 0; raw.find("\"count\":9") == std::string::npos && c.ReadByte(ch);) raw += ch;
  // rfind with position 0 tests whether the text starts with this line.
  EXPECT_EQ(raw.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << raw;
  // The second answer must begin right behind the blank line that ends the first head, so 4 is the
  // length of "\r\n\r\n".
  EXPECT_EQ(raw.find("HTTP/1.1 200 OK"), raw.find("\r\n\r\n") + 4) << raw;  // no body after the 404's head

  std::vector<std::unique_ptr<testing::Connection>> idle;
  // Two hundred connections that send nothing must not keep another request from being served.
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<testing::Connection>(server->Port()));
  EXPECT_EQ(testing::Request(server->Port(), "POST", "/demo/echo").status, 200);
}

TEST_F(ServerTest, OpenApiDescribesRoutesFromTheirRecords) {
  opts.openapi_path = "/api.json";
  start();
  // Asked for with DELETE here and with GET in the next case: the description is not tied to one
  // method.
  auto reply = testing::Request(server->Port(), "DELETE", "/api.json");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("content-type"), "application/json");
  auto doc = parse(reply.body);
  EXPECT_EQ(doc["openapi"], "3.0.0");
  auto op = doc["paths"]["/demo/echo"]["post"];
  EXPECT_EQ(op["tags"][0], "t");
  EXPECT_EQ(op["summary"], "echo it");
  EXPECT_EQ(op["description"], "echoes");
  // A reference is a path whose last segment is the key of the schema, so the text after the last
  // slash finds it among the components.
  std::string ref = op["requestBody"]["content"]["multipart/form-data"]["schema"]["$ref"];
  auto req = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
  EXPECT_EQ(req["properties"]["file"]["format"], "binary");
  EXPECT_EQ(req["properties"]["note"]["description"], "a note");
  std::string resRef = op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"];
  EXPECT_EQ(doc["components"]["schemas"][resRef.substr(resRef.rfind('/') + 1)]["properties"]["name"]["description"],
            "file name");
  EXPECT_EQ(op["operationId"], "echo");
  EXPECT_EQ(doc["servers"][0]["url"], "/");
  // The failures that the server answers in plain text are part of the description as well.
  for (const char* status : {"400", "431", "500", "503"}) {
    EXPECT_TRUE(op["responses"][status]["content"].contains("text/plain")) << status;
  }
  EXPECT_FALSE(op.contains("security")) << "a group that names no scheme requires none";
}

// What a wrapping middleware, a group's security and its extra form fields add to the description.
TEST_F(ServerTest, OpenApiCarriesTheAnswerWrapperSecurityAndFormFields) {
  opts.openapi_path = "/api.json";
  opts.openapi = OpenApiInfo{"svc", "2.1.0", "what it does", "Apache-2.0", "https://example.org/license"};
  // Applied by start() before the routes are bound, so the demo routes carry both the security
  // scheme and the extra form field.
  demoGroup = [](RouteGroup& g) { g.Security({"bearer"}).FormField("token", {{"type", "string"}}); };
  start([](Server& s) {
    // The callback receives the schema of a route's own answer and returns the schema of the
    // wrapped one. It concerns the description alone; the bodies sent still come from the
    // fixture's middleware.
    s.DocumentAnswers("Wrapped", "wrapped answers", [](const record::Json& data) {
      return record::Json{{"type", "object"}, {"properties", {{"data", {{"allOf", record::Json::array({data})}}}}}};
    });
    s.AddSecurityScheme("bearer", {{"type", "http"}, {"scheme", "bearer"}});
  });
  auto doc = parse(testing::Request(server->Port(), "GET", "/api.json").body);
  EXPECT_EQ(doc["info"]["title"], "svc");
  EXPECT_EQ(doc["info"]["version"], "2.1.0");
  EXPECT_EQ(doc["info"]["description"], "what it does");
  EXPECT_EQ(doc["info"]["license"]["name"], "Apache-2.0");
  auto op = doc["paths"]["/demo/echo"]["post"];
  // The scheme name maps to a list of scopes, which is empty here.
  EXPECT_EQ(op["security"], record::Json::parse(R"([{"bearer":[]}])"));
  EXPECT_EQ(doc["components"]["securitySchemes"]["bearer"]["scheme"], "bearer");
  auto form = op["requestBody"]["content"]["multipart/form-data"]["schema"];
  // The group's extra field stands in the second member of allOf, separate from the fields of the
  // request record.
  EXPECT_EQ(form["allOf"][1]["properties"]["token"]["type"], "string") << form;
  auto ok = op["responses"]["200"];
  EXPECT_EQ(ok["description"], "wrapped answers");
  std::string ref = ok["content"]["application/json"]["schema"]["$ref"];
  auto wrapped = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
  EXPECT_TRUE(ref.ends_with("Wrapped")) << ref;
  // The wrapped schema refers to the record's schema under "data" and does not copy it.
  EXPECT_TRUE(wrapped["properties"]["data"]["allOf"][0]["$ref"].get<std::string>().ends_with("Res")) << wrapped;
}

TEST_F(ServerTest, AddressInUseIsAnError) {
  start();
  ServerOptions o;
  // Takes the port the first server is listening on, so the second cannot bind it. Start() reports
  // this as a returned error, not as an exception.
  o.address = "127.0.0.1:" + std::to_string(server->Port());
  Server second(o);
  base::Error e = second.Start();
  ASSERT_TRUE(e);
  EXPECT_NE(e.Text().find("in use"), std::string::npos) << e.Text();
}

TEST_F(ServerTest, LifecycleHooksSeeTheBoundPortAndRunWhileTheServerStillAnswers) {
  std::vector<std::string> events;
  std::uint16_t seen = 0;
  int answeredWhileStopping = 0;
  start([&](Server& s) {
    // The started hooks have run by the time Start() returns, so the values they set can be
    // checked right after start().
    s.OnStarted([&](const ListenInfo& info) {
      events.push_back("started " + info.host);
      seen = info.port;
    });
    // Throws between two other hooks; "started second" in the expected list shows that the next
    // one still runs.
    s.OnStarted([&](const ListenInfo&) { throw std::runtime_error("a failing hook stops no other"); });
    s.OnStarted([&](const ListenInfo&) { events.emplace_back("started second"); });
    s.OnStopping([&] { events.emplace_back("stopping first"); });
    // Sends a request to the server being stopped. It can succeed only if the stopping hooks run
    // while connections are still accepted and handlers still work.
    s.OnStopping([&] {
      events.emplace_back("stopping second");
      answeredWhileStopping = testing::Request(s.Port(), "POST", "/demo/echo").status;
    });
  });
  EXPECT_EQ(seen, server->Port());
  EXPECT_NE(seen, 0);
  // Stopped here and not left to tear-down, because the results are checked below and the hooks
  // refer to local variables that are gone by then.
  server->Shutdown();
  server->Wait();
  EXPECT_EQ(answeredWhileStopping, 200);
  // Started hooks run in the order they were added, stopping hooks in reverse, so what was set up
  // last is taken down first.
  EXPECT_EQ(events,
            (std::vector<std::string>{"started 127.0.0.1", "started second", "stopping second", "stopping first"}));
}

TEST_F(ServerTest, ShutdownFromAHandlerOrANonBlockingRouteStopsTheServerCleanly) {
  // Runs once on a handler thread and once as a route that does not block; a new server is built
  // for each round.
  for (bool non_blocking : {false, true}) {
    start([&](Server& s) {
      ASSERT_FALSE(s.Group("/s").Bind(
          {.path = "/stop", .method = "get"},
          [&s](Request& r) {
            // Called from inside a request that still has to be answered. If Shutdown() waited
            // here for that request to finish, it would wait for itself.
            s.Shutdown();
            r.GetResponse().Write("bye");
          },
          {}, non_blocking));
    });
    auto reply = testing::Request(server->Port(), "GET", "/s/stop");
    EXPECT_EQ(reply.status, 200) << non_blocking << reply.error;
    EXPECT_EQ(reply.body, "bye");
    server->Wait();
    // After Wait() the port no longer accepts connections.
    EXPECT_FALSE(testing::Connection(server->Port()).Connected());
    server.reset();
  }
}

TEST_F(ServerTest, RequestContextCarriesTheHandlerDeadline) {
  opts.handler_timeout = std::chrono::milliseconds(1500);
  start([](Server& s) {
    ASSERT_FALSE(s.Group("/d").Bind({.path = "/left", .method = "get"}, [](Request& r) {
      auto deadline = r.Context().Deadline();
      // Without a deadline the handler answers -1, which fails the check that some time is left.
      auto left = deadline
                      ? std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Context::Clock::now())
                      : std::chrono::milliseconds(-1);
      r.GetResponse().Write(std::to_string(left.count()));
    }));
  });
  auto reply = testing::Request(server->Port(), "GET", "/d/left");
  ASSERT_EQ(reply.status, 200);
  int left = std::stoi(reply.body);
  // The time left is a little under 1500 ms, since part of it has passed when the handler looks. A
  // range keeps the check independent of the machine's speed.
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 1500);
}

// Checks the head writer directly. Each row gives the input, text the head must and must not
// contain, and the returned flag that says whether a body may follow.
TEST(ResponseHead, FramingFollowsStatusAndMethod) {
  struct Case {
    std::string name;
    internal::HeadInput in;
    std::vector<std::string> has, lacks;
    bool body;
  };
  // Header fields as a handler might set them. The length and the transfer coding must give way to
  // the writer's own, and the value with a line break must vanish entirely.
  Headers typed;
  typed.Add("Content-Type", "application/json");
  typed.Add("Content-Length", "999");
  typed.Add("Transfer-Encoding", "chunked");
  typed.Add("X-Bad", "a\r\nInjected: 1");
  // HEAD announces the length (40) but sends no body, while 100, 101, 204 and 304 announce none.
  // An HTTP/1.1 answer that keeps the connection needs no Connection field, but 1.0 has to say
  // keep-alive. Statuses -1 and 1000 become 500; 4294967295 is what -1 would look like if printed
  // as an unsigned 32-bit number.
  std::vector<Case> cases = {
      {"200 with a body",
       {.status = 200, .headers = &typed, .body_size = 5},
       {"HTTP/1.1 200 OK\r\n", "Content-Length: 5\r\n", "Content-Type: application/json\r\n"},
       {"999", "chunked", "Injected", "Connection"},
       true},
      {"200 empty", {.status = 200}, {"Content-Length: 0\r\n"}, {"Content-Type"}, true},
      {"default type", {.status = 200, .body_size = 3}, {"Content-Type: text/plain; charset=utf-8\r\n"}, {}, true},
      {"100",
       {.status = 100, .body_size = 5},
       {"HTTP/1.1 100 Continue\r\n"},
       {"Content-Length", "Content-Type"},
       false},
      {"101", {.status = 101, .body_size = 5}, {"HTTP/1.1 101 "}, {"Content-Length"}, false},
      {"204",
       {.status = 204, .body_size = 40},
       {"HTTP/1.1 204 No Content\r\n"},
       {"Content-Length", "Content-Type"},
       false},
      {"304", {.status = 304, .body_size = 40}, {"HTTP/1.1 304 Not Modified\r\n"}, {"Content-Length"}, false},
      {"HEAD", {.status = 200, .head_request = true, .body_size = 40}, {"Content-Length: 40\r\n"}, {}, false},
      {"HEAD 404", {.status = 404, .head_request = true, .body_size = 2}, {"HTTP/1.1 404 Not Found\r\n"}, {}, false},
      {"negative status",
       {.status = -1, .body_size = 1},
       {"HTTP/1.1 500 Internal Server Error\r\n"},
       {"4294967295"},
       true},
      {"status too large", {.status = 1000}, {"HTTP/1.1 500 "}, {}, true},
      {"close on 1.1", {.status = 200, .keep_alive = false}, {"Connection: close\r\n"}, {}, true},
      {"keep-alive on 1.0",
       {.version = 10, .status = 200},
       {"HTTP/1.0 200 OK\r\n", "Connection: keep-alive\r\n"},
       {},
       true},
      {"server name", {.status = 200, .server_name = "oss"}, {"Server: oss\r\n"}, {}, true},
  };
  for (const auto& c : cases) {
    // Starts with old content to show that the writer replaces the string and does not append to
    // it.
    std::string head = "stale";
    bool body = internal::WriteResponseHead(head, c.in);
    EXPECT_EQ(body, c.body) << c.name;
    EXPECT_TRUE(head.ends_with("\r\n\r\n")) << c.name;
    EXPECT_EQ(head.find("stale"), std::string::npos) << c.name;
    for (const auto& want : c.has)
      EXPECT_NE(head.find(want), std::string::npos) << c.name << ": " << want << "\n" << head;
    for (const auto& bad : c.lacks)
      EXPECT_EQ(head.find(bad), std::string::npos) << c.name << ": " << bad << "\n" << head;
  }
}

TEST_F(ServerTest, FramingTable) {
  start([](Server& s) {
    // Bound for all methods so that GET and HEAD reach the same handler.
    ASSERT_FALSE(s.Group("/f").Bind({.path = "/status", .method = "all"}, [](Request& r) {
      r.GetResponse().WriteStatus(std::stoi(r.Query("s").value_or("200")));
      // Writes a body whatever the status, so it is up to the server to hold it back for 204, 304
      // and HEAD.
      r.GetResponse().Write(R"({"code":64,"message":"body that must not go out"})");
    }));
  });
  // Bodyless statuses and HEAD: the next response on the connection must start right after the head.
  for (const std::string first :
       {"GET /f/status?s=204", "GET /f/status?s=304", "HEAD /f/status?s=200", "GET /f/status?s=-1"}) {
    testing::Connection c(server->Port());
    // Both requests go out in one write. Any byte sent after a head that allows no body would
    // stand in front of the second answer.
    c.Send(first + " HTTP/1.1\r\nHost: x\r\n\r\nGET /f/status?s=201 HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string raw;
    // The mark is the end of the JSON body. The first answer has none for 204, 304 and HEAD, so
    // the loop runs on into the second.
    for (char ch = 0; raw.find("\"}") == std::string::npos && c.ReadByte(ch);) raw += ch;
    if (first.find("s=-1") != std::string::npos) {
      EXPECT_EQ(raw.rfind("HTTP/1.1 500 ", 0), 0u) << raw;  // an invalid status is an internal error
      continue;
    }
    auto second = raw.find("HTTP/1.1 201 Created\r\n");
    ASSERT_NE(second, std::string::npos) << first << "\n" << raw;
    const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
    // The second answer starts exactly where the first head ends.
    EXPECT_EQ(second, head.size()) << first << ": a body followed the head\n" << raw;
  }

  struct Case {
    std::string name, raw;
    int status;
    bool closes;
  };
  const std::string post = "POST /demo/echo?note=first HTTP/1.1\r\nHost: x\r\n";
  // A complete request placed where a body would be. If the server misjudged where the first
  // request ends, this would be answered as a request of its own.
  const std::string smuggled = "POST /demo/echo?note=smuggled HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  // Any transfer coding other than plain chunked is refused and the connection closed, because the
  // end of the body cannot be known. "1g" must not be read as 1, and twenty F digits are 80 bits,
  // too many for a 64-bit size. Host is required once on 1.1 and not at all on 1.0, where the
  // connection closes even after a 200. An absolute target is reduced to its path and query.
  std::vector<Case> cases = {
      {"TE gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 400, true},
      {"TE identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 400, true},
      {"TE chunked, gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400, true},
      {"TE chunked then gzip in two fields",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400, true},
      {"TE gzip with Content-Length",
       post + "Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled,
       400, true},
      {"TE on HTTP/1.0", "POST /demo/echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"TE chunked", post + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, false},
      {"no Host on 1.1", "POST /demo/echo HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 400, true},
      {"two Hosts", "POST /demo/echo HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 0\r\n\r\n", 400, true},
      {"no Host on 1.0", "POST /demo/echo HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 200, true},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", 400, true},
      {"negative chunk size", post + "Transfer-Encoding: chunked\r\n\r\n-1\r\na\r\n0\r\n\r\n", 400, true},
      {"chunk size with junk", post + "Transfer-Encoding: chunked\r\n\r\n1g\r\na\r\n0\r\n\r\n", 400, true},
      {"chunk size overflow", post + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFF\r\na\r\n0\r\n\r\n", 400,
       true},
      {"absolute-form target",
       "POST http://example.com:8080/demo/echo?note=abs HTTP/1.1\r\nHost: example.com\r\n"
       "Content-Length: 0\r\n\r\n",
       200, false},
  };
  for (const auto& c : cases) {
    testing::Connection conn(server->Port());
    conn.Send(c.raw);
    auto reply = conn.Read();
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.error;
    if (c.name == "absolute-form target") {
      EXPECT_EQ(parse(reply.body)["data"]["note"], "abs") << reply.body;
    }
    if (c.closes) {
      EXPECT_TRUE(conn.ClosedByPeer()) << c.name;  // and the smuggled request never gets its own answer
    }
  }
}

TEST_F(ServerTest, BodyBudgetCountsBytesHeldNotDeclared) {
  opts.max_inflight_body_bytes = 1000;
  start();
  // Builds the head of a request; extra goes in front of the blank line, so each field in it must
  // bring its own line end.
  auto head = [](std::size_t n, std::string_view extra = "") {
    return "POST /demo/echo HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(n) +
           "\r\n" + std::string(extra) + "\r\n";
  };
  // Declaring a large body holds nothing: a body that fits is served beside two such connections.
  testing::Connection idle1(server->Port());
  // Five million bytes stay under the default body limit of 8 MiB, so the declaration itself is no
  // reason for refusal.
  idle1.Send(head(5000000));
  testing::Connection idle2(server->Port());
  idle2.Send(
      "POST /demo/stream HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 5000000\r\n\r\n");
  EXPECT_EQ(testing::Request(server->Port(), "POST", "/demo/echo", std::string(900, 'a'), "text/plain").status, 200);
  // One body of 900 bytes is held half-read: the 700 that have arrived count.
  testing::Connection holder(server->Port());
  holder.Send(head(900, "Expect: 100-continue\r\n"));
  // The interim answer proves that the head was read and the server is waiting for the body.
  ASSERT_EQ(holder.Read().status, 100);
  holder.Send(std::string(700, 'a'));
  // Polled because the 700 bytes may not have been counted yet. Once they are, 700 + 400 = 1100
  // exceeds the budget of 1000.
  ASSERT_TRUE(Eventually([&] {
    return testing::Request(server->Port(), "POST", "/demo/echo", std::string(400, 'b'), "text/plain").status == 503;
  }));
  // 700 + 150 = 850 still fits, so the refusal depends on the bytes held and not on the waiting
  // connection.
  EXPECT_EQ(testing::Request(server->Port(), "POST", "/demo/echo", std::string(150, 'b'), "text/plain").status, 200);
  {
    // A chunked body counts as it arrives: 250 fit beside the 700, 100 more do not.
    testing::Connection chunked(server->Port());
    chunked.Send("POST /demo/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nfa\r\n" +
                 std::string(250, 'c') + "\r\n");
    // The sizes are hexadecimal: fa is 250 and 64 is 100. The first chunk brings the total to 950,
    // the second to 1050.
    chunked.Send("64\r\n" + std::string(100, 'd') + "\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.Read().status, 503);
  }
  // Completes the 900 bytes. This fits only if the refused chunked body has given back its 250.
  holder.Send(std::string(200, 'a'));
  EXPECT_EQ(holder.Read().status, 200);
  // Released with its response: a large body fits again.
  EXPECT_TRUE(Eventually([&] {
    return testing::Request(server->Port(), "POST", "/demo/echo", std::string(900, 'e'), "text/plain").status == 200;
  }));
}

TEST_F(ServerTest, StreamedBodyIsReadAsItArrives) {
  opts.client_max_body_size = 4000;
  start();
  const std::string boundary = "sTrEaM";
  std::string content;
  // Every seventh byte is a lone carriage return, so the parser keeps meeting what could be the
  // start of a delimiter and must hand it back as content.
  for (int i = 0; i < 300; ++i) content += static_cast<char>(i % 7 == 0 ? '\r' : 'a' + i % 26);
  // One letter short of the real delimiter "\r\n--sTrEaM". The content is now 300 + 9 = 309 bytes.
  content += "\r\n--sTrEa";  // a delimiter's beginning inside the content
  const std::string body = MultipartBody({{"before", "B"},
                                          {"other", "skipped", "o.bin", ""},
                                          {"file", content, "dir/f.txt", "text/plain"},
                                          {"after", "A"}},
                                         boundary);
  // Ends without the blank line, so that callers can add it, swap the request line or replace the
  // length by chunked coding.
  const std::string headFor =
      "POST /demo/stream HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + boundary +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Half the file, then the rest once the handler runs: its bound is the declared length less what
  // came before the content and the close delimiter.
  const std::size_t dataAt = body.find(content);
  const int before = demo::streamHandlersStarted.load();
  testing::Connection conn(server->Port());
  // Sends 150 of the 309 content bytes and stops, so the handler has to start on an unfinished
  // file.
  conn.Send(headFor + "\r\n" + body.substr(0, dataAt + 150));
  ASSERT_TRUE(Eventually([&] { return demo::streamHandlersStarted.load() > before; }));
  conn.Send(body.substr(dataAt + 150));
  auto reply = conn.Read();
  ASSERT_EQ(reply.status, 200) << reply.error;
  auto data = parse(reply.body)["data"];
  EXPECT_EQ(data["name"], "f.txt");
  EXPECT_EQ(data["content"], content);
  EXPECT_EQ(data["note"], "B|A");
  // The close delimiter is "\r\n--", the boundary and "--", hence 6 on top of the boundary's
  // length. The "after" part is still included, so this is an upper bound and not the file's size.
  EXPECT_EQ(data["count"], static_cast<std::int64_t>(body.size() - dataAt - boundary.size() - 6));
  // Kept alive: the next request on the same connection, chunked this time, in one write.
  std::string chunked = headFor.substr(0, headFor.find("Content-Length")) + "Transfer-Encoding: chunked\r\n\r\n";
  // Chunks of 100 bytes (64 in hexadecimal) cut the body at arbitrary places, so the content must
  // come out the same whatever the chunk borders fall on.
  for (std::size_t at = 0; at < body.size(); at += 100) {
    const std::string piece = body.substr(at, 100);
    chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
  }
  conn.Send(chunked + "0\r\n\r\n");
  reply = conn.Read();
  ASSERT_EQ(reply.status, 200) << reply.error;
  EXPECT_EQ(parse(reply.body)["data"]["content"], content);
  EXPECT_EQ(parse(reply.body)["data"]["count"], 4000);  // no length: the body limit bounds the file

  // An answer before the body's end says the connection closes, and comes while the client is still
  // sending; the rest is read and dropped, then the connection closes.
  {
    testing::Connection early(server->Port());
    // Replaces just the request line; the header fields from the first line end onwards are
    // reused.
    const std::string refuse = "POST /demo/stream?mode=refuse HTTP/1.1" + headFor.substr(headFor.find("\r\n"));
    early.Send(refuse + "\r\n" + body.substr(0, dataAt + 10));
    auto answer = early.Read();
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.Header("connection"), "close");
    EXPECT_EQ(parse(answer.body)["error"], "refused before the body's end");
    // The send still succeeds after the answer, because the server goes on reading what is left
    // instead of closing on unread data.
    EXPECT_TRUE(early.Send(body.substr(dataAt + 10)));
    EXPECT_TRUE(early.ClosedByPeer());
  }
  // Past the body limit mid-stream: the handler's read fails and the answer is 500.
  {
    testing::Connection over(server->Port());
    std::string big = headFor.substr(0, headFor.find("Content-Length")) + "Transfer-Encoding: chunked\r\n\r\n";
    const std::string part = body.substr(0, dataAt);
    big += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
    // Five chunks of 1000 bytes (3e8) pass the limit of 4000 while the handler is reading. No
    // final chunk is sent, so the failure does not come from the body's end.
    for (int i = 0; i < 5; ++i) big += fmt::format("{:x}\r\n{}\r\n", 1000, std::string(1000, 'x'));
    over.Send(big);
    auto answer = over.Read();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, "Read from request Body failed");
  }
}

TEST_F(ServerTest, ConnectionsPastTheLimitAreClosedAndCounted) {
  opts.max_connections = 3;
  start();
  std::vector<std::unique_ptr<testing::Connection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<testing::Connection>(server->Port()));
    open.back()->Send("POST /demo/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // Waiting for an answer on each makes sure that the server holds all three connections before
    // the extra one comes.
    ASSERT_EQ(open.back()->Read().status, 200);
  }
  testing::Connection extra(server->Port());
  EXPECT_TRUE(extra.ClosedByPeer());
  // Read before the polling below, whose attempts may be refused and counted too.
  EXPECT_EQ(server->RefusedConnections(), 1u);
  open.pop_back();
  // Served again once the server saw the close.
  EXPECT_TRUE(Eventually([&] { return testing::Request(server->Port(), "POST", "/demo/echo").status == 200; }));
}

TEST_F(ServerTest, TimeoutTable) {
  // The read time-out is much shorter than the idle one, so each block below can tell which of the
  // two ended a connection.
  opts.read_timeout = std::chrono::milliseconds(400);
  opts.idle_timeout = std::chrono::milliseconds(2500);
  auto spans = std::make_shared<trace::InMemorySpanProcessor>();
  trace::SetGlobalProvider(std::make_shared<trace::TracerProvider>(trace::TracerProviderOptions{.processor = spans}));
  std::atomic<int> handled{0};
  start([&](Server& s) {
    ASSERT_FALSE(s.Group("/t").Bind({.path = "/count", .method = "post"}, [&](Request& r) {
      ++handled;
      r.GetResponse().Write("counted");
    }));
  });
  const std::string head = "POST /t/count HTTP/1.1\r\nHost: x\r\n";
  {
    // Idle longer than the read time-out but within the idle one: the next request is served.
    testing::Connection c(server->Port());
    // 700 ms lies between the two time-outs of 400 and 2500 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    c.Send(head + "Content-Length: 0\r\n\r\n");
    EXPECT_EQ(c.Read().body, "counted");
    // After a response the idle time-out runs again, and ends the connection.
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    // A head trickled in over more than the read time-out: it counts from the first byte.
    testing::Connection c(server->Port(), std::chrono::seconds(3));
    bool open = true;
    // The head has 33 bytes, so 25 ms after each makes about 825 ms, over the 400 ms allowed. A
    // timer restarted by every byte would not fire, since each pause is far shorter than that.
    for (char ch : head) {
      open = c.Send(std::string(1, ch));
      if (!open) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    c.Send("Content-Length: 0\r\n\r\n");
    // Status 0 means that no answer was read.
    EXPECT_EQ(c.Read().status, 0);
  }
  {
    // Head in time, body not: no handler runs, the connection closes and the span records why.
    testing::Connection c(server->Port());
    c.Send(head + "Content-Length: 10\r\n\r\nabc");
    EXPECT_TRUE(c.ClosedByPeer());
  }
  // Just the first block's request reached the handler.
  EXPECT_EQ(handled.load(), 1);
  std::optional<trace::SpanData> span;
  (void)Eventually([&] {
    span = spans->Find("/t/count");
    // The first block left a span of the same name that did not fail; it is dropped and the search
    // repeated until the failed one shows up.
    if (span && span->status != trace::StatusCode::kError) span.reset();
    return span.has_value();
  });
  // The provider is global, so it is removed before the assertion below can end the case and leave
  // it in place for others.
  trace::SetGlobalProvider(nullptr);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->status_description, "request read timed out");
}

TEST_F(ServerTest, ShutdownAnswersQueuedRequestsAndClosesConnectionsAtItsDeadline) {
  opts.handler_threads = 1;
  opts.shutdown_timeout = std::chrono::milliseconds(300);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> started{0};
  start([&](Server& s) {
    ASSERT_FALSE(s.Group("/b").Bind({.path = "/block", .method = "get"}, [&](Request& r) {
      ++started;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      r.GetResponse().Write("done");
    }));
  });
  const double queuedBefore = queuedRequests();
  std::vector<std::unique_ptr<testing::Connection>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(std::make_unique<testing::Connection>(server->Port()));
    conns.back()->Send("GET /b/block HTTP/1.1\r\nHost: x\r\n\r\n");
    // The first holds the only handler thread; the others queue behind it.
    if (i == 0) {
      // Waits until the first request holds the thread. Otherwise any of the three might be the
      // one running, and the checks by index below would not hold.
      ASSERT_TRUE(Eventually([&] { return started == 1; }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return queuedRequests() == queuedBefore + 2; }));
  testing::Connection partial(server->Port());
  partial.Send("GET /b/block HTTP/1.1\r\n");  // a head that never ends
  // Runs on its own thread because the case must go on reading answers during the shut-down. Until
  // the join, use EXPECT and not ASSERT: leaving the case early would destroy a running thread
  // object and end the process.
  std::thread stopper([&] { server->Shutdown(); });
  // The two queued requests never start: 503 once the deadline has passed.
  for (int i : {1, 2}) EXPECT_EQ(conns[i]->Read().status, 503);
  EXPECT_TRUE(partial.ClosedByPeer());
  {
    // The handler is let go only after the others got their 503, so they were answered while the
    // thread was still blocked.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  // One start in all: the queued requests were answered without their handler ever running.
  EXPECT_EQ(started.load(), 1);
}

TEST_F(ServerTest, ShutdownLetsRequestsInFlightFinishAndRefusesNewConnections) {
  // Long enough that it should not be reached; the connections must close because they are done
  // and not because time ran out.
  opts.shutdown_timeout = std::chrono::seconds(20);
  start();
  const std::uint16_t port = server->Port();
  // A request whose body is still arriving (its head is read: the server has asked for the body), and a
  // keep-alive connection between requests.
  testing::Connection reading(port);
  reading.Send(
      "POST /demo/echo?note=late HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n"
      "Expect: 100-continue\r\n\r\n");
  ASSERT_EQ(reading.Read().status, 100);
  // Three of the six bytes, so the request is unfinished when the shut-down begins.
  reading.Send("abc");
  testing::Connection idle(port);
  idle.Send("POST /demo/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  // Once this answer is read, the connection is between requests, which is the state the shut-down
  // closes.
  ASSERT_EQ(idle.Read().status, 200);
  std::thread stopper([&] { server->Shutdown(); });
  EXPECT_TRUE(idle.ClosedByPeer());  // idle: closed at once
  // Each try opens a new connection, because an existing one says nothing about the listener.
  EXPECT_TRUE(Eventually([&] { return !testing::Connection(port).Connected(); })) << "the listener still accepts";
  // The body completes during the shut-down: the request runs and is answered, then the connection closes.
  reading.Send("def");
  auto reply = reading.Read();
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(parse(reply.body)["data"]["note"], "late") << reply.body;
  EXPECT_EQ(reply.Header("connection"), "close");
  EXPECT_TRUE(reading.ClosedByPeer());
  // Nothing is left open, so the shut-down ends long before its deadline (a hang guard, not a timing).
  const auto waited = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - waited, std::chrono::seconds(10));
}

TEST_F(ServerTest, MiddlewareRulesAndFailureTypes) {
  std::string recorded;
  start([&](Server& s) {
    RouteGroup& g = s.Group("/m");
    ASSERT_FALSE(g.Bind({.path = "/x", .method = "get"}, [](Request& r) { r.GetResponse().Write("x"); }));
    ASSERT_FALSE(g.Bind({.path = "/throw", .method = "get"}, [](Request&) { throw std::out_of_range("far"); }));
    // Added after the routes were bound: applies to them all the same.
    g.Middleware([&](Request& r) {
      // Set before Next(), so it is on the response whatever happens later in the chain.
      r.GetResponse().Header().Set("X-Group", "yes");
      r.Next();
      // Next() returns normally even when the handler threw; the exception is found here as the
      // request's error, with its text.
      if (r.GetError()) recorded = r.GetError().Text();
    });
  });
  auto x = testing::Request(server->Port(), "GET", "/m/x");
  EXPECT_EQ(x.Header("x-group"), "yes");
  std::mutex logMu;
  std::string logged;
  // The sink may be called from server threads, hence the lock. It refers to local variables and
  // is taken out again right after the request.
  log::SetSinkForTesting([&](log::Level, std::string_view line) {
    std::lock_guard lock(logMu);
    logged.append(line);
  });
  auto thrown = testing::Request(server->Port(), "GET", "/m/throw");
  log::SetSinkForTesting(nullptr);
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, "far");
  EXPECT_EQ(recorded, "far");
  // The text is the client's; the log line names the failure's type as well.
  EXPECT_NE(logged.find("handler failed with std::out_of_range: far"), std::string::npos) << logged;
  // The chain is in use once the server runs.
  EXPECT_TRUE(server->Use([](Request& r) { r.Next(); }));
}

TEST(TestClient, GivesUpOnAServerThatNeverAnswers) {
  // A socket that listens but never reads or writes: the kernel completes the handshake.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  // The client's own limit of 200 ms is what ends the waiting, as the other side will not.
  testing::Connection c(silent.local_endpoint().port(), std::chrono::milliseconds(200));
  ASSERT_TRUE(c.Connected());
  // Sending succeeds although nobody reads: the few bytes fit into the kernel's buffers.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = c.Read();
  // Giving up is reported as status 0 with an error text, so a case can tell silence from an
  // answer.
  EXPECT_EQ(reply.status, 0);
  EXPECT_FALSE(reply.error.empty());
  char ch = 0;
  EXPECT_FALSE(c.ReadByte(ch));
  // False because the peer is merely silent. A time-out must not pass for a closed connection, or
  // the cases that expect a close would succeed on a hanging server.
  EXPECT_FALSE(c.ClosedByPeer());
}

TEST(RequestParams, BodiesNestedTooDeeplyAreRefusedNotWalked) {
  // Arrays nested 200000 deep: code that went down one call per level could run out of stack, so
  // the depth has to be noticed before the body is walked.
  const std::string deep = "{\"a\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The same body twice, once declared as JSON and once with no content type at all.
  for (const std::string ct : {"application/json", ""}) {
    Request::Init init;
    init.method = "POST";
    init.target = "/p?q=1";
    if (!ct.empty()) init.headers.Add("Content-Type", ct);
    init.body = std::make_shared<std::string>(deep);
    Request r(std::move(init));
    auto params = r.Params();
    if (ct.empty()) {
      // Not declared JSON: the body is just no source of parameters.
      ASSERT_TRUE(params) << params.error().Text();
      // The query alone supplies the parameters, and its value stays a string: "1" and not 1.
      EXPECT_EQ(params->dump(), R"({"q":"1"})");
    } else {
      ASSERT_FALSE(params);
      EXPECT_EQ(params.error().Text(), "request body nests too deeply");
    }
  }
}

}  // namespace
}  // namespace platform::http
