// Reading members of TMDB and OpenSubtitles answers into nested records, over base's member
// reader: a member that is missing, null or of another type leaves the target as it was. A
// record type is read by a function read(const Json&, Record&) in its own namespace, found by
// argument-dependent lookup; lists and optionals of records recurse through it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonvalue.h"

namespace brindel::meta::jsonread {

using base::Json;

// Scalars read as base's member reader reads them (a number outside the field's range, or
// a float with a fraction for an integer, leaves the field as it was).
inline void read(const Json& j, std::string& v) { base::readValue(j, v); }
inline void read(const Json& j, int64_t& v) { base::readValue(j, v); }
inline void read(const Json& j, int& v) { base::readValue(j, v); }
inline void read(const Json& j, double& v) { base::readValue(j, v); }
inline void read(const Json& j, bool& v) { base::readValue(j, v); }
template <class T>
void read(const Json& j, std::vector<T>& v);
template <class T>
void read(const Json& j, std::optional<T>& v);

template <class T>
void member(const Json& j, const char* key, T& out) {
  const Json* v = base::findMember(j, key);
  if (!v || v->is_null()) return;
  read(*v, out);
}

template <class T>
void read(const Json& j, std::vector<T>& v) {
  if (!j.is_array()) return;
  v.clear();
  for (const auto& e : j) {
    T x{};
    read(e, x);
    v.push_back(std::move(x));
  }
}

template <class T>
void read(const Json& j, std::optional<T>& v) {
  if (j.is_null()) {
    v.reset();
    return;
  }
  T x{};
  read(j, x);
  v = std::move(x);
}

}  // namespace brindel::meta::jsonread
