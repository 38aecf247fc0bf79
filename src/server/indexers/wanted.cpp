#include "server/indexers/wanted.h"

#include <algorithm>

#include "base/text.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace {

void addName(std::vector<std::string>& names, std::string_view name) {
  std::string n(base::trimSpace(name));
  if (!n.empty() && std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
}

}  // namespace

base::Result<Wanted> wantedOf(App& app, int64_t title, int season, int episode) {
  Wanted w;
  w.work = title;
  w.season = season;
  w.episode = episode;
  std::optional<int> tmdb, year, runtime;
  std::optional<std::string> imdb, original, originalLang;
  auto row = app.db->queryRow(
      "SELECT kind, tmdb_id, imdb_id, original_title, original_lang, year, runtime FROM works "
      "WHERE id = ? AND kind IN ('movie', 'series')",
      title);
  if (!row.scan(w.kind, tmdb, imdb, original, originalLang, year, runtime))
    return base::fail(base::ErrorKind::NotFound, "no such title");
  w.tmdb = tmdb.value_or(0);
  w.imdb = imdb.value_or("");
  w.original = originalLang.value_or("");
  w.year = year.value_or(0);
  w.minutes = runtime.value_or(0);
  addName(w.names, original.value_or(""));
  for (auto& n : db::queryCol<std::string>(*app.db, "SELECT title FROM localized WHERE work_id = ? ORDER BY rowid", title))
    addName(w.names, n);
  for (auto& n : db::queryCol<std::string>(*app.db, "SELECT title FROM alt_titles WHERE work_id = ? ORDER BY rowid", title))
    addName(w.names, n);
  if (w.kind == "series") {
    w.year = 0;
    w = wantedAt(app, season, episode, std::move(w));
  }
  return w;
}

Wanted wantedAt(App& app, int season, int episode, Wanted w) {
  w.season = season;
  w.episode = episode;
  if (season <= 0) return w;
  const int64_t cut = tmdbCut(*app.db, w.work);
  int64_t count = 0, sum = 0, known = 0;
  (void)app.db
      ->queryRow("SELECT COUNT(*), COALESCE(SUM(runtime), 0), COUNT(runtime) FROM works "
                 "WHERE cut_id = ? AND kind = 'episode' AND season = ? AND tmdb_id IS NOT NULL",
                 cut, season)
      .scan(count, sum, known);
  w.episodes = static_cast<int>(count);
  // The season's average in whole minutes, a half rounded up.
  std::optional<int64_t> found;
  if (known > 0) found = (2 * sum + known) / (2 * known);
  if (episode > 0) {
    std::optional<int64_t> own;
    if (app.db
            ->queryRow("SELECT runtime FROM works WHERE cut_id = ? AND kind = 'episode' AND season = ? AND episode = ? "
                       "ORDER BY id LIMIT 1",
                       cut, season, episode)
            .scan(own))
      found = own;
  }
  if (found && *found > 0) w.minutes = static_cast<int>(*found);
  return w;
}

void seriesNumberings::name(Wanted& w) const {
  w.searched = numbering;
  if (layout) {
    if (auto it = layout->at.find({w.season, w.episode}); it != layout->at.end()) {
      w.alts = {altName{it->second.first, it->second.second, layout->id}};
      w.notAired = true;
    }
  }
  if (auto it = abs.find({w.season, w.episode}); it != abs.end() && it->second >= 1) w.abs = {it->second};
}

seriesNumberings seriesNames(App& app, int64_t series) {
  seriesNumberings n;
  std::string acqOrder;
  (void)app.db->queryRow("SELECT acq_order FROM works WHERE id = ?", series).scan(acqOrder);
  const int64_t cut = tmdbCut(*app.db, series);
  if (cut == 0) return n;
  if (!acqOrder.empty()) {
    if (auto layouts = cutLayouts(app, cut))
      for (const Layout& l : *layouts)
        if (l.id == acqOrder && !l.at.empty() && l.episodes > 0) {
          n.layout = l;
          n.numbering = l.id;
          break;
        }
  }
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
