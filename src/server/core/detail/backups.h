// Database backups: copies of brindel.db in the backup folder, pruned to a number kept,
// and the copy made before a schema upgrade.
#pragma once

#include <cstdint>
#include <string>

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

// Writes one backup ("brindel-YYYYMMDD-HHMMSS<suffix>.db") and prunes; the full path.
base::Result<std::string> backupDB(db::DB& d, const std::string& dataDir, const std::string& suffix);

// The hook the database layer calls before upgrading an existing database.
base::Result<void> migrationBackup(db::DB& d, const std::string& dataDir, int64_t from, int64_t to);

}  // namespace brindel::server
