/*
 * Creates the App's shared playback objects and hands other subsystems the callbacks through which
 * they reach playback. installPlayback has to run before installPlays, which sets the media test
 * only when app.play exists. The callbacks likewise go only to subsystems that are present at the
 * time of the call.
 */
#include <algorithm>

#include "server/accounts/seams.h"
#include "server/accounts/visibility.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/library/copies.h"
#include "server/playback/access.h"
#include "server/playback/bandwidth.h"
#include "server/playback/incidents.h"
#include "server/playback/plan.h"
#include "server/playback/records.h"
#include "server/playback/seams.h"

namespace brindel::server {

void installBandwidth(App& app) { app.bw = std::make_shared<Bandwidth>(app); }

void installPlayback(App& app) {
  app.play = std::make_shared<PlayState>();
  app.play->planning = std::make_shared<PlanSeams>();
  app.play->admitting = std::make_shared<AdmitSeams>();
  app.play->packs = std::make_shared<PackCache>();
  app.play->tokens = std::make_shared<VerifiedTokens>();
  // Comes after app.play is set, because keepEnded loads the ended ids into that state and raises
  // its id counter.
  keepEnded(app);
}

void installPlays(App& app) {
  app.playRecords = std::make_shared<PlaysQueue>();
  // An App without upkeep at this moment gets no hourly pruning of incidents.
  if (app.upkeep) hourlySeams(app).pruneIncidents = [](App& a) { pruneIncidents(a); };
  if (AccountSeams* s = accountSeams(app))
    s->recheckPlaybacks = [](App& a, int64_t account) { recheckPlaybacks(a, account); };
  // Playback's media test is the viewers' visibility rule.
  if (app.play) app.play->mediaAllowed = [](App& a, const User& u, int64_t media) { return mediaAllowed(a, media, &u); };
}

void installStems(App& app) {
  app.stemIdx = std::make_shared<StemsState>();
  if (app.copies) copiesOf(app).seams.forgetStems = [](App& a) { forgetStems(a); };
}

}  // namespace brindel::server
