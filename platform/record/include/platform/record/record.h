#pragma once

// Records: plain structs that describe their fields once, for every use that needs names — JSON
// (responses, key-value values, cached rows), request binding, the OpenAPI description and SQL columns.
//
// A record type R declares
//   template <class Self, class V> static void Fields(Self& self, V& v) {
//     v.Field(self.Id, {.json = "id", .column = "id", .as_string = true});
//     v.Embed(self.Base);  // an embedded record whose fields count as R's own
//   }
// Self is R or const R, so one declaration serves reading and writing. Visitors see fields in
// declaration order, which is the JSON member order.

#include <nlohmann/json.hpp>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/result.h"

namespace platform::record {

using Json = nlohmann::ordered_json;

struct Meta {
  std::string_view json;              // JSON member and form/query parameter name
  std::string_view column = {};       // SQL column, empty when the field is not stored
  std::string_view description = {};  // for the OpenAPI description
  bool as_string = false;             // an integer that travels in JSON as a string (64-bit ids)
  bool file = false;                  // an uploaded file (multipart) for the OpenAPI description
  bool required = false;
};

namespace detail {
struct AnyVisitor {
  template <class F>
  void Field(F&, const Meta&) {}
  template <class E>
  void Embed(E&) {}
};
}  // namespace detail

template <class T>
concept Record = std::is_class_v<T> && requires(T& t, detail::AnyVisitor& v) {
  T::Fields(t, v);
};

// Codec<T>: how one field type reads and writes JSON and describes itself in OpenAPI. Specialise it
// for types of other modules (the HTTP upload handle, time stamps).
template <class T, class Enable = void>
struct Codec;

template <class T>
Json Encode(const T& value);
template <class T>
base::Error Decode(const Json& in, T& out, std::string_view path);
template <class T>
Json SchemaOf();

// The type's name without namespaces ("oss::dto::UploadFileReq" -> "UploadFileReq").
std::string ShortTypeName(const std::type_info& type);
// The type's full name with "." between namespaces, for OpenAPI component names.
std::string QualifiedTypeName(const std::type_info& type);

namespace detail {

base::Error typeError(std::string_view path, std::string_view want, const Json& got);

// Whether v fits T: a value that does not is refused, never wrapped or cut down to fit.
template <class T, class V>
bool fitsInteger(V v) {
  if constexpr (std::is_signed_v<V>) {
    if (v < 0) return std::is_signed_v<T> && v >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
  }
  return static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
}

template <class T>
base::Error decodeInteger(const Json& in, T& out, std::string_view path) {
  constexpr std::string_view kWant = std::is_unsigned_v<T> ? "unsigned integer" : "integer";
  if (in.is_number_unsigned()) {
    const auto v = in.get<std::uint64_t>();
    if (!fitsInteger<T>(v)) return typeError(path, kWant, in);
    out = static_cast<T>(v);
    return {};
  }
  if (in.is_number_integer()) {
    const auto v = in.get<std::int64_t>();
    if (!fitsInteger<T>(v)) return typeError(path, kWant, in);
    out = static_cast<T>(v);
    return {};
  }
  if (in.is_number_float()) {
    // Converting a double outside T's range is undefined; 2^digits is exact and bounds it.
    const double d = in.get<double>();
    const double hi = std::ldexp(1.0, std::numeric_limits<T>::digits);
    const double lo = std::is_signed_v<T> ? -hi : 0.0;
    if (!(d >= lo && d < hi)) return typeError(path, kWant, in);
    out = static_cast<T>(d);
    return {};
  }
  if (in.is_string()) {
    // Integers that travel as strings (ids) and query/form parameters arrive as text. Leading white
    // space and a '+' are taken, as strtoll takes them; a '-' never reaches an unsigned field.
    std::string_view s = in.get_ref<const std::string&>();
    if (s.empty()) {
      out = 0;
      return {};
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      if (!s.empty() && s.front() == '-') return typeError(path, "integer", in);
    }
    if constexpr (std::is_unsigned_v<T>) {
      if (!s.empty() && s.front() == '-') return typeError(path, "unsigned integer", in);
    }
    std::conditional_t<std::is_unsigned_v<T>, std::uint64_t, std::int64_t> v{};
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
    if (ec != std::errc() || ptr != s.data() + s.size() || !fitsInteger<T>(v)) return typeError(path, "integer", in);
    out = static_cast<T>(v);
    return {};
  }
  if (in.is_boolean()) {
    out = in.get<bool>() ? 1 : 0;
    return {};
  }
  return typeError(path, "integer", in);
}

struct EncodeVisitor {
  Json* out;
  template <class F>
  void Field(const F& f, const Meta& m) {
    if constexpr (std::is_integral_v<F> && !std::is_same_v<F, bool>) {
      if (m.as_string) {
        (*out)[std::string(m.json)] = std::to_string(f);
        return;
      }
    }
    (*out)[std::string(m.json)] = Encode(f);
  }
  template <class E>
  void Embed(const E& e) {
    E::Fields(e, *this);
  }
};

struct DecodeVisitor {
  const Json* in;
  std::string_view path;
  base::Error err;
  template <class F>
  void Field(F& f, const Meta& m) {
    if (err) return;
    auto it = in->find(std::string(m.json));
    if (it == in->end() || it->is_null()) return;
    std::string p = path.empty() ? std::string(m.json) : std::string(path) + "." + std::string(m.json);
    err = Decode(*it, f, p);
  }
  template <class E>
  void Embed(E& e) {
    E::Fields(e, *this);
  }
};

struct SchemaVisitor {
  Json* properties;
  std::vector<std::string>* required;
  template <class F>
  void Field(const F&, const Meta& m) {
    Json s = m.file ? Json{{"type", "string"}, {"format", "binary"}} : SchemaOf<F>();
    if (m.as_string) s = Json{{"type", "string"}, {"format", "int64"}};
    if (!m.description.empty()) s["description"] = std::string(m.description);
    (*properties)[std::string(m.json)] = std::move(s);
    if (m.required) required->emplace_back(m.json);
  }
  template <class E>
  void Embed(const E&) {
    const E sample{};
    E::Fields(sample, *this);
  }
};

}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Json Encode(const T& v) { return v; }
  static base::Error Decode(const Json& in, T& out, std::string_view path) {
    return detail::decodeInteger(in, out, path);
  }
  static Json Schema() { return {{"type", "integer"}, {"format", sizeof(T) > 4 ? "int64" : "int32"}}; }
};

template <>
struct Codec<bool> {
  static Json Encode(const bool& v) { return v; }
  static base::Error Decode(const Json& in, bool& out, std::string_view path);
  static Json Schema() { return {{"type", "boolean"}}; }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static Json Encode(const T& v) { return v; }
  static base::Error Decode(const Json& in, T& out, std::string_view path) {
    if (in.is_number()) {
      out = in.get<T>();
      return {};
    }
    if (in.is_string()) {
      try {
        std::size_t used = 0;
        const auto& s = in.get_ref<const std::string&>();
        out = static_cast<T>(std::stod(s, &used));
        if (used == s.size()) return {};
      } catch (const std::exception&) {  // reported below
      }
    }
    return detail::typeError(path, "number", in);
  }
  static Json Schema() { return {{"type", "number"}}; }
};

template <>
struct Codec<std::string> {
  static Json Encode(const std::string& v) { return v; }
  static base::Error Decode(const Json& in, std::string& out, std::string_view path);
  static Json Schema() { return {{"type", "string"}}; }
};

template <>
struct Codec<Json> {
  static Json Encode(const Json& v) { return v; }
  static base::Error Decode(const Json& in, Json& out, std::string_view) {
    out = in;
    return {};
  }
  static Json Schema() { return {{"type", "object"}}; }
};

template <class T>
struct Codec<std::optional<T>> {
  static Json Encode(const std::optional<T>& v) { return v ? record::Encode(*v) : Json(nullptr); }
  static base::Error Decode(const Json& in, std::optional<T>& out, std::string_view path) {
    if (in.is_null()) {
      out.reset();
      return {};
    }
    T value{};
    if (auto e = record::Decode(in, value, path)) return e;
    out = std::move(value);
    return {};
  }
  static Json Schema() { return SchemaOf<T>(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json Encode(const std::vector<T>& v) {
    Json a = Json::array();
    for (const auto& x : v) a.push_back(record::Encode(x));
    return a;
  }
  static base::Error Decode(const Json& in, std::vector<T>& out, std::string_view path) {
    if (!in.is_array()) return detail::typeError(path, "array", in);
    out.clear();
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
      T value{};
      if (auto e = record::Decode(in[i], value, std::string(path) + "[" + std::to_string(i) + "]")) return e;
      out.push_back(std::move(value));
    }
    return {};
  }
  static Json Schema() { return {{"type", "array"}, {"items", SchemaOf<T>()}}; }
};

template <Record T>
struct Codec<T> {
  static Json Encode(const T& v) {
    Json o = Json::object();
    detail::EncodeVisitor vis{&o};
    T::Fields(v, vis);
    return o;
  }
  static base::Error Decode(const Json& in, T& out, std::string_view path) {
    if (!in.is_object()) return detail::typeError(path, "object", in);
    detail::DecodeVisitor vis{&in, path, {}};
    T::Fields(out, vis);
    return vis.err;
  }
  static Json Schema() {
    Json props = Json::object();
    std::vector<std::string> required;
    detail::SchemaVisitor vis{&props, &required};
    const T sample{};
    T::Fields(sample, vis);
    Json s{{"type", "object"}, {"properties", std::move(props)}};
    if (!required.empty()) s["required"] = required;
    return s;
  }
};

template <class T>
Json Encode(const T& value) {
  return Codec<T>::Encode(value);
}
template <class T>
base::Error Decode(const Json& in, T& out, std::string_view path) {
  return Codec<T>::Decode(in, out, path);
}
template <class T>
Json SchemaOf() {
  return Codec<T>::Schema();
}

// A record from JSON text; errors name the member that did not fit.
template <Record T>
base::Result<T> FromJsonText(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return base::Error::New("invalid JSON");
  T out{};
  if (auto e = Decode(j, out, "")) return e;
  return out;
}
}  // namespace platform::record
