#include "db/settings.h"

#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "base/jsonvalue.h"

namespace brindel::db {

std::optional<std::string> settingJSON(DB& db, std::string_view key) {
  std::string v;
  if (!db.queryRow("SELECT value FROM settings WHERE key = ?", key).scan(v)) return std::nullopt;
  return v;
}

Error settingError(std::string_view key, std::string_view what) {
  return Error(base::ErrorKind::Invalid, fmt::format("setting {}: {}", key, what));
}

// Each key's decoded value (none: missing or not JSON) as read under the counter `ver`; the
// whole map is dropped when the counter moves on. Readers share the lock; a load happens
// outside it, and a value read under an older count than the map's is not kept.
struct SettingMemo {
  using Value = std::shared_ptr<const base::Json>;
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mu;
  uint64_t ver = 0;
  std::unordered_map<std::string, Value, Hash, std::equal_to<>> values;

  std::optional<Value> find(uint64_t now, std::string_view key) {
    std::shared_lock lk(mu);
    if (ver != now) return std::nullopt;
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void keep(uint64_t readAt, std::string_view key, Value v) {
    std::unique_lock lk(mu);
    if (readAt < ver) return;
    if (readAt > ver) {
      values.clear();
      ver = readAt;
    }
    values.insert_or_assign(std::string(key), std::move(v));
  }
};

std::shared_ptr<SettingMemo> newSettingMemo() { return std::make_shared<SettingMemo>(); }

namespace {

// The stored value decoded, from the handle's memo or read and kept there; nullopt when the
// read itself failed (nothing kept).
std::optional<SettingMemo::Value> decodedSetting(DB& db, std::string_view key) {
  auto& memo = db.settingMemo();
  uint64_t ver = db.settingsVersion();  // read before the load: a write during it is not missed
  if (auto v = memo.find(ver, key)) return v;
  std::string text;
  auto r = db.queryRow("SELECT value FROM settings WHERE key = ?", key).scan(text);
  if (!r && !isNoRows(r.error())) return std::nullopt;
  SettingMemo::Value v;
  if (r)
    if (auto j = base::parseJSON(text)) v = std::make_shared<const base::Json>(std::move(*j));
  memo.keep(ver, key, v);
  return v;
}

}  // namespace

bool getSetting(DB& db, std::string_view key, base::Json& target) {
  auto v = decodedSetting(db, key);
  if (!v || !*v) return false;
  const base::Json& j = **v;
  // Members of a stored record replace the target's one by one; the others stay.
  if (target.is_object() && j.is_object())
    for (auto& [k, m] : j.items()) target[k] = m;
  else
    target = j;
  return true;
}

Result<void> setSetting(Execer& ex, std::string_view key, const base::Json& value) {
  std::string text;
  try {
    text = base::dumpJSON(value);
  } catch (const std::exception& e) {
    return std::unexpected(settingError(key, e.what()));
  }
  // The handle and a transaction raise the counter for a statement on the settings table.
  auto r = ex.exec("INSERT INTO settings(key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value", key, text);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace brindel::db
