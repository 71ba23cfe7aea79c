/*
 * Checks how GetUserInfo finds the caller of a request, in fixed order: a user in the context, the
 * gateway's X-User-Info header, a token in the context, then the request's own token. The fixture
 * writes login records to a real Redis and runs an HTTP server whose one route answers with the
 * result as text, so a case either sends a request or calls GetUserInfo directly and compares
 * strings. A source that is present but unusable ends the lookup with its own error, while one
 * that is absent or not trusted lets the next be tried. The configuration tree, the clock and the
 * built token component are shared by the whole process, which is why the fixture resets the first
 * two around tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "common/utils/token.h"
#include "common/utils/user_info.h"
#include "platform/crypto/crypto.h"
#include "platform/http/server.h"
#include "platform/http/testing/client.h"
#include "platform/log/log.h"
#include "platform/redis/client.h"
#include "platform/testing/env.h"

namespace common::utils {
namespace {

using beans::User;
using platform::base::Context;
using platform::crypto::Base64UrlEncode;
using platform::crypto::Hash;
using platform::crypto::JwtClaims;
using platform::record::Json;

// These four values go both into the configuration and into the codec that login() uses. The two
// sides must agree, or the tokens made here could not be decoded by the code under test.
const char* kPrefix = "t-login:";
const char* kEncryptKey = "0123456789abcdef0123456789abcdef";
const char* kIv = "fedcba9876543210";
const char* kSignKey = "sign-key-14byt";

using platform::testing::RedisAddress;

// The trusted list is passed through untouched, so a case can give it as a string, an array or
// null.
Json config(const Json& trusted) {
  return Json{{"redis", {{"default", {{"address", RedisAddress()}}}}},
              {"token", {{"keyPrefix", kPrefix}, {"encryptKey", kEncryptKey}, {"iv", kIv}, {"signKey", kSignKey}}},
              {"gateway", {{"trustedAddresses", trusted}}}};
}

// The leading word keeps the two outcomes apart, so an error text can never pass for an encoded
// user.
std::string result(const platform::base::Result<User>& r) {
  return r.ok() ? "user " + platform::record::Encode(*r).dump() : "error " + r.error().Text();
}

// Expected users go through the same encoder as the answers, so the comparisons do not depend on
// the order or the form of the encoded fields.
std::string userText(const User& u) { return "user " + platform::record::Encode(u).dump(); }

// A compact token with any header, signed with HMAC-SHA256 under key (or with sig as given).
std::string rawJwt(const Json& header, const Json& claims, std::string_view key) {
  // The signature is HMAC-SHA256 whatever "alg" the header names. A token with "RS256" or "hs256"
  // is therefore correctly signed under the key, and its refusal has to come from the header.
  const std::string input = Base64UrlEncode(header.dump()) + "." + Base64UrlEncode(claims.dump());
  return input + "." + Base64UrlEncode(platform::crypto::Hmac(Hash::kSha256, key, input));
}

// One server and one Redis client serve the whole suite, while each test tracks and deletes the
// login records it wrote. login() and loginAs() create a record and return the token a client
// would hold; get() sends that token to the server and returns the answer as text.
class UserInfo : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    platform::config::Default().SetTree(nlohmann::json(config("127.0.0.1")));
    platform::redis::Options o;
    o.address = RedisAddress();
    // The lookup under test has to read this same database, or no token made by login() would find
    // its record.
    o.db = 1;
    writer_ = new platform::redis::Client(o);
    // Port 0 lets the system pick a free port, so get() must ask the server for the real one.
    server_ = new platform::http::Server({.address = "127.0.0.1:0", .dump_router_map = false});
    // Resolves the caller of the request; "ctx-user" puts a User in the context first, as a job would.
    auto who = [](platform::http::Request& r) {
      // The values are added to a derived context, which is what GetUserInfo receives. It must
      // still reach the request through it, since the header and the request token are read from
      // there.
      Context ctx = r.Context();
      if (r.Query("ctx-user")) ctx = ctx.WithValue("user", User{.UserName = "from-context"});
      if (auto t = r.Query("ctx-token")) ctx = ctx.WithValue("token", *t);
      // Failures are written as ordinary text too, so an "error ..." answer still arrives with
      // status 200.
      r.GetResponse().Write(result(GetUserInfo(ctx)));
    };
    ASSERT_FALSE(server_->Group("").Bind({.path = "/who", .method = "all"}, who));
    ASSERT_FALSE(server_->Start());
  }
  static void TearDownTestSuite() {
    // The server is stopped and waited for before it is deleted, so that no handler is still
    // running on it.
    server_->Shutdown();
    server_->Wait();
    delete server_;
    delete writer_;
  }
  void SetUp() override {
    // Tests replace the tree, and the token settings are taken from it when the component is first
    // built successfully. Whichever test comes first must therefore find a complete tree here.
    platform::config::Default().SetTree(nlohmann::json(config("127.0.0.1")));
    testing::SetClock({});
  }
  void TearDown() override {
    for (const auto& k : keys_) (void)writer_->Del(Context(), k);
    // SignedTokenChecks installs a clock that refers to a local variable of its test body, so the
    // clock must not outlive the test.
    testing::SetClock({});
  }

  // Writes a login of user (record under the prefix) whose signed token is jwt; returns the client token.
  std::string login(const std::string& user, const std::string& jwt, std::string id = "") {
    // A fresh id for each login is what makes a later login of the same user invalidate the
    // earlier token: the record then holds another id than that token carries.
    if (id.empty()) id = platform::crypto::RandomHex(16);
    const std::string key = kPrefix + user;
    keys_.push_back(key);
    // The record holds the signed token and the id; the client token returned below carries only
    // the user and the id. If a test dies before its cleanup, the record still expires after 60
    // seconds.
    EXPECT_FALSE(writer_->Set(Context(), key, TokenRecordJson({jwt, id}), std::chrono::seconds(60)));
    return TokenCodec({kPrefix, kEncryptKey, kIv, kSignKey}).Encode(user, id).value();
  }
  std::string loginAs(const User& u, JwtClaims extra = JwtClaims::object()) {
    extra["Data"] = platform::record::Encode(u);
    // The random suffix gives each call its own record. Without it, two logins of the same user in
    // one test would replace each other and the first token would stop working.
    return login(u.UserName + "-" + platform::crypto::RandomHex(4),
                 platform::crypto::JwtSign(Hash::kSha256, extra, kSignKey));
  }

  static std::string get(const std::string& target, const std::string& headers = "") {
    auto reply = platform::http::testing::Request(server_->Port(), "GET", target, {}, {}, headers);
    // Any status but 200 becomes part of the text, so a failed request shows up in the comparison
    // instead of as an empty answer.
    return reply.status == 200 ? reply.body : "status " + std::to_string(reply.status) + " " + reply.error;
  }

  static platform::redis::Client* writer_;
  static platform::http::Server* server_;
  // Redis keys written by login(), deleted in TearDown. A key may be listed twice when a user logs
  // in twice; the second deletion then finds nothing.
  std::vector<std::string> keys_;
};

platform::redis::Client* UserInfo::writer_ = nullptr;
platform::http::Server* UserInfo::server_ = nullptr;

// The numbers are chosen to expose a detour through double or a signed type. The id is 2^53 + 1,
// which a double would round to 9007199254740992, and the tenant is 2^64 - 1, the largest unsigned
// 64-bit value.
const User kAlice{.Id = 9007199254740993ULL, .UserName = "alice", .IsAdmin = -1, .TenantId = 18446744073709551615ULL};

TEST_F(UserInfo, EachMessageOfTheTable) {
  const std::string good = loginAs(kAlice);
  // These tokens decode and find their record; what differs is the signed token inside: no "Data"
  // claim, a null one, one that does not fit a User, and one signed with another key.
  const std::string noData = login("nodata", platform::crypto::JwtSign(Hash::kSha256, {{"sub", "x"}}, kSignKey));
  const std::string nullData =
      login("nulldata", platform::crypto::JwtSign(Hash::kSha256, {{"Data", nullptr}}, kSignKey));
  const std::string badData =
      login("baddata", platform::crypto::JwtSign(Hash::kSha256, {{"Data", {{"tenantId", -1}}}}, kSignKey));
  const std::string wrongKey =
      login("wrongkey", platform::crypto::JwtSign(Hash::kSha256, {{"Data", Json::object()}}, "x"));
  // A token without "exp" is accepted from a request but refused from the context, so this one is
  // used in both places below.
  const std::string noExp = loginAs(kAlice);
  // The signed token is deliberately malformed. The expected answer is still "token is invalid",
  // which shows that the id is compared before the signed token is parsed.
  const std::string stale = login("stale", "a.b.c");
  (void)login("stale", "a.b.c");  // a later login replaces the record: the first token is no longer valid

  struct Case {
    const char* what;
    Context ctx;
    // Null means GetUserInfo is called directly with ctx, with no request behind it; otherwise the
    // target is fetched over HTTP and ctx is not used.
    const char* target;
    std::string headers;
    std::string want;
  };
  const Context none;
  // The rows follow the order of the sources. An empty request and an empty context fail
  // differently: with a request the missing token is reported as "decrypt Token empty", without
  // one there is no source left and the text is "token 数据为空". An unknown user and a replaced login
  // give the same message.
  const Case cases[] = {
      {"user value", none.WithValue("user", kAlice), nullptr, "", userText(kAlice)},
      {"user as JSON", none.WithValue("user", Json{{"userName", "bob"}, {"tenantId", "7"}}), nullptr, "",
       userText(User{.UserName = "bob", .TenantId = 7})},
      {"user as text", none.WithValue("user", std::string(R"({"id":9007199254740993})")), nullptr, "",
       userText(User{.Id = 9007199254740993ULL})},
      {"user null is absent", none.WithValue("user", Json()), nullptr, "", "error token 数据为空"},
      {"user unconvertible", none.WithValue("user", Json{{"tenantId", -1}}), nullptr, "",
       "error 用户信息转换失败: tenantId: expected unsigned integer, got -1"},
      {"user foreign type", none.WithValue("user", 42), nullptr, "",
       "error 用户信息转换失败: cannot convert int into a User"},
      {"header", none, "/who", "X-User-Info: " + platform::record::Encode(kAlice).dump() + "\r\n", userText(kAlice)},
      {"header not JSON", none, "/who", "X-User-Info: {\"id\":\r\n", "error 请求头用户信息解析失败: invalid JSON"},
      {"header overflow", none, "/who", "X-User-Info: {\"id\":18446744073709551616}\r\n",
       "error 请求头用户信息解析失败: id: 18446744073709551616 is not an integer in [0, 18446744073709551615]"},
      {"ctx token", none.WithValue("token", loginAs(kAlice, {{"exp", 4102444800}})), nullptr, "", userText(kAlice)},
      {"ctx token lookup", none.WithValue("token", std::string("%%%")), nullptr, "",
       "error ctx token 解析失败: decode error"},
      {"ctx token empty", none.WithValue("token", std::string()), nullptr, "",
       "error ctx token 解析失败: decrypt Token empty"},
      {"ctx token not text", none.WithValue("token", 5), nullptr, "", "error ctx token 解析失败: token is not text"},
      {"ctx token no exp", none.WithValue("token", noExp), nullptr, "", "error token jwt 解析失败"},
      {"ctx token bad jwt", none.WithValue("token", wrongKey), nullptr, "", "error token jwt 解析失败"},
      {"request token", none, "/who", "Authorization: Bearer " + noExp + "\r\n", userText(kAlice)},
      {"request token replaced", none, "/who", "Authorization: Bearer " + stale + "\r\n",
       "error token 解析失败: token is invalid"},
      {"request token unknown user", none, "/who",
       "Authorization: Bearer " +
           TokenCodec({kPrefix, kEncryptKey, kIv, kSignKey}).Encode("nobody", std::string(32, 'n')).value() + "\r\n",
       "error token 解析失败: token is invalid"},
      {"request token not AES", none, "/who", "Authorization: Bearer QUJDRA==\r\n",
       "error token 解析失败: decrypt error"},
      {"request token bad jwt", none, "/who", "Authorization: Bearer " + wrongKey + "\r\n",
       "error token 解析失败: 解析token失败"},
      {"no token", none, "/who", "", "error token 解析失败: decrypt Token empty"},
      {"nothing", none, nullptr, "", "error token 数据为空"},
      {"no Data", none, "/who", "Authorization: Bearer " + noData + "\r\n", "error 用户信息为空"},
      {"null Data", none, "/who", "Authorization: Bearer " + nullData + "\r\n", "error 用户信息为空"},
      {"Data unconvertible", none, "/who", "Authorization: Bearer " + badData + "\r\n",
       "error 用户信息转换失败: tenantId: expected unsigned integer, got -1"},
  };
  for (const auto& c : cases) {
    const std::string got = c.target == nullptr ? result(GetUserInfo(c.ctx)) : get(c.target, c.headers);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

// Each request carries usable lower-ranked sources, so the answer tells which one was read. In the
// second request the context token is broken and the request's token is good: the expected error
// shows that a bad context token is not skipped in favour of the next source.
TEST_F(UserInfo, ContextUserWinsOverHeaderAndToken) {
  const std::string token = loginAs(kAlice);
  EXPECT_EQ(get("/who?ctx-user=1&token=" + token,
                "X-User-Info: {\"userName\":\"gw\"}\r\nAuthorization: Bearer " + token + "\r\n"),
            userText(User{.UserName = "from-context"}));
  // The context token comes before the request's.
  EXPECT_EQ(get("/who?ctx-token=x", "Authorization: Bearer " + token + "\r\n"),
            "error ctx token 解析失败: decode error");
}

TEST_F(UserInfo, GatewayHeaderOnlyFromTrustedPeers) {
  const std::string header = "X-User-Info: {\"userName\":\"gw\",\"tenantId\":3}\r\n";
  // Every one of these headers claims a loopback client. Trust has to follow the address of the
  // connection itself, so they must change nothing, neither for a trusted peer nor for an
  // untrusted one.
  const std::string forwarded =
      "X-Forwarded-For: 127.0.0.1\r\nX-Real-IP: 127.0.0.1\r\nForwarded: for=127.0.0.1\r\nX-Client-IP: 127.0.0.1\r\n";
  const std::string gw = userText(User{.UserName = "gw", .TenantId = 3});
  const std::string token = loginAs(kAlice);
  struct Case {
    Json trusted;
    std::string headers;
    std::string want;
  };
  // The list may be a comma-separated string or an array, with single addresses, ranges or
  // IPv4-mapped IPv6 forms; an empty array and null trust nobody. From an untrusted peer the
  // header is ignored, not refused, so the lookup goes on to the token and fails only if there is
  // none.
  const Case cases[] = {
      {"127.0.0.1", header, gw},
      {"10.0.0.0/8, 127.0.0.0/8", header + forwarded, gw},
      {Json::array({"::1", "127.0.0.1"}), header, gw},
      {"::ffff:127.0.0.1", header, gw},
      // The client is 127.0.0.1: not trusted, whatever the forwarding headers claim.
      {"127.0.0.2, 10.0.0.0/8", header + forwarded, "error token 解析失败: decrypt Token empty"},
      {Json::array(), header, "error token 解析失败: decrypt Token empty"},
      {nullptr, header, "error token 解析失败: decrypt Token empty"},
      {"127.0.0.2", header + "Authorization: Bearer " + token + "\r\n", userText(kAlice)},
      // An empty header falls through to the token even from a trusted peer.
      {"127.0.0.1", "X-User-Info: \r\nAuthorization: Bearer " + token + "\r\n", userText(kAlice)},
  };
  for (const auto& c : cases) {
    // The server keeps running while the list changes, so the list has to be read anew for each
    // request, unlike the token settings, which are read once.
    platform::config::Default().SetTree(nlohmann::json(config(c.trusted)));
    EXPECT_EQ(get("/who", c.headers), c.want) << c.trusted.dump() << " " << c.headers;
  }
}

// The gateway's numbers are taken only as exact JSON integers within their field's range, and its
// header only once: a trusted sender that added its header beside the client's is refused, while from
// any other sender the header, however often sent, is ignored.
TEST_F(UserInfo, GatewayHeaderIsReadExactly) {
  const std::string token = loginAs(kAlice);
  // The value is expected exactly as it was sent: 5E0 must appear as "5E0" and not as 5 or 5.0.
  auto refusal = [](std::string_view field, std::string_view value, std::string_view range) {
    return "error 请求头用户信息解析失败: " + std::string(field) + ": " + std::string(value) +
           " is not an integer in " + std::string(range);
  };
  // The limits of the unsigned and the signed 64-bit fields. 9223372036854775808, which is 2^63,
  // is thus a valid tenantId but one too large for isAdmin.
  constexpr std::string_view kU64 = "[0, 18446744073709551615]";
  constexpr std::string_view kI64 = "[-9223372036854775808, 9223372036854775807]";
  struct Case {
    std::string header;
    std::string want;
  };
  // The way a number is written counts, not only its value: 5.0 and 5E0 equal 5 and 7.5e3 equals
  // 7500, yet all are refused. So is the string "5", though a context user given as JSON may have
  // its tenantId as text. With a repeated field the later value is checked as well, so 2 followed
  // by 2.5 is refused for 2.5. Null leaves the field at its default.
  const Case numbers[] = {
      {R"({"tenantId":5})", userText(User{.TenantId = 5})},
      {R"({"tenantId":18446744073709551615})", userText(User{.TenantId = 18446744073709551615ULL})},
      {R"({"tenantId":9223372036854775808})", userText(User{.TenantId = 9223372036854775808ULL})},
      {R"({"isAdmin":-1})", userText(User{.IsAdmin = -1})},
      {R"({"tenantId":null})", userText(User{})},
      {R"({"tenantId":1.5})", refusal("tenantId", "1.5", kU64)},
      {R"({"tenantId":5.0})", refusal("tenantId", "5.0", kU64)},
      {R"({"tenantId":1e-300})", refusal("tenantId", "1e-300", kU64)},
      {R"({"tenantId":5E0})", refusal("tenantId", "5E0", kU64)},
      {R"({"tenantId":true})", refusal("tenantId", "true", kU64)},
      {R"({"tenantId":" 5"})", refusal("tenantId", R"(" 5")", kU64)},
      {R"({"tenantId":"5"})", refusal("tenantId", R"("5")", kU64)},
      {R"({"tenantId":-1})", refusal("tenantId", "-1", kU64)},
      {R"({"tenantId":18446744073709551616})", refusal("tenantId", "18446744073709551616", kU64)},
      {R"({"tenantId":{"n":1}})", refusal("tenantId", R"({"n":1})", kU64)},
      {R"({"tenantId":2,"tenantId":2.5})", refusal("tenantId", "2.5", kU64)},
      {R"({"deptId":7.5e3,"tenantId":1})", refusal("deptId", "7.5e3", kU64)},
      {R"({"isAdmin":9223372036854775808})", refusal("isAdmin", "9223372036854775808", kI64)},
      {R"({"isAdmin":-9223372036854775809})", refusal("isAdmin", "-9223372036854775809", kI64)},
  };
  platform::config::Default().SetTree(nlohmann::json(config("127.0.0.1")));
  for (const auto& c : numbers) EXPECT_EQ(get("/who", "X-User-Info: " + c.header + "\r\n"), c.want) << c.header;

  const std::string one = "X-User-Info: {\"userName\":\"gw\",\"tenantId\":3}\r\n";
  // Spelled in lower case on purpose: header names ignore case, so this one must be counted
  // together with the one above.
  const std::string other = "x-user-info: {\"userName\":\"client\",\"tenantId\":4}\r\n";
  const std::string bearer = "Authorization: Bearer " + token + "\r\n";
  struct Twice {
    Json trusted;
    std::string headers;
    std::string want;
  };
  // From a trusted peer an empty occurrence counts too, and a valid bearer token beside the
  // repeated header does not rescue the request. From an untrusted peer the header is not even
  // counted.
  const Twice twice[] = {
      {"127.0.0.1", one + other, "error 请求头用户信息解析失败: X-User-Info sent 2 times"},
      {"127.0.0.1", other + one + one + bearer, "error 请求头用户信息解析失败: X-User-Info sent 3 times"},
      {"127.0.0.1", "X-User-Info: \r\n" + one, "error 请求头用户信息解析失败: X-User-Info sent 2 times"},
      {"127.0.0.1", one, userText(User{.UserName = "gw", .TenantId = 3})},
      {"127.0.0.2", one + other + bearer, userText(kAlice)},
      {"127.0.0.2", one + other, "error token 解析失败: decrypt Token empty"},
  };
  for (const auto& c : twice) {
    platform::config::Default().SetTree(nlohmann::json(config(c.trusted)));
    EXPECT_EQ(get("/who", c.headers), c.want) << c.trusted.dump() << " " << c.headers;
  }
}

TEST_F(UserInfo, WhereTheRequestTokenIsRead) {
  // Each user stands for one place in the table below: a for the Authorization header, b for the
  // query parameter, c for the cookie. The name in the answer tells where the token was read.
  const std::string a = loginAs(User{.UserName = "a"});
  const std::string b = loginAs(User{.UserName = "b"});
  const std::string c = loginAs(User{.UserName = "c"});
  const std::string ua = userText(User{.UserName = "a"}), ub = userText(User{.UserName = "b"}),
                    uc = userText(User{.UserName = "c"});
  // Escapes the three Base64 characters with a meaning of their own in a query or form, so "a+b="
  // becomes "a%2Bb%3D". A bare plus sign would arrive as a blank.
  auto enc = [](const std::string& t) {
    std::string out;
    for (char ch : t) out += ch == '+' ? "%2B" : ch == '/' ? "%2F" : ch == '=' ? "%3D" : std::string(1, ch);
    return out;
  };
  struct Case {
    std::string target, headers, want;
  };
  // The order is header, parameter, cookie. A header counts only with the exact spelling "Bearer"
  // and a token after it; "bearer", "BEARER" or the Basic scheme are passed over without an error,
  // and so is an empty parameter.
  const Case cases[] = {
      {"/who", "Authorization: Bearer " + a + "\r\n", ua},
      {"/who?token=" + enc(b), "Authorization: Bearer " + a + "\r\nCookie: token=" + c + "\r\n", ua},
      {"/who?token=" + enc(b), "Authorization: bearer " + a + "\r\n", ub},
      {"/who?token=" + enc(b), "Authorization: BEARER " + a + "\r\n", ub},
      {"/who?token=" + enc(b), "Authorization: Bearer\r\n", ub},
      // HTTP drops the blank after "Bearer": what arrives is "Bearer", too short, so the parameter is read.
      {"/who?token=" + enc(b), "Authorization: Bearer \r\n", ub},
      {"/who", "Authorization: Bearer \r\n", "error token 解析失败: decrypt Token empty"},
      {"/who?token=" + enc(b), "Cookie: token=" + c + "\r\n", ub},
      {"/who?token=", "Cookie: a=1; token=" + c + "\r\n", uc},
      {"/who", "Authorization: Basic eDp5\r\nCookie: token=" + c + "\r\n", uc},
      {"/who", "Cookie: token=\r\n", "error token 解析失败: decrypt Token empty"},
  };
  for (const auto& t : cases) EXPECT_EQ(get(t.target, t.headers), t.want) << t.target << " " << t.headers;

  // Form bodies carry the parameter too.
  const std::string form = "token=" + enc(b);
  // The route is bound for all methods, so a POST reaches the same handler. There is no query,
  // header or cookie here, which leaves the body as the only source.
  auto r = platform::http::testing::Request(server_->Port(), "POST", "/who", form, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body, ub);
  // Multipart values are not percent-encoded, so the token goes in as it is. Using c instead of b
  // shows that the answer belongs to this body.
  const std::string mp = platform::http::testing::MultipartBody({{"token", c, "", ""}}, "BOUND");
  r = platform::http::testing::Request(server_->Port(), "POST", "/who", mp, "multipart/form-data; boundary=BOUND");
  EXPECT_EQ(r.body, uc);
}

TEST_F(UserInfo, SignedTokenChecks) {
  const Json data = platform::record::Encode(kAlice);
  const std::string ok = userText(kAlice);
  const std::string refused = "error token 解析失败: 解析token失败";
  std::int64_t now = 1000;
  // The clock reads now by reference, and the server's handler uses it as well, so now may be
  // changed only between requests.
  testing::SetClock([&now] { return now; });
  struct Case {
    const char* what;
    std::string jwt;
    std::int64_t at;
    std::string want;
  };
  // A token is valid from "nbf" on and up to but not including "exp". At 1000, an exp of 1001
  // passes and one of 1000 is refused, while an nbf of 1000 passes and one of 1001 is refused. The
  // wrong key differs from the right one only in the case of its last letter.
  const Case cases[] = {
      {"HS384", platform::crypto::JwtSign(Hash::kSha384, {{"Data", data}}, kSignKey), 1000, ok},
      {"HS512", platform::crypto::JwtSign(Hash::kSha512, {{"Data", data}}, kSignKey), 1000, ok},
      {"none", Base64UrlEncode(R"({"alg":"none"})") + "." + Base64UrlEncode(Json{{"Data", data}}.dump()) + ".", 1000,
       refused},
      {"none signed", rawJwt({{"alg", "none"}}, {{"Data", data}}, kSignKey), 1000, refused},
      {"RS256", rawJwt({{"alg", "RS256"}}, {{"Data", data}}, kSignKey), 1000, refused},
      {"ES384", rawJwt({{"alg", "ES384"}}, {{"Data", data}}, kSignKey), 1000, refused},
      {"HS256 lower case", rawJwt({{"alg", "hs256"}}, {{"Data", data}}, kSignKey), 1000, refused},
      {"wrong key", platform::crypto::JwtSign(Hash::kSha256, {{"Data", data}}, "sign-key-14byT"), 1000, refused},
      {"before exp", platform::crypto::JwtSign(Hash::kSha256, {{"Data", data}, {"exp", 1001}}, kSignKey), 1000, ok},
      {"at exp", platform::crypto::JwtSign(Hash::kSha256, {{"Data", data}, {"exp", 1000}}, kSignKey), 1000, refused},
      {"at nbf", platform::crypto::JwtSign(Hash::kSha256, {{"Data", data}, {"nbf", 1000}}, kSignKey), 1000, ok},
      {"before nbf", platform::crypto::JwtSign(Hash::kSha256, {{"Data", data}, {"nbf", 1001}}, kSignKey), 1000,
       refused},
      {"no exp", platform::crypto::JwtSign(Hash::kSha256, {{"Data", data}}, kSignKey), 1000, ok},
  };
  for (const auto& c : cases) {
    now = c.at;
    // The record's lifetime runs on Redis's own time, so the test clock does not make it expire.
    const std::string token = login("jwt-" + platform::crypto::RandomHex(4), c.jwt);
    EXPECT_EQ(get("/who", "Authorization: Bearer " + token + "\r\n"), c.want) << c.what;
  }

  // The context token needs "exp", and the same boundary.
  const std::string expiring =
      login("ctx-exp", platform::crypto::JwtSign(Hash::kSha256, {{"Data", data}, {"exp", 1000}}, kSignKey));
  // The same token on both sides of its exp of 1000: accepted at 999, refused at 1000.
  now = 999;
  EXPECT_EQ(result(GetUserInfo(Context().WithValue("token", expiring))), ok);
  now = 1000;
  EXPECT_EQ(result(GetUserInfo(Context().WithValue("token", expiring))), "error token jwt 解析失败");
}

TEST_F(UserInfo, SettingsAreCheckedAndAFailedBuildIsTriedAgain) {
  const std::string token = loginAs(kAlice);
  // An earlier test may already have built the component with good settings, and the broken ones
  // below would then never be looked at.
  testing::ResetTokenComponent();
  Json cfg = config("127.0.0.1");
  cfg["token"]["iv"] = "short";
  platform::config::Default().SetTree(nlohmann::json(cfg));
  EXPECT_EQ(get("/who", "Authorization: Bearer " + token + "\r\n"), "error token 解析失败: token.iv must be 16 bytes");
  // The iv is still too short, so two settings are wrong now. The expected message still names the
  // iv, which is therefore checked before signKey.
  cfg["token"].erase("signKey");
  platform::config::Default().SetTree(nlohmann::json(cfg));
  EXPECT_EQ(result(GetUserInfo(Context().WithValue("token", token))),
            "error ctx token 解析失败: token.iv must be 16 bytes");
  // With the iv repaired the next attempt gets as far as signKey, which shows that the earlier
  // failure was not remembered.
  cfg["token"]["iv"] = kIv;
  platform::config::Default().SetTree(nlohmann::json(cfg));
  EXPECT_EQ(get("/who", "Authorization: Bearer " + token + "\r\n"), "error token 解析失败: token.signKey is not set");
  platform::config::Default().SetTree(nlohmann::json(config("127.0.0.1")));
  EXPECT_EQ(get("/who", "Authorization: Bearer " + token + "\r\n"), userText(kAlice));
  // Built once: later edits are not read.
  platform::config::Default().SetTree(nlohmann::json(cfg));
  // The tree in force has no signKey, so a rebuild would fail here; success means the component
  // built above is still in use.
  EXPECT_EQ(get("/who", "Authorization: Bearer " + token + "\r\n"), userText(kAlice));
}

TEST_F(UserInfo, LogsCarryNoTokenKeyOrRecord) {
  // The server's threads may log while the test itself does, so the sink and its list need a lock.
  std::mutex mu;
  std::vector<std::string> lines;
  platform::log::SetSinkForTesting([&](platform::log::Level, std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  // Signed with another key, so the failure comes only after the record was read, when the code
  // holds the signed token and could log it.
  const std::string jwt = platform::crypto::JwtSign(Hash::kSha256, {{"Data", Json::object()}}, "not-the-key");
  const std::string token = login("logged", jwt);
  // 48 bytes are three whole AES blocks of 16, so neither the Base64 decoding nor the length gives
  // this token away; it has to fail later than the third one, which is not Base64 at all.
  const std::string notAes = platform::crypto::Base64Encode(std::string(48, 'q'));
  const std::vector<std::string> tokens = {token, notAes, "%%%%not-base64%%%%"};
  for (const auto& t : tokens) {
    (void)get("/who", "Authorization: Bearer " + t + "\r\n");
    (void)GetUserInfo(Context().WithValue("token", t));
  }
  // Removed before the lines are read without the lock, and before the locals the sink refers to
  // go away.
  platform::log::SetSinkForTesting(nullptr);
  // With no lines at all the checks below would pass without having tested anything.
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const auto& t : tokens) EXPECT_EQ(line.find(t), std::string::npos) << line;
    for (const std::string& secret : {std::string(kEncryptKey), std::string(kIv), std::string(kSignKey), jwt}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace common::utils
