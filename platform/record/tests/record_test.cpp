#include <gtest/gtest.h>

#include "platform/record/record.h"

namespace demo::model {

struct Base {
  int64_t Id = 0;
  uint64_t TenantId = 0;
  template <class S, class V>
  static void Fields(S& s, V& v) {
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
  for (const Case& c : {Case{R"({"id":"12ab"})", "id: expected integer, got \"12ab\""},
                        Case{R"({"tenantId":-1})", "tenantId: expected unsigned integer, got -1"},
                        Case{R"({"tags":[1,"z"]})", "tags[1]: expected integer, got \"z\""},
                        Case{R"({"id":"99999999999999999999"})", "id: expected integer"},
                        Case{R"([1])", "value: expected object, got [1]"}}) {
    auto bad = FromJsonText<Row>(c.json);
    ASSERT_FALSE(bad) << c.json;
    EXPECT_EQ(bad.error().Text().rfind(c.error, 0), 0u) << bad.error().Text();
  }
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
