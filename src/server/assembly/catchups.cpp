/*
 * Lists the repairs of the start as named steps and runs them in sequence in one background task.
 * Some steps call their room directly; others go through a function seam of the App or of the
 * hourly sweep, which is tested when the step runs, so a seam left unset makes its step do
 * nothing.
 */
#include "server/assembly/detail/catchups.h"

#include "base/crash.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/core/loops.h"
#include "server/direct/redo.h"
#include "server/ident/mediadbsync.h"
#include "server/library/derived.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/passtotals.h"
#include "server/pipeline/normalize.h"

namespace brindel::server {

std::vector<CatchUp> catchUps() {
  return {
      {"photos",
       [](App& a) {
         if (a.recropPhotos) a.recropPhotos(a);
       }},
      {"passes", [](App& a) { refreshPassTotals(a); }},
      {"files played as they are", [](App& a) { redoDirect(a); }},
      {"chapter pictures",
       [](App& a) {
         if (a.pruneChapterPictures) a.pruneChapterPictures(a);
       }},
      {"work folders of jobs over", [](App& a) { cleanWorkDirs(a); }},
      {"subtitle files without their stems",
       [](App& a) {
         if (a.scheduleExternalSubs) a.scheduleExternalSubs(a);
       }},
      {"episode lists",
       [](App& a) {
         if (auto& f = hourlySeams(a).refreshEpisodeLists) f(a);
       }},
      {"sound levels", [](App& a) { queueLevels(a); }},
      {"files measured of media gone", [](App& a) { sweepDerived(a); }},
      {"media data", [](App& a) { mediadbDue(a); }},
      {"downloads' verdicts",
       [](App& a) {
         if (a.pastVerdicts) a.pastVerdicts(a);
       }},
      {"HDR10+",
       [](App& a) {
         if (a.probeHDR10Plus) a.probeHDR10Plus(a);
       }},
  };
}

void runCatchUps(App& app, const std::vector<CatchUp>& steps) {
  for (const auto& step : steps) {
    // The context is looked at only between steps: when it is cancelled during the third, nothing
    // here interrupts that one, but the fourth does not start.
    if (app.ctx.done()) return;
    timed(step.name, [&] { step.run(app); });
  }
}

void startCatchUps(App& app) {
  // One logPanic encloses the whole run and not each step, so an exception that gets out of a step
  // also ends the ones after it.
  app.wg.go("catch-ups", [&app] { base::logPanic("catch-ups", [&app] { runCatchUps(app, catchUps()); }); });
}

}  // namespace brindel::server
