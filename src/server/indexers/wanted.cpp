/*
 * Builds what a search needs to know about a title: its names, ids and year, the expected minutes
 * and episode count, and the other numberings a series may go by. Title facts are read first, in
 * one batch. A series then gets its season's figures from the episode rows of its TMDB cut,
 * gathered once by runtimesOf and applied by wantedAt without further queries. Numberings are
 * loaded per series by seriesNames and applied by name, which reads the season and episode that
 * wantedAt has set, so it must run after it.
 */
#include "server/indexers/wanted.h"

#include <algorithm>

#include "base/text.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

// Keeps the first spelling met and its place, so the order of the calls decides the order of the
// names. The comparison is exact: names differing only in case both stay.
void addName(std::vector<std::string>& names, std::string_view name) {
  std::string n(base::trimSpace(name));
  if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
}

}  // namespace

// A film keeps its own runtime and takes season and episode as given; only a series goes on to the
// episode rows.
base::Result<Wanted> wantedOf(App& app, int64_t title, int season, int episode) {
  auto found = wantedOfMany(app, {title});
  if (found.empty()) return base::fail(base::ErrorKind::NotFound, "no such title");
  Wanted w = std::move(found.front());
  if (w.kind == "series") return wantedAt(app, season, episode, std::move(w));
  w.season = season;
  w.episode = episode;
  return w;
}

std::vector<Wanted> wantedOfMany(App& app, const std::vector<int64_t>& titles) {
  std::vector<Wanted> out;
  if (titles.empty()) return out;
  // One title is asked by its id, more through a JSON list of them.
  const bool one = titles.size() == 1;
  // The bound value and the SQL fragment must change together: a bare id goes with "= ?", a JSON
  // list with json_each. Both forms hold one placeholder, so the name queries below reuse them.
  const db::Value ids = one ? db::Value(titles.front()) : db::Value(db::jsonString(titles));
  const std::string among = one ? " = ?" : " IN (SELECT value FROM json_each(?))";
  std::map<int64_t, Wanted> byID;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, kind, tmdb_id, imdb_id, original_title, original_lang, year, runtime "
                                "FROM works WHERE kind IN ('movie', 'series') AND id" + among,
                                ids)) {
    Wanted w;
    std::optional<int> tmdb, year, runtime;
    std::optional<std::string> imdb, original, originalLang;
    if (!r.scan(w.work, w.kind, tmdb, imdb, original, originalLang, year, runtime)) continue;
    w.tmdb = tmdb.value_or(0);
    w.imdb = imdb.value_or("");
    w.original = originalLang.value_or("");
    w.year = w.kind == "series" ? 0 : year.value_or(0);
    w.minutes = runtime.value_or(0);
    // Added before the localized and alternative titles, so the original title, when there is one,
    // leads the names.
    addName(w.names, original.value_or(""));
    byID.emplace(w.work, std::move(w));
  }
  if (byID.empty()) return out;
  // Rows by rowid, so each title's names keep their order.
  for (const char* table : {"localized", "alt_titles"})
    for (db::Rows& r : db::rowsOf(*app.db,
                                  std::string("SELECT work_id, title FROM ") + table + " WHERE work_id" + among +
                                      " ORDER BY rowid",
                                  ids))
      if (auto it = byID.find(r.int64(0)); it != byID.end()) addName(it->second.names, r.text(1));
  out.reserve(byID.size());
  // Answers follow the order asked, not the map's. The entry is copied, not moved, because an id
  // given twice is answered twice; unknown ids are skipped.
  for (int64_t id : titles)
    if (auto it = byID.find(id); it != byID.end()) out.push_back(it->second);
  return out;
}

Wanted wantedAt(App& app, int season, int episode, Wanted w) {
  if (season <= 0) return wantedAt(CutRuntimes{}, season, episode, std::move(w));
  return wantedAt(runtimesOf(app, tmdbCut(*app.db, w.work), {season}), season, episode, std::move(w));
}

// An empty list of seasons means every season above 0, not none. Seasons without episode rows get
// no entry in the result.
CutRuntimes runtimesOf(App& app, int64_t cut, const std::vector<int>& seasons) {
  CutRuntimes out;
  if (cut == 0) return out;
  // In the index's order (season, episode, id): the first row of an episode comes first.
  static constexpr const char* kRows =
      "SELECT season, COALESCE(episode, 0), runtime, tmdb_id IS NOT NULL FROM works WHERE cut_id = ? AND kind = 'episode' ";
  auto rows = seasons.size() == 1
                  ? db::rowsOf(*app.db, std::string(kRows) + "AND season = ? ORDER BY season, episode, id", cut,
                               seasons.front())
              : seasons.empty()
                  ? db::rowsOf(*app.db, std::string(kRows) + "AND season > 0 ORDER BY season, episode, id", cut)
                  : db::rowsOf(*app.db,
                               std::string(kRows) +
                                   "AND season IN (SELECT value FROM json_each(?)) ORDER BY season, episode, id",
                               cut, db::jsonString(seasons));
  for (db::Rows& r : rows) {
    SeasonRuntimes& s = out[int(r.int64(0))];
    std::optional<int64_t> runtime;
    if (!r.isNull(2)) runtime = r.int64(2);
    // Only rows with a TMDB id count towards the season's size and average, while own below takes
    // rows without one too.
    if (r.int64(3) != 0) {
      ++s.count;
      if (runtime) s.sum += *runtime, ++s.known;
    }
    // try_emplace lets the first row of an episode win, even when its runtime is NULL.
    s.own.try_emplace(int(r.int64(1)), runtime);
  }
  return out;
}

Wanted wantedAt(const CutRuntimes& facts, int season, int episode, Wanted w) {
  w.season = season;
  w.episode = episode;
  if (season <= 0) return w;
  auto s = facts.find(season);
  // Without rows for the season the episode count is 0 and minutes stay the title's own.
  if (s == facts.end()) {
    w.episodes = 0;
    return w;
  }
  w.episodes = static_cast<int>(s->second.count);
  // The season's average in whole minutes, a half rounded up.
  std::optional<int64_t> found;
  // Runtimes of 45 and 46 give (2 * 91 + 2) / (2 * 2) = 46.
  if (s->second.known > 0) found = (2 * s->second.sum + s->second.known) / (2 * s->second.known);
  if (episode > 0)
    if (auto own = s->second.own.find(episode); own != s->second.own.end()) found = own->second;
  if (found && *found > 0) w.minutes = static_cast<int>(*found);
  return w;
}

// searched is set even when the layout has no place for this episode; alts and notAired change
// only when it has one.
void SeriesNumberings::name(Wanted& w) const {
  w.searched = numbering;
  if (layout) {
    if (auto it = layout->at.find({w.season, w.episode}); it != layout->at.end()) {
      w.alts = {AltName{it->second.first, it->second.second, layout->id}};
      w.notAired = true;
    }
  }
  if (auto it = abs.find({w.season, w.episode}); it != abs.end() && it->second >= 1) w.abs = {it->second};
}

SeriesNumberings seriesNames(App& app, int64_t series) {
  SeriesNumberings n;
  std::string acqOrder;
  (void)app.db->queryRow("SELECT acq_order FROM works WHERE id = ?", series).scan(acqOrder);
  const int64_t cut = tmdbCut(*app.db, series);
  if (cut == 0) return n;
  if (!acqOrder.empty()) {
    if (auto layouts = cutLayouts(app, cut))
      for (const Layout& l : *layouts)
        if (l.id == acqOrder && !l.at.empty() && l.episodes > 0) {
          // Copied, since the list of layouts ends with this block while the numbering outlives
          // it.
          n.layout = l;
          n.numbering = l.id;
          break;
        }
  }
  // Counts on across seasons, specials left out: after a first season of ten episodes, season 2
  // episode 1 is 11.
  int next = 1;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT season, episode FROM works WHERE cut_id = ? AND kind = 'episode' AND season > 0 "
                                "ORDER BY season, episode",
                                cut)) {
    int s = 0, e = 0;
    if (r.scan(s, e)) n.abs[{s, e}] = next++;
  }
  return n;
}

}  // namespace brindel::server
