// Reading JSON objects the way the shell's files and requests are read: a member is found
// by its exact name, else by a name equal without regard to case; a member of the wrong
// type leaves the target as it was.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/text.h"

namespace brindel::desktop {

inline const base::Json* member(const base::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  const base::Json* found = nullptr;
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (base::equalFold(it.key(), key)) found = &it.value();  // the last such member wins
  return found;
}

inline void readBool(const base::Json& obj, std::string_view key, bool& out) {
  if (auto* v = member(obj, key); v && v->is_boolean()) out = v->get<bool>();
}

inline void readInt(const base::Json& obj, std::string_view key, int& out) {
  auto* v = member(obj, key);
  if (!v) return;
  if (v->is_number_integer()) {
    auto n = v->get<int64_t>();
    if (n >= INT32_MIN && n <= INT32_MAX) out = static_cast<int>(n);
  } else if (v->is_number_unsigned()) {
    auto n = v->get<uint64_t>();
    if (n <= INT32_MAX) out = static_cast<int>(n);
  }
}

inline void readString(const base::Json& obj, std::string_view key, std::string& out) {
  if (auto* v = member(obj, key); v && v->is_string()) out = v->get<std::string>();
}

}  // namespace brindel::desktop
