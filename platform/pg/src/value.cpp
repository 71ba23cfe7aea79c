#include "platform/pg/value.h"

#include <fmt/format.h>

#include <limits>

namespace platform::pg {

namespace {
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string doubleText(double d) { return fmt::format("{}", d); }
}  // namespace

std::optional<std::int64_t> Value::AsInt() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) {
    if (*u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::string Value::ToText() const {
  return std::visit(
      Overloaded{[](std::monostate) { return std::string("<nil>"); },
                 [](bool b) { return std::string(b ? "true" : "false"); },
                 [](std::int64_t i) { return std::to_string(i); }, [](std::uint64_t u) { return std::to_string(u); },
                 [](double d) { return doubleText(d); }, [](const std::string& s) { return s; }},
      v_);
}

base::Result<std::optional<std::string>> Value::ParamText() const {
  if (IsNull()) return std::optional<std::string>();
  if (const auto* u = std::get_if<std::uint64_t>(&v_);
      u != nullptr && *u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return base::Error::New(fmt::format("pg: argument {} is out of range: PostgreSQL integers end at 2^63-1", *u));
  }
  return std::optional<std::string>(ToText());
}

nlohmann::json Value::ToJson() const {
  return std::visit(
      Overloaded{[](std::monostate) { return nlohmann::json(nullptr); }, [](bool b) { return nlohmann::json(b); },
                 [](std::int64_t i) { return nlohmann::json(i); }, [](std::uint64_t u) { return nlohmann::json(u); },
                 [](double d) { return nlohmann::json(d); }, [](const std::string& s) { return nlohmann::json(s); }},
      v_);
}

Value Value::FromJson(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return {};
    case nlohmann::json::value_t::boolean: return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return Value(static_cast<std::int64_t>(u));
      }
      return Value(u);
    }
    case nlohmann::json::value_t::number_float: return Value(j.get<double>());
    case nlohmann::json::value_t::string: return Value(j.get<std::string>());
    default: return Value(j.dump());
  }
}

std::string ArgsText(const std::vector<Value>& args) {
  std::string out = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += args[i].ToText();
  }
  out += ']';
  return out;
}

Row::Row(std::initializer_list<std::pair<std::string, Value>> cols) {
  for (const auto& [k, v] : cols) Set(k, v);
}

void Row::Set(std::string_view column, Value value) {
  if (Value* v = Find(column)) {
    *v = std::move(value);
    return;
  }
  cols_.emplace_back(std::string(column), std::move(value));
}

bool Row::Has(std::string_view column) const { return Get(column) != nullptr; }

const Value* Row::Get(std::string_view column) const {
  for (const auto& [k, v] : cols_) {
    if (k == column) return &v;
  }
  return nullptr;
}

Value* Row::Find(std::string_view column) {
  for (auto& [k, v] : cols_) {
    if (k == column) return &v;
  }
  return nullptr;
}

void Row::Erase(std::string_view column) {
  for (auto it = cols_.begin(); it != cols_.end(); ++it) {
    if (it->first == column) {
      cols_.erase(it);
      return;
    }
  }
}

nlohmann::ordered_json Row::ToJson() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : cols_) o[k] = nlohmann::ordered_json(v.ToJson());
  return o;
}

std::string RowsToJson(const Rows& rows) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const Row& r : rows) a.push_back(r.ToJson());
  // Bytes that are not UTF-8 (a bytea's text form never is, but a text column may hold anything the
  // database's encoding allows) are replaced rather than refused.
  return a.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<Rows> RowsFromJson(std::string_view text) {
  nlohmann::ordered_json a = nlohmann::ordered_json::parse(text, nullptr, false);
  if (a.is_discarded() || !a.is_array()) return base::Error::New("pg: cached rows are not a JSON array");
  Rows rows;
  rows.reserve(a.size());
  for (const auto& o : a) {
    if (!o.is_object()) return base::Error::New("pg: cached row is not a JSON object");
    Row r;
    for (const auto& [k, v] : o.items()) r.Set(k, Value::FromJson(nlohmann::json(v)));
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace platform::pg
