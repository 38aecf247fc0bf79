/*
 * Builds the targets that searches go after, and the name index of the library. Wanted films and
 * followed series are picked out by SQL on works, expanded to Wanted values in one batch, and
 * wrapped as Target values; a series passes through missingOf first, so that only seasons with
 * gaps produce targets. upgradeTarget goes the other way: it starts from a release already found
 * and asks whether the copies held for that title still fall short of the cutoff. The code only
 * reads the database, and an empty optional means there is nothing to upgrade.
 */
#include "server/acquire/detail/targets.h"

#include <algorithm>

#include "db/read.h"
#include "meta/parse.h"
#include "server/acquire/detail/searchnumbering.h"
#include "server/acquire/detail/take.h"
#include "server/core/app.h"
#include "server/indexers/measure.h"
#include "server/library/titles.h"

namespace brindel::server {

std::vector<Target> trackingTargets(App& app) {
  std::vector<Target> out = filmTargets(app);
  std::vector<Target> series = seriesTargets(app);
  std::move(series.begin(), series.end(), std::back_inserter(out));
  return out;
}

std::vector<Target> filmTargets(App& app) {
  std::vector<Target> out;
  // The subquery goes from the film through all its cuts to their slots, so one slot holding a
  // copy in any cut is enough to drop the film from the list.
  const auto films = db::queryCol<int64_t>(
      *app.db,
      "SELECT w.id FROM works w WHERE w.kind = 'movie' AND w.wanted = 1 AND NOT EXISTS (SELECT 1 FROM cuts c "
      "JOIN works e ON e.cut_id = c.id JOIN slots s ON s.episode_id = e.id WHERE c.title_id = w.id "
      "AND s.copy IS NOT NULL) ORDER BY w.id");
  for (Wanted& w : wantedOfMany(app, films)) out.push_back(Target{.w = std::move(w), .reason = "new"});
  return out;
}

std::vector<Target> seriesTargets(App& app) {
  std::vector<Target> out;
  const auto series =
      db::queryCol<int64_t>(*app.db, "SELECT id FROM works WHERE kind = 'series' AND followed = 1 ORDER BY id");
  const MissingEpisodes missing = missingOf(app, series);
  // Only series with at least one missing season go on. The at() below depends on this filter,
  // since it throws for a work that has no entry in missing.seasons.
  std::vector<int64_t> wanting;
  for (int64_t id : series)
    if (auto it = missing.seasons.find(id); it != missing.seasons.end() && !it->second.empty()) wanting.push_back(id);
  for (const Wanted& base : wantedOfMany(app, wanting)) {
    auto ts = seasonTargetsOf(app, base, {}, missing.seasons.at(base.work));
    std::move(ts.begin(), ts.end(), std::back_inserter(out));
  }
  return out;
}

std::map<std::string, std::vector<int64_t>> libraryNames(App& app, const std::vector<std::string>& kinds) {
  std::map<std::string, std::vector<int64_t>> out;
  if (kinds.empty()) return out;
  auto add = [&](int64_t id, const std::string& name) {
    const std::string key = meta::normalize(name);
    if (key.empty()) return;
    auto& ids = out[key];
    // Two works may share a key, so a key holds a list, but a work appears in it once even when
    // its original, localized and alternative titles normalize alike. Original titles are read
    // first, so their ids lead the list.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  };
  static constexpr const char* kOpen = "w.playable = 1 AND w.quality_locked = 0 AND w.kind = ?";
  for (const auto& kind : kinds) {
    const std::string sql = std::string("SELECT w.id, w.original_title FROM works w WHERE ") + kOpen + " ORDER BY w.id";
    for (db::Rows& r : db::rowsOf(*app.db, sql, kind)) add(r.int64(0), r.str(1));
  }
  for (const auto& kind : kinds) {
    const std::string sql =
        std::string("SELECT w.id, l.title FROM works w JOIN localized l ON l.work_id = w.id WHERE l.title <> '' AND ") +
        kOpen + " ORDER BY w.id";
    for (db::Rows& r : db::rowsOf(*app.db, sql, kind)) add(r.int64(0), r.str(1));
  }
  for (const auto& kind : kinds) {
    const std::string sql =
        std::string("SELECT w.id, a.title FROM works w JOIN alt_titles a ON a.work_id = w.id WHERE ") + kOpen +
        " ORDER BY w.id";
    for (db::Rows& r : db::rowsOf(*app.db, sql, kind)) add(r.int64(0), r.str(1));
  }
  return out;
}

std::optional<Target> upgradeTarget(App& app, int64_t title, const release::Release& rel) {
  std::string kind;
  if (!app.db->queryRow("SELECT kind FROM works WHERE id = ?", title).scan(kind)) return std::nullopt;
  int season = 0, episode = 0;
  std::vector<std::pair<int, int64_t>> copies;  // (episode, media)
  if (kind == "movie") {
    if (int64_t m = copyOf(app, title, 0, 0)) copies.emplace_back(0, m);
  } else if (kind == "series") {
    // A series release must name exactly one season, because the target carries a single season
    // number.
    if (rel.seasons.size() != 1) return std::nullopt;
    season = int(rel.seasons.front());
    if (rel.episodes.size() == 1) {
      episode = int(rel.episodes.front());
      if (int64_t m = copyOf(app, title, season, episode)) copies.emplace_back(episode, m);
    } else {
      // Without a single episode, only a full season pass. A pack of season 2 is compared with the
      // copies in the main version's slots for that season, while a release of season 2 episode 5
      // is compared with that one copy.
      if (!rel.fullSeason) return std::nullopt;
      for (db::Rows& r : db::rowsOf(
               *app.db,
               "SELECT e.episode, s.copy FROM works e JOIN slots s ON s.episode_id = e.id "
               "JOIN versions v ON v.id = s.version_id AND v.main = 1 "
               "WHERE e.cut_id = ? AND e.kind = 'episode' AND e.season = ? AND s.copy IS NOT NULL ORDER BY e.episode",
               tmdbCut(*app.db, title), season))
        copies.emplace_back(int(r.int64(0)), r.int64(1));
    }
  } else {
    return std::nullopt;
  }
  if (copies.empty()) return std::nullopt;

  std::vector<int64_t> media;
  for (const auto& c : copies) media.push_back(c.second);
  const auto measured = measureFiles(app, media);
  Target t;
  t.reason = "upgrade";
  t.wants = wantsOf(app, title);
  bool lacks = false;
  for (const auto& [e, m] : copies) {
    auto it = measured.find(m);
    // One copy without a measure ends the whole attempt, as a pack can't be compared with a copy
    // of unknown quality.
    if (it == measured.end()) return std::nullopt;
    t.copies.push_back(it->second);
    // For a pack, copies and episodes grow together, so the same index in both speaks of the same
    // episode.
    if (kind == "series" && episode == 0) t.episodes.push_back(e);
    // One copy below the cutoff is enough: a pack of ten episodes qualifies when nine already meet
    // it.
    if (!lacks) lacks = !cutoffLacks(it->second, t.wants.p, t.wants.original).empty();
  }
  if (!lacks) return std::nullopt;
  auto w = wantedOf(app, title, season, episode);
  if (!w) return std::nullopt;
  t.w = std::move(*w);
  return t;
}

}  // namespace brindel::server
