#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/context.h"
#include "platform/base/result.h"
#include "platform/pg/value.h"

namespace platform::pg {

// A statement as the builder makes it: text with "?" placeholders and its arguments. The driver turns
// the placeholders into $1, $2, ... just before sending; values never become part of the text.
struct Statement {
  std::string text;
  std::vector<Value> args;
  bool operator==(const Statement&) const = default;
};

struct ExecResult {
  std::int64_t rows_affected = 0;
  // The primary key of the last row an insert or upsert wrote (read back with RETURNING); 0 otherwise.
  std::int64_t last_insert_id = 0;
};

enum class SelectType { kAll, kOne, kCount, kValue, kArray };

// What the builder needs to know of a table: its columns in order and its single-column primary key
// (empty when it has none or a composite one).
struct TableInfo {
  std::string name;
  std::vector<std::string> columns;
  std::string primary_key;
  bool Has(std::string_view column) const;
};

// The names of the automatic time columns: set on write, and a deletion-time column turns Delete into
// an update and hides deleted rows from reads (unless Unscoped).
inline constexpr std::string_view kCreatedAt = "created_at";
inline constexpr std::string_view kUpdatedAt = "updated_at";
inline constexpr std::string_view kDeletedAt = "deleted_at";

// An identifier quoted for PostgreSQL: "a" (embedded quotes doubled), "t"."c" for a dotted name, * as is.
// Identifiers come from code, never from outside input.
std::string QuoteIdent(std::string_view name);

// "?" placeholders outside quoted literals and identifiers become $1, $2, ...; an error when their
// number differs from `arg_count`.
base::Result<std::string> NumberPlaceholders(std::string_view text, std::size_t arg_count);

// The statement runner behind a model: a Database, which joins the transaction its context carries.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<Rows> Query(const base::Context& ctx, const Statement& st) = 0;
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, const Statement& st) = 0;
  // Several statements that succeed or fail together (one transaction unless ctx is in one already).
  virtual base::Result<ExecResult> ExecAll(const base::Context& ctx, const std::vector<Statement>& sts) = 0;
  virtual base::Result<std::shared_ptr<const TableInfo>> Table(const base::Context& ctx, std::string_view table) = 0;
  virtual std::string Schema() const = 0;
};

// Hook inputs. A hook may change the input and must call Next (at most once) to run the statement.
// The table is the quoted name ("file"), as statements and cache keys write it.
struct SelectInput {
  std::string table;
  std::string schema;
  std::string sql;
  std::vector<Value> args;
  SelectType type = SelectType::kAll;
  std::function<base::Result<Rows>(const base::Context&, const std::string&, const std::vector<Value>&)> next;
  base::Result<Rows> Next(const base::Context& ctx) const { return next(ctx, sql, args); }
};

struct InsertInput {
  std::string table;
  std::string schema;
  Rows rows;  // matched to the table's columns; the time columns already set
  bool upsert = false;
  std::function<base::Result<ExecResult>(const base::Context&, const Rows&)> next;
  base::Result<ExecResult> Next(const base::Context& ctx) const { return next(ctx, rows); }
};

struct UpdateInput {
  std::string table;
  std::string schema;
  // A row of new values, a list of such rows (each updated by the same condition), or a text of
  // assignments with its own arguments (a soft delete's "deleted_at"=?).
  std::variant<Row, Rows, std::string> data;
  std::vector<Value> data_args;
  std::string condition;
  std::vector<Value> args;
  std::function<base::Result<ExecResult>(const base::Context&, const UpdateInput&)> next;
  base::Result<ExecResult> Next(const base::Context& ctx) const { return next(ctx, *this); }
};

struct DeleteInput {
  std::string table;
  std::string schema;
  std::string condition;
  std::vector<Value> args;
  std::function<base::Result<ExecResult>(const base::Context&, const DeleteInput&)> next;
  base::Result<ExecResult> Next(const base::Context& ctx) const { return next(ctx, *this); }
};

struct HookSet {
  std::function<base::Result<Rows>(const base::Context&, SelectInput&)> select;
  std::function<base::Result<ExecResult>(const base::Context&, InsertInput&)> insert;
  std::function<base::Result<ExecResult>(const base::Context&, UpdateInput&)> update;
  std::function<base::Result<ExecResult>(const base::Context&, DeleteInput&)> del;
};

// A query over one table: chain conditions, fields, order and data, then run it. Chaining methods change
// this model and return it. The statements are pure functions of the model's state and the table's
// columns (the *Statement methods, testable without a database); running hands them to the hooks, then
// to the executor.
//
// Not thread-safe; a model belongs to the task that made it. Copies are independent.
class Model {
 public:
  // A model that runs on `executor`. The table is a name from code ("file", "public.file").
  Model(std::shared_ptr<Executor> executor, std::string table);
  // A model that only builds statements, for a table whose columns are known.
  explicit Model(TableInfo table);

  Model& Ctx(base::Context ctx);
  const base::Context& GetCtx() const { return ctx_; }
  // Replaces the whole hook set.
  Model& Hook(HookSet hooks);
  // Data entries and conditions whose value is null are left out.
  Model& OmitNil();
  // Reads see soft-deleted rows and Delete removes rows for good.
  Model& Unscoped();

  Model& Fields(std::vector<std::string> columns);
  Model& Fields(std::initializer_list<std::string_view> columns);

  // Conditions, joined by AND (the *Or forms by OR) in the order given. Columns are identifiers from
  // code; values always travel as arguments.
  Model& Where(std::string_view column, pg::Value value);
  Model& WhereOr(std::string_view column, pg::Value value);
  Model& WhereNot(std::string_view column, pg::Value value);
  Model& WhereGT(std::string_view column, pg::Value value);
  Model& WhereGTE(std::string_view column, pg::Value value);
  Model& WhereLT(std::string_view column, pg::Value value);
  Model& WhereLTE(std::string_view column, pg::Value value);
  Model& WhereIn(std::string_view column, std::vector<pg::Value> values);
  Model& WhereNotIn(std::string_view column, std::vector<pg::Value> values);
  Model& WhereBetween(std::string_view column, pg::Value low, pg::Value high);
  Model& WhereNotBetween(std::string_view column, pg::Value low, pg::Value high);
  Model& WhereLike(std::string_view column, pg::Value pattern);
  Model& WhereNotLike(std::string_view column, pg::Value pattern);
  Model& WhereNull(std::string_view column);
  Model& WhereNotNull(std::string_view column);
  // A condition written in code with "?" placeholders ("a > ? OR b < ?"); it is parenthesised.
  Model& WhereExpr(std::string_view expr, std::vector<pg::Value> args = {});

  Model& Group(std::initializer_list<std::string_view> columns);
  // "col" or "col desc" / "col asc".
  Model& Order(std::string_view column);
  Model& OrderAsc(std::string_view column);
  Model& OrderDesc(std::string_view column);
  Model& Limit(std::int64_t limit);
  Model& Offset(std::int64_t offset);
  // Page 1 is the first; size rows a page.
  Model& Page(std::int64_t page, std::int64_t size);
  Model& LockUpdate();

  Model& Data(Row row);
  Model& Data(Rows rows);
  // Conflict columns of Save; without them Save conflicts on the primary key.
  Model& OnConflict(std::initializer_list<std::string_view> columns);
  // Rows per insert statement; 0 (the default) writes every row in one statement. Several statements
  // of one call run in one transaction.
  Model& Batch(std::size_t rows);
  // The clock of the automatic time columns, as the text sent for them (tests fix it).
  Model& SetClock(std::function<std::string()> now);

  // Statements from the model's state (hooks not applied).
  base::Result<Statement> SelectStatement(SelectType type, std::string_view column = {}) const;
  // The rows as Insert and Save hand them to the insert hook.
  base::Result<Rows> InsertRows() const;
  base::Result<std::vector<Statement>> InsertStatements(const Rows& rows, bool upsert) const;
  // The condition text (after WHERE) and its arguments, soft-delete condition included.
  Statement Condition() const;
  base::Result<Statement> UpdateStatement(const UpdateInput& in) const;
  base::Result<UpdateInput> UpdateData() const;
  base::Result<Statement> DeleteStatement(const DeleteInput& in) const;
  // True when Delete becomes an update of the deletion time.
  bool SoftDeletes() const;

  // Reads.
  base::Result<Rows> All();
  base::Result<std::optional<Row>> One();
  base::Result<std::int64_t> Count();
  // The first column of the first row (or `column`); null when there is no row.
  base::Result<pg::Value> Value(std::string_view column = {});
  base::Result<std::vector<pg::Value>> Array(std::string_view column = {});
  base::Result<bool> Exist();

  // Writes.
  base::Result<ExecResult> Insert();
  base::Result<std::int64_t> InsertAndGetId();
  // Upsert: INSERT ... ON CONFLICT (conflict columns) DO UPDATE SET every written column except the
  // primary key, the conflict columns and the creation time.
  base::Result<ExecResult> Save();
  // Updates the rows of the condition with the data; refused without a condition.
  base::Result<ExecResult> Update();
  base::Result<ExecResult> Update(Row data);
  // Deletes (or soft-deletes) the rows of the condition; refused without a condition.
  base::Result<ExecResult> Delete();

  const TableInfo* Table() const { return table_.get(); }
  const std::string& TableName() const { return table_name_; }

 private:
  struct Cond {
    bool is_or;
    std::string text;
    std::vector<pg::Value> args;
  };

  Model& addCond(bool is_or, std::string text, std::vector<pg::Value> args);
  Model& compare(bool is_or, std::string_view column, std::string_view op, pg::Value value);
  base::Error loadTable();
  std::string nowText() const;
  base::Result<Rows> runSelect(SelectType type, std::string_view column);
  base::Result<ExecResult> runInsert(bool upsert);

  std::shared_ptr<Executor> executor_;
  std::string table_name_;
  std::shared_ptr<const TableInfo> table_;
  base::Context ctx_;
  HookSet hooks_;
  bool omit_nil_ = false;
  bool unscoped_ = false;
  std::vector<std::string> fields_;
  std::vector<Cond> conds_;
  std::vector<std::string> group_;
  std::vector<std::string> order_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
  bool lock_update_ = false;
  bool exist_ = false;  // selects the constant 1: a row whose first column is null still exists
  Rows data_;
  bool has_data_ = false;
  std::vector<std::string> conflict_;
  std::size_t batch_ = 0;
  std::function<std::string()> now_;
};

}  // namespace platform::pg
