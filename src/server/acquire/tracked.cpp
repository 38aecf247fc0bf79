#include "server/acquire/tracked.h"

#include <fmt/format.h>

#include "console/console.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/acquire/seams.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/model.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

const console::Logger kLog{"tracking"};

// A watch rule by taste brought the series (a match of any state).
bool broughtByTaste(App& app, int64_t tmdbID) {
  int64_t n = 0;
  if (!app.db->queryRow("SELECT COUNT(*) FROM watch_matches WHERE kind = 'series' AND tmdb_id = ? AND via = 'taste'",
                        tmdbID)
           .scan(n))
    return false;
  return n > 0;
}

// The seasons after the first of a series a taste rule brought are set aside: a season row
// made in its TMDB cut where it has none, and put into wanted_ignored. TMDB's failure is the
// error; the writes are best effort.
base::Result<void> setLaterSeasonsAside(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series,
                                        int64_t tmdbID) {
  const auto langs = metaSettings(app).langs;
  auto show = tmdb.tv(ctx, tmdbID, langs.empty() ? "en" : langs.front(), {});
  if (!show) return base::fail(show.error());
  const int64_t cut = tmdbCut(*app.db, series);
  for (const auto& s : show->seasons) {
    if (s.season_number <= 1) continue;
    int64_t row = 0;
    if (!app.db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = ?", cut,
                          s.season_number)
             .scan(row)) {
      const int64_t now = db::now();
      auto ins = app.db->exec(
          "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, ?, ?, ?)",
          series, cut, s.season_number, now, now);
      if (!ins) {
        db::bestEffort(ins);
        continue;
      }
      row = ins->lastInsertId;
    }
    db::bestEffort(app.db->exec("INSERT OR IGNORE INTO wanted_ignored(work_id) VALUES (?)", row));
  }
  return {};
}

base::Result<int64_t> followSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID) {
  auto id = importSeries(ctx, app, tmdb, tmdbID, true);
  if (!id) return base::fail(id.error());
  if (broughtByTaste(app, tmdbID))
    if (auto aside = setLaterSeasonsAside(ctx, app, tmdb, *id, tmdbID); !aside) return base::fail(aside.error());
  if (auto up = app.db->exec("UPDATE works SET followed = 1 WHERE id = ?", *id); !up) return base::fail(up.error());
  forgetKept(app, {"series "});
  return *id;
}

base::Result<int64_t> wantFilm(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID) {
  auto id = importMovie(ctx, app, tmdb, tmdbID, true);
  if (!id) return base::fail(id.error());
  auto up = app.db->exec(
      "UPDATE works SET wanted = NOT EXISTS (SELECT 1 FROM cuts c JOIN works e ON e.cut_id = c.id AND e.kind = 'episode' "
      "JOIN slots s ON s.episode_id = e.id WHERE c.title_id = works.id AND s.copy IS NOT NULL) WHERE id = ?",
      *id);
  if (!up) return base::fail(up.error());
  return *id;
}

}  // namespace

base::Result<int64_t> addWanted(const base::Context& ctx, App& app, std::string_view kind, int64_t tmdbID) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(http::errStatus(409, "the TMDB key is missing"));
  const bool series = kind == "tv" || kind == "series";
  auto id = series ? followSeries(ctx, app, *tmdb, tmdbID) : wantFilm(ctx, app, *tmdb, tmdbID);
  if (!id) return id;
  refreshSearch(app, *id);
  if (auto& soon = acqSeams(app).trackingSoon) soon(app);
  return *id;
}

}  // namespace brindel::server
