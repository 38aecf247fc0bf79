/*
 * Gathers what the splash page shows of a title, writes it as JSON, and takes a title's video
 * pictures again from the copy that now stands for their source. loadSplash joins the work's
 * splash settings, its frames, its latest jobs and, for one chosen media, the duration, frame rate
 * and seek thumbnails. framesToRetake lists the works with at least one picture that is due, and
 * jobFrames then goes through one work's pictures. Both rest on the picture's path, from which
 * frameMedia and frameAt read the source media and the time, so a picture that moves to another
 * media or time needs a new file name along with its new row.
 */
#include "server/frames/detail/splash.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "base/jsonfields.h"
#include "db/read.h"
#include "db/tx.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/frames/detail/match.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/trick.h"
#include "server/ident/metasettings.h"
#include "server/images/splash.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/titlerows.h"
#include "server/playback/stems.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {
// The work id that seriesSplashEpisodes also puts into each entry is not in this table, so the
// JSON does not carry it.
constexpr base::Fields kSplashEpisode{
    base::field("media", &SplashEpisode::media),
    base::field("season", &SplashEpisode::season),
    base::field("number", &SplashEpisode::number),
    base::field("label", &SplashEpisode::label),
    base::omitEmpty("title", &SplashEpisode::title)};
}  // namespace

void to_json(base::Json& j, const SplashEpisode& e) { kSplashEpisode.write(j, e); }

namespace {
// x is tested for being set, not for being empty, because 0 is a valid position at the picture's
// edge. The frame's media stays out of the JSON; loadSplash needs it only to work out old and
// episode.
constexpr base::Fields kSplashFrame{
    base::field("id", &SplashFrame::id),
    base::field("state", &SplashFrame::state),
    base::field("at", &SplashFrame::at),
    base::omitEmpty("episode", &SplashFrame::episode),
    base::omitEmpty("old", &SplashFrame::old),
    base::ifSet("x", &SplashFrame::x),
    base::omitEmpty("w", &SplashFrame::w),
    base::omitEmpty("h", &SplashFrame::h),
    base::omitEmpty("season", &SplashFrame::season)};
}  // namespace

void to_json(base::Json& j, const SplashFrame& f) { kSplashFrame.write(j, f); }

// mode, lead and frames are present in each answer, and a title without frames gets an empty list.
// The other members are left out when empty, so a reader must take a missing one as empty or zero.
void to_json(base::Json& j, const SplashState& s) {
  j = base::Json{{"mode", s.mode}, {"lead", s.lead}};
  auto frames = base::Json::array();
  for (const SplashFrame& f : s.frames) frames.push_back(f);
  j["frames"] = std::move(frames);
  base::putOmitEmpty(j, "media", s.media);
  base::putOmitEmpty(j, "duration", s.duration);
  base::putOmitEmpty(j, "fps", s.fps);
  if (s.trick) {
    base::Json meta = s.trick->meta;
    j["trick"] = base::Json{{"meta", std::move(meta)}, {"sheets", s.trick->sheets}, {"stem", s.trick->stem}, {"v", s.trick->v}};
  }
  base::putOmitEmpty(j, "thumbs", s.thumbs);
  base::putOmitEmpty(j, "auto", s.autoState);
  base::putOmitEmpty(j, "auto_error", s.autoError);
  base::putOmitEmpty(j, "again", s.again);
  base::putOmitEmpty(j, "again_error", s.againError);
  if (!s.hashes.empty()) {
    base::Json h = base::Json::object();
    // JSON object keys are texts, so the artwork ids are written as decimal strings.
    for (const auto& [id, v] : s.hashes) h[std::to_string(id)] = v;
    j["hashes"] = std::move(h);
  }
  if (!s.episodes.empty()) {
    auto eps = base::Json::array();
    for (const SplashEpisode& e : s.episodes) eps.push_back(e);
    j["episodes"] = std::move(eps);
  }
}

// A work that does not exist yields no row and counts as not a series.
bool isSeries(App& app, int64_t work) {
  std::string kind;
  return app.db->queryRow("SELECT kind FROM works WHERE id = ?", work).scan(kind) && kind == "series";
}

// Settles which media pictures are taken from. A film ignores the asked media and uses its main
// one; a series has no main one here, so the caller must name a media. That media counts only when
// it is placed in a slot of an episode whose cut belongs to this series; otherwise the result is
// 0, which callers treat as no file.
int64_t pictureMedia(App& app, int64_t work, int64_t media) {
  if (!isSeries(app, work)) return mainMedia(app, work);
  if (media == 0) return 0;
  int64_t n = 0;
  if (!app.db
           ->queryRow("SELECT COUNT(*) FROM placements p JOIN slots s ON s.id = p.slot_id JOIN works e ON "
                      "e.id = s.episode_id AND e.kind = 'episode' JOIN cuts c ON c.id = e.cut_id WHERE "
                      "p.media_id = ? AND c.title_id = ?",
                      media, work)
           .scan(n))
    return 0;
  return n > 0 ? media : 0;
}

// Keeps the order of episodesInLayout, which firstSeasonMedia hands on. Titles are fetched for all
// ids in one call, and an episode without localized rows keeps an empty title, which the JSON then
// omits.
std::vector<SplashEpisode> seriesSplashEpisodes(App& app, int64_t series) {
  const std::vector<LayoutEpisode> eps = episodesInLayout(app, series);
  std::vector<int64_t> ids;
  for (const LayoutEpisode& e : eps) ids.push_back(e.id);
  const auto rows = ids.empty() ? std::map<int64_t, std::vector<LocRow>>{} : localized(app, ids, "");
  const std::vector<std::string> langs = eps.empty() ? std::vector<std::string>{} : metaSettings(app).langs;
  std::vector<SplashEpisode> out;
  for (const LayoutEpisode& e : eps) {
    // Filled by position, so the order here must follow the member order of SplashEpisode.
    SplashEpisode s{e.media, e.season, e.number, e.label, "", e.id};
    if (auto r = rows.find(e.id); r != rows.end()) s.title = localTitle(r->second, langs);
    out.push_back(std::move(s));
  }
  return out;
}

// The first season is the lowest one above 0: a series with seasons 0, 2 and 3 gives the media of
// season 2. A series that has only season 0, or no episodes, gives an empty list.
std::vector<int64_t> firstSeasonMedia(App& app, int64_t series) {
  const auto eps = seriesSplashEpisodes(app, series);
  int first = 0;
  for (const SplashEpisode& e : eps)
    if (e.season > 0 && (first == 0 || e.season < first)) first = e.season;
  std::vector<int64_t> out;
  if (first == 0) return out;
  for (const SplashEpisode& e : eps)
    if (e.season == first) out.push_back(e.media);
  return out;
}

// A film gets none whatever season was asked, so its frames store NULL. For a series an asked
// season wins, and the media is looked up among the episodes only without one; a caller that
// passes a season may therefore give 0 as the media.
std::optional<int64_t> frameSeason(App& app, int64_t title, int64_t media, std::optional<int64_t> season) {
  if (!isSeries(app, title)) return std::nullopt;
  if (season) return season;
  for (const SplashEpisode& e : seriesSplashEpisodes(app, title))
    if (e.media == media) return e.season;
  return std::nullopt;
}

namespace {

// The latest job of the kind for the title: its state and error.
std::pair<std::string, std::string> latestJob(App& app, std::string_view kind, int64_t title, bool activeOnly) {
  // With activeOnly the newest queued, running or failed job is found even behind newer jobs in
  // other states; without it only the very newest job counts. If job 5 failed and the later job 6
  // ended in some other state, the first way reports the failure of job 5 and the second reports
  // two empty texts.
  std::string state, err;
  // The optional condition ends in a space because ORDER follows the placeholder directly.
  const std::string sql = fmt::format(
      "SELECT state, COALESCE(error, '') FROM jobs WHERE kind = ? AND ref = ? {}ORDER BY id DESC LIMIT 1",
      activeOnly ? "AND state IN ('queued', 'running', 'failed') " : "");
  if (!app.db->queryRow(sql, std::string(kind), title).scan(state, err)) return {};
  if (state != "queued" && state != "running" && state != "failed") return {};
  return {state, err};
}

// Looks at each stem of the media and lets the last usable trick pack in the query's order win.
// One without readable metadata or without tiles is passed over, which may leave s.trick unset.
void readTrick(App& app, SplashState& s) {
  for (const StemRow& row : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", s.media)) {
    if (row.kind != "trick") continue;
    auto m = trickMeta(row.idx);
    if (!m || m->count < 1) continue;
    // At least 1, so that metadata with zero columns or rows cannot make the next line divide by
    // zero. The sheet count rounds up: 101 tiles at 10 by 10 give (101 + 99) / 100 = 2 sheets.
    const int64_t per = std::max<int64_t>(m->cols * m->rows, 1);
    s.trick = SplashTrick{*m, (m->count + per - 1) / per, row.id, row.size};
  }
}

// Tells how far the jobs that come before the seek thumbnails are. All counts come from one row;
// SUM over no jobs is NULL, hence the COALESCE. Running beats queued at priority 0, which beats
// queued at another priority, and no such job leaves the text empty.
void readThumbs(App& app, SplashState& s) {
  int64_t running = 0, first = 0, queued = 0;
  if (!app.db
           ->queryRow("SELECT COALESCE(SUM(state = 'running'), 0), COALESCE(SUM(state = 'queued' AND priority = 0), 0), "
                      "COALESCE(SUM(state = 'queued'), 0) FROM jobs WHERE ref = ? AND state IN ('queued', 'running') "
                      "AND (kind IN ('direct', 'directextras') OR (kind = 'normalize' AND arg = '0'))",
                      s.media)
           .scan(running, first, queued))
    return;
  s.thumbs = running > 0 ? "running" : first > 0 ? "first" : queued > 0 ? "queued" : "";
}

}  // namespace

// Reads everything anew on each call. A title that does not exist gives the default state rather
// than an error. For a series called with media 0 the duration, fps, trick and thumbs parts stay
// empty, since no episode was chosen.
SplashState loadSplash(App& app, int64_t title, int64_t media) {
  SplashState s;
  std::string splash;
  int64_t lead = 0;
  if (app.db->queryRow("SELECT COALESCE(splash, ''), splash_lead FROM works WHERE id = ?", title).scan(splash, lead)) {
    if (splash == "frames") s.mode = "frames";
    s.lead = lead != 0;
  }
  std::vector<int64_t> ids;
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT id, state, src, frame_x, COALESCE(frame_season, 0), width, height FROM "
                                "artwork WHERE owner = 'work' AND owner_id = ? AND kind = 'frame' ORDER BY position, id",
                                title)) {
    SplashFrame f;
    std::string src;
    if (!r.scan(f.id, f.state, src, f.x, f.season, f.w, f.h)) continue;
    // jobFrames marks a picture stale when it was ready before, so the page goes on showing it as
    // ready.
    if (f.state == "stale") f.state = "ready";
    f.at = frameAt(src);
    f.media = frameMedia(src);
    // Old means that the path names a media other than the copy pictures would be taken from now.
    // A path that names no media (0) is not called old, as there is nothing to compare.
    f.old = f.media != 0 && frameCopy(app, title, src) != f.media;
    ids.push_back(f.id);
    s.frames.push_back(std::move(f));
  }
  s.hashes = imageHashes(app, ids);
  if (isSeries(app, title)) {
    s.episodes = seriesSplashEpisodes(app, title);
    for (SplashFrame& f : s.frames) {
      for (const SplashEpisode& e : s.episodes)
        if (e.media == f.media) f.episode = e.label;
      // A series frame without a recorded season is shown under season 1. The query turned NULL
      // into 0 for this test.
      if (f.season == 0) f.season = 1;
    }
  }
  std::tie(s.autoState, s.autoError) = latestJob(app, "autoframes", title, true);
  std::tie(s.again, s.againError) = latestJob(app, "frames", title, false);
  s.media = pictureMedia(app, title, media);
  if (s.media != 0) {
    std::optional<std::string> analysis;
    if (app.db->queryRow("SELECT COALESCE(duration, 0), analysis FROM media WHERE id = ?", s.media)
            .scan(s.duration, analysis) &&
        analysis)
      if (auto a = norm::parseAnalysis(*analysis); a) {
        // A rate such as 0/0 has no usable quotient; it becomes 0 here, and the JSON then omits
        // fps.
        const double fps = ff::rational(a->fps);
        s.fps = std::isfinite(fps) && fps > 0 ? fps : 0;
      }
    readTrick(app, s);
    // The jobs matter only while there are no thumbnails to show.
    if (!s.trick) readThumbs(app, s);
  }
  return s;
}

namespace {

// One picture weighed for taking again.
struct WeighedPic {
  // wid is the owning work, was the media named in the picture's path, mid the copy it would be
  // taken from now, and miss the copy in which the last search did not find the picture.
  int64_t wid = 0, was = 0, mid = 0, miss = 0;
  std::string src, taken;
};

// The pictures taken from a video: the work's frames and its stills under <data>/frames
// (the work's own when work is given, else every work's), ascending by owner.
const char* kPicturesSQL =
    "SELECT owner_id, id, src, COALESCE(taken, ''), COALESCE(frame_miss, 0), state FROM artwork WHERE owner = 'work' "
    "AND (kind = 'frame' OR (kind = 'still' AND length(src) > length(?1) AND substr(src, 1, length(?1)) = ?1)) "
    "AND (?2 = 0 OR owner_id = ?2) ORDER BY owner_id, position, id";

}  // namespace

// Decides afresh which works have a picture to take again, each listed once in ascending order.
// The first due picture is enough to list a work, because jobFrames goes through all of its
// pictures anyway.
std::vector<int64_t> framesToRetakeNow(App& app) {
  std::vector<WeighedPic> pics;
  for (db::Rows& r : db::rowsOf(*app.db, kPicturesSQL, framesFolder(app), int64_t(0))) {
    WeighedPic p;
    int64_t id = 0;
    std::string state;
    if (!r.scan(p.wid, id, p.src, p.taken, p.miss, state)) continue;
    p.was = frameMedia(p.src);
    pics.push_back(std::move(p));
  }
  std::map<int64_t, int64_t> copies;  // media → the copy of its first placement with one
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.media_id, s.copy FROM placements p JOIN slots s ON s.id = p.slot_id WHERE "
                                "s.copy IS NOT NULL ORDER BY p.media_id, p.part")) {
    int64_t m = 0, c = 0;
    // emplace keeps the first copy seen for a media, so the ordering by part decides which
    // placement counts.
    if (r.scan(m, c)) copies.emplace(m, c);
  }
  std::map<int64_t, int64_t> ranks;  // media → frameSourceRank, once per computation
  // Many pictures share one media, so each rank is asked for once.
  auto rankOf = [&](int64_t media) {
    auto it = ranks.find(media);
    if (it == ranks.end()) it = ranks.emplace(media, frameSourceRank(app, media)).first;
    return it->second;
  };
  std::vector<int64_t> out;
  std::set<int64_t> listed;
  for (WeighedPic& p : pics) {
    if (listed.contains(p.wid)) continue;
    auto c = copies.find(p.was);
    p.mid = c != copies.end() ? c->second : frameCopy(app, p.wid, p.src);
    if (p.mid == 0) continue;
    const bool otherCopy = p.was != 0 && p.was != p.mid;
    // A picture from media 7 whose copy is now 9 is due until a search in 9 fails and stores 9 as
    // its miss; if the copy later becomes 12, it is due again. A picture already from the right
    // media is due only when it was taken at a lower rank than that media offers now.
    const bool due = otherCopy ? p.miss != p.mid : takenRank(p.taken) < rankOf(p.mid);
    if (due) {
      listed.insert(p.wid);
      out.push_back(p.wid);
    }
  }
  return out;
}

// The list may be up to five minutes old, so a work just retaken can still appear in it.
std::vector<int64_t> framesToRetake(App& app) {
  return *keptFor<std::vector<int64_t>>(app, "frames to retake", std::chrono::seconds(300),
                                        [&app] { return framesToRetakeNow(app); });
}

namespace {

// f.jpg → f.png; any other name stays.
std::string pngOf(const std::string& path) {
  if (path.size() >= 4 && path.compare(path.size() - 4, 4, ".jpg") == 0) return path.substr(0, path.size() - 4) + ".png";
  return path;
}

struct RetakeItem {
  int64_t id = 0;
  std::string src;
};

}  // namespace

// Takes the pictures of the work job.ref again, one by one, without asking whether each is due. A
// picture without a copy or without a match is skipped, while an error ends the job; pictures
// recorded before it keep their new files and rows.
base::Result<void> jobFrames(App& app, const base::Context& ctx, Job& job) {
  std::vector<RetakeItem> pics;
  {
    auto rows = app.db->query(kPicturesSQL, framesFolder(app), job.ref);
    if (!rows) return base::fail(rows.error());
    while (rows->next()) {
      int64_t owner = 0, miss = 0;
      RetakeItem p;
      std::string taken, state;
      if (rows->scan(owner, p.id, p.src, taken, miss, state)) pics.push_back(std::move(p));
    }
    if (auto e = rows->err()) return base::fail(*e);
  }
  // Sorted by time in the film; pictures at the same time keep the query's order.
  std::stable_sort(pics.begin(), pics.end(),
                   [](const RetakeItem& a, const RetakeItem& b) { return frameAt(a.src) < frameAt(b.src); });
  // One matcher serves all pictures that look in the same copy. A null one is kept too, so a copy
  // that cannot be matched is tried once per job and its pictures are skipped.
  std::map<int64_t, std::unique_ptr<FrameMatcher>> matchers;
  const size_t n = pics.size();
  for (size_t i = 0; i < n; ++i) {
    const RetakeItem& p = pics[i];
    jobs::progress(*app.jobs, job, fmt::format("frames:{}/{}", i + 1, n), double(i) / double(n));
    const int64_t c = frameCopy(app, job.ref, p.src);
    if (c == 0) continue;
    double t = frameAt(p.src);
    std::string target = pngOf(p.src);
    const int64_t was = frameMedia(p.src);
    // The same moment can lie at another time in another media, so it is searched for by the old
    // picture. With the same media, or none named in the path, the time holds as it is.
    if (was != 0 && was != c) {
      auto m = matchers.find(c);
      if (m == matchers.end()) {
        auto made = FrameMatcher::make(ctx, app, c);
        if (!made) return base::fail(made.error());
        m = matchers.emplace(c, std::move(*made)).first;
      }
      if (!m->second) continue;
      auto found = m->second->find(p.src, t);
      if (!found) return base::fail(found.error());
      if (!*found) {
        // Remembering the copy that was searched keeps framesToRetakeNow from listing the picture
        // again until its copy changes.
        db::bestEffort(app.db->exec("UPDATE artwork SET frame_miss = ? WHERE id = ?", c, p.id));
        continue;
      }
      t = **found;
      // The name carries the new media and the time in milliseconds: media 9 at 12.5 s gives
      // 9-12500.png.
      target = (fs::path(p.src).parent_path() / fmt::format("{}-{}.png", c, std::llround(1000 * t))).string();
    }
    auto taken = retakeFrame(ctx, app, c, 0, target, t);
    if (!taken) return base::fail(taken.error());
    // The file is already in place when the row changes. Source sizes and the miss are cleared, as
    // they belonged to the old picture. One that was ready becomes stale and stays visible, and
    // any other becomes pending.
    auto rec = withPictureJob(app, 30, [&](db::Dbtx& tx) -> base::Result<int64_t> {
      auto r = tx.exec(
          "UPDATE artwork SET src = ?, taken = ?, src_w = NULL, src_h = NULL, frame_miss = NULL, state = CASE WHEN "
          "state IN ('ready', 'stale') THEN 'stale' ELSE 'pending' END WHERE id = ?",
          target, *taken, p.id);
      if (!r) return base::fail(r.error());
      return p.id;
    });
    if (!rec) return base::fail(rec.error());
    // The old file goes only after the row names the new one, so a failed write never leaves the
    // row pointing at a file removed here.
    if (target != p.src) {
      std::error_code ec;
      fs::remove(p.src, ec);
    }
  }
  return {};
}

}  // namespace brindel::server
