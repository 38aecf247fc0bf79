#include "server/core/detail/backups.h"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/migrate.h"
#include "db/tx.h"

namespace brindel::server {

namespace fs = std::filesystem;

BackupSettings backupSettingsOf(db::DB& d, const std::string& dataDir) {
  BackupSettings s;
  base::Json j;
  if (db::getSetting(d, "backups", j) && j.is_object()) {
    if (j.contains("dir") && j["dir"].is_string()) s.dir = j["dir"].get<std::string>();
    if (j.contains("every_hours") && j["every_hours"].is_number()) s.every = j["every_hours"].get<int64_t>();
    if (j.contains("keep") && j["keep"].is_number()) s.keep = j["keep"].get<int64_t>();
  }
  if (s.dir.empty()) s.dir = (fs::path(dataDir) / "backups").string();
  if (s.every <= 0) s.every = 24;
  if (s.keep <= 0) s.keep = 14;
  return s;
}

namespace {
std::string stampNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// The pattern "brindel-*" + end.
bool matches(const std::string& name, std::string_view end) {
  return name.starts_with("brindel-") && name.size() >= 8 + end.size() && name.ends_with(end);
}

// The names of the folder's entries; a folder that cannot be read (or stops being readable)
// gives what was read.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  return names;
}
}  // namespace

base::Result<std::string> backupDB(db::DB& d, const std::string& dataDir, const std::string& suffix) {
  auto s = backupSettingsOf(d, dataDir);
  fs::path dir = s.dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::ErrorKind::IO, "mkdir " + dir.string() + ": " + ec.message());

  // Pieces of backups that never finished, older than an hour.
  auto now = fs::file_time_type::clock::now();
  for (auto& name : namesIn(dir)) {
    if (!matches(name, ".db.part")) continue;
    std::error_code e2;
    auto mt = fs::last_write_time(dir / name, e2);
    if (!e2 && now - mt > std::chrono::hours(1)) fs::remove(dir / name, e2);
  }

  fs::path target = dir / ("brindel-" + stampNow() + suffix + ".db");
  for (int n = 2; fs::exists(target, ec); ++n)
    target = dir / ("brindel-" + stampNow() + "-" + std::to_string(n) + suffix + ".db");
  fs::path part = target.string() + ".part";
  if (auto r = d.backup(part.string()); !r) {
    fs::remove(part, ec);
    return base::fail(base::Error::wrap("backup", r.error()));
  }
  fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write, ec);
  ec.clear();
  fs::rename(part, target, ec);
  // The piece stays for a later backup's clean-up.
  if (ec)
    return base::fail(base::Error::wrap(
        "backup", base::Error(base::ErrorKind::IO, "rename " + part.string() + " " + target.string() + ": " + ec.message())));

  db::bestEffort(db::setSetting(d, "backup_last", db::now()));

  std::vector<std::string> names;
  for (auto& name : namesIn(dir))
    if (matches(name, ".db")) names.push_back(name);
  std::sort(names.begin(), names.end());
  for (size_t i = 0; names.size() - i > size_t(s.keep); ++i) {
    std::error_code e2;
    fs::remove(dir / names[i], e2);
  }
  std::error_code e3;
  auto size = fs::file_size(target, e3);
  console::infof("Backup written: {} {}", target.string(), console::dim("(" + console::bytes(e3 ? 0 : int64_t(size)) + ")"));
  return target.string();
}

base::Result<void> migrationBackup(db::DB& d, const std::string& dataDir, int64_t from, int64_t to) {
  console::infof("The database moves from version {} to {}: a backup first", from, to);
  auto r = backupDB(d, dataDir, "-before-v" + std::to_string(to));
  if (!r) return base::fail(r.error());
  return {};
}

}  // namespace brindel::server
