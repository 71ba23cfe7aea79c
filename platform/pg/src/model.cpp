/*
 * Collects conditions, data and clauses on a Model through chained setters, turns them into
 * Postgres statements with ? placeholders, and runs them through an Executor. Each running call
 * first loads the table's columns, because data filtering, time stamps and the soft delete filter
 * depend on them. It then packs the request into an input struct whose next callback does the real
 * work, and hands that to the matching hook if one is set, or else runs it directly. Insert,
 * update and delete text is built inside the callback, so it reflects what the hook passes on,
 * while select text is built before the hook sees it. Text and arguments travel side by side, with
 * one argument for each placeholder in the same order.
 */
#include "platform/pg/model.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "platform/base/text.h"

namespace platform::pg {

// The match is exact and case-sensitive. The answer decides which data keys are written, whether
// time stamps are added and whether a delete is soft.
bool TableInfo::Has(std::string_view column) const {
  return std::find(columns.begin(), columns.end(), column) != columns.end();
}

// Splits the name at dots and quotes each part by itself, so a.b becomes "a"."b". A quote inside a
// part is doubled, which keeps it from ending the identifier.
std::string QuoteIdent(std::string_view name) {
  if (name == "*") return "*";
  std::string out;
  out.reserve(name.size() + 2);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    const std::string_view part =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // A star is left bare only as the last part after a dot: t.* gives "t".*, since a quoted star
    // would name a column called *. A lone * has already returned above.
    if (part == "*" && dot == std::string_view::npos && start > 0) {
      out += '*';
    } else {
      out += '"';
      for (char c : part) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

// Rewrites each ? outside quotes to $1, $2 and so on, from left to right, so the arguments must be
// in text order. With one argument, a=? AND b='?' becomes a=$1 AND b='?', because the quoted
// question mark is literal text.
base::Result<std::string> NumberPlaceholders(std::string_view text, std::size_t arg_count) {
  std::string out;
  out.reserve(text.size() + 2 * arg_count);
  std::size_t n = 0;
  // Holds the quote character that opened the current quoted stretch, or 0 outside one. Keeping
  // the character itself lets a " stand inside '...' without closing it.
  char quote = 0;
  for (char c : text) {
    if (quote != 0) {
      // A doubled quote inside a literal closes and reopens it, which this toggle handles as well.
      if (c == quote) quote = 0;
      out += c;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  // A mismatch is reported here, before any statement with missing or surplus arguments can be
  // sent.
  if (n != arg_count) {
    return base::Error::New(fmt::format("pg: the statement has {} placeholders but {} arguments", n, arg_count));
  }
  return out;
}

Model::Model(std::shared_ptr<Executor> executor, std::string table)
    : executor_(std::move(executor)), table_name_(std::move(table)) {}

// The name is copied before the table is moved from, which relies on table_name_ being declared
// ahead of table_, as members are initialised in declaration order. A model made this way has its
// columns but no executor: it can build statements, while running one returns an error.
Model::Model(TableInfo table) : table_name_(table.name), table_(std::make_shared<const TableInfo>(std::move(table))) {}

Model& Model::Ctx(base::Context ctx) {
  ctx_ = std::move(ctx);
  return *this;
}
Model& Model::Hook(HookSet hooks) {
  hooks_ = std::move(hooks);
  return *this;
}
// Conditions read this flag at the moment they are added, so it must be set before the Where calls
// it should affect. Data is filtered by it only when an insert or update runs.
Model& Model::OmitNil() {
  omit_nil_ = true;
  return *this;
}
Model& Model::Unscoped() {
  unscoped_ = true;
  return *this;
}
Model& Model::Fields(std::vector<std::string> columns) {
  fields_ = std::move(columns);
  return *this;
}
Model& Model::Fields(std::initializer_list<std::string_view> columns) {
  fields_.assign(columns.begin(), columns.end());
  return *this;
}

// The text must hold one ? for each entry of args, in the same order, because Condition joins
// texts and arguments separately.
Model& Model::addCond(bool is_or, std::string text, std::vector<pg::Value> args) {
  conds_.push_back(Cond{is_or, std::move(text), std::move(args)});
  return *this;
}

// A null needs its own form, since in SQL a comparison with NULL is never true: = becomes IS NULL
// and <> becomes IS NOT NULL. Other operators bind the null like any other value. With omit_nil_
// set, a null adds no condition at all, so conds_ may stay empty and Update and Delete then refuse
// to run.
Model& Model::compare(bool is_or, std::string_view column, std::string_view op, pg::Value value) {
  if (value.IsNull()) {
    if (omit_nil_) return *this;
    if (op == "=") return addCond(is_or, QuoteIdent(column) + " IS NULL", {});
    if (op == "<>") return addCond(is_or, QuoteIdent(column) + " IS NOT NULL", {});
  }
  return addCond(is_or, fmt::format("{}{}?", QuoteIdent(column), op), {std::move(value)});
}

Model& Model::Where(std::string_view column, pg::Value value) { return compare(false, column, "=", std::move(value)); }
Model& Model::WhereOr(std::string_view column, pg::Value value) { return compare(true, column, "=", std::move(value)); }
Model& Model::WhereNot(std::string_view column, pg::Value value) {
  return compare(false, column, "<>", std::move(value));
}
Model& Model::WhereGT(std::string_view column, pg::Value value) {
  return compare(false, column, ">", std::move(value));
}
Model& Model::WhereGTE(std::string_view column, pg::Value value) {
  return compare(false, column, ">=", std::move(value));
}
Model& Model::WhereLT(std::string_view column, pg::Value value) {
  return compare(false, column, "<", std::move(value));
}
Model& Model::WhereLTE(std::string_view column, pg::Value value) {
  return compare(false, column, "<=", std::move(value));
}

Model& Model::WhereIn(std::string_view column, std::vector<pg::Value> values) {
  // IN () is no SQL; an empty list matches nothing.
  if (values.empty()) return addCond(false, "FALSE", {});
  std::string text = QuoteIdent(column) + " IN (";
  // Writes one placeholder per value, so three values give ?,?,? and match the argument list moved
  // in below.
  for (std::size_t i = 0; i < values.size(); ++i) text += i == 0 ? "?" : ",?";
  text += ')';
  return addCond(false, std::move(text), std::move(values));
}

Model& Model::WhereNotIn(std::string_view column, std::vector<pg::Value> values) {
  // An empty list excludes nothing, so the condition holds for every row; NOT IN () would be a
  // syntax error.
  if (values.empty()) return addCond(false, "TRUE", {});
  std::string text = QuoteIdent(column) + " NOT IN (";
  for (std::size_t i = 0; i < values.size(); ++i) text += i == 0 ? "?" : ",?";
  text += ')';
  return addCond(false, std::move(text), std::move(values));
}

Model& Model::WhereBetween(std::string_view column, pg::Value low, pg::Value high) {
  return addCond(false, QuoteIdent(column) + " BETWEEN ? AND ?", {std::move(low), std::move(high)});
}
Model& Model::WhereNotBetween(std::string_view column, pg::Value low, pg::Value high) {
  return addCond(false, QuoteIdent(column) + " NOT BETWEEN ? AND ?", {std::move(low), std::move(high)});
}
Model& Model::WhereLike(std::string_view column, pg::Value pattern) {
  if (pattern.IsNull() && omit_nil_) return *this;
  return addCond(false, QuoteIdent(column) + " LIKE ?", {std::move(pattern)});
}
Model& Model::WhereNotLike(std::string_view column, pg::Value pattern) {
  if (pattern.IsNull() && omit_nil_) return *this;
  return addCond(false, QuoteIdent(column) + " NOT LIKE ?", {std::move(pattern)});
}
Model& Model::WhereNull(std::string_view column) { return addCond(false, QuoteIdent(column) + " IS NULL", {}); }
Model& Model::WhereNotNull(std::string_view column) { return addCond(false, QuoteIdent(column) + " IS NOT NULL", {}); }
// The parentheses keep an OR inside the expression together: a=1 OR b=2 followed by another
// condition would otherwise have its second half bound to that condition, as AND binds tighter.
Model& Model::WhereExpr(std::string_view expr, std::vector<pg::Value> args) {
  return addCond(false, fmt::format("({})", expr), std::move(args));
}

Model& Model::Group(std::initializer_list<std::string_view> columns) {
  for (std::string_view c : columns) group_.push_back(QuoteIdent(c));
  return *this;
}
// Accepts a trailing direction in any letter case: "name desc" becomes "name" DESC. Any other last
// word stays part of the identifier and is quoted with it, so expressions cannot be passed here.
Model& Model::Order(std::string_view column) {
  std::string_view c = column;
  std::string dir;
  if (const std::size_t sp = c.rfind(' '); sp != std::string_view::npos) {
    const std::string_view tail = c.substr(sp + 1);
    if (base::EqualsIgnoreCase(tail, "desc") || base::EqualsIgnoreCase(tail, "asc")) {
      dir = base::EqualsIgnoreCase(tail, "desc") ? " DESC" : " ASC";
      c = c.substr(0, sp);
    }
  }
  order_.push_back(QuoteIdent(c) + dir);
  return *this;
}
Model& Model::OrderAsc(std::string_view column) {
  order_.push_back(QuoteIdent(column) + " ASC");
  return *this;
}
Model& Model::OrderDesc(std::string_view column) {
  order_.push_back(QuoteIdent(column) + " DESC");
  return *this;
}
// A negative limit becomes 0, which is still written as LIMIT 0 and returns no rows; it does not
// mean unlimited.
Model& Model::Limit(std::int64_t limit) {
  limit_ = std::max<std::int64_t>(limit, 0);
  return *this;
}
Model& Model::Offset(std::int64_t offset) {
  offset_ = std::max<std::int64_t>(offset, 0);
  return *this;
}
// Pages count from 1, and lower numbers are treated as 1. Page(3, 20) gives limit 20 and offset
// 40. It overwrites earlier Limit and Offset values.
Model& Model::Page(std::int64_t page, std::int64_t size) {
  page = std::max<std::int64_t>(page, 1);
  size = std::max<std::int64_t>(size, 0);
  limit_ = size;
  offset_ = (page - 1) * size;
  return *this;
}
Model& Model::LockUpdate() {
  lock_update_ = true;
  return *this;
}
Model& Model::Data(Row row) {
  data_.clear();
  data_.push_back(std::move(row));
  has_data_ = true;
  return *this;
}
Model& Model::Data(Rows rows) {
  data_ = std::move(rows);
  has_data_ = true;
  return *this;
}
// These columns form the ON CONFLICT target of an upsert; left empty, the primary key takes that
// place.
Model& Model::OnConflict(std::initializer_list<std::string_view> columns) {
  conflict_.assign(columns.begin(), columns.end());
  return *this;
}
// Sets the most rows one INSERT may carry; 0 puts all rows into a single statement.
Model& Model::Batch(std::size_t rows) {
  batch_ = rows;
  return *this;
}
Model& Model::SetClock(std::function<std::string()> now) {
  now_ = std::move(now);
  return *this;
}

// A clock given through SetClock wins, and its text is used unchanged. Otherwise the time is UTC,
// matching the +00 suffix.
std::string Model::nowText() const {
  if (now_) return now_();
  const auto now = std::chrono::system_clock::now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder keeps just the part below one second; 678 microseconds print as .000678 through
  // the zero-padded width of six.
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}+00", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// The columns are fetched once and kept for later calls on this model. A failed lookup leaves
// table_ unset, so the next call tries again.
base::Error Model::loadTable() {
  if (table_) return {};
  if (!executor_) return base::Error::New(fmt::format("pg: model of {} has no database", QuoteIdent(table_name_)));
  auto t = executor_->Table(ctx_, table_name_);
  if (!t.ok()) return t.error();
  table_ = std::move(*t);
  return {};
}

// Gives false while the columns are not loaded, so Condition leaves out the deleted-row filter
// until loadTable has succeeded.
bool Model::SoftDeletes() const { return !unscoped_ && table_ && table_->Has(kDeletedAt); }

// Conditions are joined flat, without grouping: Where a, WhereOr b, Where c reads a OR b AND c,
// which SQL takes as a OR (b AND c). The is_or flag of the first condition has no effect.
Statement Model::Condition() const {
  Statement st;
  for (std::size_t i = 0; i < conds_.size(); ++i) {
    if (i > 0) st.text += conds_[i].is_or ? " OR " : " AND ";
    st.text += conds_[i].text;
    st.args.insert(st.args.end(), conds_[i].args.begin(), conds_[i].args.end());
  }
  if (SoftDeletes()) {
    const std::string soft = QuoteIdent(kDeletedAt) + " IS NULL";
    // The caller's conditions are wrapped as a whole; in a OR b AND deleted-is-null, rows matching
    // a would come back even when deleted.
    st.text = st.text.empty() ? soft : fmt::format("({}) AND {}", st.text, soft);
  }
  return st;
}

// Needs the columns loaded, as the soft delete filter depends on them. The arguments come from the
// condition alone; column names, limits and offsets are written into the text.
base::Result<Statement> Model::SelectStatement(SelectType type, std::string_view column) const {
  if (!table_) return base::Error::New(fmt::format("pg: columns of {} are not known", QuoteIdent(table_name_)));
  std::string fields;
  if (type == SelectType::kCount) {
    fields = "COUNT(1)";
  } else if (exist_) {
    fields = "1";
  } else if ((type == SelectType::kValue || type == SelectType::kArray) && !column.empty()) {
    fields = QuoteIdent(column);
  } else if (fields_.empty()) {
    fields = "*";
  } else {
    for (const std::string& f : fields_) {
      if (!fields.empty()) fields += ',';
      fields += QuoteIdent(f);
    }
  }
  Statement st;
  st.text = fmt::format("SELECT {} FROM {}", fields, QuoteIdent(table_name_));
  Statement cond = Condition();
  if (!cond.text.empty()) {
    st.text += " WHERE " + cond.text;
    st.args = std::move(cond.args);
  }
  // A count stops here: grouping, order, limit, offset and row lock are left out, so it counts
  // every matching row even on a paged model.
  if (type == SelectType::kCount) return st;
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& i : items) {
      if (!out.empty()) out += ',';
      out += i;
    }
    return out;
  };
  if (!group_.empty()) st.text += " GROUP BY " + list(group_);
  if (!order_.empty()) st.text += " ORDER BY " + list(order_);
  std::optional<std::int64_t> limit = limit_;
  // One and Value read a single row, so this replaces any limit set by the caller, including 0.
  // The offset still applies.
  if (type == SelectType::kOne || type == SelectType::kValue) limit = 1;
  // Limits are integers made here, never outside text, so they may stand in the statement text; the
  // tenant condition is appended as the last argument and needs every placeholder before it.
  // An offset alone goes behind LIMIT ALL, so that " LIMIT " still begins the statement's trailing
  // clauses (the tenant condition goes before it).
  const bool offset = offset_ && *offset_ > 0;
  // Limit 20 with offset 40 ends in LIMIT 20 OFFSET 40, and an offset of 40 alone ends in LIMIT
  // ALL OFFSET 40. An offset of 0 writes nothing.
  if (limit) {
    st.text += fmt::format(" LIMIT {}", *limit);
  } else if (offset) {
    st.text += " LIMIT ALL";
  }
  if (offset) st.text += fmt::format(" OFFSET {}", *offset_);
  if (lock_update_) st.text += " FOR UPDATE";
  return st;
}

base::Result<Rows> Model::InsertRows() const {
  if (!table_) return base::Error::New(fmt::format("pg: columns of {} are not known", QuoteIdent(table_name_)));
  if (!has_data_ || data_.empty()) {
    return base::Error::New(fmt::format("pg: insert into {} without data", QuoteIdent(table_name_)));
  }
  // Read once, so all rows of the call and both stamp columns share the same instant.
  const std::string now = nowText();
  Rows rows;
  rows.reserve(data_.size());
  for (const Row& in : data_) {
    Row r;
    for (const auto& [k, v] : in) {
      // Keys that name no column are dropped silently, so a caller may pass a wider row than the
      // table holds.
      if (!table_->Has(k)) continue;
      if (omit_nil_ && v.IsNull()) continue;
      r.Set(k, v);
    }
    if (table_->Has(kCreatedAt)) r.Set(kCreatedAt, now);
    if (table_->Has(kUpdatedAt)) r.Set(kUpdatedAt, now);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Takes the rows as a parameter and not from data_, so that values added by the insert hook reach
// the statement. Only conflict_, batch_ and the table come from the model.
base::Result<std::vector<Statement>> Model::InsertStatements(const Rows& rows, bool upsert) const {
  if (!table_) return base::Error::New(fmt::format("pg: columns of {} are not known", QuoteIdent(table_name_)));
  const std::string table = QuoteIdent(table_name_);
  if (table_->primary_key.empty()) {
    return base::Error::New(
        fmt::format("pg: table {} has no primary key: an insert cannot read the new row's id back", table));
  }
  if (rows.empty()) return base::Error::New(fmt::format("pg: insert into {} without data", table));
  std::vector<Statement> out;
  // With five rows and a batch of 2, the statements cover rows 0-1, 2-3 and 4. The rows are known
  // to be non-empty here, so the step is at least 1 and the loop advances.
  const std::size_t chunk = batch_ == 0 ? rows.size() : batch_;
  for (std::size_t first = 0; first < rows.size(); first += chunk) {
    const std::size_t last = std::min(rows.size(), first + chunk);
    // Every column any row writes, in the order first seen; a row without one gets its DEFAULT.
    std::vector<std::string> columns;
    for (std::size_t i = first; i < last; ++i) {
      for (const auto& [k, v] : rows[i]) {
        if (std::find(columns.begin(), columns.end(), k) == columns.end()) columns.push_back(k);
      }
    }
    if (columns.empty()) {
      return base::Error::New(fmt::format("pg: insert into {}: no data names a column of the table", table));
    }
    Statement st;
    st.text = "INSERT INTO " + table + "(";
    for (std::size_t c = 0; c < columns.size(); ++c) {
      if (c > 0) st.text += ',';
      st.text += QuoteIdent(columns[c]);
    }
    st.text += ") VALUES";
    for (std::size_t i = first; i < last; ++i) {
      st.text += i == first ? "(" : ",(";
      for (std::size_t c = 0; c < columns.size(); ++c) {
        if (c > 0) st.text += ',';
        // Rows {a:1} and {b:2} give ("a","b") VALUES(?,DEFAULT),(DEFAULT,?) with arguments 1, 2. A
        // null that is present in the row is bound as an argument and does not turn into DEFAULT.
        if (const pg::Value* v = rows[i].Get(columns[c])) {
          st.text += '?';
          st.args.push_back(*v);
        } else {
          st.text += "DEFAULT";
        }
      }
      st.text += ')';
    }
    if (upsert) {
      std::vector<std::string> target = conflict_;
      if (target.empty()) target.push_back(table_->primary_key);
      std::string set;
      for (const std::string& c : columns) {
        // The primary key stays: the insert hook gives every row a new id, and updating it would
        // rewrite an existing row's key on every upsert.
        if (c == table_->primary_key || c == kCreatedAt) continue;
        // Target columns are equal in both rows by definition of the conflict, so assigning them
        // would change nothing.
        if (std::find(target.begin(), target.end(), c) != target.end()) continue;
        if (!set.empty()) set += ',';
        // EXCLUDED is the row Postgres was about to insert, so the existing row takes over the new
        // values.
        set += fmt::format("{0}=EXCLUDED.{0}", QuoteIdent(c));
      }
      st.text += " ON CONFLICT (";
      for (std::size_t t = 0; t < target.size(); ++t) {
        if (t > 0) st.text += ',';
        st.text += QuoteIdent(target[t]);
      }
      // DO UPDATE SET needs at least one assignment. With none left, the conflicting row is kept
      // as it is, and RETURNING yields nothing for it.
      st.text += set.empty() ? ") DO NOTHING" : ") DO UPDATE SET " + set;
    }
    st.text += " RETURNING " + QuoteIdent(table_->primary_key);
    out.push_back(std::move(st));
  }
  return out;
}

base::Result<UpdateInput> Model::UpdateData() const {
  if (!table_) return base::Error::New(fmt::format("pg: columns of {} are not known", QuoteIdent(table_name_)));
  const std::string table = QuoteIdent(table_name_);
  // Checks conds_ and not the finished condition text: on a table with soft deletes that text
  // holds the deleted-row filter even without a Where, and would pass the later check for an empty
  // condition.
  if (conds_.empty()) return base::Error::New(fmt::format("pg: update of {} without a condition", table));
  if (!has_data_ || data_.empty()) return base::Error::New(fmt::format("pg: update of {} without data", table));
  const std::string now = nowText();
  Rows rows;
  for (const Row& in : data_) {
    Row r;
    for (const auto& [k, v] : in) {
      if (!table_->Has(k)) continue;
      if (omit_nil_ && v.IsNull()) continue;
      r.Set(k, v);
    }
    if (table_->Has(kUpdatedAt)) r.Set(kUpdatedAt, now);
    rows.push_back(std::move(r));
  }
  UpdateInput in;
  in.table = table;
  // A single row is stored as a Row and several as Rows; the update callback picks one statement
  // or a list by this type.
  if (rows.size() == 1) {
    in.data = std::move(rows.front());
  } else {
    in.data = std::move(rows);
  }
  Statement cond = Condition();
  in.condition = std::move(cond.text);
  in.args = std::move(cond.args);
  return in;
}

namespace {
// Row {a:1, b:2} gives "a"=?,"b"=? with arguments 1, 2. An empty row gives empty text, which
// UpdateStatement rejects.
Statement setClause(const Row& row) {
  Statement st;
  for (const auto& [k, v] : row) {
    if (!st.text.empty()) st.text += ',';
    st.text += QuoteIdent(k) + "=?";
    st.args.push_back(v);
  }
  return st;
}
}  // namespace

// Accepts either a row or ready SET text with its own arguments, the form a soft delete uses. Data
// and condition are checked here again because a hook may have changed them since the input was
// built.
base::Result<Statement> Model::UpdateStatement(const UpdateInput& in) const {
  const std::string table = QuoteIdent(table_name_);
  Statement set;
  if (const auto* row = std::get_if<Row>(&in.data)) {
    set = setClause(*row);
  } else if (const auto* text = std::get_if<std::string>(&in.data)) {
    set.text = *text;
    set.args = in.data_args;
  } else {
    return base::Error::New(fmt::format("pg: update of {}: one statement takes one row of data", table));
  }
  if (set.text.empty()) return base::Error::New(fmt::format("pg: update of {}: no data names a column", table));
  if (in.condition.empty()) return base::Error::New(fmt::format("pg: update of {} without a condition", table));
  Statement st;
  st.text = fmt::format("UPDATE {} SET {} WHERE {}", table, set.text, in.condition);
  st.args = std::move(set.args);
  // SET stands before WHERE in the text, so its arguments must come first: SET "a"=? WHERE "id"=?
  // takes the value of a, then the id.
  st.args.insert(st.args.end(), in.args.begin(), in.args.end());
  return st;
}

base::Result<Statement> Model::DeleteStatement(const DeleteInput& in) const {
  const std::string table = QuoteIdent(table_name_);
  if (in.condition.empty()) return base::Error::New(fmt::format("pg: delete from {} without a condition", table));
  return Statement{fmt::format("DELETE FROM {} WHERE {}", table, in.condition), in.args};
}

base::Result<Rows> Model::runSelect(SelectType type, std::string_view column) {
  if (base::Error e = loadTable()) return e;
  auto st = SelectStatement(type, column);
  if (!st.ok()) return st.error();
  SelectInput in;
  in.table = QuoteIdent(table_name_);
  in.schema = executor_ ? executor_->Schema() : std::string();
  in.sql = std::move(st->text);
  in.args = std::move(st->args);
  in.type = type;
  std::shared_ptr<Executor> exec = executor_;
  // Captures the executor by shared pointer and not the model, so the callback does not depend on
  // the model's lifetime.
  in.next = [exec](const base::Context& ctx, const std::string& sql,
                   const std::vector<pg::Value>& args) -> base::Result<Rows> {
    if (!exec) return base::Error::New("pg: model has no database");
    return exec->Query(ctx, Statement{sql, args});
  };
  if (hooks_.select) return hooks_.select(ctx_, in);
  return in.Next(ctx_);
}

base::Result<Rows> Model::All() { return runSelect(SelectType::kAll, {}); }

base::Result<std::optional<Row>> Model::One() {
  auto rows = runSelect(SelectType::kOne, {});
  if (!rows.ok()) return rows.error();
  if (rows->empty()) return std::optional<Row>();
  return std::optional<Row>(std::move(rows->front()));
}

base::Result<std::int64_t> Model::Count() {
  auto rows = runSelect(SelectType::kCount, {});
  if (!rows.ok()) return rows.error();
  // An empty result counts as 0, while a first column that cannot be read as an integer is an
  // error.
  if (rows->empty() || rows->front().empty()) return std::int64_t{0};
  auto n = rows->front().begin()->second.AsInt();
  if (!n) return base::Error::New("pg: COUNT gave no integer");
  return *n;
}

// A null result can mean that no row matched or that the column itself is null; use Exist to tell
// whether there is a row.
base::Result<pg::Value> Model::Value(std::string_view column) {
  auto rows = runSelect(SelectType::kValue, column);
  if (!rows.ok()) return rows.error();
  if (rows->empty() || rows->front().empty()) return pg::Value();
  return rows->front().begin()->second;
}

base::Result<std::vector<pg::Value>> Model::Array(std::string_view column) {
  auto rows = runSelect(SelectType::kArray, column);
  if (!rows.ok()) return rows.error();
  std::vector<pg::Value> out;
  out.reserve(rows->size());
  // A row without columns adds a null, so the result has one entry for each row returned.
  for (const Row& r : *rows) out.push_back(r.empty() ? pg::Value() : r.begin()->second);
  return out;
}

base::Result<bool> Model::Exist() {
  // Works on a copy, so exist_ does not stick to this model and change its later selects.
  // Selecting the constant 1 means a null can come only from a missing row. Columns loaded by the
  // copy are not kept here.
  Model m = *this;
  m.exist_ = true;
  auto v = m.Value();
  if (!v.ok()) return v.error();
  return !v->IsNull();
}

base::Result<ExecResult> Model::runInsert(bool upsert) {
  if (base::Error e = loadTable()) return e;
  auto rows = InsertRows();
  if (!rows.ok()) return rows.error();
  InsertInput in;
  in.table = QuoteIdent(table_name_);
  in.schema = executor_ ? executor_->Schema() : std::string();
  in.rows = std::move(*rows);
  in.upsert = upsert;
  // Captures this, so the callback must run while the model is alive. Its rows parameter hides the
  // outer rows, which were moved into the input and must not be read again.
  in.next = [this, upsert](const base::Context& ctx, const Rows& rows) -> base::Result<ExecResult> {
    auto sts = InsertStatements(rows, upsert);
    if (!sts.ok()) return sts.error();
    if (!executor_) return base::Error::New("pg: model has no database");
    if (sts->size() == 1) return executor_->Exec(ctx, sts->front());
    return executor_->ExecAll(ctx, *sts);
  };
  if (hooks_.insert) return hooks_.insert(ctx_, in);
  return in.Next(ctx_);
}

base::Result<ExecResult> Model::Insert() { return runInsert(false); }

base::Result<std::int64_t> Model::InsertAndGetId() {
  auto r = runInsert(false);
  if (!r.ok()) return r.error();
  return r->last_insert_id;
}

base::Result<ExecResult> Model::Save() { return runInsert(true); }

// The row is stored in the model and replaces earlier data, so a later Update() without arguments
// writes it again.
base::Result<ExecResult> Model::Update(Row data) {
  Data(std::move(data));
  return Update();
}

base::Result<ExecResult> Model::Update() {
  if (base::Error e = loadTable()) return e;
  auto in = UpdateData();
  if (!in.ok()) return in.error();
  in->schema = executor_ ? executor_->Schema() : std::string();
  in->next = [this](const base::Context& ctx, const UpdateInput& u) -> base::Result<ExecResult> {
    if (!executor_) return base::Error::New("pg: model has no database");
    if (const auto* rows = std::get_if<Rows>(&u.data)) {
      std::vector<Statement> sts;
      for (const Row& r : *rows) {
        // Copies the whole input so that each row keeps the same condition and arguments, and only
        // the data differs. An error in any row returns before a single statement is executed.
        UpdateInput one = u;
        one.data = r;
        auto st = UpdateStatement(one);
        if (!st.ok()) return st.error();
        sts.push_back(std::move(*st));
      }
      return executor_->ExecAll(ctx, sts);
    }
    auto st = UpdateStatement(u);
    if (!st.ok()) return st.error();
    return executor_->Exec(ctx, *st);
  };
  if (hooks_.update) return hooks_.update(ctx_, *in);
  return in->Next(ctx_);
}

base::Result<ExecResult> Model::Delete() {
  if (base::Error e = loadTable()) return e;
  const std::string table = QuoteIdent(table_name_);
  // Tested before Condition() is built, for the same reason as in UpdateData: the deleted-row
  // filter alone must not count as a condition.
  if (conds_.empty()) return base::Error::New(fmt::format("pg: delete from {} without a condition", table));
  Statement cond = Condition();
  const std::string schema = executor_ ? executor_->Schema() : std::string();
  if (SoftDeletes()) {
    // A soft delete is an update of the deletion time, and passes the update hook as such.
    UpdateInput in;
    in.table = table;
    in.schema = schema;
    // This is SET text with one placeholder, filled by data_args below. The condition already
    // skips deleted rows, so they keep their first deletion time.
    in.data = QuoteIdent(kDeletedAt) + "=?";
    in.data_args = {pg::Value(nowText())};
    in.condition = std::move(cond.text);
    in.args = std::move(cond.args);
    in.next = [this](const base::Context& ctx, const UpdateInput& u) -> base::Result<ExecResult> {
      auto st = UpdateStatement(u);
      if (!st.ok()) return st.error();
      if (!executor_) return base::Error::New("pg: model has no database");
      return executor_->Exec(ctx, *st);
    };
    if (hooks_.update) return hooks_.update(ctx_, in);
    return in.Next(ctx_);
  }
  // Reached when the table has no kDeletedAt column or the model is unscoped. In the unscoped case
  // the condition carries no deleted-row filter, so softly deleted rows that match are removed
  // too.
  DeleteInput in;
  in.table = table;
  in.schema = schema;
  in.condition = std::move(cond.text);
  in.args = std::move(cond.args);
  in.next = [this](const base::Context& ctx, const DeleteInput& d) -> base::Result<ExecResult> {
    auto st = DeleteStatement(d);
    if (!st.ok()) return st.error();
    if (!executor_) return base::Error::New("pg: model has no database");
    return executor_->Exec(ctx, *st);
  };
  if (hooks_.del) return hooks_.del(ctx_, in);
  return in.Next(ctx_);
}

}  // namespace platform::pg
