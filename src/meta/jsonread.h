// Reading members of TMDB and OpenSubtitles answers into records: a member that is missing,
// null or of another type leaves the target as it was. A record type is read by a function
// read(const Json&, Record&) in its own namespace, found by argument-dependent lookup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace brindel::meta::jsonread {

using base::Json;

inline void read(const Json& j, std::string& v) {
  if (j.is_string()) v = j.get<std::string>();
}
inline void read(const Json& j, int64_t& v) {
  if (j.is_number_integer()) v = j.get<int64_t>();
  else if (j.is_number_float()) v = static_cast<int64_t>(j.get<double>());
}
inline void read(const Json& j, int& v) {
  int64_t w = v;
  read(j, w);
  v = static_cast<int>(w);
}
inline void read(const Json& j, double& v) {
  if (j.is_number()) v = j.get<double>();
}
inline void read(const Json& j, bool& v) {
  if (j.is_boolean()) v = j.get<bool>();
}
template <class T>
void read(const Json& j, std::vector<T>& v);
template <class T>
void read(const Json& j, std::optional<T>& v);

template <class T>
void member(const Json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  read(*it, out);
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
