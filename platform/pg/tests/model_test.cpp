/*
 * Compares the SQL text and argument lists that a Model produces with expected literals. Statement
 * cases start from a table description, give the model a fixed clock, chain conditions and data
 * onto it, then ask for a select, insert or update. Inserts and updates take two steps: the data
 * is prepared first, and the statements are made from it. The remaining tests cover refused
 * writes, the numbering of placeholders and the mapping between structs and rows.
 */
#include "platform/pg/model.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/pg/record.h"

namespace platform::pg {
namespace {

// One fixed text for every time stamp, so that arguments holding the current time can be compared
// literally.
constexpr const char* kNow = "2026-01-02 03:04:05.000006+00";

// The column list decides what an insert writes and whether the soft-delete condition and time
// stamps are added. It does not restrict conditions: one select case filters this table on "a" and
// "b", which are not in it.
TableInfo fileTable() {
  return TableInfo{
      "file",
      {"id", "tenant_id", "creator", "created_at", "updater", "updated_at", "deleted_at", "file_url", "file_size"},
      "id"};
}
// Without time columns the expected texts hold only what the case itself asked for, and its
// conditions stand without outer parentheses.
TableInfo plainTable() { return TableInfo{"plain", {"id", "name", "n"}, "id"}; }
TableInfo totalTable() {
  return TableInfo{"tenant_oss_total",
                   {"id", "tenant_id", "creator", "created_at", "updater", "updated_at", "deleted_at", "used_oss_size",
                    "total_oss_size"},
                   "id"};
}

Model model(TableInfo t) {
  Model m(std::move(t));
  m.SetClock([] { return std::string(kNow); });
  return m;
}

struct SelectCase {
  const char* name;
  // The lambdas' deduced return type is a plain Model, so std::move builds the result from the
  // chained temporary before that temporary is destroyed. A declared reference return type would
  // leave it dangling.
  std::function<Model()> chain;
  SelectType type;
  std::string text;
  // In the order of the ? marks in the text. A condition on null or on an empty list adds no
  // argument.
  std::vector<Value> args;
};

TEST(ModelTest, SelectStatements) {
  // Where the soft-delete condition is added, the caller's conditions are wrapped first. AND binds
  // tighter than OR, so without the parentheses "a"=? OR "b"=? AND "deleted_at" IS NULL would
  // return deleted rows that match "a".
  const std::vector<SelectCase> cases = {
      {"all rows, soft-delete condition",
       [] { return model(fileTable()); },
       SelectType::kAll,
       R"(SELECT * FROM "file" WHERE "deleted_at" IS NULL)",
       {}},
      {"unscoped sees deleted rows",
       [] { return std::move(model(fileTable()).Unscoped()); },
       SelectType::kAll,
       R"(SELECT * FROM "file")",
       {}},
      {"equality, one row",
       [] { return std::move(model(totalTable()).Where("tenant_id", 7)); },
       SelectType::kOne,
       R"(SELECT * FROM "tenant_oss_total" WHERE ("tenant_id"=?) AND "deleted_at" IS NULL LIMIT 1)",
       {7}},
      {"and, or, parenthesised before the soft-delete condition",
       [] { return std::move(model(fileTable()).Where("a", 1).WhereOr("b", "x")); },
       SelectType::kAll,
       R"(SELECT * FROM "file" WHERE ("a"=? OR "b"=?) AND "deleted_at" IS NULL)",
       {1, "x"}},
      {"no deletion-time column, no extra condition",
       [] { return std::move(model(plainTable()).Where("name", "n").WhereGT("n", 3)); },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE "name"=? AND "n">?)",
       {"n", 3}},
      {"quoting of names from code",
       [] {
         // A quote inside a name is doubled, so it cannot end the identifier, and a dot splits the
         // name into parts quoted separately: t.col becomes "t"."col".
         return std::move(model(plainTable()).Fields({"id", R"(we"ird)", "t.col"}).Where(R"(a"b)", 1));
       },
       SelectType::kAll,
       R"(SELECT "id","we""ird","t"."col" FROM "plain" WHERE "a""b"=?)",
       {1}},
      {"in, between, like, null",
       [] {
         // IN gets one mark per element, BETWEEN two and the null tests none, so five conditions
         // carry 3 + 2 + 1 = 6 arguments.
         return std::move(model(plainTable())
                              .WhereIn("id", {1, 2, 3})
                              .WhereBetween("n", 10, 20)
                              .WhereLike("name", "a%")
                              .WhereNull("x")
                              .WhereNotNull("y"));
       },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE "id" IN (?,?,?) AND "n" BETWEEN ? AND ? AND "name" LIKE ? AND "x" IS NULL AND "y" IS NOT NULL)",
       {1, 2, 3, 10, 20, "a%"}},
      {"empty IN matches nothing",
       [] { return std::move(model(plainTable()).WhereIn("id", {})); },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE FALSE)",
       {}},
      {"not, not in, not between, not like, lte, gte",
       [] {
         // Seven conditions give eight arguments, because NOT BETWEEN takes two.
         return std::move(model(plainTable())
                              .WhereNot("a", 1)
                              .WhereNotIn("b", {2})
                              .WhereNotBetween("c", 3, 4)
                              .WhereNotLike("d", "%z")
                              .WhereLTE("e", 5)
                              .WhereGTE("f", 6)
                              .WhereLT("g", 7));
       },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE "a"<>? AND "b" NOT IN (?) AND "c" NOT BETWEEN ? AND ? AND "d" NOT LIKE ? AND "e"<=? AND "f">=? AND "g"<?)",
       {1, 2, 3, 4, "%z", 5, 6, 7}},
      {"null value without omit-nil is IS NULL",
       [] { return std::move(model(plainTable()).Where("name", nullptr).WhereNot("n", nullptr)); },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE "name" IS NULL AND "n" IS NOT NULL)",
       {}},
      {"omit-nil drops null conditions",
       [] { return std::move(model(plainTable()).OmitNil().Where("name", nullptr).Where("n", 2)); },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE "n"=?)",
       {2}},
      {"expression from code is parenthesised",
       [] {
         // The expression's own arguments 1 and 9 come before the 4 of the later condition,
         // following the order of the calls. Unwrapped, its OR would let rows with n > 1 through
         // whatever their id.
         return std::move(model(plainTable()).WhereExpr("n > ? OR n < ?", {1, 9}).Where("id", 4));
       },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE (n > ? OR n < ?) AND "id"=?)",
       {1, 9, 4}},
      {"group, order, page, lock",
       [] {
         // Page 3 of 10 rows skips (3 - 1) * 10 = 20 rows, hence LIMIT 10 OFFSET 20. The direction
         // in "tenant_id desc" is split from the name, so that only the name is quoted.
         return std::move(model(fileTable())
                              .Fields({"tenant_id"})
                              .Where("file_size", 1)
                              .Group({"tenant_id"})
                              .Order("tenant_id desc")
                              .OrderAsc("id")
                              .Page(3, 10)
                              .LockUpdate());
       },
       SelectType::kAll,
       R"(SELECT "tenant_id" FROM "file" WHERE ("file_size"=?) AND "deleted_at" IS NULL GROUP BY "tenant_id" ORDER BY "tenant_id" DESC,"id" ASC LIMIT 10 OFFSET 20 FOR UPDATE)",
       {1}},
      {"offset without limit",
       [] { return std::move(model(plainTable()).Where("n", 1).Order("id").Offset(20)); },
       SelectType::kAll,
       R"(SELECT * FROM "plain" WHERE "n"=? ORDER BY "id" LIMIT ALL OFFSET 20)",
       {1}},
      {"count ignores order and limit",
       [] { return std::move(model(plainTable()).Where("n", 1).Order("id").Limit(5)); },
       SelectType::kCount,
       R"(SELECT COUNT(1) FROM "plain" WHERE "n"=?)",
       {1}},
      {"value of a column",
       [] { return std::move(model(plainTable()).Where("id", 1)); },
       SelectType::kValue,
       R"(SELECT "name" FROM "plain" WHERE "id"=? LIMIT 1)",
       {1}},
      {"array of a column",
       [] { return std::move(model(plainTable()).OrderDesc("n")); },
       SelectType::kArray,
       R"(SELECT "name" FROM "plain" ORDER BY "n" DESC)",
       {}},
  };
  for (const SelectCase& c : cases) {
    SCOPED_TRACE(c.name);
    Model m = c.chain();
    // Only the value and array selects name a single column; the other types are called with an
    // empty one.
    const std::string_view column =
        c.type == SelectType::kValue || c.type == SelectType::kArray ? std::string_view("name") : std::string_view();
    auto st = m.SelectStatement(c.type, column);
    // ASSERT leaves the whole test on failure, which keeps the lines below from reading a
    // statement that does not exist. The later cases then do not run.
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(st->text, c.text);
    EXPECT_EQ(st->args, c.args);
  }
}

struct WriteCase {
  const char* name;
  std::function<base::Result<std::vector<Statement>>()> build;
  // A list, because one insert can be split into several statements.
  std::vector<Statement> want;
};

// Runs both insert steps and passes on the error of whichever fails. The model may be a temporary:
// it lives until the end of the full expression that contains this call.
base::Result<std::vector<Statement>> insertOf(const Model& m, bool upsert) {
  auto rows = m.InsertRows();
  if (!rows.ok()) return rows.error();
  return m.InsertStatements(*rows, upsert);
}

TEST(ModelTest, WriteStatements) {
  const std::vector<WriteCase> cases = {
      {"insert: unknown columns dropped, time columns set",
       [] {
         // An id of 0 is a value like any other and is written. The stamps follow the columns
         // given by the caller.
         return insertOf(model(fileTable()).Data(Row{{"id", 0}, {"file_url", "/a"}, {"nope", 1}}), false);
       },
       {{R"(INSERT INTO "file"("id","file_url","created_at","updated_at") VALUES(?,?,?,?) RETURNING "id")",
         {0, "/a", kNow, kNow}}}},
      {"insert under omit-nil leaves nulls out",
       [] {
         return insertOf(model(plainTable()).OmitNil().Data(Row{{"id", 1}, {"name", nullptr}}), false);
       },
       {{R"(INSERT INTO "plain"("id") VALUES(?) RETURNING "id")", {1}}}},
      {"batch: one statement, DEFAULT where a row lacks a column",
       [] {
         // The column list is the union over all rows in order of first appearance: id, name, then
         // n. DEFAULT takes no argument, so nine cells need only five.
         return insertOf(
             model(plainTable()).Data(Rows{Row{{"id", 1}, {"name", "a"}}, Row{{"id", 2}}, Row{{"id", 3}, {"n", 5}}}),
             false);
       },
       {{R"(INSERT INTO "plain"("id","name","n") VALUES(?,?,DEFAULT),(?,DEFAULT,DEFAULT),(?,DEFAULT,?) RETURNING "id")",
         {1, "a", 2, 3, 5}}}},
      {"batch split in chunks",
       [] {
         // Three rows at two per statement make one statement with ids 1 and 2 and another with id
         // 3.
         return insertOf(model(plainTable()).Batch(2).Data(Rows{Row{{"id", 1}}, Row{{"id", 2}}, Row{{"id", 3}}}),
                         false);
       },
       {{R"(INSERT INTO "plain"("id") VALUES(?),(?) RETURNING "id")", {1, 2}},
        {R"(INSERT INTO "plain"("id") VALUES(?) RETURNING "id")", {3}}}},
      {"upsert on tenant_id keeps id, the conflict column and created_at",
       [] {
         // A row that already exists keeps its id and created_at, while creator and updated_at are
         // overwritten with the new values.
         return insertOf(model(totalTable())
                             .OnConflict({"tenant_id"})
                             .Data(Rows{Row{{"id", 11}, {"tenant_id", 7}, {"used_oss_size", 5}, {"creator", "a"}},
                                        Row{{"id", 12}, {"tenant_id", 8}, {"used_oss_size", 6}, {"creator", "b"}}}),
                         true);
       },
       {{R"(INSERT INTO "tenant_oss_total"("id","tenant_id","used_oss_size","creator","created_at","updated_at") VALUES(?,?,?,?,?,?),(?,?,?,?,?,?) ON CONFLICT ("tenant_id") DO UPDATE SET "used_oss_size"=EXCLUDED."used_oss_size","creator"=EXCLUDED."creator","updated_at"=EXCLUDED."updated_at" RETURNING "id")",
         {11, 7, 5, "a", kNow, kNow, 12, 8, 6, "b", kNow, kNow}}}},
      {"upsert without conflict columns conflicts on the primary key",
       [] {
         return insertOf(model(plainTable()).Data(Row{{"id", 1}, {"name", "x"}}), true);
       },
       {{R"(INSERT INTO "plain"("id","name") VALUES(?,?) ON CONFLICT ("id") DO UPDATE SET "name"=EXCLUDED."name" RETURNING "id")",
         {1, "x"}}}},
      {"upsert with nothing to update does nothing",
       [] {
         // With the conflict column left out, no column remains for SET, which cannot be empty.
         // PostgreSQL returns no row for an insert skipped by DO NOTHING, so RETURNING yields no
         // id in that case.
         return insertOf(model(plainTable()).Data(Row{{"id", 1}}), true);
       },
       {{R"(INSERT INTO "plain"("id") VALUES(?) ON CONFLICT ("id") DO NOTHING RETURNING "id")", {1}}}},
      {"update: set, updated_at, condition with soft delete",
       [] {
         // The model needs a name here because it is used again after the chain, by both
         // UpdateData and UpdateStatement. SET values come before those of the condition, so the 5
         // for id is last although Where was called first.
         Model m = model(fileTable());
         m.Where("id", 5).Data(Row{{"file_size", 9}, {"updater", "u"}});
         auto in = m.UpdateData();
         if (!in.ok()) return base::Result<std::vector<Statement>>(in.error());
         auto st = m.UpdateStatement(*in);
         if (!st.ok()) return base::Result<std::vector<Statement>>(st.error());
         return base::Result<std::vector<Statement>>(std::vector<Statement>{*st});
       },
       {{R"(UPDATE "file" SET "file_size"=?,"updater"=?,"updated_at"=? WHERE ("id"=?) AND "deleted_at" IS NULL)",
         {9, "u", kNow, 5}}}},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.build();
    ASSERT_TRUE(got.ok()) << got.error().Text();
    // The sizes must match before the loop indexes got by the positions of want.
    ASSERT_EQ(got->size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*got)[i].text, c.want[i].text);
      EXPECT_EQ((*got)[i].args, c.want[i].args);
    }
  }
}

TEST(ModelTest, RefusedWrites) {
  TableInfo nopk{"nopk", {"a"}, ""};
  Model m = model(nopk);
  m.Data(Row{{"a", 1}});
  // Preparing the rows works without a primary key; the refusal comes from InsertStatements, which
  // has no column to name in RETURNING.
  auto rows = m.InsertRows();
  ASSERT_TRUE(rows.ok());
  auto ins = m.InsertStatements(*rows, false);
  ASSERT_FALSE(ins.ok());
  EXPECT_EQ(ins.error().Text(), R"(pg: table "nopk" has no primary key: an insert cannot read the new row's id back)");

  Model empty = model(plainTable());
  EXPECT_EQ(empty.InsertRows().error().Text(), R"(pg: insert into "plain" without data)");

  // Without a condition either statement would reach every row of the table. The update is refused
  // as early as UpdateData, before any SQL is built.
  Model noCond = model(plainTable());
  noCond.Data(Row{{"name", "x"}});
  EXPECT_EQ(noCond.UpdateData().error().Text(), R"(pg: update of "plain" without a condition)");
  EXPECT_EQ(noCond.Delete().error().Text(), R"(pg: delete from "plain" without a condition)");
}

TEST(ModelTest, PlaceholdersNumberedOutsideQuotes) {
  // Five question marks, but those in the two string literals and in the quoted name are text.
  // Only two count, which agrees with the argument count of 2; the doubled quote in 'it''s?' does
  // not end its literal.
  auto t = NumberPlaceholders(R"(SELECT '?', "a?" FROM t WHERE x=? AND y = 'it''s?' AND z=?)", 2);
  ASSERT_TRUE(t.ok()) << t.error().Text();
  EXPECT_EQ(*t, R"(SELECT '?', "a?" FROM t WHERE x=$1 AND y = 'it''s?' AND z=$2)");
  // Two marks against one argument is an error.
  EXPECT_FALSE(NumberPlaceholders("a=? AND b=?", 1).ok());
}

struct Base {
  std::int64_t Id = 0;
  std::uint64_t TenantId = 0;
  std::optional<std::string> CreatedAt;
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // as_string concerns JSON only: the row built from this record holds id as the number 0.
    v.Field(self.Id, {.json = "id", .column = "id", .as_string = true});
    v.Field(self.TenantId, {.json = "tenantId", .column = "tenant_id"});
    v.Field(self.CreatedAt, {.json = "createdAt", .column = "created_at"});
  }
};
struct FileRow {
  Base B;
  std::string FileURL;
  std::int64_t FileSize = 0;
  std::string Note;  // not stored
  template <class Self, class V>
  static void Fields(Self& self, V& v) {
    // The embedded record's columns join the same flat row, ahead of the record's own.
    v.Embed(self.B);
    v.Field(self.FileURL, {.json = "fileURL", .column = "file_url"});
    v.Field(self.FileSize, {.json = "fileSize", .column = "file_size"});
    // Having no column, this field does not appear in the row made by ToRow.
    v.Field(self.Note, {.json = "note"});
  }
};

TEST(ModelTest, RecordsToRowsAndBack) {
  FileRow f;
  f.B.TenantId = 7;
  f.FileURL = "/x";
  f.FileSize = 12;
  Row r = ToRow(f);
  // An empty optional becomes an explicit null, whereas a zero id stays 0.
  EXPECT_EQ(r, (Row{{"id", 0}, {"tenant_id", 7}, {"created_at", nullptr}, {"file_url", "/x"}, {"file_size", 12}}));
  // Under omit-nil the absent time stamp is not written; the builder sets it.
  Model m = model(fileTable());
  m.OmitNil().Data(r);
  auto rows = m.InsertRows();
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front(), (Row{{"id", 0},
                                {"tenant_id", 7},
                                {"file_url", "/x"},
                                {"file_size", 12},
                                {"created_at", kNow},
                                {"updated_at", kNow}}));

  FileRow back;
  // Unlike the JSON decoding of a record, which stops at its first error, FromRow carries on with
  // the columns after tenant_id.
  base::Error e = FromRow(Row{{"id", 99},
                              {"tenant_id", "not a number"},
                              {"created_at", "2026-01-01"},
                              {"file_url", "/y"},
                              {"file_size", 3}},
                          back);
  // The column that does not convert is skipped, the others are filled, the error is reported.
  EXPECT_TRUE(e);
  EXPECT_EQ(back.B.Id, 99);
  // Still the member's initial value.
  EXPECT_EQ(back.B.TenantId, 0u);
  EXPECT_EQ(back.B.CreatedAt, "2026-01-01");
  EXPECT_EQ(back.FileURL, "/y");
  EXPECT_EQ(back.FileSize, 3);
}

}  // namespace
}  // namespace platform::pg
