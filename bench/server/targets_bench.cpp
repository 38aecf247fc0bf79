// The search targets and the episode lists, two figures. A small driver.
//
// 1. trackingTargets on a generated library of 20 000 titles (1 000 wanted films without copy,
//    300 followed series of 100 episodes each, 30 000 episode rows, some seasons complete, some
//    half missing, some still airing) against the two reads it rests on (the wanted films and
//    missingOf's episode read) run by the sqlite3 program on a copy in the same run, its start
//    included (aim: <= 1.5 x). Median of 7 runs each.
// 2. The episode list's sync of a 500-episode series where nothing changed (syncEpisodes in
//    one transaction) against the same number of localized upserts alone in one transaction
//    (aim: <= 1.3 x). Best of 15 runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "run_tool.h"
#include "server/acquire/episodelists.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/detail/targets.h"
#include "server/core/app.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;

// Fractional milliseconds, so a run shorter than one millisecond still counts as more than zero.
double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Keeps the shortest of the runs, the one least disturbed by other load. The start value 1e30 only
// has to exceed any real time; with zero runs it would be returned as it is.
double best(int runs, const std::function<void()>& f) {
  double b = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    b = std::min(b, millis(Clock::now() - t0));
  }
  return b;
}

// Here f measures itself and returns its figure, unlike in best, so work done around the timed
// part stays out. Needs at least one run; seven runs give the fourth value in order, and an even
// number would give the upper of the two middle ones.
double median(int runs, const std::function<double()>& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) v.push_back(f());
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A failed step ends the whole program with status 1, since a figure taken over a half-made
// library would mean nothing.
void must(const base::Result<void>& r, const char* what) {
  if (r) return;
  std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
  std::exit(1);
}

// 18 700 films (1 000 wanted without copy, the others with a copy), 1 000 other series
// without episodes, 300 followed series of 5 seasons of 20 episodes: seasons 1-2 held,
// season 3 missing 5 episodes, season 4 missing entirely, season 5 half aired.
void library(server::App& app) {
  // One transaction holds the whole library, so the many thousand inserts share a single commit.
  // Any error returned inside comes out through inTx and stops the program in must.
  must(db::inTx(*app.db,
                [&](db::Tx& tx) -> base::Result<void> {
                  // Shared by every call of copyOn, it gives each copy a fingerprint of its own:
                  // fp1, fp2 and so on.
                  int64_t fp = 0;
                  // Gives an episode a copy: a source file, a media row under the same
                  // fingerprint, then the slot of this cut's version pointing at that media. Films
                  // take this path too, through the episode of their cut.
                  auto copyOn = [&](const server::NewCut& c, int64_t episode) -> base::Result<void> {
                    const std::string name = "fp" + std::to_string(++fp);
                    if (auto r = tx.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", name); !r)
                      return base::fail(r.error());
                    auto m = tx.exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", name);
                    if (!m) return base::fail(m.error());
                    // A slot alone does not make an episode held. The reads below test slots.copy
                    // for NOT NULL, so the update that follows is what counts.
                    auto slot = server::ensureSlot(tx, c.version, episode);
                    if (!slot) return base::fail(slot.error());
                    if (auto r = tx.exec("UPDATE slots SET copy = ? WHERE id = ?", m->lastInsertId, *slot); !r)
                      return base::fail(r.error());
                    return {};
                  };
                  // Adds a work with its French title and its first cut. Callers pass separate
                  // ranges of i, which is also the tmdb_id: 1 to 18700 for films, from 100001 for
                  // the plain series, from 200001 for the followed ones.
                  auto title = [&](const char* kind, int i, int wanted, int followed) -> base::Result<server::NewCut> {
                    auto w = tx.exec(
                        "INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, wanted, followed, "
                        "created_at, updated_at) VALUES (?, ?, ?, 'en', 2000, 45, ?, ?, 0, 0)",
                        kind, i, std::string(kind) + " " + std::to_string(i), wanted, followed);
                    if (!w) return base::fail(w.error());
                    const int64_t id = w->lastInsertId;
                    if (auto l = tx.exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', ?)", id,
                                         "Titre " + std::to_string(i));
                        !l)
                      return base::fail(l.error());
                    return server::newCut(tx, id, "tmdb", true, "");
                  };
                  // With the 1,000 plain and 300 followed series below, these films make up the
                  // 20,000 titles. Films 1 to 1000 are wanted and get no copy, so the film read
                  // finds exactly those.
                  for (int i = 1; i <= 18700; ++i) {
                    const bool wanted = i <= 1000;
                    auto c = title("movie", i, wanted ? 1 : 0, 0);
                    if (!c) return base::fail(c.error());
                    if (!wanted)
                      if (auto r = copyOn(*c, server::cutEpisode(tx, c->cut)); !r) return r;
                  }
                  // Neither followed nor given episodes, these series only add rows that the reads
                  // have to pass over.
                  for (int i = 1; i <= 1000; ++i)
                    if (auto c = title("series", 100000 + i, 0, 0); !c) return base::fail(c.error());
                  for (int i = 1; i <= 300; ++i) {
                    auto c = title("series", 200000 + i, 0, 1);
                    if (!c) return base::fail(c.error());
                    // title returns the cut and not the work's id, so the series is looked up
                    // again through the cut; the seasons need it as their parent.
                    int64_t series = 0;
                    if (auto r = tx.queryRow("SELECT title_id FROM cuts WHERE id = ?", c->cut).scan(series); !r)
                      return base::fail(r.error());
                    for (int s = 1; s <= 5; ++s) {
                      auto season = tx.exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                                            "VALUES ('season', ?, ?, ?, 0, 0)",
                                            series, c->cut, s);
                      if (!season) return base::fail(season.error());
                      for (int e = 1; e <= 20; ++e) {
                        // The year 2999 keeps an episode in the future whatever day the bench
                        // runs: in season 5, episode 10 has aired and episode 11 has not.
                        const std::string air = s < 5 || e <= 10 ? "2015-01-01" : "2999-01-01";
                        // The tmdb_id stays unique among these episodes: series 1 ends at 1520
                        // (season 5, episode 20) and series 2 starts at 2101.
                        auto ep = tx.exec(
                            "INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, runtime, "
                            "created_at, updated_at) VALUES ('episode', ?, ?, ?, ?, ?, ?, 44, 0, 0)",
                            season->lastInsertId, c->cut, s, e, i * 1000 + s * 100 + e, air);
                        if (!ep) return base::fail(ep.error());
                        // Each series holds 55 of its 100 episodes (40 in seasons 1 and 2, 15 in
                        // season 3). Of the other 45, 35 have aired: 5 in season 3, 20 in season 4
                        // and 10 in season 5.
                        const bool held = s <= 2 || (s == 3 && e > 5);
                        if (held)
                          if (auto r = copyOn(*c, ep->lastInsertId); !r) return r;
                      }
                    }
                  }
                  return {};
                }),
       "the library");
}

void trackingFigure() {
  brindel::testing::TempApp t("targets-bench");
  server::App& app = *t.app;
  library(app);
  // Written once the library is committed, so the tool reads the same rows from a file of its own
  // while the app keeps its database open.
  const std::string copy = (t.dir / "copy.db").string();
  if (auto r = app.db->exec("VACUUM INTO ?", copy); !r) {
    std::fprintf(stderr, "the copy: %s\n", r.error().message().c_str());
    std::exit(1);
  }
  // The two reads as the server makes them, the followed series' ids inlined.
  const std::string today = server::localToday(app);
  // Both statements go to one sqlite3 process, so its start is paid once per run. The followed
  // series are picked by a subquery; the second read returns a row for each of their 30,000
  // episodes, held or not.
  const std::string reads =
      "SELECT w.id FROM works w WHERE w.kind = 'movie' AND w.wanted = 1 AND NOT EXISTS (SELECT 1 FROM cuts c "
      "JOIN works e ON e.cut_id = c.id JOIN slots s ON s.episode_id = e.id WHERE c.title_id = w.id "
      "AND s.copy IS NOT NULL) ORDER BY w.id;\n"
      "SELECT c.title_id, e.season, e.episode, COALESCE(e.air_date, ''), "
      "EXISTS (SELECT 1 FROM slots s WHERE s.episode_id = e.id AND s.copy IS NOT NULL), "
      "EXISTS (SELECT 1 FROM wanted_ignored g WHERE g.work_id IN (e.id, e.parent_id, c.title_id)) "
      "FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.origin = 'tmdb' AND e.kind = 'episode' AND e.season > 0 "
      "AND c.title_id IN (SELECT id FROM works WHERE kind = 'series' AND followed = 1) "
      "ORDER BY c.title_id, e.season, e.episode;\n";

  // Set again by each timed run; the last count is the one printed.
  size_t targets = 0;
  (void)server::trackingTargets(app);  // the layouts' memo filled, as in a running server
  const double tracking = median(7, [&] {
    auto t0 = Clock::now();
    targets = server::trackingTargets(app).size();
    return millis(Clock::now() - t0);
  });
  // The duration comes from timeTool itself, so only the conversion to milliseconds happens here.
  const double tool = median(7, [&] { return millis(brindel::benchkit::timeTool({"sqlite3", copy, reads})); });
  std::printf("trackingTargets, 20 000 titles (%zu targets): %.2f ms; sqlite3's two reads: %.2f ms; ratio %.2f "
              "(aim <= 1.5)\n",
              targets, tracking, tool, tool > 0 ? tracking / tool : 0.0);
}

// Works on a fresh database holding a single series, so the large library has no part in this
// figure.
void syncFigure() {
  brindel::testing::TempApp t("targets-bench");
  server::App& app = *t.app;
  auto id = app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at) "
                         "VALUES ('series', 1, 'Bench', 0, 0)");
  const int64_t series = id->lastInsertId;
  const int64_t cut = server::newCut(*app.db, series, "tmdb", true, "")->cut;
  std::vector<int64_t> seasons;
  // Filled season by season, 20 of 25 episodes, with ids from 1001 to 20025. The order matters, as
  // the upserts below pair these entries with the rows by index.
  std::vector<server::TmdbEp> eps;
  for (int s = 1; s <= 20; ++s) {
    seasons.push_back(s);
    for (int e = 1; e <= 25; ++e)
      eps.push_back({s, e, s * 1000 + e, 45, "Episode title " + std::to_string(s) + "." + std::to_string(e),
                     "2010-01-01"});
  }
  // Opens and commits its own transaction on each call, as upserts does, so that cost is on both
  // sides of the ratio.
  auto sync = [&] {
    must(db::inTx(*app.db,
                  [&](db::Tx& tx) -> base::Result<void> {
                    auto k = server::syncEpisodes(tx, series, cut, "en", seasons, eps);
                    if (!k) return base::fail(k.error());
                    return {};
                  }),
         "the sync");
  };
  // This unmeasured call creates the episodes; the timed ones then receive the same list and find
  // nothing to change.
  sync();  // the rows exist from here on
  // Sorted by id so that rows[i] is the episode of eps[i], which holds as long as the sync inserts
  // in list order. Otherwise the upserts would write other titles, and the next sync would have
  // changes to make.
  std::vector<int64_t> rows;
  for (auto& r : db::rowsOf(*app.db, "SELECT id FROM works WHERE cut_id = ? AND kind = 'episode' ORDER BY id", cut))
    rows.push_back(r.int64(0));
  auto upserts = [&] {
    must(db::inTx(*app.db,
                  [&](db::Tx& tx) -> base::Result<void> {
                    for (size_t i = 0; i < rows.size(); ++i) {
                      // The row exists with the same title, so the conflict branch is taken and
                      // its WHERE stops the write. What is timed is the lookup and the comparison,
                      // not an update.
                      auto r = tx.exec(
                          "INSERT INTO localized(work_id, lang, title) VALUES (?, ?, ?) ON CONFLICT(work_id, lang) DO "
                          "UPDATE SET title = excluded.title WHERE title_by_hand = 0 AND title IS NOT excluded.title",
                          rows[i], "en", eps[i].title);
                      if (!r) return base::fail(r.error());
                    }
                    return {};
                  }),
         "the upserts");
  };
  // Alternated, so that both see the same state of the machine.
  double s = 1e30, u = 1e30;
  // best runs each side once per round, and the minimum over the 15 rounds is kept here.
  for (int i = 0; i < 15; ++i) {
    s = std::min(s, best(1, sync));
    u = std::min(u, best(1, upserts));
  }
  std::printf("syncEpisodes, 500 episodes unchanged: %.2f ms; 500 localized upserts: %.2f ms; ratio %.2f (aim <= 1.3)\n",
              s, u, s / u);
}

}  // namespace

// The aims are printed and not enforced: a ratio above them still ends with status 0.
int main() {
  trackingFigure();
  syncFigure();
  return 0;
}
