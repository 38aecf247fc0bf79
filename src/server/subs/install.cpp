/*
 * Connects the subtitle room to the rest of the server by creating its state, registering its two
 * job handlers and storing its functions in the seams other rooms call through. The state has to
 * exist first, because subsSeams dereferences it without a check.
 */
#include "server/subs/install.h"

#include "server/core/app.h"
#include "server/pipeline/passin.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/sources.h"
#include "server/pipeline/media.h"
#include "server/playback/plan.h"
#include "server/subs/audionames.h"
#include "server/subs/detail/state.h"
#include "server/subs/external.h"
#include "server/subs/opensubtitles.h"
#include "server/subs/seams.h"
#include "server/subs/detail/subsjob.h"
#include "server/subs/tracklang.h"
#include "server/subs/tracks.h"

namespace brindel::server {

SubsSeams& subsSeams(App& app) { return app.subs->seams; }

void installSubs(App& app) {
  app.subs = std::make_shared<SubsState>();
  jobs::handle(app, "subs", jobSubs);
  jobs::handle(app, "subsearch", jobSubSearch);
  passInSeams(app).subChoiceFor = subChoiceFor;
  auto& pipeline = pipelineSeams(app);
  pipeline.keepOneSubPerSlot = [](App& a, int64_t media) { keepOneSubPerSlot(a, media); };
  pipeline.enqueueSubs = enqueueSubs;
  // The wrapper drops the result that tells whether a search was queued; the pipeline goes on
  // either way.
  pipeline.enqueueSubSearch = [](App& a, int64_t media) { (void)enqueueSubSearch(a, media); };
  pipeline.applyTrackLangs = applyTrackLangs;
  auto& plan = planning(app);
  plan.commentariesOf = commentariesOf;
  plan.audioCommentary = audioCommentary;
  hooksOf(app).seams.takeSidecars = enqueueSubs;
  // The count of named tracks is dropped here, as the seam's caller gets no result.
  hooksOf(app).seams.originalTrackLangs = [](App& a, const std::vector<int64_t>& media) {
    (void)originalTrackLangs(a, media);
  };
  sourcesOf(app).seams.rememberMovieHash = rememberMovieHash;
  app.scheduleExternalSubs = scheduleExternalSubs;
}

}  // namespace brindel::server
