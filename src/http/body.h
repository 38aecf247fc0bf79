// Reading a request's JSON body into a type or member by member, with the 400
// "invalid request: …" refusals of http/api.h.
#pragma once

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "http/api.h"

namespace brindel::http {

// Into a type with a from_json: members it does not know are its own business.
template <class T>
Result<void> readJSON(Request& r, T& target) {
  auto j = readJSON(r);
  if (!j) return std::unexpected(j.error());
  try {
    target = j->template get<T>();
  } catch (const std::exception& e) {
    return std::unexpected(jsonRefusal(e));
  }
  return {};
}

// The member of a request body when present and not null; 400 "invalid request: …" when it
// is of another type (what it must be is `what`), or when the body is no object.
template <class T>
Result<std::optional<T>> memberOf(const Json& body, const char* key, const char* what) {
  if (!body.is_object())
    return std::unexpected(errStatus(400, "invalid request: the body must be a JSON object"));
  const Json* v = base::findMember(body, key);
  if (!v || v->is_null()) return std::optional<T>();
  T x{};
  if (!base::readValue(*v, x))
    return std::unexpected(errStatus(400, fmt::format("invalid request: {} must be {}", key, what)));
  return std::optional<T>(std::move(x));
}

// memberOf into a field: the field takes the member when present and not null and is left as
// it was otherwise; the same 400 refusal when the member is of another type.
template <class T>
Result<void> memberInto(const Json& body, const char* key, const char* what, T& field) {
  auto v = memberOf<T>(body, key, what);
  if (!v) return std::unexpected(v.error());
  if (*v) field = std::move(**v);
  return {};
}

}  // namespace brindel::http
