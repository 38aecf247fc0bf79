/*
 * Gives access to the hourly sweep's seams, which needs installHourly to have run, and purges due
 * trash, files first and rows after.
 */
#include "server/core/hourly.h"

#include <cerrno>
#include <unistd.h>

#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"

namespace brindel::server {

HourlySeams& hourlySeams(App& app) { return app.upkeep->seams; }

void purgeTrash(App& app, int64_t now) {
  std::vector<int64_t> gone;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, trash_path FROM trash WHERE purge_after <= ? ORDER BY id", now)) {
    int64_t id = 0;
    std::string path;
    if (!r.scan(id, path)) continue;
    // A file already missing counts as deleted; otherwise its row would come back every hour.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) gone.push_back(id);
  }
  if (gone.empty()) return;
  db::bestEffort(app.db->exec("DELETE FROM trash WHERE id IN (SELECT value FROM json_each(?))", db::jsonString(gone)));
}

}  // namespace brindel::server
