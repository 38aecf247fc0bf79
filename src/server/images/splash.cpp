/*
 * Reads what a title's splash needs from the database: its lead flag, its frame pictures and, for
 * a series, the episodes that go with each season's frames. seasonFrames pairs frames with the
 * result of episodesInLayout, which places the main cut's episodes by its layout. The remaining
 * functions find the frames folder and delete a picture's files.
 */
#include "server/images/splash.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "db/read.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/images/detail/cache.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"

namespace brindel::server {

namespace fs = std::filesystem;

bool splashLead(App& app, int64_t title) {
  int64_t lead = 0;
  // A failed scan, as for a title without a row, reads as false.
  return app.db->queryRow("SELECT splash_lead FROM works WHERE id = ?", title).scan(lead) && lead != 0;
}

std::vector<int64_t> splashFrames(App& app, int64_t title) {
  // A missing frame_season counts as 1 here, while seasonFrames takes only other values, so no
  // frame lands in both lists. Stale rows count because their old files remain in use.
  return db::queryCol<int64_t>(
      *app.db,
      "SELECT a.id FROM artwork a JOIN works w ON w.id = a.owner_id AND w.splash = 'frames' WHERE a.owner = 'work' "
      "AND a.owner_id = ? AND a.kind = 'frame' AND a.state IN ('ready', 'stale') "
      "AND COALESCE(a.frame_season, 1) = 1 ORDER BY a.position, a.id",
      title);
}

// The ids travel as one JSON array, so a single parameter serves any number of them. An id without
// a frame_x is absent from the map, which keeps it distinct from a stored 0.
std::map<int64_t, double> frameXs(App& app, const std::vector<int64_t>& ids) {
  std::map<int64_t, double> out;
  if (ids.empty()) return out;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, frame_x FROM artwork WHERE frame_x IS NOT NULL AND id IN "
                                "(SELECT value FROM json_each(?))",
                                db::jsonString(ids))) {
    int64_t id = 0;
    double x = 0;
    if (r.scan(id, x)) out[id] = x;
  }
  return out;
}

std::vector<SeasonFrame> seasonFrames(App& app, int64_t series) {
  std::vector<std::pair<int64_t, int>> frames;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT a.id, a.frame_season FROM artwork a JOIN works w ON w.id = a.owner_id AND "
                                "w.splash = 'frames' WHERE a.owner = 'work' AND a.owner_id = ? AND a.kind = 'frame' "
                                "AND a.state IN ('ready', 'stale') AND a.frame_season IS NOT NULL AND "
                                "a.frame_season != 1 ORDER BY a.position, a.id",
                                series)) {
    int64_t id = 0;
    int season = 0;
    if (r.scan(id, season)) frames.emplace_back(id, season);
  }
  std::vector<SeasonFrame> out;
  // Without frames the layout and episode queries are skipped.
  if (frames.empty()) return out;
  std::map<int, std::vector<int64_t>> bySeason;
  for (const LayoutEpisode& e : episodesInLayout(app, series)) bySeason[e.season].push_back(e.id);
  for (const auto& [id, season] : frames) {
    auto it = bySeason.find(season);
    // A frame whose season has no placed episodes is kept with an empty list. The ids are copied,
    // since several frames may share a season.
    out.push_back(SeasonFrame{id, it == bySeason.end() ? std::vector<int64_t>{} : it->second});
  }
  return out;
}

std::vector<LayoutEpisode> episodesInLayout(App& app, int64_t series) {
  std::vector<LayoutEpisode> out;
  const int64_t cut = mainCut(*app.db, series);
  if (cut == 0) return out;
  const auto layout = cutLayout(app, cut);
  struct Ranked {
    LayoutPlace rank;
    LayoutEpisode ep;
  };
  std::vector<Ranked> eps;
  // The subquery picks one copy per episode: from the main version if it has one, else from the
  // first version by position, then id.
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT e.id, COALESCE(e.season, 0), COALESCE(e.episode, 0), (SELECT s.copy FROM "
                                "slots s JOIN versions v ON v.id = s.version_id WHERE s.episode_id = e.id AND "
                                "s.copy IS NOT NULL ORDER BY v.main DESC, v.position, v.id LIMIT 1) FROM works e "
                                "WHERE e.kind = 'episode' AND e.cut_id = ? ORDER BY e.id",
                                cut)) {
    int64_t id = 0;
    int season = 0, episode = 0;
    std::optional<int64_t> media;
    // Episodes without a copy are left out, as are those the layout gives no place.
    if (!r.scan(id, season, episode, media) || !media || *media == 0) continue;
    auto place = layoutRank(layout.get(), season, episode);
    if (!place) continue;
    LayoutEpisode e{id, *media, place->part, place->pos, episodeNumbers(layout.get(), season, episode)};
    // An episode placed after the parts keeps its own season and episode numbers instead of the
    // layout's.
    if (place->part == kAfterParts) {
      e.season = season;
      e.number = episode;
    }
    eps.push_back(Ranked{*place, std::move(e)});
  }
  // Episodes of equal rank stay in id order, which the query set.
  std::stable_sort(eps.begin(), eps.end(), [](const Ranked& a, const Ranked& b) { return a.rank < b.rank; });
  for (Ranked& r : eps) out.push_back(std::move(r.ep));
  return out;
}

std::string framesFolder(App& app) {
  // The closing separator keeps a sibling such as "frames-old" from matching the prefix test in
  // inFramesFolder.
  return (fs::path(app.cfg.dataDir) / "frames").string() + std::string(1, fs::path::preferred_separator);
}

bool inFramesFolder(App& app, std::string_view path) {
  const std::string folder = framesFolder(app);
  return path.size() > folder.size() && path.substr(0, folder.size()) == folder;
}

// Deletes the source only when it lies in the frames folder; one stored elsewhere stays. Errors
// are ignored, so files already gone do no harm.
void dropFrameFiles(App& app, int64_t artwork, const std::string& src) {
  std::error_code ec;
  fs::remove_all(imageDir(app, artwork), ec);
  if (inFramesFolder(app, src)) fs::remove(src, ec);
}

}  // namespace brindel::server
