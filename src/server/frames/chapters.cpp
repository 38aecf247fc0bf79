/*
 * Keeps one still per chapter in step with the chapter list, measures scene marks on a video
 * rendition, and answers the administrator's view of a media's chapters. Reading and repairing
 * share one test: chapterPictures and jobChapFrames both compare the time held in a picture's src
 * with chapterFrameAt, so a moved chapter start makes its picture out of date for both. Pictures
 * live in artwork rows plus files, and scene marks in the media row. A "scenes" job can hand on to
 * "chapnames" once its marks are measured.
 */
#include "server/frames/detail/chapters.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/mux.h"
#include "server/core/app.h"
#include "server/frames/detail/chapnames.h"
#include "server/frames/detail/take.h"
#include "server/frames/routes.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/stores.h"
#include "server/models/cues.h"
#include "server/models/seams.h"
#include "server/models/settings.h"
#include "server/models/subtrans.h"
#include "server/pipeline/media.h"
#include "server/playback/stems.h"
#include "server/web/http.h"

namespace fs = std::filesystem;

namespace brindel::server {

namespace {

const console::Logger& chaptersLog() {
  static const console::Logger l{"chapters"};
  return l;
}

constexpr int kPicturePriority = 60;
constexpr int64_t kPictureWidth = 960;
constexpr int64_t kNoNewAskAfterFailure = 86400;  // seconds
constexpr double kSameTime = 0.05;                // seconds

// The first picture at each position.
std::map<int64_t, ChapterPic> byPosition(const std::vector<ChapterPic>& pics) {
  std::map<int64_t, ChapterPic> out;
  for (const auto& p : pics) out.try_emplace(p.position, p);
  return out;
}

}  // namespace

// A chapter from 100 to 400 s gives 102, one from 10 to 13 s gives 11.5. An end before the start
// counts as length 0 and gives the start itself.
double chapterFrameAt(const norm::Chapter& c) { return c.start + std::min(2.0, 0.5 * std::max(0.0, c.end - c.start)); }

// The extra 1e-9 lets a difference of exactly 0.05 s pass despite floating-point rounding.
bool pictureMatches(std::string_view src, double want) { return std::abs(frameAt(src) - want) <= kSameTime + 1e-9; }

ChapterPictureList chapterPictures(App& app, int64_t media, const std::vector<norm::Chapter>& chapters) {
  ChapterPictureList out;
  // Filled before the early return, so ids has one entry per chapter even when no pictures are
  // wanted.
  out.ids.assign(chapters.size(), 0);
  if (chapters.size() < 2) return out;
  const auto pics = chapterPics(app, media);
  const auto at = byPosition(pics);
  // Catches surplus rows, duplicates included. With 5 chapters and pictures at 0, 1, 2, 3 and 7
  // the count is not larger, but the loop then finds position 4 empty and sets missing.
  out.missing = pics.size() > chapters.size();
  for (size_t i = 0; i < chapters.size(); ++i) {
    auto p = at.find(static_cast<int64_t>(i));
    if (p == at.end() || !pictureMatches(p->second.src, chapterFrameAt(chapters[i]))) {
      out.missing = true;
      continue;
    }
    // A matching picture in another state, such as pending, keeps id 0 without setting missing.
    if (p->second.state == "ready" || p->second.state == "stale") out.ids[i] = p->second.id;
  }
  return out;
}

void askChapterPictures(App& app, int64_t media) {
  int64_t failed = 0;
  auto r = app.db
               ->queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'chapframes' AND ref = ? AND state = 'failed' "
                          "AND finished_at > ?",
                          media, jobNow(app) - kNoNewAskAfterFailure)
               .scan(failed);
  // When the failures cannot be read, nothing is queued.
  if (!r) return db::bestEffort(r.error());
  if (failed == 0) db::bestEffort(enqueue(app, "chapframes", media, "", kPicturePriority));
}

namespace {

// The picture of chapter i taken again into path, its row moved to it (or made).
base::Result<void> takeChapterPicture(App& app, const base::Context& ctx, int64_t media, size_t i, double t,
                                      const std::optional<ChapterPic>& old) {
  const std::string path = chapterPicPath(app, media, static_cast<int64_t>(i), t);
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  auto taken = retakeFrame(ctx, app, media, kPictureWidth, path, t);
  if (!taken) {
    // A cancelled run returns the context's own error, so it is not reported as a fault of this
    // chapter.
    if (ctx.done()) return base::fail(*ctx.err());
    return base::fail(base::Error(fmt::format("chapter {} {}", i + 1, taken.error().message())));
  }
  // The old file goes only after the new frame was taken, so a failed take leaves it in place.
  // When a failed picture is retaken at the same time, both paths can be equal, and removing would
  // delete the file just written.
  if (old && old->src != path) fs::remove(old->src, ec);
  const int64_t now = jobNow(app);
  auto done = withPictureJob(app, kPicturePriority, [&](db::Dbtx& tx) -> base::Result<int64_t> {
    if (old) {
      // A picture that could be shown becomes stale, which chapterPictures still shows, while any
      // other state goes back to pending. The stored size is cleared because it described the
      // previous file.
      auto u = tx.exec(
          "UPDATE artwork SET src = ?, taken = ?, src_w = NULL, src_h = NULL, "
          "state = CASE WHEN state IN ('ready', 'stale') THEN 'stale' ELSE 'pending' END WHERE id = ?",
          path, *taken, old->id);
      if (!u) return std::unexpected(u.error());
      return old->id;
    }
    auto ins = tx.exec(
        "INSERT INTO artwork (owner, owner_id, kind, src, position, taken, created_at) "
        "VALUES ('media', ?, 'chapter', ?, ?, ?, ?)",
        media, path, static_cast<int64_t>(i), *taken, now);
    if (!ins) return std::unexpected(ins.error());
    return ins->lastInsertId;
  });
  if (!done) return base::fail(done.error());
  return {};
}

}  // namespace

// Works in two passes: first rows that fit no chapter are dropped, then missing, failed or
// mistimed pictures are taken. The first failure ends the job, but pictures already taken stay,
// and a later run skips those that match and have not failed.
base::Result<void> jobChapFrames(App& app, const base::Context& ctx, Job& job) {
  auto m = jobMedia(app, job);
  if (!m) return base::fail(m.error());
  const auto chapters = mediaChapters(app, m->id).chapters;
  const size_t n = chapters.size();
  std::map<int64_t, ChapterPic> kept;
  for (const auto& p : chapterPics(app, m->id)) {
    // Valid positions are 0 to n - 1, and the first row at a position wins, as in byPosition. With
    // at most one chapter every row is dropped.
    if (n <= 1 || p.position >= static_cast<int64_t>(n) || p.position < 0 || kept.contains(p.position))
      dropChapterPic(app, p.id, p.src);
    else
      kept.emplace(p.position, p);
  }
  if (n <= 1) return {};
  for (size_t i = 0; i < n; ++i) {
    const double t = chapterFrameAt(chapters[i]);
    std::optional<ChapterPic> old;
    if (auto k = kept.find(static_cast<int64_t>(i)); k != kept.end()) old = k->second;
    if (old && old->state != "failed" && pictureMatches(old->src, t)) continue;
    // For the third of 8 chapters this reports "frames:3/8" at 0.25, the share finished before
    // this picture.
    jobs::progress(*app.jobs, job, fmt::format("frames:{}/{}", i + 1, n), double(i) / double(n));
    if (auto r = takeChapterPicture(app, ctx, m->id, i, t, old); !r) return r;
  }
  return {};
}

// ---- Scene marks --------------------------------------------------------------------------

namespace {

// The smallest video rendition (the first of equals) and the default audio rendition (else
// the first).
std::pair<std::optional<StemRow>, std::optional<StemRow>> sceneStems(App& app, int64_t media) {
  std::optional<StemRow> video, audio, firstAudio;
  for (auto& s : queryStems(app, "WHERE media_id = ? ORDER BY pass, stems.id", media)) {
    if (s.kind == "video") {
      // The area is computed in 64 bits to avoid overflow, and the strict comparison keeps the
      // earlier of two equal renditions.
      if (!video || int64_t(s.W) * s.H < int64_t(video->W) * video->H) video = s;
    } else if (s.kind == "audio") {
      if (!firstAudio) firstAudio = s;
      if (!audio && s.info.isDefault) audio = s;
    }
  }
  return {video, audio ? audio : firstAudio};
}

}  // namespace

std::optional<norm::SceneMarks> measureScenesNow(App& app, const base::Context& ctx, Job& job, int64_t media) {
  std::optional<double> duration;
  (void)app.db->queryRow("SELECT duration FROM media WHERE id = ?", media).scan(duration);
  auto [video, audio] = sceneStems(app, media);
  if (!video) return std::nullopt;
  auto videoPath = stemPath(app, video->storeID, video->path);
  if (!videoPath) return std::nullopt;
  // Stays empty when there is no audio rendition or its path cannot be resolved; the measuring
  // still goes ahead.
  std::string audioPath;
  if (audio)
    if (auto p = stemPath(app, audio->storeID, audio->path)) audioPath = *p;
  jobs::progress(*app.jobs, job, "scenes", 0.99);
  // An unknown duration is passed as 0.
  auto marks = norm::measureScenes(ctx, *videoPath, audioPath, duration.value_or(0));
  if (!marks) {
    if (!ctx.done()) chaptersLog().warnf("{}: scene changes not measured: {}", mediaTag(app, media), marks.error().message());
    return std::nullopt;
  }
  // Storing is best effort: the marks are returned even when the update fails, so callers see a
  // successful measurement.
  db::bestEffort(app.db->exec("UPDATE media SET scene_marks = ? WHERE id = ?", base::dumpJSON(base::Json(*marks)), media));
  return *marks;
}

void measureScenes(App& app, const base::Context& ctx, Job& job, int64_t media) {
  const auto set = mediaChapters(app, media);
  // Made chapters may number two or more, yet such a media is still measured, unlike one with
  // chapters of its own.
  const bool made = set.names && set.names->made;
  if ((set.chapters.size() < 2 || made) && wantsChapters(app, media)) measureScenesNow(app, ctx, job, media);
}

base::Result<void> jobScenes(App& app, const base::Context& ctx, Job& job) {
  // The job's ref is the media id. An arg of "chapnames" queues the naming only after the
  // measurement succeeded.
  if (measureScenesNow(app, ctx, job, job.ref)) {
    if (job.arg != "chapnames") return {};
    auto q = enqueue(app, "chapnames", job.ref, "", 40);
    if (!q) return base::fail(errFinal(base::Error(q.error().message())));
    return {};
  }
  // An empty result covers both cancellation and failure, so the context is checked to tell them
  // apart.
  if (ctx.done()) return base::fail(*ctx.err());
  return base::fail("the scene changes could not be measured");
}

namespace {

base::Result<base::Json> mediaChaptersView(App& app, int64_t media) {
  int64_t exists = 0;
  // The count separates an unknown media, answered as not found, from a known one without
  // chapters.
  if (auto r = app.db->queryRow("SELECT COUNT(*) FROM media WHERE id = ?", media).scan(exists); !r)
    return std::unexpected(r.error());
  if (exists == 0) return std::unexpected(http::errNotFound());
  const auto set = mediaChapters(app, media);
  const auto pics = chapterPictures(app, media, set.chapters);
  base::Json chapters = base::Json::array();
  for (size_t i = 0; i < set.chapters.size(); ++i) {
    const auto& c = set.chapters[i];
    base::Json one{{"start", c.start}, {"end", c.end}, {"title", c.title}};
    // The key is left out when the chapter has no picture to show.
    if (i < pics.ids.size() && pics.ids[i] > 0) one["picture"] = pics.ids[i];
    chapters.push_back(std::move(one));
  }
  base::Json out{{"chapters", std::move(chapters)}};
  if (set.names) {
    base::Json names = base::Json::object();
    for (const auto& [lang, list] : set.names->names) names[lang] = list;
    out["names"] = std::move(names);
    out["chapter_names"] = base::Json(chapterNamesView(*set.names));
  }
  if (unnamedChapters(set.chapters, set.names)) out["unnamed_chapters"] = true;
  // A single chapter counts as none here, the same limit below which chapterPictures wants no
  // pictures.
  if (set.chapters.size() < 2 && wantsChapters(app, media)) out["no_chapters"] = true;
  if (const auto use = aiFor(app, "chapters"); use.ready && !use.model.empty()) out["chapter_model"] = use.model;
  return out;
}

}  // namespace

void apiMediaChapters(App& app, http::Mux& mux) {
  // The handler keeps this pointer after the call returns, so the App must outlive the route.
  App* a = &app;
  adminRoute(mux, "GET /api/admin/media/{id}/chapters",
             [a](http::Request& r) { return mediaChaptersView(*a, http::pathID(r, "id")); });
}

}  // namespace brindel::server
