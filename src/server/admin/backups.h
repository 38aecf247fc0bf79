// The database backups an App makes of itself: one at a time, whoever asks (the "backup"
// job, the import of another server's accounts).
#pragma once

#include <string>

#include "base/error.h"

namespace brindel::server {

class App;

// backupDB of the core on the App's database and data folder, in the App's backup turn; the
// full path of the copy.
base::Result<std::string> backupDB(App& app, const std::string& suffix);

}  // namespace brindel::server
