#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace platform::trace {

using AttributeValue = std::variant<std::string, int64_t, bool, double>;
using Attribute = std::pair<std::string, AttributeValue>;
// A resource attribute's value: the span attribute kinds plus a list of texts (process.command_args).
using ResourceValue = std::variant<std::string, int64_t, bool, double, std::vector<std::string>>;

namespace detail {
template <class>
inline constexpr bool kAlwaysFalse = false;

template <class V, class T>
V MakeValue(T&& v) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, V>) {
    return std::forward<T>(v);
  } else if constexpr (std::is_same_v<D, bool>) {
    return V(std::in_place_type<bool>, v);
  } else if constexpr (std::is_integral_v<D>) {
    if constexpr (std::is_unsigned_v<D> && sizeof(D) >= sizeof(int64_t)) {
      // Beyond the signed range the value saturates rather than turning negative.
      if (v > static_cast<D>(std::numeric_limits<int64_t>::max())) {
        return V(std::in_place_type<int64_t>, std::numeric_limits<int64_t>::max());
      }
    }
    return V(std::in_place_type<int64_t>, static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<D>) {
    return V(std::in_place_type<double>, static_cast<double>(v));
  } else if constexpr (std::is_same_v<D, std::string>) {
    return V(std::in_place_type<std::string>, std::forward<T>(v));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    // Text literals and char pointers become text, never bool.
    return V(std::in_place_type<std::string>, std::string(std::string_view(v)));
  } else if constexpr (std::is_same_v<D, std::vector<std::string>> && std::is_same_v<V, ResourceValue>) {
    return V(std::in_place_type<std::vector<std::string>>, std::forward<T>(v));
  } else {
    static_assert(kAlwaysFalse<T>, "unsupported attribute value type");
  }
}
}  // namespace detail

// The attribute kind that a C++ value stands for: any integer -> int64 (unsigned values above the int64
// range saturate), bool -> bool, floating point -> double, anything text-like -> text.
template <class T>
AttributeValue MakeAttributeValue(T&& v) {
  return detail::MakeValue<AttributeValue>(std::forward<T>(v));
}
template <class T>
ResourceValue MakeResourceValue(T&& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, AttributeValue>) {
    return std::visit([](const auto& x) { return ResourceValue(x); }, v);
  } else {
    return detail::MakeValue<ResourceValue>(std::forward<T>(v));
  }
}

}  // namespace platform::trace
