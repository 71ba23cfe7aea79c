/*
 * Checks how a Resource, an ordered set of keyed attributes, is filled from three sources: the
 * process itself, the OTEL_* environment variables and the caller. The parser is tested with
 * values passed in as arguments, then merging and process detection are tested alone, and the last
 * test runs the whole chain through real environment variables. Those variables belong to the
 * whole process, so that test removes them when it is done.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/trace/resource.h"

namespace platform::trace {
namespace {

// The marker keeps an absent key apart from one whose value is empty, and lets a failed comparison
// print something readable.
std::string text(const Resource& r, std::string_view key) { return r.GetString(key).value_or("<missing>"); }

TEST(ResourceEnv, ParsesTheStandardVariables) {
  struct Case {
    const char* name;
    std::optional<std::string_view> attrs;
    std::optional<std::string_view> service;
    std::vector<std::pair<std::string, std::string>> want;  // empty: an error is expected
    // This flag picks the branch in the loop. An empty want is not enough to tell, since the
    // "unset" row expects success with no attributes.
    bool error = false;
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, {}},
      {"list",
       "deployment.environment=prod,team=storage",
       std::nullopt,
       {{"deployment.environment", "prod"}, {"team", "storage"}}},
      {"blanks trimmed, empty items skipped", " a = 1 ,, b=2 ,", std::nullopt, {{"a", "1"}, {"b", "2"}}},
      {"percent-decoded values",
       "path=%2Fvar%2Flog,msg=a%20b%2Cc%3Dd",
       std::nullopt,
       {{"path", "/var/log"}, {"msg", "a b,c=d"}}},
      {"value may contain '='", "k=a=b", std::nullopt, {{"k", "a=b"}}},
      {"empty value", "k=", std::nullopt, {{"k", ""}}},
      {"service name variable wins",
       "service.name=from-list,x=1",
       "from-var",
       {{"service.name", "from-var"}, {"x", "1"}}},
      {"missing '='", "a=1,broken", std::nullopt, {}, true},
      {"empty key", "=v", std::nullopt, {}, true},
      {"bad escape", "k=%zz", std::nullopt, {}, true},
      {"truncated escape", "k=ab%2", std::nullopt, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ResourceFromEnvironment(c.attrs, c.service);
    if (c.error) {
      ASSERT_FALSE(r.ok());
      // The message has to name the variable, so that whoever set it can find the bad value.
      EXPECT_NE(r.error().Text().find("OTEL_RESOURCE_ATTRIBUTES"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // Comparing sizes catches extra attributes, which the loop over want would miss. In the
    // "service name variable wins" row the result has two entries, not three: the variable
    // replaces the value from the list.
    ASSERT_EQ(r->Attributes().size(), c.want.size());
    for (const auto& [k, v] : c.want) EXPECT_EQ(text(*r, k), v) << k;
  }
}

TEST(Resource, MergeLetsTheOverridingSideWin) {
  Resource base;
  base.Set("a", "base").Set("b", 1).Set("c", true);
  Resource over;
  over.Set("b", 2.5).Set("d", std::vector<std::string>{"x", "y"});
  Resource m = Resource::Merge(base, over);
  ASSERT_EQ(m.Attributes().size(), 4u);
  // The order is a, b, c, d: the new value of "b" goes into the old place, and only "d" is
  // appended.
  EXPECT_EQ(m.Attributes()[1].first, "b");  // position of first insertion kept
  // The overriding value brings its own type: the integer 1 becomes the double 2.5.
  EXPECT_EQ(*m.Get("b"), ResourceValue(2.5));
  EXPECT_EQ(*m.Get("a"), ResourceValue(std::string("base")));
  EXPECT_EQ(*m.Get("c"), ResourceValue(true));
  EXPECT_EQ(std::get<std::vector<std::string>>(*m.Get("d")).size(), 2u);

  std::string ip = "10.0.0.7";
  // Three entries with one repeated key give two attributes, as Set would.
  Resource listed = {{"service.name", "oss"}, {"host.name", ip}, {"service.name", "last wins"}};
  EXPECT_EQ(listed.Attributes().size(), 2u);
  EXPECT_EQ(text(listed, "service.name"), "last wins");
}

TEST(Resource, DetectorFindsTheProcess) {
  Resource r = DetectProcessResource();
  EXPECT_EQ(*r.Get("process.pid"), ResourceValue(static_cast<int64_t>(getpid())));
  // This is the name of the test binary, so renaming the build target breaks this line and the
  // next.
  EXPECT_EQ(text(r, "process.executable.name"), "platform_trace_tests");
  EXPECT_NE(text(r, "process.executable.path").find("/platform_trace_tests"), std::string::npos);
  const auto* args = r.Get("process.command_args");
  ASSERT_NE(args, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(*args));
  EXPECT_FALSE(std::get<std::vector<std::string>>(*args).empty());
  for (const char* key :
       {"process.owner", "process.runtime.name", "process.runtime.version", "process.runtime.description",
        "telemetry.sdk.name", "telemetry.sdk.version", "host.name", "host.arch"}) {
    // Both checks are needed: an absent key reads as "<missing>", which would pass the test for an
    // empty value.
    EXPECT_NE(text(r, key), "<missing>") << key;
    EXPECT_NE(text(r, key), "") << key;
  }
  EXPECT_EQ(text(r, "telemetry.sdk.language"), "cpp");
  EXPECT_EQ(text(r, "os.type"), "linux");
}

// Own attributes beat the variables, which beat the detectors.
TEST(Resource, PrecedenceOwnOverEnvironmentOverDetected) {
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=env-list,host.name=env-host,deployment.environment=test", 1);
  ::setenv("OTEL_SERVICE_NAME", "env-service", 1);
  // The checks from here on are all EXPECT, which carries on after a failure. An ASSERT would
  // return early and leave the variables set for later tests.
  Resource own;
  own.Set("service.name", "oss").Set("host.name", "10.1.2.3").Set("hostname", "10.1.2.3");
  Resource r = BuildResource(own);
  EXPECT_EQ(text(r, "service.name"), "oss");
  EXPECT_EQ(text(r, "host.name"), "10.1.2.3");
  EXPECT_EQ(text(r, "hostname"), "10.1.2.3");
  EXPECT_EQ(text(r, "deployment.environment"), "test");
  EXPECT_NE(r.Get("process.pid"), nullptr);

  // With no attributes of its own, the resource shows the next layer: OTEL_SERVICE_NAME beats the
  // service.name in the list, and the list's host.name beats the detected one.
  Resource noOwn = BuildResource(Resource());
  EXPECT_EQ(text(noOwn, "service.name"), "env-service");
  EXPECT_EQ(text(noOwn, "host.name"), "env-host");

  // A malformed list is ignored whole; the service name variable still applies.
  ::setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=test,oops", 1);
  Resource bad = DetectResource();
  // The first item is well formed, yet it is dropped too because "oops" has no '='.
  EXPECT_EQ(bad.Get("deployment.environment"), nullptr);
  EXPECT_EQ(text(bad, "service.name"), "env-service");
  ::unsetenv("OTEL_RESOURCE_ATTRIBUTES");
  ::unsetenv("OTEL_SERVICE_NAME");
}

}  // namespace
}  // namespace platform::trace
