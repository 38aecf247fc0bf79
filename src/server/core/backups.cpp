#include "server/core/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <vector>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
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
bool matches(std::string_view name, std::string_view end) {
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

bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A copy's place in time: its date and time ("YYYYMMDD-HHMMSS", empty when the name has none)
// and its collision number (1 without one).
struct BackupStamp {
  std::string_view when;
  int64_t n = 1;
};

BackupStamp stampOf(std::string_view name) {
  constexpr size_t kAt = 8, kLen = 15;  // after "brindel-": "YYYYMMDD-HHMMSS"
  BackupStamp s;
  if (name.size() < kAt + kLen) return s;
  std::string_view when = name.substr(kAt, kLen);
  if (!digits(when.substr(0, 8)) || when[8] != '-' || !digits(when.substr(9))) return s;
  s.when = when;
  std::string_view rest = name.substr(kAt + kLen);
  if (!rest.starts_with('-')) return s;
  size_t end = rest.find_first_not_of("0123456789", 1);
  if (end == std::string_view::npos || end == 1 || end > 10 || (rest[end] != '.' && rest[end] != '-')) return s;
  s.n = std::stoll(std::string(rest.substr(1, end - 1)));
  return s;
}

// Creates the piece a copy is written into, empty and the owner's alone; false when a file of
// that name exists already (another backup writes it).
base::Result<bool> claimPiece(const fs::path& part) {
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::fail(base::Error::wrap("backup", base::errnoError("open " + part.string(), errno)));
  }
  ::close(fd);
  return true;
}

// The finished copy's name and its claimed piece: the date and time now with the suffix, and
// while that is taken (finished or being written) the date and time read again with a
// counter from 2.
base::Result<fs::path> claimName(const fs::path& dir, const std::string& suffix) {
  for (int n = 1; n < 10000; ++n) {
    fs::path target =
        dir / ("brindel-" + stampNow() + (n == 1 ? "" : "-" + std::to_string(n)) + suffix + ".db");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(target, ec))) continue;
    auto claimed = claimPiece(target.string() + ".part");
    if (!claimed) return base::fail(claimed.error());
    if (*claimed) return target;
  }
  return base::fail(base::ErrorKind::Exists, "backup: no free name in " + dir.string());
}
}  // namespace

bool isBackupName(std::string_view name) { return matches(name, ".db"); }

bool olderBackup(std::string_view a, std::string_view b) {
  BackupStamp x = stampOf(a), y = stampOf(b);
  if (x.when != y.when) return x.when < y.when;
  if (x.n != y.n) return x.n < y.n;
  return a < b;
}

std::vector<std::string> backupNames(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& name : namesIn(dir)) {
    std::error_code ec;
    if (isBackupName(name) && fs::is_regular_file(fs::symlink_status(fs::path(dir) / name, ec))) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return olderBackup(a, b); });
  return names;
}

base::Result<std::string> backupDB(db::DB& d, const std::string& dataDir, const std::string& suffix) {
  auto s = backupSettingsOf(d, dataDir);
  fs::path dir = s.dir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::fail(base::ErrorKind::IO, "mkdir " + dir.string() + ": " + ec.message());
  // Copies hold every secret of the server.
  fs::permissions(dir, fs::perms::owner_all, ec);
  ec.clear();

  // Pieces of backups that never finished, older than an hour.
  auto now = fs::file_time_type::clock::now();
  for (auto& name : namesIn(dir)) {
    if (!matches(name, ".db.part")) continue;
    std::error_code e2;
    auto mt = fs::last_write_time(dir / name, e2);
    if (!e2 && now - mt > std::chrono::hours(1)) fs::remove(dir / name, e2);
  }

  auto claimed = claimName(dir, suffix);
  if (!claimed) return base::fail(claimed.error());
  const fs::path target = *claimed;
  const fs::path part = target.string() + ".part";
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

  // The oldest go until `keep` remain, the copy just made among them: within one second the
  // collision numbers of other suffixes say nothing of its place.
  std::vector<std::string> others = backupNames(dir.string());
  std::erase(others, target.filename().string());
  for (size_t i = 0; others.size() - i + 1 > size_t(s.keep); ++i) {
    std::error_code e2;
    fs::remove(dir / others[i], e2);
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
