// The episode lists of the series known from TMDB: the job "episodes" brings a series' TMDB cut
// in line with TMDB's seasons and episodes (adding, renumbering, updating, deleting the rows, or
// unlinking those that still carry files), records whether the series has ended, imports its
// layouts and runs its reading check; the hourly refresh queues that job for the series due.
//
// Threads: the job runs in the lane "identify". TMDB is read before anything is written; the
// sync's transaction is taken under the series' key lock "tv:" + TMDB id (seriesLocks), the one
// identification's ensureEpisode holds, so the two never make one episode twice.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/db.h"

namespace brindel::meta {
class TMDB;
}

namespace brindel::server {

class App;
struct Job;

// One TMDB episode as the job reads it: season is the number of the season entry TMDB lists it
// under; id, runtime (minutes) 0 and air ("YYYY-MM-DD") empty when TMDB gives none.
struct TmdbEp {
  int64_t season = 0;
  int64_t episode = 0;
  int64_t id = 0;
  int64_t runtime = 0;
  std::string title;
  std::string air;
};

// Brings the cut's season and episode rows in line with TMDB's list, inside the transaction:
// rows found by TMDB id, else by (season, episode); changed rows updated, new ones inserted, the
// titles upserted for lang (kept when set by hand; an episode word with its own number written
// as ""; one stored as it would be written is left without a statement); unlisted rows deleted when no file is placed on them, else unlinked (tmdb_id NULL);
// seasons left without rows and not listed deleted. The (season, episode) of the rows unlinked
// by this call; the first database error.
base::Result<std::vector<std::pair<int64_t, int64_t>>> syncEpisodes(db::Dbtx& tx, int64_t series, int64_t cut,
                                                                    std::string_view lang,
                                                                    const std::vector<int64_t>& seasons,
                                                                    const std::vector<TmdbEp>& episodes);

// The work of the job "episodes" on the series (ref): success doing nothing without a TMDB cut
// or TMDB id; errLater "TMDB key not configured" (6 h) without a client; a TMDB error on the
// series or any season fails it with nothing written. The reading check's result is its own.
base::Result<void> syncSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series,
                              std::string_view arg);
base::Result<void> jobEpisodes(App& app, const base::Context& ctx, Job& job);

// Queues "episodes" (priority 30) for every TMDB series and "collparts" (priority 30) for
// every TMDB collection group when the last full refresh ("episodes_refreshed") is more than
// 24 h old, then writes the setting with the collections' last batch; within 24 h only for the
// series without layouts or without an episode row with a TMDB id, and the collection groups
// without parts. Failures are logged; a failed series batch queues no collections.
void refreshEpisodeLists(App& app);

// Registers the handler of "episodes" and sets the hourly sweep's seam and the retake's
// (an "episodes" job with the arg "layouts", priority 1).
void installEpisodeLists(App& app);

}  // namespace brindel::server
