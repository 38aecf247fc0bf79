/*
 * Plugs identification into the App: the install functions create state the App holds, register
 * job handlers by job kind and fill seams, the callback slots other code calls through. Order
 * matters: installIdentify has to create app.identify before installEpisodes and installReading,
 * which it calls itself, fill seams reached through identifyOf. Blocks that test app.hooks,
 * app.sources or app.activity fill their seams only if that state already exists; run too early,
 * they leave the seam unset and report nothing.
 */
#include <algorithm>

#include "server/accounts/ages.h"
#include "server/core/app.h"
#include "server/ident/detail/numbering.h"
#include "server/ident/detail/reading.h"
#include "server/ident/detail/tmdbart.h"
#include "server/ident/episodes.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/ident/mediadbsync.h"
#include "server/ident/metasettings.h"
#include "server/jobs/activity.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/sources.h"
#include "server/library/titlelabels.h"

namespace brindel::server {

void installEpisodes(App& app) {
  auto& seams = identifyOf(app).seams;
  seams.identifyEpisode = [](const base::Context& ctx, App& a, meta::TMDB* tmdb, const IdentMedia& m, int64_t own,
                             int64_t notOf, const std::optional<IdentGrab>& grab, const meta::Parsed& p,
                             std::string_view tool, std::string_view order) {
    return identifyEpisode(ctx, a, tmdb, m, own, notOf, grab, p, tool, order);
  };
  seams.folderSeason = [](std::string_view rel) { return folderSeason(rel); };
  if (app.hooks)
    hooksOf(app).seams.workTitle = [](App& a, int64_t title) { return workTitles(a, {title}, "")[title]; };
  // The batch function is asked for one title; indexing its result gives an empty string when that
  // title has no label.
  if (app.sources)
    sourcesOf(app).seams.workTitles = [](App& a, const std::vector<int64_t>& works) {
      return workTitles(a, works, "");
    };
}

void installIdentify(App& app) {
  // A second call would replace the state and with it the seams filled so far.
  app.identify = std::make_shared<IdentifyState>();
  IdentSeams& ages = app.identify->seams;
  ages.ratingAge = [](std::string_view country, std::string_view rating) { return ratingAge(country, rating); };
  ages.refreshAgesOf = [](App& a, const std::vector<int64_t>& titles) { refreshAgesOf(a, titles); };
  jobs::handle(app, "identify", jobIdentify);
  jobs::onStop(app, "identify", [](App& a, const Job& job, const base::Error& err) {
    // A file that already belongs to a work keeps its state even though this job stopped.
    if (mediaWork(a, job.ref) != 0) return;
    std::string state = job.state;
    // The job handed in may carry no state, so its row is asked. If that fails too, state stays
    // empty and counts as not failed below.
    if (state.empty()) (void)a.db->queryRow("SELECT state FROM jobs WHERE id = ?", job.id).scan(state);
    // The last argument is false only for a job that ended as failed; a job in some other state
    // passes true.
    markUnidentified(a, job.ref, err, state != jobstate::kFailed);
  });
  hooksOf(app).seams.refreshSearch = [](App& a, int64_t title) { refreshSearch(a, title); };
  sourcesOf(app).seams.reidentify = [](App& a, const std::vector<int64_t>& media) {
    return enqueueMany(a, "identify", media, "", 20);
  };
  installMediadb(app);
  installEpisodes(app);
  installReading(app);
}

void installIdent(App& app) {
  jobs::seams(app).reasonCode = [](const base::Error& e) { return reasonCode(e); };
}

void installMediadb(App& app) { jobs::handle(app, "mediadb", jobMediadb); }

void installMeta(App& app) {
  app.meta = std::make_shared<MetaState>();
  // A plain pointer back to the App, which has to outlive the use of this state.
  app.meta->tmdb.a = &app;
  // The activity feed's pictures follow the metadata languages (after installActivity).
  if (app.activity) app.activity->metaLangs = [](App& a) { return metaSettings(a).langs; };
  // And so do the title model's labels and texts (after installTitleFiles).
  if (app.hooks) hooksOf(app).seams.metaLangs = [](App& a) { return metaSettings(a).langs; };
}

void installReading(App& app) {
  app.reading = std::make_shared<ReadingState>();
  jobs::handle(app, "reading", [](App& a, const base::Context& ctx, Job& job) { return checkReading(ctx, a, job.ref); });
  auto& seams = identifyOf(app).seams;
  seams.askReading = [](App& a, int64_t series) { askReading(a, series); };
  seams.adminReading = [](App& a, int64_t series) { return adminReading(a, series); };
}

}  // namespace brindel::server
