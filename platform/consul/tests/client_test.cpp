/*
 * Checks the parts of the Consul client that need no agent: reply parsing, duration text, settings
 * from the environment, address checks and the registration body. Parsing runs from a table of
 * replies, and the environment tests use Env to set variables and put them back, since the process
 * environment is shared by all tests in the binary.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/consul/client.h"
#include "platform/consul/registry.h"

namespace platform::consul {
namespace {

TEST(ParseKvReply, Cases) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string index;
    bool ok;
    // An empty string here means a pair with an empty value, which is a different outcome from
    // nullopt.
    std::optional<std::string> value;  // nullopt: no pair
    std::uint64_t last_index;
  };
  // The rows pair each status with good and bad bodies and headers. 18446744073709551616 is 2^64,
  // one more than the index type holds. For refused replies, value and last_index are not
  // compared.
  const Case cases[] = {
      {"value", 200,
       R"([{"LockIndex":0,"Key":"config/a/a","Flags":0,"Value":"eDogMQ==","CreateIndex":3,"ModifyIndex":7}])", "7",
       true, "x: 1", 7},
      {"empty value is null", 200, R"([{"Key":"k","Value":null,"ModifyIndex":9}])", "9", true, "", 9},
      {"missing key", 404, "", "12", true, std::nullopt, 12},
      {"index with spaces", 404, "", " 5 ", true, std::nullopt, 5},
      {"server error", 500, "rpc error: No cluster leader", "3", false, std::nullopt, 0},
      {"no index header", 200, R"([{"Key":"k","Value":"eA=="}])", "", false, std::nullopt, 0},
      {"index not a number", 200, R"([{"Key":"k","Value":"eA=="}])", "12a", false, std::nullopt, 0},
      {"index out of range", 200, R"([{"Key":"k","Value":"eA=="}])", "18446744073709551616", false, std::nullopt, 0},
      {"not base64", 200, R"([{"Key":"k","Value":"e$A="}])", "1", false, std::nullopt, 0},
      {"data after padding", 200, R"([{"Key":"k","Value":"e=A="}])", "1", false, std::nullopt, 0},
      {"value not text", 200, R"([{"Key":"k","Value":12}])", "1", false, std::nullopt, 0},
      {"not an array", 200, R"({"Key":"k"})", "1", false, std::nullopt, 0},
      {"not JSON", 200, "<html>", "1", false, std::nullopt, 0},
      {"empty array", 200, "[]", "4", true, std::nullopt, 4},
  };
  for (const Case& c : cases) {
    auto r = ParseKvReply(c.status, c.body, c.index);
    ASSERT_EQ(r.ok(), c.ok) << c.name << ": " << (r.ok() ? "" : r.error().Text());
    // There is no result to look at when the refusal was expected.
    if (!r.ok()) continue;
    EXPECT_EQ(r->last_index, c.last_index) << c.name;
    // Must stop the test on a mismatch, because the value is read through the pair just below.
    ASSERT_EQ(r->pair.has_value(), c.value.has_value()) << c.name;
    if (c.value) {
      EXPECT_EQ(r->pair->value, *c.value) << c.name;
    }
  }
  auto full =
      ParseKvReply(200, R"([{"Key":"config/a/a","Flags":42,"Value":"eA==","CreateIndex":3,"ModifyIndex":7}])", "7");
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->pair->key, "config/a/a");
  EXPECT_EQ(full->pair->flags, 42u);
  EXPECT_EQ(full->pair->create_index, 3u);
  EXPECT_EQ(full->pair->modify_index, 7u);
  // The status has to appear in the text, as ParseKvReply has no other way to report it; KvGet
  // adds the error details later.
  EXPECT_NE(ParseKvReply(500, "rpc error", "3").error().Text().find("500"), std::string::npos);
}

TEST(GoDuration, Text) {
  EXPECT_EQ(GoDuration(std::chrono::seconds(60)), "60s");
  // 1500 ms is not a whole number of seconds, so the unit stays milliseconds.
  EXPECT_EQ(GoDuration(std::chrono::milliseconds(1500)), "1500ms");
}

// Sets or unsets one environment variable for a scope and restores its earlier state on exit, so a
// test that fails half-way leaves nothing behind. Not for use while other threads read the
// environment.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    // Copies the old text, because the pointer from getenv may not survive the setenv below.
    if (old != nullptr) old_ = old;
    // A null value removes the variable, for tests that need it absent.
    if (value != nullptr)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~Env() {
    // Tells a variable that was unset from one that was empty, and removes the former instead of
    // leaving it empty.
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Kept as a pointer, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(OptionsFromEnvironment, ReadsTheStandardVariablesButNeverTheAddress) {
  // Set to something other than the argument below, so the address check would fail if the
  // variable were read.
  Env addr("CONSUL_HTTP_ADDR", "10.9.9.9:1");
  Env token("CONSUL_HTTP_TOKEN", "t0k");
  Env ssl("CONSUL_HTTP_SSL", "true");
  // "0" turns verification off, which also shows that the numeric spelling is taken.
  Env verify("CONSUL_HTTP_SSL_VERIFY", "0");
  Env ca("CONSUL_CACERT", "/ca.pem");
  Env cert("CONSUL_CLIENT_CERT", "/c.pem");
  Env key("CONSUL_CLIENT_KEY", "/k.pem");
  Env sni("CONSUL_TLS_SERVER_NAME", "agent.local");
  auto o = OptionsFromEnvironment("127.0.0.1:8500");
  ASSERT_TRUE(o.ok()) << o.error().Text();
  EXPECT_EQ(o->address, "127.0.0.1:8500");
  EXPECT_EQ(o->token, "t0k");
  EXPECT_TRUE(o->https);
  EXPECT_FALSE(o->tls_verify);
  EXPECT_EQ(o->ca_file, "/ca.pem");
  EXPECT_EQ(o->cert_file, "/c.pem");
  EXPECT_EQ(o->key_file, "/k.pem");
  EXPECT_EQ(o->server_name, "agent.local");
}

TEST(OptionsFromEnvironment, ErrorsNameTheVariableNotTheValue) {
  {
    // The token must be absent, since the file is tried only without one.
    Env token("CONSUL_HTTP_TOKEN", nullptr);
    Env file("CONSUL_HTTP_TOKEN_FILE", "/nonexistent/token-file");
    auto o = OptionsFromEnvironment("127.0.0.1:8500");
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.error().Text().find("CONSUL_HTTP_TOKEN_FILE"), std::string::npos);
  }
  {
    Env ssl("CONSUL_HTTP_SSL", "sometimes");
    auto o = OptionsFromEnvironment("127.0.0.1:8500");
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.error().Text().find("CONSUL_HTTP_SSL"), std::string::npos);
    // The rejected text must not be repeated, as a variable may hold something private.
    EXPECT_EQ(o.error().Text().find("sometimes"), std::string::npos);
  }
}

TEST(Client, RefusesAddressesThatAreNotHostPort) {
  // In order: empty, no port, no host, an empty port, a scheme, a path and a user part.
  for (const char* a : {"", "localhost", ":8500", "host:", "http://h:1", "h:1/x", "u@h:1"}) {
    Options o;
    o.address = a;
    EXPECT_FALSE(Client::New(o).ok()) << a;
  }
  Options o;
  // The colons inside the brackets must not be taken for the port separator; only the last one
  // counts.
  o.address = "[::1]:8500";
  EXPECT_TRUE(Client::New(o).ok());
}

TEST(RegistrationBody, FieldByField) {
  ServiceInstance in{.name = "oss",
                     .version = "",
                     .host = "10.1.2.3",
                     .port = 8000,
                     .tags = {""},
                     .meta = {{"version", ""}, {"metadata", R"({"insecure":true,"protocol":"http"})"}}};
  // With an empty version, two dashes stand in a row in the id.
  EXPECT_EQ(in.Id(), "oss--10.1.2.3:8000");
  // The metadata entry is a string that holds JSON, not a nested object, hence the escaped quotes.
  // Objects compare without regard to member order.
  nlohmann::json want = nlohmann::json::parse(R"({
    "ID": "oss--10.1.2.3:8000", "Name": "oss", "Tags": [""], "Address": "10.1.2.3", "Port": 8000,
    "Meta": {"version": "", "metadata": "{\"insecure\":true,\"protocol\":\"http\"}"},
    "Check": {"CheckID": "service:oss--10.1.2.3:8000", "TTL": "20s", "DeregisterCriticalServiceAfter": "1m"}
  })");
  // Passing {} takes the default options, so this also pins the ttl at 20 s and the deregistration
  // delay at one minute.
  EXPECT_EQ(RegistrationBody(in, {}), want);
}

}  // namespace
}  // namespace platform::consul
