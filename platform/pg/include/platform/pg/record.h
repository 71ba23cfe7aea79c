#pragma once

// Records to rows and back, by the fields' column names (platform/record's Meta::column). Fields without
// a column are not stored; embedded records count as the record's own fields.

#include <string>
#include <type_traits>

#include "platform/pg/value.h"
#include "platform/record/record.h"

namespace platform::pg {

namespace detail {

struct ToRowVisitor {
  Row* row;
  template <class F>
  void Field(const F& f, const record::Meta& m) {
    if (m.column.empty()) return;
    // The JSON form of the field is its column value: an absent optional is null (left out under
    // omit-nil), integers stay integers, text stays text.
    row->Set(m.column, Value::FromJson(nlohmann::json(record::Encode(f))));
  }
  template <class E>
  void Embed(const E& e) {
    E::Fields(e, *this);
  }
};

struct FromRowVisitor {
  const Row* row;
  base::Error err;
  template <class F>
  void Field(F& f, const record::Meta& m) {
    if (m.column.empty()) return;
    const Value* v = row->Get(m.column);
    if (v == nullptr) return;
    // A column that does not convert is skipped; the first such error is reported once all are done.
    F converted{};
    if (base::Error e = record::Decode(record::Json(v->ToJson()), converted, m.column)) {
      if (!err) err = e;
      return;
    }
    f = std::move(converted);
  }
  template <class E>
  void Embed(E& e) {
    E::Fields(e, *this);
  }
};

}  // namespace detail

// The record's stored fields as a row of column values.
template <record::Record T>
Row ToRow(const T& rec) {
  Row row;
  detail::ToRowVisitor v{&row};
  T::Fields(rec, v);
  return row;
}

template <record::Record T>
Rows ToRows(const std::vector<T>& recs) {
  Rows rows;
  rows.reserve(recs.size());
  for (const T& r : recs) rows.push_back(ToRow(r));
  return rows;
}

// Fills the record's fields from the row's columns of the same names. A column that does not convert
// leaves its field alone and the others are still filled; the first conversion error is returned.
template <record::Record T>
base::Error FromRow(const Row& row, T& rec) {
  detail::FromRowVisitor v{&row, {}};
  T::Fields(rec, v);
  return v.err;
}

}  // namespace platform::pg
