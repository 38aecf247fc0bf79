// The JSON library itself and the readers of members: for the units that build or read
// JSON values. Headers that only pass values along include base/json.h.
#pragma once

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace brindel::base {

// "Left out when empty": sets key only when the value is not its type's zero
// (false, 0, "", empty list or object, null).
template <class T>
void putOmitEmpty(Json& obj, const char* key, const T& v) {
  Json j = v;
  if (j.is_null()) return;
  if (j.is_boolean() && !j.get<bool>()) return;
  if (j.is_number_integer() && j.get<int64_t>() == 0) return;
  if (j.is_number_unsigned() && j.get<uint64_t>() == 0) return;
  if (j.is_number_float() && j.get<double>() == 0) return;
  if (j.is_string() && j.get_ref<const std::string&>().empty()) return;
  if ((j.is_array() || j.is_object()) && j.empty()) return;
  obj[key] = std::move(j);
}

namespace json_detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};
// A record with a reading of its own (a from_json found beside it).
template <class T>
concept Record = requires(const Json& j, T& t) { from_json(j, t); };
}  // namespace json_detail

// Reads a value into a field: bool from true or false; an integer type from a whole number
// in its range (a float without fraction counts); an enumeration as its underlying integer;
// a floating type from any number; std::string from a string; std::optional<U> as U;
// std::vector<U> from an array whose every element reads as U; std::map<std::string, U> from
// an object whose every member reads as U; a JSON value from any value; a record with a
// from_json from an object, read over the field as it is. True when the field was set;
// otherwise the field is as it was.
template <class T>
bool readValue(const Json& v, T& out) {
  if constexpr (std::is_same_v<T, Json>) {
    out = v;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> n{};
    if (!readValue(v, n)) return false;
    out = static_cast<T>(n);
    return true;
  } else if constexpr (std::is_integral_v<T>) {
    if (v.is_number_unsigned()) {
      auto n = v.get<uint64_t>();
      if (!std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    if (v.is_number_integer()) {
      auto n = v.get<int64_t>();
      if (!std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      if (!(d >= -0x1p63 && d < 0x1p63) || d != std::trunc(d)) return false;
      auto n = static_cast<int64_t>(d);
      if (!std::in_range<T>(n)) return false;
      out = static_cast<T>(n);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!v.is_number()) return false;
    out = v.get<T>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.get_ref<const std::string&>();
    return true;
  } else if constexpr (json_detail::IsOptional<T>::value) {
    typename T::value_type x{};
    if (!readValue(v, x)) return false;
    out = std::move(x);
    return true;
  } else if constexpr (json_detail::IsVector<T>::value) {
    if (!v.is_array()) return false;
    T list;
    list.reserve(v.size());
    for (const auto& e : v) {
      typename T::value_type x{};
      if (!readValue(e, x)) return false;
      list.push_back(std::move(x));
    }
    out = std::move(list);
    return true;
  } else if constexpr (json_detail::IsStringMap<T>::value) {
    if (!v.is_object()) return false;
    T map;
    for (const auto& [k, e] : v.items()) {
      typename T::mapped_type x{};
      if (!readValue(e, x)) return false;
      map.emplace(k, std::move(x));
    }
    out = std::move(map);
    return true;
  } else if constexpr (json_detail::Record<T>) {
    if (!v.is_object()) return false;
    from_json(v, out);
    return true;
  } else {
    static_assert(!sizeof(T), "readValue: a field type without a JSON reading");
  }
}

// readValue of an object's member.
template <class T>
bool readMember(const Json& obj, std::string_view key, T& out, Names names = Names::Exact) {
  const Json* v = findMember(obj, key, names);
  return v && readValue(*v, out);
}

// A list member read element by element, for lists where an element of another type is left
// out rather than the whole list: the elements that read as T replace the field's. True when
// the member is an array.
template <class T>
bool readEach(const Json& obj, std::string_view key, std::vector<T>& out, Names names = Names::Exact) {
  const Json* v = findMember(obj, key, names);
  if (!v || !v->is_array()) return false;
  std::vector<T> list;
  for (const auto& e : *v) {
    T x{};
    if (readValue(e, x)) list.push_back(std::move(x));
  }
  out = std::move(list);
  return true;
}

}  // namespace brindel::base
