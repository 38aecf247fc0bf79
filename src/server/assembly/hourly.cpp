// The hourly sweep's steps in their order, from the rooms that own them.
#include "server/assembly/detail/hourly.h"

#include "base/crash.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/ident/mediadbsync.h"
#include "server/jobs/model.h"
#include "server/jobs/sweeps.h"
#include "server/library/hooks.h"
#include "server/library/removal.h"
#include "server/library/stores.h"

namespace brindel::server {

// Builds the list afresh at each call. The steps hold no App: each gets it, and the sweep's time,
// as arguments when it runs.
std::vector<HourlyStep> hourlySteps() {
  // A step of another subsystem: its seam when set.
  auto seam = [](auto member) {
    // Captures a pointer to member, not the seam's function, so the seam is looked up at each run;
    // an unset one makes the step do nothing. The time is dropped, as these seams take the App
    // alone.
    return [member](App& a, int64_t) {
      if (auto& f = hourlySeams(a).*member) f(a);
    };
  };
  // The same for seams that need the sweep's time: seamAt(&HourlySeams::dropPairings) becomes a
  // step that calls dropPairings(a, now).
  auto seamAt = [](auto member) {
    return [member](App& a, int64_t now) {
      if (auto& f = hourlySeams(a).*member) f(a, now);
    };
  };
  return {
      {"statistics",
       [](App& a, int64_t) {
         // Zero lifts the row limit of ANALYZE. It is set first because the optimize that follows
         // may run ANALYZE.
         db::bestEffort(a.db->exec("PRAGMA analysis_limit = 0"));
         db::bestEffort(a.db->exec("PRAGMA optimize"));
       }},
      {"titles playable", [](App& a, int64_t) { syncPlayable(a); }},
      {"episode lists", seam(&HourlySeams::refreshEpisodeLists)},
      {"media data", [](App& a, int64_t) { mediadbDue(a); }},
      {"playback traces", seam(&HourlySeams::pruneTraces)},
      {"leftovers", [](App& a, int64_t) { pruneLeftovers(a); }},
      {"collection pictures", seam(&HourlySeams::pruneFans)},
      {"old trash", purgeTrash},
      {"old jobs", [](App& a, int64_t now) { purgeJobs(a, now); }},
      {"expired sessions",
       [](App& a, int64_t now) { db::bestEffort(a.db->exec("DELETE FROM sessions WHERE expires_at < ?", now)); }},
      {"playback incidents", seam(&HourlySeams::pruneIncidents)},
      {"television pairings", seamAt(&HourlySeams::dropPairings)},
      {"invitations", seamAt(&HourlySeams::purgeInvitations)},
      {"devices", seam(&HourlySeams::dropDevices)},
      {"backup", seam(&HourlySeams::scheduledBackup)},
      {"downloads", seam(&HourlySeams::sweepDownloads)},
      {"offline qualities", seam(&HourlySeams::sweepOffline)},
      {"newer release", seam(&HourlySeams::lookLatest)},
      {"store marks", [](App& a, int64_t) { touchMarks(a, false); }},
  };
}

void hourly(App& app) {
  // One reading serves every step, so a slow step does not move the cutoff of later ones: with now
  // at 1000, a session whose expires_at is 999 is deleted and one at 1000 stays until a later
  // sweep.
  const int64_t now = jobNow(app);
  for (const HourlyStep& step : hourlySteps()) {
    base::logPanic("hourly " + step.name, [&] { step.run(app, now); });
  }
}

}  // namespace brindel::server
