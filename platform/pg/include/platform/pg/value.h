#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/result.h"

namespace platform::pg {

// One statement argument or one column value. Arguments always travel as parameters, never inside the
// statement text. Results come back by the column's type: integers as kInt, booleans as kBool, floating
// and numeric types as kDouble, everything else (text, time stamps, JSON) as its text form.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

  Value() = default;                                                  // null
  Value(std::nullptr_t) {}                                            // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                                            // NOLINT(google-explicit-constructor)
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}                  // NOLINT(google-explicit-constructor)
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}                 // NOLINT(google-explicit-constructor)
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}            // NOLINT(google-explicit-constructor)
  Value(unsigned u) : v_(static_cast<std::int64_t>(u)) {}             // NOLINT(google-explicit-constructor)
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}       // NOLINT(google-explicit-constructor)
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}  // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                                          // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}                          // NOLINT(google-explicit-constructor)
  Value(std::string_view s) : v_(std::string(s)) {}                   // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}                        // NOLINT(google-explicit-constructor)
  template <class T>
  Value(const std::optional<T>& o) {  // NOLINT(google-explicit-constructor)
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return v_.index() == 0; }
  const Storage& storage() const { return v_; }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  // Signed or unsigned integers that fit int64.
  std::optional<std::int64_t> AsInt() const;

  // The default text form of a value, as the cache digest and error texts write it: null as "<nil>",
  // booleans as true/false, numbers in decimal, text as it is.
  std::string ToText() const;
  // The text a parameter is sent as; nullopt for SQL NULL. Refuses an unsigned value above 2^63-1,
  // which no PostgreSQL integer type holds.
  base::Result<std::optional<std::string>> ParamText() const;

  nlohmann::json ToJson() const;
  // Objects and arrays become their compact JSON text.
  static Value FromJson(const nlohmann::json& j);

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

// "[a b c]": the arguments' default text forms in order, separated by single blanks.
std::string ArgsText(const std::vector<Value>& args);

// One row, or the data of one row to write: column names and values in order. Column names are unique.
class Row {
 public:
  Row() = default;
  Row(std::initializer_list<std::pair<std::string, Value>> cols);

  // Replaces the value of an existing column, else appends it.
  void Set(std::string_view column, Value value);
  bool Has(std::string_view column) const;
  // nullptr when the row has no such column.
  const Value* Get(std::string_view column) const;
  Value* Find(std::string_view column);
  void Erase(std::string_view column);

  std::size_t size() const { return cols_.size(); }
  bool empty() const { return cols_.empty(); }
  auto begin() const { return cols_.begin(); }
  auto end() const { return cols_.end(); }
  auto begin() { return cols_.begin(); }
  auto end() { return cols_.end(); }

  nlohmann::ordered_json ToJson() const;
  bool operator==(const Row&) const = default;

 private:
  std::vector<std::pair<std::string, Value>> cols_;
};

using Rows = std::vector<Row>;

// The JSON array of rows (one object per row, columns in order) and back. FromJson refuses anything but
// an array of objects.
std::string RowsToJson(const Rows& rows);
base::Result<Rows> RowsFromJson(std::string_view text);

}  // namespace platform::pg
