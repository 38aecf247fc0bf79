// The settings table: one JSON value per key, read through the handle's memo (decoded once
// while the handle's settings counter stands still) and written through a handle or a
// transaction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json_fwd.h"
#include "db/db.h"

namespace brindel::db {

// The error of a setting whose value JSON cannot hold: "setting <key>: <what>".
Error settingError(std::string_view key, std::string_view what);

// The stored JSON text of a setting; none when missing or unreadable.
std::optional<std::string> settingJSON(DB& db, std::string_view key);

// Reads the setting into the target, over what it holds: members of a stored record replace
// the target's one by one, the others stay. False, with the target untouched, when the key is
// missing, the read fails or the JSON does not decode. The value is read and decoded once
// while the handle's settings counter stands still (request paths read settings freely); a
// failed read is not remembered.
bool getSetting(DB& db, std::string_view key, base::Json& target);
// The same into any type JSON converts to (for records, their from_json must only set the
// members present). The caller's file includes base/jsonvalue.h.
template <class T, class J = base::Json>
  requires(!std::is_same_v<T, base::Json>)
bool getSetting(DB& db, std::string_view key, T& target) {
  J j;
  if (!getSetting(db, key, j)) return false;
  try {
    j.get_to(target);
  } catch (...) {
    return false;
  }
  return true;
}

// Stores the setting as compact JSON through the handle (in turn) or an open transaction
// (committed with it). The counter is raised whether the write succeeds or not.
Result<void> setSetting(Execer& ex, std::string_view key, const base::Json& value);
// The same from any type JSON converts from. The caller's file includes base/jsonvalue.h.
template <class T, class J = base::Json>
  requires(!std::is_same_v<std::decay_t<T>, base::Json>)
Result<void> setSetting(Execer& ex, std::string_view key, const T& value) {
  J j;
  try {
    j = value;
  } catch (const std::exception& e) {
    return std::unexpected(settingError(key, e.what()));
  }
  return setSetting(ex, key, j);
}

}  // namespace brindel::db
