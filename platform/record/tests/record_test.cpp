/*
 * Exercises the record codecs end to end on a small fixture. Row embeds Base, and each lists its
 * members in a static Fields template, which encoding, decoding and the schema all rely on. The
 * tests pin the exact JSON text, the lenient conversions, the error wording and the integer
 * limits.
 */
#include <gtest/gtest.h>

#include "platform/record/record.h"

namespace demo::model {

struct Base {
  int64_t Id = 0;
  uint64_t TenantId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // as_string makes the id travel as JSON text, so the tests expect a quoted id and the schema
    // type "string", while tenantId stays a plain number.
    v.Field(s.Id, {.json = "id", .column = "id", .as_string = true});
    v.Field(s.TenantId, {.json = "tenantId", .column = "tenant_id"});
  }
};

struct Row {
  Base base;
  std::string Name;
  std::optional<double> Score;
  std::vector<int> Tags;
  template <class S, class V>
  static void Fields(S& s, V& v) {
    // Embedded first, so id and tenantId come before name, at the same level of the JSON object.
    v.Embed(s.base);
    v.Field(s.Name, {.json = "name", .description = "the name"});
    v.Field(s.Score, {.json = "score"});
    v.Field(s.Tags, {.json = "tags"});
  }
};

}  // namespace demo::model

namespace platform::record {
namespace {

using demo::model::Row;

TEST(Record, EncodesInDeclarationOrderWithEmbeddedFieldsFlattened) {
  Row r;
  r.base.Id = 9007199254740993;  // beyond double precision: must survive as text
  r.base.TenantId = 7;
  r.Name = "x";
  r.Tags = {1, 2};
  // The id is 2^53 + 1, which a double would round to 9007199254740992. The unset Score is written
  // as null, not left out.
  EXPECT_EQ(Encode(r).dump(), R"({"id":"9007199254740993","tenantId":7,"name":"x","score":null,"tags":[1,2]})");
}

TEST(Record, DecodesLenientlyButRefusesWhatDoesNotFit) {
  auto ok = FromJsonText<Row>(R"({"id":"42","tenantId":"5","name":3,"score":"1.5","tags":[1]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->base.Id, 42);
  EXPECT_EQ(ok->base.TenantId, 5u);
  EXPECT_EQ(ok->Name, "3");
  EXPECT_EQ(ok->Score, 1.5);

  struct Case {
    const char* json;
    const char* error;
  };
  // " -1" reads as an integer that is out of range for tenantId, while "+-1" is no integer at all,
  // hence the two wordings. Cut to 32 bits, 4294967297 would become 1.
  for (const Case& c : {Case{R"({"id":"12ab"})", "id: expected integer, got \"12ab\""},
                        Case{R"({"tenantId":-1})", "tenantId: expected unsigned integer, got -1"},
                        Case{R"({"tags":[1,"z"]})", "tags[1]: expected integer, got \"z\""},
                        Case{R"({"id":"99999999999999999999"})", "id: expected integer"},
                        Case{R"([1])", "value: expected object, got [1]"},
                        // Values that do not fit the field are refused, never wrapped or cut down.
                        Case{R"({"tenantId":" -1"})", "tenantId: expected unsigned integer"},
                        Case{R"({"tenantId":"+-1"})", "tenantId: expected integer"},
                        Case{R"({"id":18446744073709551615})", "id: expected integer, got 18446744073709551615"},
                        Case{R"({"id":1e300})", "id: expected integer, got 1e+300"},
                        Case{R"({"tenantId":-0.5})", "tenantId: expected unsigned integer"},
                        Case{R"({"tags":[4294967297]})", "tags[0]: expected integer, got 4294967297"},
                        Case{R"({"tags":["-2147483649"]})", "tags[0]: expected integer"}}) {
    auto bad = FromJsonText<Row>(c.json);
    ASSERT_FALSE(bad) << c.json;
    // rfind from position 0 can match only at the start, so c.error is a required prefix and may
    // leave out the shown value.
    EXPECT_EQ(bad.error().Text().rfind(c.error, 0), 0u) << bad.error().Text();
  }
}

TEST(Record, EdgesOfTheIntegerRangesAndTextThatIsNotUtf8) {
  auto ok = FromJsonText<Row>(
      R"({"id":" +9223372036854775807","tenantId":18446744073709551615,"tags":[-2147483648,"2147483647",4.0]})");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->base.Id, INT64_MAX);
  EXPECT_EQ(ok->base.TenantId, UINT64_MAX);
  EXPECT_EQ(ok->Tags, (std::vector<int>{INT32_MIN, INT32_MAX, 4}));

  // Form fields and query values are bytes: a bad one gives an error, not an exception, and the
  // message stays UTF-8 even where it is cut.
  Row r;
  // Each of the 101 bad bytes is shown as the three-byte U+FFFD, so the text far exceeds the
  // 64-byte limit and gets cut.
  auto e = Decode(Json{{"id", std::string("\xff") + std::string(100, '\xc3')}}, r, "");
  // An Error is true when it holds a failure, the reverse of the Result checked above.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("id: expected integer, got \"\xef\xbf\xbd", 0), 0u) << e.Text();
  // dump throws on invalid UTF-8 by default, so this proves the cut message is well formed.
  EXPECT_NO_THROW((void)Json(e.Text()).dump());
}

TEST(Record, SchemaAndTypeNames) {
  Json s = SchemaOf<Row>();
  EXPECT_EQ(s["properties"]["id"]["type"], "string");
  EXPECT_EQ(s["properties"]["tenantId"]["format"], "int64");
  EXPECT_EQ(s["properties"]["name"]["description"], "the name");
  EXPECT_EQ(s["properties"]["tags"]["items"]["type"], "integer");
  EXPECT_EQ(ShortTypeName(typeid(Row)), "Row");
  EXPECT_EQ(QualifiedTypeName(typeid(Row)), "demo.model.Row");
}

}  // namespace
}  // namespace platform::record
