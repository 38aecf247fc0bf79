/*
 * Connects the frame and chapter code to the rest of the server by filling in function seams and
 * registering job handlers. installFrames is the way in: it makes the shared state first, then
 * installs the chapter and colour parts, and last the maintenance seams and its own jobs. Nothing
 * is measured or taken here; the functions run later, when a page, a pipeline step or a job calls
 * them.
 */
#include "server/frames/install.h"

#include "server/admin/seams.h"
#include "server/core/app.h"
#include "server/frames/detail/autoframes.h"
#include "server/frames/detail/chapters.h"
#include "server/frames/detail/maint.h"
#include "server/frames/detail/splash.h"
#include "server/frames/detail/state.h"
#include "server/frames/detail/stills.h"
#include "server/frames/detail/take.h"
#include "server/frames/detail/trick.h"
#include "server/jobs/runner.h"
#include "server/models/seams.h"
#include "server/models/subtrans.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/media.h"

namespace brindel::server {

void installChapters(App& app) {
  jobs::handle(app, "scenes", jobScenes);
  jobs::handle(app, "chapframes", jobChapFrames);
  jobs::handle(app, "chapnames", jobChapNames);
  auto& admit = admitting(app);
  // Reduces the chapter set to the list the caller knows; names stay empty when the set has none.
  admit.mediaChapters = [](App& a, int64_t media) {
    auto set = mediaChapters(a, media);
    MediaChapterList out{std::move(set.chapters), {}};
    if (set.names) out.names = std::move(set.names->names);
    return out;
  };
  admit.chapterPictures = chapterPictures;
  admit.askChapterPictures = askChapterPictures;
  pipelineSeams(app).measureScenes = measureScenes;
  modelsSeams(app).measureScenesNow = measureScenesNow;
  modelsSeams(app).chapNamesWanted = chapNamesWanted;
  // The dialogue is read from the track a translation would start from.
  auto& sources = chapterSourcesOf(app);
  sources.textSubtitle = [](App& a, int64_t media) { return transSource(a, media, ""); };
  sources.workContext = transContext;
}

void installFrames(App& app) {
  // Has to come before anything installed below is called: previewRun, for one, reaches its runs
  // through framesOf.
  app.frames = std::make_shared<FramesState>();
  homeSeamsOf(app).resumeStills = resumeStills;
  installChapters(app);
  installColorSeams(app);
  // The Maintenance page's pictures: the works to take again, the media a title's pictures
  // come from, the series whose episodes lack a still.
  AdminSeams& maint = adminSeams(app);
  maint.framesToRetake = [](App& x) { return framesToRetake(x); };
  maint.episodePictures = [](App& x, const std::vector<int64_t>& series) { return episodePicturesFor(x, series); };
  // mainMedia answers 0 for a series, so a series is stood for by the first of its splash
  // episodes, or 0 when it has none.
  maint.titleMedia = [](App& x, int64_t work) -> int64_t {
    if (!isSeries(x, work)) return mainMedia(x, work);
    auto eps = seriesSplashEpisodes(x, work);
    return eps.empty() ? 0 : eps.front().media;
  };
  maint.episodesWithoutPicture = [](App& x) { return episodesWithoutPicture(x); };
  jobs::handle(app, "frames", jobFrames);
  jobs::handle(app, "autoframes", jobAutoFrames);
  jobs::handle(app, "autostill", jobAutoStill);
}

void installColorSeams(App& app) {
  auto& seams = colorSeams(app);
  seams.trickOf = [](App& a, int64_t media) -> std::optional<ColorPack> {
    auto ts = trickOf(a, media);
    if (!ts) return std::nullopt;
    return ColorPack{std::move(ts->row), std::move(ts->meta)};
  };
  // The pack crosses the seam as row and meta, and is turned back into a Trick for each walk. The
  // walk's own rule holds for the caller too: the tile buffer is filled again, so use must copy
  // what it keeps.
  seams.eachTrickTile = [](App& a, const ColorPack& p, const std::function<bool(int64_t)>& want,
                           const std::function<void(int64_t, const norm::Image&)>& use) {
    return eachTrickTile(a, trickFrom(p.row, p.meta), want, use);
  };
  seams.frameCrop = frameCrop;
  seams.previewRun = [](App& a, const base::Context& ctx, int64_t key) { return framesOf(a).previews.start(ctx, key); };
}

}  // namespace brindel::server
