/*
 * Refreshes one film or series from TMDB: it lifts the by-hand marks if forced, imports again
 * unless the work is marked by hand, then clears its mediadb columns and queues a mediadb job. No
 * transaction spans these steps, so a failure returns at once and leaves the earlier ones in
 * place. A missing title, one of another kind or one without a TMDB id counts as success with
 * nothing done.
 */
#include "server/admin/detail/retake.h"

#include "server/admin/detail/admin.h"

#include <string>

#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "server/core/app.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"

namespace brindel::server {

namespace {

// The by-hand marks of the title and of its texts in every language.
base::Result<void> clearByHand(App& app, int64_t id) {
  // One transaction covers both tables, so a failure cannot leave the work unmarked while its
  // texts stay marked.
  return inTx(app, [id](db::Tx& tx) -> base::Result<void> {
    if (auto r = tx.exec("UPDATE works SET rating_by_hand = 0, tmdb_by_hand = 0 WHERE id = ?", id); !r)
      return base::fail(r.error());
    if (auto r = tx.exec("UPDATE localized SET title_by_hand = 0, overview_by_hand = 0, tagline_by_hand = 0 "
                         "WHERE work_id = ?",
                         id);
        !r)
      return base::fail(r.error());
    return {};
  });
}

// TMDB's data again, for a title whose information was not changed by hand.
base::Result<void> importAgain(const base::Context& ctx, App& app, int64_t id, const std::string& kind, int64_t tmdbId) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(errNoTMDBKey());
  if (kind == "series") {
    auto imported = importSeries(ctx, app, *tmdb, tmdbId, true);
    // The episode layouts follow the series' new facts, whatever the import gave.
    if (auto& layouts = adminSeams(app).episodeLayouts) layouts(app, id);
    if (!imported) return base::fail(imported.error());
    return {};
  }
  auto imported = importMovie(ctx, app, *tmdb, tmdbId, true);
  if (!imported) return base::fail(imported.error());
  return {};
}

}  // namespace

base::Result<void> retake(const base::Context& ctx, App& app, int64_t titleId, bool force) {
  std::string kind;
  int64_t tmdbId = 0;
  // COALESCE turns a null tmdb_id into 0, which the test below treats as not identified.
  auto found = app.db->queryRow("SELECT kind, COALESCE(tmdb_id, 0) FROM works WHERE id = ? AND kind IN ('movie', 'series')",
                                titleId)
                   .scan(kind, tmdbId);
  if (!found) {
    if (db::isNoRows(found.error())) return {};
    return base::fail(found.error());
  }
  if (tmdbId <= 0) return {};

  // Force acts only by lifting the marks: the read below then finds 0 and the import runs, so this
  // must come before that read.
  if (force)
    if (auto r = clearByHand(app, titleId); !r) return r;

  int64_t byHand = 0;
  if (auto r = app.db->queryRow("SELECT tmdb_by_hand FROM works WHERE id = ?", titleId).scan(byHand); !r) {
    if (db::isNoRows(r.error())) return {};  // deleted meanwhile
    return base::fail(r.error());
  }
  if (byHand == 0)
    if (auto r = importAgain(ctx, app, titleId, kind, tmdbId); !r) return r;

  // Also reached when the import was skipped for a by-hand title; a failed import returns before
  // it and leaves these columns as they were.
  if (auto r = app.db->exec("UPDATE works SET mediadb_state = NULL, mediadb_sheet = NULL, mediadb_embedding = NULL "
                            "WHERE id = ?",
                            titleId);
      !r)
    return base::fail(r.error());
  // One pending "now" job serves every retake of a batch.
  auto queued = enqueue(app, "mediadb", 0, "now", 1);
  if (!queued) return base::fail(queued.error());
  return {};
}

base::Result<void> jobRetake(App& app, const base::Context& ctx, Job& job) {
  return retake(ctx, app, job.ref, job.arg == "force");
}

}  // namespace brindel::server
