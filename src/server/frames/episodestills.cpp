/*
 * Chooses pictures for series and episodes out of the seek thumbnails of their media, and records
 * them. Both automatic jobs rank tiles with bestTiles, take full frames into a job folder and keep
 * the sharpest; the series job ends in keepFrames, the episode job in addStill. addStill also
 * serves a time picked by an admin through the POST route, which either queues the episode job or
 * takes the frame while the request waits. episodesLacking is the one query behind both the
 * maintenance count and the bulk queueing, so the two look at the same cut and version of a
 * series.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "norm/frames.h"
#include "server/catalog/artimages.h"
#include "server/core/app.h"
#include "server/frames/detail/autoframes.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/trick.h"
#include "server/frames/detail/maint.h"
#include "server/frames/routes.h"
#include "server/library/titlelabels.h"
#include "server/ident/tmdbimport.h"
#include "server/images/artadmin.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/duplicates.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

// A media without a pack is no error: the tile list stays empty and the callers turn that into
// their own final message. An error from scoreTrick is passed on, so a series job ends at the
// first episode whose tiles cannot be scored.
base::Result<BestTilesOf> bestTiles(App& app, int64_t media) {
  BestTilesOf out;
  auto ts = trickOf(app, media);
  if (!ts) return out;
  out.duration = trickDuration(app, media, ts->meta);
  auto scores = scoreTrick(app, trickFrom(ts->row, ts->meta), out.duration, 0.1, 0.5);
  if (!scores) return std::unexpected(scores.error());
  out.tiles = std::move(*scores);
  std::stable_sort(out.tiles.begin(), out.tiles.end(),
                   [](const TileScore& a, const TileScore& b) { return a.score > b.score; });
  return out;
}

// Hands keepFrames at most six pictures, one per entry of the first season's list, since an
// episode enters with its best tile alone. The progress share runs from 0 to 0.4 while scoring and
// from 0.4 towards 0.9 while taking: with 10 episodes the sixth is reported at 0.2.
base::Result<void> autoSeriesFrames(App& app, const base::Context& ctx, Job& job) {
  const std::vector<int64_t> media = firstSeasonMedia(app, job.ref);
  if (media.empty()) return base::fail(jobs::final("this series has no episode to take a picture from"));
  struct Candidate {
    int64_t media = 0;
    size_t place = 0;  // in the first season's list
    TileScore tile;
  };
  std::vector<Candidate> cands;
  for (size_t i = 0; i < media.size(); ++i) {
    jobs::progress(*app.jobs, job, fmt::format("scoring:{}/{}", i + 1, media.size()),
                   0.4 * double(i) / double(media.size()));
    auto best = bestTiles(app, media[i]);
    if (!best) return std::unexpected(best.error());
    if (!best->tiles.empty()) cands.push_back(Candidate{media[i], i, best->tiles.front()});
  }
  if (cands.empty())
    return base::fail(jobs::final("its first season's seek thumbnails are not made yet, or none is fit to show"));
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.tile.score > b.tile.score; });
  // Nine takes for six places leave spares for a take that yields nothing or comes out soft.
  if (cands.size() > 9) cands.resize(9);
  JobFolder folder;
  if (auto r = makeJobFolder(app, "autoframes", job.id, folder); !r) return r;
  struct Taken {
    FullFrame frame;
    size_t place = 0;
  };
  std::vector<FullFrame> frames;
  std::map<std::string, size_t> placeOf;  // temporary file → place in the first season
  for (size_t i = 0; i < cands.size(); ++i) {
    if (ctx.done()) return base::fail(*ctx.err());
    jobs::progress(*app.jobs, job, fmt::format("taking:{}/{}", i + 1, cands.size()),
                   0.4 + 0.5 * double(i) / double(cands.size()));
    if (auto f = takeFull(ctx, app, folder.path, int(i), cands[i].media, cands[i].tile)) {
      // The place is noted before the frame is moved into the list, because the move may empty
      // f->file.
      placeOf[f->file] = cands[i].place;
      frames.push_back(std::move(*f));
    }
  }
  if (frames.empty()) {
    if (ctx.done()) return base::fail(*ctx.err());
    return base::fail(jobs::final("no picture could be taken from its episodes"));
  }
  // Sharpness decides which six stay, then those go back into season order: places 4, 0, 7 left
  // after the cut become 0, 4, 7. The comparison finds each file in placeOf because the loop above
  // filled both together.
  sharpestFirst(frames);
  frames.resize(std::min<size_t>(6, frames.size()));
  std::stable_sort(frames.begin(), frames.end(),
                   [&](const FullFrame& a, const FullFrame& b) { return placeOf[a.file] < placeOf[b.file]; });
  return keepFrames(app, job.ref, frames);
}

// With a file, that picture is moved into place and from says what it was taken from; without one,
// the frame is taken here at t and from gives way to the answer of retakeFrame. The picture is on
// disk before its row is made, and the row exists before it is pinned. The callers have checked
// that the episode has a media.
base::Result<int64_t> addStill(const base::Context& ctx, App& app, int64_t episode, const std::string& file,
                               const std::string& from, double t, const std::string& lang) {
  const int64_t media = mainMedia(app, episode);
  // The name comes from work, media and milliseconds, so media 7 at 61.5 s gives 7-61500.png, and
  // a second still at the same millisecond replaces the first.
  const std::string place = framePath(app, episode, media, t);
  std::error_code ec;
  fs::create_directories(fs::path(place).parent_path(), ec);
  if (ec) return base::fail(base::errnoError("create " + fs::path(place).parent_path().string(), ec.value()));
  std::string taken = from;
  if (!file.empty()) {
    // A rename does not copy between file systems, so the file must lie on the one that holds the
    // frames folder.
    fs::rename(file, place, ec);
    if (ec) return base::fail(base::errnoError("move " + file, ec.value()));
  } else {
    // Taken beside the place and renamed over it once whole: a failed take keeps what was there.
    auto r = retakeFrame(ctx, app, media, 0, place, t);
    if (!r) return std::unexpected(r.error());
    taken = *r;
  }
  const int64_t id = askedArtwork(app, "work", episode, "still", "", 0, place);
  if (id == 0) return base::fail(http::errStatus(500, "the picture could not be recorded"));
  // The outcome is not tested: the still is pinned even if its source text was not stored.
  db::bestEffort(app.db->exec("UPDATE artwork SET taken = ? WHERE id = ?", taken, id));
  if (auto r = pinArtwork(app, id, lang); !r) return std::unexpected(r.error());
  return id;
}

base::Result<void> jobAutoStill(App& app, const base::Context& ctx, Job& job) {
  // Bulk jobs carry this argument. The test is made when the job runs, since the episode may have
  // got a still while it waited; the job then ends well without touching it. If the count cannot
  // be read, the job goes on.
  if (job.arg == "if-none") {
    int64_t n = 0;
    if (app.db
            ->queryRow("SELECT COUNT(*) FROM artwork WHERE owner = 'work' AND owner_id = ? AND kind = 'still'", job.ref)
            .scan(n) &&
        n > 0)
      return {};
  }
  const int64_t media = mainMedia(app, job.ref);
  if (media == 0) return base::fail(jobs::final("this episode has no file to take a picture from"));
  auto best = bestTiles(app, media);
  if (!best) return std::unexpected(best.error());
  if (best->tiles.empty()) return base::fail(jobs::final("its seek thumbnails are not made yet, or none is fit to show"));
  JobFolder folder;
  if (auto r = makeJobFolder(app, "autostill", job.id, folder); !r) return r;
  // The duration is raised to at least 1 second, so an unknown one of 0 never reaches pickFrames.
  const auto picks = pickFrames(best->tiles, 3, std::max(best->duration, 1.0));
  std::vector<FullFrame> frames;
  for (size_t i = 0; i < picks.size(); ++i) {
    // Breaking instead of returning keeps what was already taken: one finished frame is enough,
    // and addStill needs no ffmpeg run when it is given a file. The context's error is returned
    // only when there is no frame at all.
    if (ctx.done()) break;
    if (auto f = takeFull(ctx, app, folder.path, int(i), media, picks[i])) frames.push_back(std::move(*f));
  }
  if (frames.empty()) {
    if (ctx.done()) return base::fail(*ctx.err());
    return base::fail(jobs::final("no picture could be taken from the episode"));
  }
  sharpestFirst(frames);
  auto id = addStill(ctx, app, job.ref, frames.front().file, frames.front().from, frames.front().at, "");
  if (!id) return std::unexpected(id.error());
  return {};
}

namespace {

// The slots of the main cut's main version of each series that hold a media for an episode
// without a still: (series, episode).
std::vector<std::pair<int64_t, int64_t>> episodesLacking(App& app, bool withPack, const std::string& series) {
  std::vector<std::pair<int64_t, int64_t>> out;
  // The pack condition is one of two fixed texts put in at the braces; the series ids are bound as
  // a JSON array. Numbering the parameter lets one bound value serve both of its uses.
  const std::string sql = fmt::format(
      "SELECT c.title_id, e.id FROM cuts c JOIN works t ON t.id = c.title_id AND t.kind = 'series' "
      "JOIN versions v ON v.cut_id = c.id AND v.main = 1 JOIN slots s ON s.version_id = v.id AND s.copy IS NOT NULL "
      "JOIN works e ON e.id = s.episode_id AND e.kind = 'episode' AND e.cut_id = c.id WHERE c.main = 1 "
      "AND NOT EXISTS (SELECT 1 FROM artwork a WHERE a.owner = 'work' AND a.owner_id = e.id AND a.kind = 'still') "
      "{}AND (?1 = '' OR c.title_id IN (SELECT value FROM json_each(?1))) ORDER BY c.title_id, s.id",
      withPack ? "AND EXISTS (SELECT 1 FROM stems st WHERE st.media_id = s.copy AND st.kind = 'trick') " : "");
  for (db::Rows& r : db::rowsOf(*app.db, sql, series)) {
    int64_t s = 0, e = 0;
    if (r.scan(s, e)) out.emplace_back(s, e);
  }
  return out;
}

}  // namespace

// Counts only episodes whose copy has a trick stem, the ones a picture can be chosen for now.
// episodePicturesFor asks without that condition and so may queue more than is counted here.
std::vector<MaintItem> episodesWithoutPicture(App& app) {
  std::map<int64_t, int64_t> counts;
  for (const auto& [series, episode] : episodesLacking(app, true, "")) ++counts[series];
  std::vector<int64_t> ids;
  for (const auto& [s, n] : counts) ids.push_back(s);
  const auto refs = ids.empty() ? std::map<int64_t, TitleRef>{} : titlesPosters(app, ids);
  std::vector<MaintItem> out;
  for (const auto& [s, n] : counts) {
    MaintItem m;
    m.workID = s;
    // A series missing from the lookup is still listed, without title and poster.
    if (auto r = refs.find(s); r != refs.end()) {
      m.work = r->second.title;
      m.poster = r->second.poster;
    }
    m.issues["no_picture"] = n;
    out.push_back(std::move(m));
  }
  // Most missing first; equal counts stay in order of series id, the order of the map.
  std::stable_sort(out.begin(), out.end(), [](const MaintItem& a, const MaintItem& b) {
    return a.issues.at("no_picture") > b.issues.at("no_picture");
  });
  return out;
}

int64_t episodePicturesFor(App& app, const std::vector<int64_t>& series) {
  if (series.empty()) return 0;
  std::vector<int64_t> episodes;
  for (const auto& [s, e] : episodesLacking(app, false, db::jsonString(series))) episodes.push_back(e);
  if (episodes.empty()) return 0;
  if (!enqueueMany(app, "autostill", episodes, "if-none", 50)) return 0;
  return int64_t(episodes.size());
}

std::vector<int64_t> sharperFrames(App& app) { return framesToRetake(app); }

// An episode also brings its series' pictures up for another take. The result counts accepted
// jobs, not works: a film and an episode with its series give 3 when all are accepted.
int64_t framesAgainFor(App& app, const std::vector<int64_t>& works) {
  int64_t n = 0;
  for (int64_t w : works) {
    std::vector<int64_t> refs{w};
    std::string kind;
    int64_t series = 0;
    // The left join keeps works without a cut in the answer; their series reads as 0 and adds
    // nothing.
    if (app.db
            ->queryRow("SELECT e.kind, COALESCE(c.title_id, 0) FROM works e LEFT JOIN cuts c ON c.id = e.cut_id "
                       "WHERE e.id = ?",
                       w)
            .scan(kind, series) &&
        kind == "episode" && series != 0)
      refs.push_back(series);
    for (int64_t r : refs)
      if (enqueue(app, "frames", r, "", 30)) ++n;
  }
  return n;
}

namespace {

base::Result<base::Json> postStill(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return std::unexpected(body.error());
  auto at = http::memberOf<double>(*body, "at", "a number");
  if (!at) return std::unexpected(at.error());
  auto wantAuto = http::memberOf<bool>(*body, "auto", "true or false");
  if (!wantAuto) return std::unexpected(wantAuto.error());
  auto forLang = http::memberOf<std::string>(*body, "for", "a text");
  if (!forLang) return std::unexpected(forLang.error());
  auto shown = http::memberOf<std::string>(*body, "shown", "a text");
  if (!shown) return std::unexpected(shown.error());
  const int64_t episode = http::pathID(r, "id");
  std::string kind;
  if (!app.db->queryRow("SELECT kind FROM works WHERE id = ?", episode).scan(kind) || kind != "episode")
    return base::fail(http::errNotFound());
  const int64_t media = mainMedia(app, episode);
  if (media == 0) return base::fail(http::errStatus(400, "this episode has no file to take a picture from"));
  // A missing "auto" counts as false. When the job is queued, the images answered below are those
  // recorded so far, as the job may not have run yet.
  if (wantAuto->value_or(false)) {
    if (auto q = enqueue(app, "autostill", episode, "", 0); !q) return base::fail(http::errStatus(500, q.error().message()));
  } else {
    const double t = at->value_or(0);
    double duration = 0;
    (void)app.db->queryRow("SELECT COALESCE(duration, 0) FROM media WHERE id = ?", media).scan(duration);
    // The end itself is refused: with a duration of 1440, 1439.9 passes and 1440 does not. A
    // duration of 0 means unknown, and then only negative and non-finite times are refused.
    if (!std::isfinite(t) || t < 0 || (duration > 0 && t >= duration))
      return base::fail(http::errStatus(400, "this time is not in the film"));
    auto [ctx, cancel] = base::withTimeout(r.ctx, std::chrono::seconds(120));
    auto id = addStill(ctx, app, episode, "", "", t, forLang->value_or(""));
    // Cancelled before the result is looked at, so both outcomes release the two-minute limit.
    cancel();
    if (!id) return std::unexpected(id.error());
  }
  auto images = loadWorkImages(app, episode, shown->value_or(""));
  if (!images) return std::unexpected(images.error());
  return base::Json(*images);
}

}  // namespace

void apiEpisodePictures(App& app, http::Mux& mux) {
  // The handler keeps a plain pointer, so the App must outlive the routes.
  App* a = &app;
  adminRoute(mux, "POST /api/admin/works/{id}/still", [a](http::Request& r) { return postStill(*a, r); });
}

}  // namespace brindel::server
