// The database backups as jobs and routes: the job kind "backup", the hourly trigger, and
// the listing, settings, backup-now and download routes (apiBackups, which apiMaintenance registers).
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace brindel::http {
class Mux;
}

namespace brindel::server {

class App;
struct Job;

// The handler of "backup": one copy of the App's database in the App's backup turn.
base::Result<void> jobBackup(App& app, const base::Context& ctx, Job& job);
// The hourly trigger: a "backup" job of priority 30 once `every` hours have passed since the
// last finished copy (a pending one absorbs later triggers).
void scheduledBackup(App& app);
// The answer of GET /api/admin/backups.
base::Json backupListing(App& app);
// The backup routes: the listing, the settings, a backup now, the download of a copy.
void apiBackups(App& app, http::Mux& mux);

}  // namespace brindel::server
