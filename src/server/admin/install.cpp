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
#include "server/admin/onboarding.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/core/banner.h"
#include "server/jobs/runner.h"
#include "server/ident/metasettings.h"
#include "server/subs/seams.h"
#include "server/library/copies.h"
#include "server/pipeline/encodeprofiles.h"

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
  app.wg.go("release check", [&app] { base::logPanic("release check", [&app] { lookLatest(app); }); });
}

}  // namespace brindel::server
