// JSON in the form the system's files and answers use: members in the order they
// were set, "<", ">" and "&" escaped as \u003c, \u003e, \u0026, U+2028 and U+2029
// escaped, invalid UTF-8 as U+FFFD, floats in their shortest form ("1e+21" past 1e21).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_fwd.h"

namespace brindel::base {

// Indented text (each level by indent, lines begun by prefix), as the pretty printers do.
std::string dumpJSONIndent(const Json& v, std::string_view prefix, std::string_view indent, bool html = true);
// Appends the JSON string literal of s to out.
void appendJSONString(std::string& out, std::string_view s, bool html = true);

// Parses JSON text; the error says where and why.
Result<Json> parseJSON(std::string_view text);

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

}  // namespace brindel::base
