/*
 * Starts a real server on a loopback port and checks, over HTTP, how handler results become a JSON
 * envelope of code, message and data, and how that envelope is described in the OpenAPI document.
 * Demo handlers return a value, an error or both, or write to the response directly, and one table
 * pairs their paths with the expected status and exact body. The fixture configures, initialises,
 * registers and waits for the server before the requests run, and stops it afterwards. Separate
 * tests that need no running server cover route prefixes, the reading of server settings and the
 * time zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/http/http.h"
#include "platform/http/testing/client.h"

namespace demo {

namespace ph = platform::http;
using platform::base::Context;
using platform::base::Error;

// The record the demo handlers reply with. Fields gives its one member the JSON key "value", so
// Out{"fine"} appears in the envelope as "data":{"value":"fine"}.
struct Out {
  std::string Value;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    v.Field(s.Value, {.json = "value", .description = "the value"});
  }
};

// Defines a request type without parameters for a GET route; Fields is empty because there is
// nothing to bind. The path is relative to the prefix of the handler class, so "/ok" is served at
// "/envelope/demo/ok". One type per route lets its metadata be found from the handler's parameter
// type.
#define DEMO_REQ(Name, Path)                                                                 \
  struct Name {                                                                              \
    static constexpr ph::RouteMeta kMeta{.path = (Path), .method = "get", .summary = #Name}; \
    template <class S, class V>                                                              \
    static void Fields(S&, V&) {}                                                            \
  };
DEMO_REQ(OkReq, "/ok")
DEMO_REQ(PlainErrReq, "/plainErr")
DEMO_REQ(CodedErrReq, "/codedErr")
DEMO_REQ(ErrWithDataReq, "/errWithData")
DEMO_REQ(ForbiddenReq, "/forbidden")
DEMO_REQ(BadGatewayReq, "/badGateway")
DEMO_REQ(OwnBodyReq, "/ownBody")
DEMO_REQ(StreamReq, "/stream")
#undef DEMO_REQ

// The request of a handler's context, to set statuses and headers as handlers of the family do.
ph::Response& response(const Context& ctx) { return ph::RequestFromContext(ctx)->GetResponse(); }

// The class name is part of the test: the expected paths begin with "/envelope/demo", derived from
// envelopeDemo, so renaming it breaks the table below.
struct envelopeDemo {
  ph::Reply<Out> Ok(const Context&, const OkReq&) { return Out{"fine"}; }
  // An error made without a code is expected to show as code 50, with its text as the message,
  // null data and HTTP status 200.
  ph::Reply<Out> PlainErr(const Context&, const PlainErrReq&) { return Error::New("存储服务内存不足"); }
  // The error's properties are for logs and retries: the envelope shows only its code and text.
  ph::Reply<Out> CodedErr(const Context&, const CodedErrReq&) {
    // The 503 given here does not become the reply's status: the table expects 200 with code 51.
    return Error::WithCode(51, "bad param")
        .With({.kind = platform::base::ErrorKind::kUnavailable,
               .retryable = true,
               .outcome = platform::base::Outcome::kUnknown,
               .sqlstate = "08006",
               .s3_code = "SlowDown",
               .http_status = 503});
  }
  // A value and an error together: the error sets code and message while the value is still sent
  // as data.
  ph::Reply<Out> ErrWithData(const Context&, const ErrWithDataReq&) { return {Out{"partial"}, Error::New("half")}; }
  // No error is returned, so the envelope's code follows the status: 403 gives 61 and "Not
  // Authorized", and the value stays in data.
  ph::Reply<Out> Forbidden(const Context& ctx, const ForbiddenReq&) {
    response(ctx).WriteStatus(403);
    return Out{"no"};
  }
  // An empty Error means no failure, and there is no value either. Code 64 therefore comes from
  // the 502 status, and data is null.
  ph::Reply<Out> BadGateway(const Context& ctx, const BadGatewayReq&) {
    response(ctx).WriteStatus(502);
    return Error();
  }
  // Once the handler has written a body of its own, that body goes out as it is and the returned
  // record is dropped.
  ph::Reply<Out> OwnBody(const Context& ctx, const OwnBodyReq&) {
    response(ctx).Write("raw text");
    return Out{"ignored"};
  }
  // A stream content type also suppresses the envelope, here even with a parameter after the media
  // type. Nothing is written, so the expected body is empty.
  ph::Reply<Out> Stream(const Context& ctx, const StreamReq&) {
    response(ctx).Header().Set("Content-Type", "application/octet-stream; x=1");
    return Out{"ignored"};
  }
  // A tuple, because the member pointers differ in their request type and could not share an
  // array.
  static constexpr auto kHandlers = std::tuple{
      &envelopeDemo::Ok,        &envelopeDemo::PlainErr,   &envelopeDemo::CodedErr, &envelopeDemo::ErrWithData,
      &envelopeDemo::Forbidden, &envelopeDemo::BadGateway, &envelopeDemo::OwnBody,  &envelopeDemo::Stream};
};

}  // namespace demo

namespace common::http {
namespace {

namespace testing = platform::http::testing;

// Shares one running server among the tests of the suite, so they must not change its state for
// each other.
class Envelope : public ::testing::Test {
 protected:
  // The order matters: settings are in place before Init, and routes are registered before
  // requests arrive. These calls return an error that tests false on success, hence ASSERT_FALSE.
  // Port 0 lets the system pick a free port.
  static void SetUpTestSuite() {
    // The fixed settings win over the file: the description stays at "/api.json".
    ASSERT_FALSE(platform::config::Default().SetContent(
        R"({"server":{"address":"127.0.0.1:0","openapiPath":"/swagger.json","dumpRouterMap":false}})"));
    ASSERT_FALSE(Init());
    // Static, since the handlers are called through this pointer long after the function has
    // returned.
    static demo::envelopeDemo controller;
    ASSERT_FALSE(RouteRegister(&controller));
    ASSERT_TRUE(Server().WaitStarted(std::chrono::seconds(10)));
  }
  static void TearDownTestSuite() {
    Server().Shutdown();
    WaitServer();
  }
  // Asked of the server because the configured port is 0; the real one is known only once it
  // listens.
  static std::uint16_t port() { return Server().Port(); }
};

TEST_F(Envelope, CodesTable) {
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/envelope/demo/ok", 200, R"({"code":0,"message":"OK","data":{"value":"fine"}})"},
           {"/envelope/demo/plainErr", 200, R"({"code":50,"message":"存储服务内存不足","data":null})"},
           {"/envelope/demo/codedErr", 200, R"({"code":51,"message":"bad param","data":null})"},
           {"/envelope/demo/errWithData", 200, R"({"code":50,"message":"half","data":{"value":"partial"}})"},
           {"/envelope/demo/forbidden", 403, R"({"code":61,"message":"Not Authorized","data":{"value":"no"}})"},
           {"/envelope/demo/badGateway", 502, R"({"code":64,"message":"Unknown Error","data":null})"},
           {"/envelope/demo/ownBody", 200, "raw text"},
           {"/envelope/demo/stream", 200, ""},
           {"/no/such/path", 404, R"({"code":65,"message":"Not Found","data":null})"},
           {"/envelope/demo", 404, R"({"code":65,"message":"Not Found","data":null})"},
       }) {
    auto reply = testing::Request(port(), "GET", c.path);
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    // Only envelopes start with a brace in this table, so the raw text and the empty stream skip
    // the content type check.
    if (c.body.starts_with("{")) {
      EXPECT_EQ(reply.Header("content-type"), "application/json") << c.path;
    }
  }
  // A POST to a GET route matches nothing.
  EXPECT_EQ(testing::Request(port(), "POST", "/envelope/demo/ok").status, 404);
}

TEST_F(Envelope, OpenApiIsServedBareAtTheFixedPath) {
  auto reply = testing::Request(port(), "GET", "/api.json");
  ASSERT_EQ(reply.status, 200);
  auto doc = platform::record::Json::parse(reply.body);
  EXPECT_EQ(doc["openapi"], "3.0.0");
  EXPECT_FALSE(doc.contains("code"));
  EXPECT_TRUE(doc["paths"].contains("/envelope/demo/ok"));
  EXPECT_EQ(testing::Request(port(), "GET", "/swagger.json").status, 404);
  // The 200 answer is documented as the envelope around the record, every caller source as a scheme.
  auto op = doc["paths"]["/envelope/demo/ok"]["get"];
  // The schema is a reference such as "#/components/schemas/Name"; the text after the last slash
  // is the key to look up.
  std::string ref = op["responses"]["200"]["content"]["application/json"]["schema"]["$ref"];
  auto envelope = doc["components"]["schemas"][ref.substr(ref.rfind('/') + 1)];
  EXPECT_EQ(envelope["required"], platform::record::Json::parse(R"(["code","message","data"])")) << envelope;
  EXPECT_EQ(envelope["properties"]["code"]["type"], "integer");
  EXPECT_EQ(envelope["properties"]["data"]["nullable"], true);
  EXPECT_EQ(op["security"].size(), 4U) << op;
  EXPECT_EQ(doc["components"]["securitySchemes"]["gateway"]["name"], "X-User-Info");
}

// An upper-case letter starts a new lower-case segment, so "tenantOssTotal" gives
// "/tenant/oss/total" and "ABC" gives "/a/b/c". A leading capital adds no second slash, a digit
// does not split, and an empty name gives an empty prefix.
TEST(PrefixOf, DerivesGroupPrefixesFromTypeNames) {
  struct Case {
    const char* name;
    const char* prefix;
  };
  for (const auto& c : {Case{"file", "/file"}, Case{"tenantOssTotal", "/tenant/oss/total"}, Case{"File", "/file"},
                        Case{"", ""}, Case{"ABC", "/a/b/c"}, Case{"v2Api", "/v2/api"}}) {
    EXPECT_EQ(PrefixOf(c.name), c.prefix) << c.name;
  }
  // The namespace is dropped from the type name; otherwise "demo" would find its way into the
  // prefix.
  EXPECT_EQ(platform::record::ShortTypeName(typeid(demo::envelopeDemo)), "envelopeDemo");
}

TEST(ServerSettings, ValuesThatCannotBeReadOrAreOutOfBoundsAreRefusedByName) {
  struct Case {
    std::string json;   // the server section
    // Matched as a substring, so a row may give just the setting's name or the full reason.
    std::string error;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", ""},
           {R"({"readTimeout":"2s","clientMaxBodySize":"1MB","ioThreads":"4","handlerQueue":0})", ""},
           {R"({"ioThreads":100000})", "server.ioThreads: 100000 is out of range [1, 64]"},
           {R"({"ioThreads":0})", "server.ioThreads"},
           {R"({"ioThreads":"many"})", "server.ioThreads: \"many\" is not an integer"},
           {R"({"handlerThreads":-1})", "server.handlerThreads"},
           {R"({"handlerQueue":2.5})", "server.handlerQueue"},
           {R"({"maxHeaderBytes":0})", "server.maxHeaderBytes: 0 is out of range"},
           {R"({"clientMaxBodySize":"lots"})", "server.clientMaxBodySize: \"lots\" is not a size"},
           {R"({"readTimeout":0})", "server.readTimeout: 0 is out of range"},
           {R"({"readTimeout":"forever"})", "server.readTimeout: \"forever\" is not a duration"},
           {R"({"writeTimeout":"-5s"})", "server.writeTimeout"},
           {R"({"idleTimeout":"3 weeks"})", "server.idleTimeout"},
           {R"({"handlerTimeout":"0s"})", "server.handlerTimeout"},
           {R"({"name":"oss\r\nX-Injected: 1"})", "server.name"},
           {R"({"maxInflightBodyBytes":"256MB","maxConnections":10})", ""},
           {R"({"maxInflightBodyBytes":"lots"})", "server.maxInflightBodyBytes"},
           {R"({"maxConnections":0})", "server.maxConnections: 0 is out of range"},
       }) {
    auto opts = ServerOptionsFrom(platform::config::Value(platform::record::Json::parse(c.json)));
    if (c.error.empty()) {
      EXPECT_TRUE(opts) << c.json << ": " << opts.error().Text();
    } else {
      // Must be an ASSERT: the next line reads the error, which an accepted result does not have.
      ASSERT_FALSE(opts) << c.json;
      EXPECT_NE(opts.error().Text().find(c.error), std::string::npos) << c.json << ": " << opts.error().Text();
    }
  }
  // Checks the values as well as their acceptance: text "4" is read as an integer, "1MB" as 1 <<
  // 20 = 1048576 bytes, and the bare number 1500 as milliseconds.
  auto read = ServerOptionsFrom(platform::config::Value(platform::record::Json::parse(
      R"({"readTimeout":"2s","clientMaxBodySize":"1MB","ioThreads":"4","handlerTimeout":1500})")));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->read_timeout, std::chrono::seconds(2));
  EXPECT_EQ(read->client_max_body_size, 1 << 20);
  EXPECT_EQ(read->io_threads, 4);
  EXPECT_EQ(read->handler_timeout, std::chrono::milliseconds(1500));
}

TEST(TimeZone, MissingZoneDatabaseFails) {
  auto dir = std::filesystem::temp_directory_path() / "no-zoneinfo";
  std::filesystem::create_directories(dir);
  const char* old = std::getenv("TZDIR");
  // Copied before setenv, which may invalidate the pointer getenv returned.
  std::string saved = old != nullptr ? old : "";
  ::setenv("TZDIR", dir.c_str(), 1);
  auto err = SetTimeZone("Asia/Shanghai");
  // Restored before the next SetTimeZone, which has to find the real zone database; a variable
  // that was not set before is removed, not left empty.
  old != nullptr ? ::setenv("TZDIR", saved.c_str(), 1) : ::unsetenv("TZDIR");
  EXPECT_TRUE(err);

  ASSERT_FALSE(SetTimeZone("Asia/Shanghai"));
  std::time_t t = 0;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_hour, 8);  // the epoch is 08:00 in Shanghai
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Shanghai");
}

}  // namespace
}  // namespace common::http
