/*
 * Wires the administration code into the App: it makes the shared state objects, registers job
 * handlers and fills in the function seams through which other parts of the server call into this
 * one. The order of the calls matters. installOnboarding makes the AdminSeams that adminSeams()
 * hands out, and installAdmin makes the AdminState behind adminOf(). Both accessors dereference
 * without a test, so installProfiling, which keeps its state in the AdminState, has to come after
 * installAdmin.
 */
#include "server/admin/install.h"

#include "base/crash.h"
#include "server/admin/detail/admin.h"
#include "server/admin/detail/backups_api.h"
#include "server/admin/detail/latest.h"
#include "server/admin/checks.h"
#include "server/admin/detail/maintenance.h"
#include "server/admin/detail/media_detail.h"
#include "server/admin/detail/repairs.h"
#include "server/admin/detail/retake.h"
#include "server/core/hourly.h"
#include "server/core/banner.h"
#include "server/jobs/runner.h"
#include "server/ident/metasettings.h"
#include "server/subs/seams.h"
#include "server/library/copies.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/admin/detail/onboarding_defaults.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/detail/usage.h"
#include "server/admin/lifetime.h"
#include "server/admin/profiling.h"
#include "server/core/loops.h"
#include "server/library/scanner.h"
#include "server/pipeline/media.h"
#include "server/playback/seams.h"
#include "server/web/http.h"

namespace brindel::server {

void installAdmin(App& app) {
  setupOf(app).admin = std::make_shared<AdminState>();
  adminOf(app).version = versionText();
  jobs::handle(app, "backup", jobBackup);
  jobs::handle(app, "retake", jobRetake);
  HourlySeams& hourly = hourlySeams(app);
  hourly.scheduledBackup = [](App& a) { scheduledBackup(a); };
  hourly.lookLatest = [](App& a) { lookLatest(a); };
  SubsSeams& subs = subsSeams(app);
  subs.recordCheck = recordCheck;
  subs.forgetCheck = forgetCheck;
  // The seam is filled only if app.meta exists by now; one made later would not get recordCheck
  // from here.
  if (app.meta) app.meta->recordCheck = recordCheck;
  // The duplicates' rows get their titles as the Maintenance page's do.
  copiesOf(app).seams.withRefs = [](App& a, std::vector<MaintItem>& rows) { rows = withRefs(a, std::move(rows)); };
  // Every source file removed with its copy leaves the disk through the one deletion path.
  copiesOf(app).seams.deleteSources = deleteSources;
  (void)batchJobKinds();
  // A media's own profile set: the route answers with the whole detail.
  profileSeams(app).mediaDetail = [](App& a, int64_t media) -> base::Result<nlohmann::ordered_json> {
    auto d = mediaDetail(a, media);
    if (!d) return base::fail(d.error());
    return base::Json(*d);
  };
}

AdminState& adminOf(App& app) { return *setupOf(app).admin; }
AdminSeams& adminSeams(App& app) { return *setupOf(app).adminSeams; }

void startReleaseCheck(App& app) {
  // The task holds app by reference, so the App has to outlive it.
  app.wg.go("release check", [&app] { base::logPanic("release check", [&app] { lookLatest(app); }); });
}

void installLifetime(App& app) {
  jobs::seams(app).seedLifetime = [](App& a) { return seedLifetime(a); };
  pipelineSeams(app).lifePass = [](App& a, double seconds) { lifePass(a, seconds); };
}

void installOnboarding(App& app) {
  app.setup = std::make_shared<SetupState>();
  app.setup->adminSeams = std::make_shared<AdminSeams>();
  // The scanner's due scans wait for the end of the setup.
  scannerOf(app).seams.setupDone = [](App& a) { return setupComplete(a); };
}

void installProfiling(App& app) {
  auto st = std::make_shared<ProfilingState>();
  st->timing = ownTiming(app.cfg.timing);
  st->traces.path = app.cfg.dataDir + "/profiling.db";
  st->store.since = app.clock->now();
  // Stored before the hooks below are set, so that the state is in place when one of them first
  // runs; applyProfiling comes last, over the finished wiring.
  adminOf(app).profiling = st;
  // The handler that follows is moved into profileHTTP, which wraps it; app is captured by
  // reference here too.
  chainHooks(app).profiler = [&app](http::Handler next) { return profileHTTP(app, std::move(next)); };
  admitting(app).profiling = [](App& a) { return profilingOn(a); };
  hourlySeams(app).pruneTraces = [](App& a) { pruneTraces(a); };
  applyProfiling(app);
}

void installUsage(App& app) { app.usage = std::make_shared<UsageState>(); }

}  // namespace brindel::server
