// Database backups: copies of brindel.db in the backup folder, pruned to a number kept,
// and the copy made before a schema upgrade.
//
// Names: "brindel-" + local date and time (YYYYMMDD-HHMMSS) + an optional collision number
// ("-2", "-3", …) + a suffix ("-before-v183" for the copy before an upgrade) + ".db", written
// first under the same name + ".part". Copies are ordered by the time in the name, then by the
// collision number (pruning removes the oldest first but never the copy just made, the
// listing shows the newest first).
//
// Threads: every backup creates its ".part" exclusively, so two callers (or two processes) on
// one folder never write one file; the administration room's backupDB(App&, …) also keeps an
// App's own backups one at a time. The copy reads through a connection of its own: writers
// go on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brindel::db {
class DB;
}

namespace brindel::server {

struct BackupSettings {
  std::string dir;  // empty: the folder backups of the data folder
  int64_t every = 0;
  int64_t keep = 0;
};

// The settings with their defaults: folder, hours between scheduled backups (24), files kept (14).
BackupSettings backupSettingsOf(db::DB& d, const std::string& dataDir);

// Writes one backup ("brindel-YYYYMMDD-HHMMSS<suffix>.db") and prunes; the full path. The
// folder made for it is the owner's alone.
base::Result<std::string> backupDB(db::DB& d, const std::string& dataDir, const std::string& suffix);

// The hook the database layer calls before upgrading an existing database.
base::Result<void> migrationBackup(db::DB& d, const std::string& dataDir, int64_t from, int64_t to);

// Whether a file name is a finished copy's ("brindel-*.db").
bool isBackupName(std::string_view name);
// The names of the folder's finished copies (regular files only), oldest first.
std::vector<std::string> backupNames(const std::string& dir);
// Orders copy names from the oldest: by the date and time in the name, then the collision
// number (none counts as 1), then the whole name; names without a date and time come first.
bool olderBackup(std::string_view a, std::string_view b);

}  // namespace brindel::server
