#include "server/acquire/settle.h"

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/acquire/take.h"
#include "server/core/app.h"
#include "server/library/hooks.h"

namespace brindel::server {

namespace {

const console::Logger kLog{"tracking"};

}  // namespace

void filmsArrived(App& app, const std::vector<int64_t>& titles) {
  if (titles.empty()) return;
  const std::vector<int64_t> arrived = db::queryCol<int64_t>(
      *app.db,
      "SELECT w.id FROM works w WHERE w.id IN (SELECT value FROM json_each(?)) AND w.kind = 'movie' AND w.wanted = 1 "
      "AND EXISTS (SELECT 1 FROM cuts c JOIN works e ON e.cut_id = c.id AND e.kind = 'episode' "
      "JOIN slots s ON s.episode_id = e.id WHERE c.title_id = w.id AND s.copy IS NOT NULL)",
      db::jsonString(titles));
  for (int64_t film : arrived) {
    db::bestEffort(app.db->exec("UPDATE works SET wanted = 0 WHERE id = ?", film));
    db::bestEffort(app.db->exec("DELETE FROM tracking_searches WHERE work_id = ?", film));
    kLog.infof("{}: in the library, no longer wanted", logShown(workLabel(app, film, 0, 0)));
  }
}

void installSettle(App& app) { hooksOf(app).seams.filmsArrived = filmsArrived; }

}  // namespace brindel::server
