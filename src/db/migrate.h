// The schema's numbered migrations (the settings table's reads and writes: db/settings.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"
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
// backs an older one up through the options' beforeUpgrade, runs each newer file in a
// transaction of its own and records it, then compacts (telling onCompact) when a file asked
// for it. The options' migrations are not read: the files are given.
Result<void> migrate(std::shared_ptr<Pool> writer, const std::string& path, const base::EmbeddedFS& files,
                     const OpenOptions& opts = {});

}  // namespace brindel::db
