/*
 * Puts titles under tracking and reads back how they stand. addWanted imports a film or series
 * from TMDB, sets its wanted or followed flag, then refreshes the search index and nudges the
 * tracker through a seam. wantedFound and unwantedFound carry such a choice over to the watch
 * matches. The rest builds the sheet: trackedTitles joins works with labels, posters, missing
 * episodes, grabs and release verdicts, and the field tables turn the results into JSON.
 */
#include "server/acquire/detail/tracked.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/fspath.h"
#include "base/jsonfields.h"
#include "console/console.h"
#include "db/collate.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/acquire/acquire.h"
#include "server/acquire/detail/log.h"
#include "server/acquire/seams.h"
#include "server/acquire/detail/take.h"
#include "server/acquire/watch.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/titlelabels.h"
#include "server/ident/metasettings.h"
#include "server/ident/tmdbimport.h"
#include "server/indexers/releases.h"
#include "server/indexers/wanted.h"
#include "server/jobs/model.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {


// A watch rule by taste brought the series (a match of any state).
bool broughtByTaste(App& app, int64_t tmdbID) {
  // A failed read counts as no match, so the series is then followed with all its seasons.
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
  // TMDB is asked before the first write, so its failure leaves no season half set aside.
  auto show = tmdb.tv(ctx, tmdbID, mainLang(app), {});
  if (!show) return base::fail(show.error());
  const int64_t cut = tmdbCut(*app.db, series);
  for (const auto& s : show->seasons) {
    // Season 1 stays wanted, and season 0, TMDB's specials, is left as it is.
    if (s.season_number <= 1) continue;
    int64_t row = 0;
    if (!app.db->queryRow("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = ?", cut,
                          s.season_number)
             .scan(row)) {
      const int64_t now = db::now();
      auto ins = app.db->exec(
          "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, ?, ?, ?)",
          series, cut, s.season_number, now, now);
      // Without a row there is no id to put into wanted_ignored, so this season is skipped and the
      // others still get their turn.
      if (!ins) {
        db::bestEffort(ins);
        continue;
      }
      row = ins->lastInsertId;
    }
    // OR IGNORE lets the same series be added again without failing on seasons already set aside.
    db::bestEffort(app.db->exec("INSERT OR IGNORE INTO wanted_ignored(work_id) VALUES (?)", row));
  }
  return {};
}

base::Result<int64_t> followSeries(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID) {
  auto id = importSeries(ctx, app, tmdb, tmdbID, true);
  if (!id) return base::fail(id.error());
  // Later seasons are set aside before followed is set. seriesTargets picks up followed series, so
  // the other order would leave a moment in which those seasons could be searched. If TMDB fails
  // here, the series stays imported but this call doesn't follow it.
  if (broughtByTaste(app, tmdbID))
    if (auto aside = setLaterSeasonsAside(ctx, app, tmdb, *id, tmdbID); !aside) return base::fail(aside.error());
  if (auto up = app.db->exec("UPDATE works SET followed = 1 WHERE id = ?", *id); !up) return base::fail(up.error());
  forgetKept(app, {"series "});
  return *id;
}

base::Result<int64_t> wantFilm(const base::Context& ctx, App& app, meta::TMDB& tmdb, int64_t tmdbID) {
  auto id = importMovie(ctx, app, tmdb, tmdbID, true);
  if (!id) return base::fail(id.error());
  // The flag is computed in the same statement: NOT EXISTS yields 1 when no slot in any cut of the
  // film holds a copy and 0 otherwise, so adding a film that is already held doesn't make it
  // wanted.
  auto up = app.db->exec(
      "UPDATE works SET wanted = NOT EXISTS (SELECT 1 FROM cuts c JOIN works e ON e.cut_id = c.id AND e.kind = 'episode' "
      "JOIN slots s ON s.episode_id = e.id WHERE c.title_id = works.id AND s.copy IS NOT NULL) WHERE id = ?",
      *id);
  if (!up) return base::fail(up.error());
  return *id;
}

}  // namespace

// Both "tv" and "series" follow a series, and any other kind is handled as a film. The id returned
// is that of the local work, not the TMDB id. Without a TMDB client nothing is imported.
base::Result<int64_t> addWanted(const base::Context& ctx, App& app, std::string_view kind, int64_t tmdbID) {
  auto tmdb = tmdbOf(app).client();
  if (!tmdb) return base::fail(errNoTMDBKey());
  const bool series = kind == "tv" || kind == "series";
  auto id = series ? followSeries(ctx, app, *tmdb, tmdbID) : wantFilm(ctx, app, *tmdb, tmdbID);
  if (!id) return id;
  refreshSearch(app, *id);
  // The seam may be unset, in which case the title simply waits for the tracker's own schedule.
  if (auto& soon = acqSeams(app).trackingSoon) soon(app);
  return *id;
}

namespace {

// The watch matches of the titles' kinds and TMDB ids: the condition of a move.
constexpr std::string_view kMatchesOfWorks =
    "EXISTS (SELECT 1 FROM works w WHERE w.id IN (SELECT value FROM json_each(?5)) AND w.kind = watch_matches.kind "
    "AND w.tmdb_id = watch_matches.tmdb_id)";

void moveMatches(App& app, const std::vector<int64_t>& works, MatchState to, std::initializer_list<MatchState> from) {
  if (works.empty()) return;
  // In the condition, ?5 stands for the JSON array of work ids passed last. Its number has to stay
  // in step with the values matchesTo binds before it.
  auto moved = matchesTo(app, to, false, from, kMatchesOfWorks, db::jsonString(works));
  // Callers get no result, so a failure here doesn't undo or stop the change that led to the move.
  if (!moved) db::bestEffort(moved.error());
}

}  // namespace

// Matches in a state outside this list are left as they are.
void wantedFound(App& app, const std::vector<int64_t>& works) {
  moveMatches(app, works, "wanted", {"proposed", "waiting", "ignored"});
}

// Only matches that stand at "wanted" move, so one still "proposed" keeps its state when its title
// is no longer wanted.
void unwantedFound(App& app, const std::vector<int64_t>& works) { moveMatches(app, works, "ignored", {"wanted"}); }

// ---- The sheet ----------------------------------------------------------------------------------

namespace {
// The quoted names are the JSON keys. A member can be renamed freely, but a changed key changes
// what readers of the output receive.
constexpr base::Fields kFilmCopy{
    base::field("version", &FilmCopy::version),
    base::omitEmpty("main", &FilmCopy::main),
    base::field("file", &FilmCopy::file),
    base::field("size", &FilmCopy::size),
    base::ifSet("measure", &FilmCopy::measure),
    base::omitEmpty("serves", &FilmCopy::serves)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const FilmCopy& c) { kFilmCopy.write(j, c); }

namespace {
// Some keys differ from their members: work is written as "work_id" and automatic as "auto", which
// C++ reserves as a keyword.
constexpr base::Fields kGrabItem{
    base::field("id", &GrabItem::id),
    base::field("work_id", &GrabItem::work),
    base::field("label", &GrabItem::label),
    base::omitEmpty("season", &GrabItem::season),
    base::field("episodes", &GrabItem::episodes),
    base::field("reason", &GrabItem::reason),
    base::field("release", &GrabItem::release),
    base::omitEmpty("indexer", &GrabItem::indexer),
    base::field("size", &GrabItem::size),
    base::omitEmpty("auto", &GrabItem::automatic),
    base::field("state", &GrabItem::state),
    base::omitEmpty("detail", &GrabItem::detail),
    base::field("at", &GrabItem::at),
    base::omitEmpty("torrent", &GrabItem::torrent),
    base::ifSet("quality", &GrabItem::quality),
    base::omitEmpty("progress", &GrabItem::progress)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const GrabItem& g) { kGrabItem.write(j, g); }

void to_json(nlohmann::ordered_json& j, const SearchLayouts& s) {
  // Starting from an object and assigning chosen first fixes the key order, as ordered_json keeps
  // insertion order. The options array is written even when it is empty.
  j = nlohmann::ordered_json::object();
  j["chosen"] = s.chosen;
  auto options = nlohmann::ordered_json::array();
  for (const auto& o : s.options)
    options.push_back({{"id", o.id}, {"name", o.name}, {"episodes", o.episodes}, {"complete", o.complete}});
  j["options"] = std::move(options);
}

namespace {
// One table serves both kinds. copies is filled for films and search for the rest, and
// trackedTitles decides which.
constexpr base::Fields kTrackedTitle{
    base::field("id", &TrackedTitle::id),
    base::field("kind", &TrackedTitle::kind),
    base::omitEmpty("tmdb_id", &TrackedTitle::tmdb),
    base::field("title", &TrackedTitle::title),
    base::omitEmpty("year", &TrackedTitle::year),
    base::omitEmpty("poster", &TrackedTitle::poster),
    base::omitEmpty("followed", &TrackedTitle::followed),
    base::omitEmpty("wanted", &TrackedTitle::wanted),
    base::omitEmpty("locked", &TrackedTitle::locked),
    base::omitEmpty("profile", &TrackedTitle::profile),
    base::omitEmpty("copies", &TrackedTitle::copies),
    base::omitEmpty("missing", &TrackedTitle::missing),
    base::omitEmpty("grabs", &TrackedTitle::grabs),
    base::omitEmpty("last_search", &TrackedTitle::lastAt),
    base::omitEmpty("next_search", &TrackedTitle::nextAt),
    base::field("found", &TrackedTitle::found),
    base::field("fits", &TrackedTitle::fits),
    base::ifSet("why", &TrackedTitle::why),
    base::omitEmpty("why_n", &TrackedTitle::whyN),
    base::ifSet("search", &TrackedTitle::search)};
}  // namespace

void to_json(nlohmann::ordered_json& j, const TrackedTitle& t) { kTrackedTitle.write(j, t); }

// The size adds up the source files of all media placed on the slot under the same copy: a film in
// two parts of 4 GB and 3 GB shows as 7 GB, though only the first part gives the row and the file
// name. serves tells whether the slot currently points to this copy, and a slot pointing to none
// reads as 0.
std::vector<FilmCopy> filmCopies(App& app, int64_t film) {
  // One row per copy: the placement of the copy's own first media on a slot of the film.
  static constexpr const char* kCopies =
      "SELECT p.media_id, c.name, v.name, c.main = 1 AND v.main = 1, m.rel_path, "
      "(SELECT COALESCE(SUM(f.size), 0) FROM source_files f WHERE f.fp IN (SELECT m2.fp FROM placements p2 "
      "JOIN media m2 ON m2.id = p2.media_id WHERE p2.slot_id = s.id AND p2.copy = p.copy)), "
      "COALESCE(s.copy = p.copy, 0) "
      "FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots s ON s.version_id = v.id "
      "JOIN placements p ON p.slot_id = s.id AND p.media_id = p.copy JOIN media m ON m.id = p.media_id "
      "WHERE c.title_id = ? GROUP BY s.id, p.media_id "
      "ORDER BY c.main DESC, c.position, c.id, v.main DESC, v.position, v.id, p.media_id";
  std::vector<FilmCopy> out;
  std::vector<int64_t> media;
  for (db::Rows& r : db::rowsOf(*app.db, kCopies, film)) {
    int64_t id = 0;
    std::string cut, version, path;
    FilmCopy c;
    if (!r.scan(id, cut, version, c.main, path, c.size, c.serves)) continue;
    // A cut "Extended" with a version "4K" reads "Extended — 4K". If either name is empty the
    // other stands alone, and with both empty the label is empty.
    if (!cut.empty() && !version.empty()) c.version = cut + " — " + version;
    else c.version = cut.empty() ? version : cut;
    c.file = std::string(base::baseName(path));
    // media and out must grow together, because the measures are matched by index below. A row
    // that fails to scan is therefore skipped before either one is touched.
    media.push_back(id);
    out.push_back(std::move(c));
  }
  // All copies are measured in one call, and a copy without a result keeps its measure unset.
  const auto measured = measureFiles(app, media);
  for (size_t i = 0; i < out.size(); ++i)
    if (auto it = measured.find(media[i]); it != measured.end()) out[i].measure = it->second;
  return out;
}

// The clause is set into the SQL as written, so its columns must use the aliases g and i, with
// values passed as arguments. An empty clause selects all grabs. The newest come first, at most
// 100 of them.
std::vector<GrabItem> loadGrabs(App& app, const db::Clause& where) {
  std::vector<GrabItem> out;
  std::vector<db::Value> args;
  where.appendTo(args);
  // NULLIF turns an empty detail into NULL, so that g.hand is shown in its place, and an empty
  // text when that is NULL too.
  auto rows = app.db->queryArgs(
      "SELECT g.id, g.work_id, COALESCE(g.season, 0), g.episodes, g.reason, g.title, COALESCE(i.name, ''), g.size, "
      "g.auto, g.state, COALESCE(NULLIF(g.detail, ''), g.hand, ''), g.added_at, COALESCE(g.torrent_id, ''), g.quality "
      "FROM grabs g LEFT JOIN indexers i ON i.id = g.indexer_id WHERE " +
          (where.empty() ? std::string("1") : where.sql) + " ORDER BY g.id DESC LIMIT 100",
      db::Args(args));
  // A failed query is reported and gives an empty list, which the caller can't tell from having no
  // grabs.
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  auto& progress = acqSeams(app).torrentProgress;
  while (rows->next()) {
    GrabItem g;
    std::string episodes, quality;
    if (!rows->scan(g.id, g.work, g.season, episodes, g.reason, g.release, g.indexer, g.size, g.automatic, g.state,
                    g.detail, g.at, g.torrent, quality))
      continue;
    g.episodes = episodeList(episodes);
    // An empty text, an empty object or text that doesn't parse leaves quality unset, and the grab
    // is still listed.
    if (!quality.empty() && quality != "{}")
      if (auto q = base::parseJSON(quality)) g.quality = std::move(*q);
    // Progress is asked only for a running download with a known torrent, and only if the seam is
    // set.
    if (g.state == "downloading" && !g.torrent.empty() && progress) g.progress = progress(app, g.torrent);
    out.push_back(std::move(g));
  }
  // The set reduces the grabs to distinct works, so forty grabs of one series look up a single
  // title. This waits until all rows are read.
  std::set<int64_t> works;
  for (const auto& g : out) works.insert(g.work);
  const auto labels = workTitles(app, std::vector<int64_t>(works.begin(), works.end()), "");
  for (auto& g : out)
    if (auto it = labels.find(g.work); it != labels.end()) g.label = it->second;
  return out;
}

SearchLayouts searchLayouts(App& app, int64_t series) {
  SearchLayouts out;
  out.chosen = seriesNames(app, series).numbering;
  const int64_t cut = tmdbCut(*app.db, series);
  // Without a TMDB cut there are no layouts to offer, but the chosen numbering is still returned.
  if (cut == 0) return out;
  // A failed read leaves the options empty, and layouts without episodes aren't offered.
  if (auto layouts = cutLayouts(app, cut))
    for (const auto& l : *layouts)
      if (l.episodes > 0) out.options.push_back({.id = l.id, .name = l.name, .episodes = l.episodes, .complete = l.complete});
  return out;
}

// Posters, labels and missing episodes are fetched once for all works, while grabs, verdicts,
// copies and layouts are read title by title, so the number of queries grows with the list. Ids
// that match no work are dropped, and a repeated id gives one entry.
std::vector<TrackedTitle> trackedTitles(App& app, const User& user, const std::vector<int64_t>& works) {
  std::vector<TrackedTitle> out;
  if (works.empty()) return out;
  const auto posters = cardPosters(app, works, user);
  const auto labels = workTitles(app, works, "");
  const auto missing = missingOf(app, works);
  // A work can have several rows in tracking_searches, so the latest last_at and the earliest
  // next_at are taken: next times 500 and 900 give 500. Zero stands for no search.
  for (db::Rows& r : db::rowsOf(
           *app.db,
           "SELECT w.id, w.kind, COALESCE(w.tmdb_id, 0), COALESCE(w.year, 0), w.followed, w.wanted, w.quality_locked, "
           "COALESCE(w.quality_profile, 0), COALESCE((SELECT MAX(last_at) FROM tracking_searches WHERE work_id = w.id), 0), "
           "COALESCE((SELECT MIN(next_at) FROM tracking_searches WHERE work_id = w.id), 0) "
           "FROM works w WHERE w.id IN (SELECT value FROM json_each(?)) ORDER BY w.id",
           db::jsonString(works))) {
    TrackedTitle t;
    if (!r.scan(t.id, t.kind, t.tmdb, t.year, t.followed, t.wanted, t.locked, t.profile, t.lastAt, t.nextAt)) continue;
    out.push_back(std::move(t));
  }
  for (auto& t : out) {
    if (auto it = labels.find(t.id); it != labels.end()) t.title = it->second;
    if (auto it = posters.find(t.id); it != posters.end()) t.poster = it->second;
    // Adds up the seasons: two episodes missing in season 1 and five in season 3 give 7.
    if (auto it = missing.seasons.find(t.id); it != missing.seasons.end())
      for (const auto& [season, m] : it->second) t.missing += static_cast<int64_t>(m.list.size());
    // Called once per title, so the limit of 100 grabs applies to each title and not to the whole
    // sheet.
    t.grabs = loadGrabs(app, db::Clause{"g.work_id = ?", {t.id}});
    const auto verdict = releasesVerdict(app, t.id);
    t.found = verdict.found;
    t.fits = verdict.fits;
    t.why = verdict.why;
    t.whyN = verdict.whyN;
    if (t.kind == "movie") t.copies = filmCopies(app, t.id);
    else t.search = searchLayouts(app, t.id);
  }
  // Sorting has to wait until the titles are filled in above. The rows came in id order and the
  // sort is stable, so works with equal titles stay ordered by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const TrackedTitle& a, const TrackedTitle& b) { return db::compare(a.title, b.title) < 0; });
  return out;
}

}  // namespace brindel::server
