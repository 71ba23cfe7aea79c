/*
 * Runs pairs of JSON documents through Diff and compares the changes, as text, with the expected
 * ones. Successful cases go through render, while the cases where a value changes kind call Diff
 * directly because they need its error. The last test covers FormatValue alone, mainly how a
 * secret predicate hides values nested in a section.
 */
#include "platform/config/diff.h"

#include <gtest/gtest.h>

namespace platform::config {
namespace {

using nlohmann::json;

// Each change rendered as "type path old -> new", so a table of cases reads like the output.
std::vector<std::string> render(const json& a, const json& b) {
  auto r = Diff(a, b);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. The
  // recorded failure still fails a case that wants no changes, although the empty list returned
  // below would match it.
  EXPECT_TRUE(r.ok()) << r.error().Text();
  std::vector<std::string> out;
  if (!r.ok()) return out;
  for (const Change& c : *r) {
    const char* t = c.type == Change::Type::kCreate ? "+" : c.type == Change::Type::kDelete ? "-" : "~";
    out.push_back(
        fmt::format("{} {} {} -> {}", t, FormatPath(c.path), FormatValue(c.old_value), FormatValue(c.new_value)));
  }
  return out;
}

TEST(Diff, Cases) {
  struct Case {
    const char* name;
    json prev, next;
    // Compared element by element, so the order of the changes counts as well as their text.
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"same content", json::parse(R"({"a":{"b":1},"c":"x"})"), json::parse(R"({"c":"x","a":{"b":1}})"), {}},
      {"number changed one level down",
       json::parse(R"({"cache":{"localTTL":60}})"),
       json::parse(R"({"cache":{"localTTL":120}})"),
       {"~ [cache localTTL] 60 -> 120"}},
      {"integer and float of one value are equal", json::parse(R"({"a":60})"), json::parse(R"({"a":60.0})"), {}},
      {"new section is one create",
       json::parse(R"({"a":1})"),
       json::parse(R"({"a":1,"s":{"y":[1,2],"x":"v"}})"),
       {"+ [s] <nil> -> {x: v, y: [1 2]}"}},
      {"removed key",
       json::parse(R"({"a":1,"b":{"c":true}})"),
       json::parse(R"({"a":1})"),
       {"- [b] {c: true} -> <nil>"}},
      {"to and from null",
       json::parse(R"({"a":null,"b":"x"})"),
       json::parse(R"({"a":"x","b":null})"),
       {"~ [a] <nil> -> x", "~ [b] x -> <nil>"}},
      {"list compared whole",
       json::parse(R"({"l":["a","b"]})"),
       json::parse(R"({"l":["a","c"]})"),
       {"~ [l] [a b] -> [a c]"}},
      {"emptied document deletes every top-level key",
       json::parse(R"({"a":1,"b":{"c":2}})"),
       json::object(),
       {"- [a] 1 -> <nil>", "- [b] {c: 2} -> <nil>"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render(c.prev, c.next), c.want) << c.name;
  }
}

TEST(Diff, ChangeOfKindFailsNamingThePath) {
  // A number written as text differs in kind from the number, so "60" to 60 is refused, whereas 60
  // to 60.0 above is no change.
  const std::pair<json, json> cases[] = {
      {json::parse(R"({"a":{"b":"60"}})"), json::parse(R"({"a":{"b":60}})")},
      {json::parse(R"({"a":1})"), json::parse(R"({"a":{"b":1}})")},
      {json::parse(R"({"a":[1]})"), json::parse(R"({"a":{"0":1}})")},
      {json::parse(R"({"a":true})"), json::parse(R"({"a":"true"})")},
  };
  for (const auto& [a, b] : cases) {
    auto r = Diff(a, b);
    ASSERT_FALSE(r.ok()) << a.dump() << " -> " << b.dump();
    // The bracket stays open so that both [a] and a longer path such as [a b] match.
    EXPECT_NE(r.error().Text().find("[a"), std::string::npos) << r.error().Text();
  }
}

TEST(FormatValue, MasksSecretLeavesInsideSections) {
  auto secret = [](const std::vector<std::string>& path) { return !path.empty() && path.back() == "pass"; };
  json v = json::parse(R"({"address":"h:1","pass":"p","list":[{"pass":"q"}]})");
  // The pass inside the list is masked too, so the predicate has to be asked about keys below an
  // array as well.
  EXPECT_EQ(FormatValue(v, {"redis"}, secret), "{address: h:1, list: [{pass: ******}], pass: ******}");
  EXPECT_EQ(FormatValue(json("p"), {"redis", "pass"}, secret), "******");
  EXPECT_EQ(FormatValue(json(1.5)), "1.5");
}

}  // namespace
}  // namespace platform::config
