// The schema's numbered migrations, the settings table and the settings version counter.
#pragma once

#include <cstdint>
#include <optional>
#include <type_traits>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
#include "base/json.h"
#include "db/db.h"

namespace brindel::db {

// The migration files the program carries (migrations/NNN_name.sql).
const base::EmbeddedFS& migrationFiles();

// The version of a file name: the number before its first underscore, 0 when it is none.
int64_t versionOf(std::string_view name);
// The files of migrations/ ending ".sql", by version, keeping the listing's order for equal
// versions.
std::vector<base::EmbeddedFile> sortVersions(const base::EmbeddedFS& files);

// Brings the database behind the writer pool up to the latest file: refuses a newer database,
// backs an older one up through BeforeUpgrade, runs each newer file in a transaction of its
// own and records it, then compacts when a file asked for it.
Result<void> Migrate(std::shared_ptr<Pool> writer, const std::string& path, const base::EmbeddedFS& files,
                     base::Clock* clock = nullptr);

// Raises the settings version counter; every SetSetting and committed inTx does.
void SettingsChanged();
uint64_t SettingsVersion();

// The stored JSON text of a setting; none when missing or unreadable.
std::optional<std::string> settingJSON(DB& db, std::string_view key);

// Reads the setting into the target, over what it holds: members absent from the stored
// JSON keep the target's values (for records, their from_json must only set the members
// present). False, with the target untouched, when the key is missing or the read fails;
// false when the JSON does not decode.
template <class T>
bool GetSetting(DB& db, std::string_view key, T& target) {
  auto text = settingJSON(db, key);
  if (!text) return false;
  auto j = base::parseJSON(*text);
  if (!j) return false;
  try {
    if constexpr (std::is_same_v<T, base::Json>) {
      // Members of a stored record replace the target's one by one; the others stay.
      if (target.is_object() && j->is_object())
        for (auto& [k, v] : j->items()) target[k] = v;
      else
        target = std::move(*j);
    } else {
      j->get_to(target);
    }
  } catch (...) {
    return false;
  }
  return true;
}

// Stores the setting as compact JSON through the handle (in turn) or an open transaction
// (committed with it). The counter is raised whether the write succeeds or not.
Result<void> SetSetting(Execer& ex, std::string_view key, const base::Json& value);
template <class T>
  requires(!std::is_same_v<std::decay_t<T>, base::Json>)
Result<void> SetSetting(Execer& ex, std::string_view key, const T& value) {
  base::Json j;
  try {
    j = value;
  } catch (const std::exception& e) {
    return std::unexpected(Error(base::ErrorKind::Invalid, fmt::format("setting {}: {}", key, e.what())));
  }
  return SetSetting(ex, key, j);
}

}  // namespace brindel::db
