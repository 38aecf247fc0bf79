/*
 * Keeps the stored episodes of each series' TMDB cut in step with TMDB's lists.
 * refreshEpisodeLists queues "episodes" jobs for series, in full about once a day and otherwise
 * only for incomplete ones, along with "collparts" jobs for groups. jobEpisodes passes its series
 * to syncSeries, which finishes every show and season request before it takes the series' lock and
 * opens the transaction. Inside it syncEpisodes matches stored rows to listed episodes, then
 * updates, inserts or removes them. Layouts and the reading are handled after the commit, so their
 * failure leaves the new episode rows in place.
 */
#include "server/acquire/episodelists.h"

#include <charconv>
#include <map>
#include <set>

#include "base/json.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "lang/lang.h"
#include "meta/tmdb.h"
#include "server/acquire/detail/take.h"
#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/core/memo.h"
#include "server/ident/episodes.h"
#include "server/ident/metasettings.h"
#include "server/ident/reading.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

const console::Logger& listsLog() {
  static const console::Logger l{"episodes"};
  return l;
}

// Zero becomes NULL, and so does an empty string below; syncEpisodes reads both back as 0 and "",
// which lets its comparison skip unchanged rows.
db::Value orNull(int64_t v) { return v == 0 ? db::Value() : db::Value(v); }
db::Value orNull(const std::string& v) { return v.empty() ? db::Value() : db::Value(v); }

// The year an air date begins with; 0 when it does not begin with four digits.
int64_t airYear(std::string_view air) {
  int64_t y = 0;
  if (air.size() < 4) return 0;
  auto [p, ec] = std::from_chars(air.data(), air.data() + 4, y);
  // Parsing stops at the first character that is no digit, so the end must be checked too:
  // "2024-05-01" gives 2024, while "202-05" parses 202 but stops one short and gives 0.
  return ec == std::errc() && p == air.data() + 4 ? y : 0;
}

// Compared strictly: with a last full refresh at 1000, the next is due from 87401.
constexpr int64_t kRefreshEvery = 86400;
constexpr const char* kRefreshedKey = "episodes_refreshed";

}  // namespace

// Needs the complete list of the series: a stored episode that no entry claims is deleted or loses
// its TMDB id. The result holds the season and episode numbers of the rows that lost their id in
// this call but stay because files are placed on them. Any error is returned at once, and the
// caller's transaction must then be rolled back.
base::Result<std::vector<std::pair<int64_t, int64_t>>> syncEpisodes(db::Dbtx& tx, int64_t series, int64_t cut,
                                                                    std::string_view lang,
                                                                    const std::vector<int64_t>& seasons,
                                                                    const std::vector<TmdbEp>& episodes) {
  std::set<int64_t> listed;
  for (const auto& e : episodes)
    if (e.id != 0) listed.insert(e.id);

  const std::string base = lang::base(lang);
  struct Row {
    int64_t id = 0, season = 0, episode = 0, tmdb = 0, parent = 0, runtime = 0;
    std::string air;
    std::optional<std::string> title;  // its stored title in the language, none without a row
    bool byHand = false;
    // Set when a listed episode claims the row; rows still unset after the loop are the ones TMDB
    // dropped.
    bool matched = false;
  };
  std::vector<Row> rows;
  {
    // NULLs read as 0 and "": stored empty and 0 values are NULL. In the index's order; of
    // rows sharing numbers, the one with the highest id is indexed last.
    auto q = tx.query(
        "SELECT e.id, e.season, e.episode, e.tmdb_id, e.parent_id, e.runtime, e.air_date, l.title, l.title_by_hand "
        "FROM works e LEFT JOIN localized l ON l.work_id = e.id AND l.lang = ? "
        "WHERE e.cut_id = ? AND e.kind = 'episode' ORDER BY e.season, e.episode, e.id",
        base, cut);
    if (!q) return base::fail(q.error());
    while (q->next()) {
      Row r{q->int64(0), q->int64(1), q->int64(2), q->int64(3), q->int64(4), q->int64(5), std::string(q->text(6))};
      // Keeps a missing title apart from a stored empty one: the first still needs its localized
      // row, the second may already be right.
      if (!q->isNull(7)) r.title = std::string(q->text(7));
      r.byHand = q->int64(8) != 0;
      rows.push_back(std::move(r));
    }
    // A read cut short must not pass for a short list: the rows not seen would be inserted a
    // second time.
    if (auto e = q->err()) return base::fail(*e);
  }
  std::map<int64_t, size_t> byID;
  std::map<std::pair<int64_t, int64_t>, size_t> byNumber;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each row enters one index only. A row whose id is still listed can be found by that id
    // alone, so it follows its episode to a new number and no other entry takes it. If id 10 moves
    // from 1x3 to 1x4 and a new id 12 appears at 1x3, row 10 is renumbered and 12 gets a row of
    // its own.
    if (rows[i].tmdb != 0 && listed.count(rows[i].tmdb)) byID[rows[i].tmdb] = i;
    else byNumber[{rows[i].season, rows[i].episode}] = i;
  }
  auto seasonRows = db::queryMap<int64_t, int64_t>(
      tx, "SELECT season, id FROM works WHERE cut_id = ? AND kind = 'season' AND season IS NOT NULL", cut);
  // Seasons TMDB names are kept even when they list no episode, though a season row is only
  // created below, with its first episode.
  std::set<int64_t> keep(seasons.begin(), seasons.end());

  const int64_t now = db::now();
  for (const auto& e : episodes) {
    // From here on this value counts, not TMDB's own: a title that merely numbers the episode is
    // stored as "".
    const std::string title = numberedTitle(e.title, e.episode) ? "" : e.title;
    keep.insert(e.season);
    int64_t parent = 0;
    if (auto it = seasonRows.find(e.season); it != seasonRows.end()) {
      parent = it->second;
    } else {
      auto ins = tx.exec(
          "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, ?, ?, ?)",
          series, cut, e.season, now, now);
      if (!ins) return base::fail(ins.error());
      // Remembered at once, so the season's later episodes share this row instead of inserting
      // another.
      parent = seasonRows[e.season] = ins->lastInsertId;
    }
    Row* found = nullptr;
    if (e.id != 0) {
      if (auto it = byID.find(e.id); it != byID.end()) found = &rows[it->second];
    }
    if (!found)
      if (auto it = byNumber.find({e.season, e.episode}); it != byNumber.end()) found = &rows[it->second];
    // A row serves one entry. If ids 40 and 41 are both listed as 2x5 and one stored row without
    // an id has that number, 40 claims it and 41 is inserted.
    if (found && found->matched) found = nullptr;

    const int64_t year = airYear(e.air);
    int64_t work = 0;
    if (found) {
      found->matched = true;
      work = found->id;
      // Stored empty and 0 values are NULL, read back as "" and 0: equal here is equal there.
      const bool same = found->parent == parent && found->season == e.season && found->episode == e.episode &&
                        found->air == e.air && found->runtime == e.runtime && found->tmdb == e.id;
      // The WHERE repeats the comparison in SQL, so updated_at moves only with a real change. The
      // year is in neither comparison because it follows from the air date. Season and episode are
      // bound as they are, since season 0 is a real season and must not become NULL.
      auto u = same ? base::Result<db::ExecResult>{} : tx.exec(
          "UPDATE works SET parent_id = ?1, season = ?2, episode = ?3, air_date = ?4, year = ?5, runtime = ?6, "
          "tmdb_id = ?7, updated_at = ?8 WHERE id = ?9 AND (parent_id IS NOT ?1 OR season IS NOT ?2 "
          "OR episode IS NOT ?3 OR air_date IS NOT ?4 OR runtime IS NOT ?6 OR tmdb_id IS NOT ?7)",
          parent, e.season, e.episode, orNull(e.air), orNull(year), orNull(e.runtime), orNull(e.id), now, work);
      if (!u) return base::fail(u.error());
    } else {
      auto ins = tx.exec(
          "INSERT INTO works(kind, parent_id, cut_id, season, episode, air_date, year, runtime, tmdb_id, meta_source, "
          "created_at, updated_at) VALUES ('episode', ?, ?, ?, ?, ?, ?, ?, ?, 'tmdb', ?, ?)",
          parent, cut, e.season, e.episode, orNull(e.air), orNull(year), orNull(e.runtime), orNull(e.id), now, now);
      if (!ins) return base::fail(ins.error());
      work = ins->lastInsertId;
    }
    // A title that would stay as it is (the same, or set by hand) costs no statement.
    if (found && found->title && (found->byHand || *found->title == title)) continue;
    // New episodes get a row here even for an empty title. On a conflict the condition leaves a
    // title set by hand untouched.
    auto t = tx.exec(
        "INSERT INTO localized(work_id, lang, title) VALUES (?, ?, ?) ON CONFLICT(work_id, lang) DO UPDATE SET "
        "title = excluded.title WHERE title_by_hand = 0 AND title IS NOT excluded.title",
        work, base, title);
    if (!t) return base::fail(t.error());
  }

  std::vector<std::pair<int64_t, int64_t>> kept;
  for (const auto& r : rows) {
    // Three outcomes for an unclaimed row: without a placed file it is deleted; with one and a
    // TMDB id, the id is cleared and the episode reported; with one and no id, it stays as it is.
    // A kept row is therefore reported once, and later runs can match it by number only.
    if (r.matched) continue;
    int64_t placed = 0;
    auto p = tx.queryRow(
                   "SELECT EXISTS (SELECT 1 FROM slots s JOIN placements p ON p.slot_id = s.id WHERE s.episode_id = ?)",
                   r.id)
                 .scan(placed);
    if (!p) return base::fail(p.error());
    if (!placed) {
      if (auto d = tx.exec("DELETE FROM works WHERE id = ?", r.id); !d) return base::fail(d.error());
    } else if (r.tmdb != 0) {
      if (auto u = tx.exec("UPDATE works SET tmdb_id = NULL, updated_at = ? WHERE id = ?", now, r.id); !u)
        return base::fail(u.error());
      kept.emplace_back(r.season, r.episode);
    }
  }
  // Must follow the episode deletions, which empty the seasons. A season no longer listed stays
  // while any work has it as parent, such as an episode kept for its files.
  for (const auto& [number, id] : seasonRows) {
    if (keep.count(number)) continue;
    auto d = tx.exec("DELETE FROM works WHERE id = ? AND NOT EXISTS (SELECT 1 FROM works c WHERE c.parent_id = ?)", id,
                     id);
    if (!d) return base::fail(d.error());
  }
  return kept;
}

base::Result<void> syncSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t series,
                              std::string_view arg) {
  const int64_t cut = tmdbCut(*app.db, series);
  if (cut == 0) return {};
  int64_t tmdbID = 0;
  // Empty when layouts were never stored for the series, which makes this run fetch them.
  std::optional<int64_t> layoutsAt;
  {
    std::optional<int64_t> id;
    auto r = app.db->queryRow("SELECT tmdb_id, layouts_at FROM works WHERE id = ? AND kind = 'series'", series)
                 .scan(id, layoutsAt);
    // A series deleted since the job was queued is no error: there is nothing left to do.
    if (!r) return db::isNoRows(r.error()) ? base::Result<void>{} : base::fail(r.error());
    if (!id || *id == 0) return {};
    tmdbID = *id;
  }
  const std::string language = mainLang(app);

  auto show = tmdb.tv(ctx, tmdbID, language, {});
  if (!show) return base::fail(show.error());
  std::vector<int64_t> seasons;
  std::vector<TmdbEp> episodes;
  for (const auto& brief : show->seasons) {
    seasons.push_back(brief.season_number);
    auto s = tmdb.season(ctx, tmdbID, brief.season_number, language);
    // One failed season ends the run before anything is written. With a partial list, syncEpisodes
    // would take that season's episodes for dropped ones and delete those without files.
    if (!s) return base::fail(s.error());
    for (const auto& e : s->episodes)
      episodes.push_back({brief.season_number, e.episode_number, e.id, e.runtime, e.name, e.air_date});
  }
  // Any other status stores 0, so a series that resumes is no longer marked as ended.
  const bool ended = show->status == "Ended" || show->status == "Canceled";

  std::vector<std::pair<int64_t, int64_t>> kept;
  {
    // Taken only now, so the lock is not held during the requests; it is released at the end of
    // this block, before the work on titles and layouts.
    auto held = app.seriesLocks->lock("tv:" + std::to_string(tmdbID));
    auto w = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
      auto u = tx.exec("UPDATE works SET ended = ?1 WHERE id = ?2 AND ended IS NOT ?1", ended ? 1 : 0, series);
      if (!u) return base::fail(u.error());
      auto k = syncEpisodes(tx, series, cut, language, seasons, episodes);
      if (!k) return base::fail(k.error());
      kept = std::move(*k);
      return {};
    });
    if (!w) return w;
  }
  // Comes after the commit, so that what is rebuilt from here on reads the new rows.
  forgetKept(app, {"layout:" + std::to_string(cut) + ":"});
  for (const auto& [season, episode] : kept)
    listsLog().warnf("{}: TMDB no longer lists it, kept for the files placed on it",
                     workLabel(app, series, int(season), int(episode)));

  for (int64_t season : db::queryCol<int64_t>(
           *app.db, "SELECT season FROM works WHERE cut_id = ? AND kind = 'season' AND details_at IS NOT NULL", cut))
    originalTitles(ctx, app, tmdb, series, tmdbID, season);

  // Jobs queued by refreshEpisodeLists carry an empty argument, so they fetch layouts only the
  // first time; the argument "layouts" asks for them again.
  if (!layoutsAt || arg == "layouts")
    if (auto l = storeLayouts(ctx, app, tmdb, series, tmdbID); !l) return l;
  return checkReading(ctx, app, series);
}

base::Result<void> jobEpisodes(App& app, const base::Context& ctx, Job& job) {
  if (tmdbCut(*app.db, job.ref) == 0) return {};
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) {
    std::optional<int64_t> id;
    auto r = app.db->queryRow("SELECT tmdb_id FROM works WHERE id = ? AND kind = 'series'", job.ref).scan(id);
    // Without a TMDB id a key would change nothing, so the job ends instead of being put off.
    if (!r || !id || *id == 0) return {};
    // Put off for 21600 seconds, six hours, since the key may be entered meanwhile.
    return base::fail(errLater("TMDB key not configured", std::chrono::seconds(21600)));
  }
  return syncSeries(ctx, app, *tmdb, job.ref, job.arg);
}

void refreshEpisodeLists(App& app) {
  int64_t last = 0;
  base::Json stored;
  // A missing or non-numeric setting leaves 0, which makes the refresh a full one.
  if (db::getSetting(*app.db, kRefreshedKey, stored) && stored.is_number()) last = stored.get<int64_t>();
  const int64_t now = jobNow(app);
  const bool full = now - last > kRefreshEvery;
  // Between full refreshes only series lacking something are queued: no layouts stored yet, or no
  // episode with a TMDB id in their TMDB cut.
  auto series = db::queryCol<int64_t>(
      *app.db,
      full ? "SELECT id FROM works WHERE kind = 'series' AND tmdb_id IS NOT NULL ORDER BY id"
           : "SELECT w.id FROM works w WHERE w.kind = 'series' AND w.tmdb_id IS NOT NULL AND (w.layouts_at IS NULL "
             "OR NOT EXISTS (SELECT 1 FROM works e JOIN cuts c ON c.id = e.cut_id WHERE c.title_id = w.id "
             "AND c.origin = 'tmdb' AND e.kind = 'episode' AND e.tmdb_id IS NOT NULL)) "
             "ORDER BY w.id");
  auto groups = db::queryCol<int64_t>(
      *app.db,
      full ? "SELECT id FROM groups WHERE tmdb_collection IS NOT NULL ORDER BY id"
           : "SELECT g.id FROM groups g WHERE g.tmdb_collection IS NOT NULL AND NOT EXISTS "
             "(SELECT 1 FROM tmdb_collection_parts p WHERE p.group_id = g.id) ORDER BY g.id");
  if (auto s = enqueueMany(app, "episodes", series, "", 30); !s) {
    db::bestEffort(s);
    return;
  }
  // The full refresh's time goes with the collections' last batch, so that a refresh that
  // failed on the way is done again in full.
  std::vector<db::TxWork> last_;
  if (full)
    last_.push_back([now](db::Tx& tx) -> base::Result<void> { return db::setSetting(tx, kRefreshedKey, base::Json(now)); });
  // A full refresh goes on even without groups, because the call below also carries the write of
  // its time.
  if (groups.empty() && !full) return;
  db::bestEffort(enqueueMany(app, "collparts", groups, "", 30, last_));
}

}  // namespace brindel::server
