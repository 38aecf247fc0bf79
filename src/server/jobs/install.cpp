/*
 * Builds the shared state objects of the job system and hangs them on the application, then fills
 * hooks through which other code reaches this one. State is stored before the hooks or invariants
 * that go with it are set. The hooks take the application as an argument and capture nothing, so
 * they look up its current state when called.
 */
#include <algorithm>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/activity.h"
#include "server/jobs/claims.h"
#include "server/jobs/detail/reconcile.h"
#include "server/jobs/detail/speed.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/reconcile.h"
#include "server/jobs/runner.h"
#include "server/jobs/tasks.h"

namespace brindel::server {

void installJobs(App& a) {
  a.jobs = std::make_shared<JobRunner>(a);
  // The runner is tested at call time, so the hook does nothing while the application has none.
  a.waitLanes = [](App& app) {
    if (app.jobs) app.jobs->waitLanes();
  };
}

void installTasks(App& a) {
  a.tasks = std::make_shared<TasksState>();
  auto& seams = jobs::seams(a);
  seams.endJobTasks = [](App& app, int64_t id) { endJobTasks(app, id); };
  seams.startTask = [](App& app, std::string_view kind, int64_t title, const std::vector<int64_t>& jobs,
                       const std::vector<int64_t>& refs) { return startTask(app, kind, title, jobs, refs); };
}

void installReconcile(App& a) {
  a.invariants = std::make_shared<ReconcileState>();
  addInvariant(a, 3, "pictures coming", jobs_reconcile::pictures);
  addInvariant(a, 4, "pictures replaced", jobs_reconcile::stalePictures);
  addInvariant(a, 6, "stores being retired", jobs_reconcile::stores);
}

void installJobsAdmin(App& a) { a.jobsAdmin = std::make_shared<JobsAdminState>(); }

void installActivity(App& a) {
  a.activity = std::make_shared<ActivityState>();
  jobAdminSeams(a).activeWithEstimates = [](App& app, MediaRefs& refs) {
    ActiveEstimate est = activeWithEstimates(app, refs);
    JobEstimates out;
    // Jobs without a positive estimate are left out of the map, so a missing id means unknown, not
    // zero.
    for (const Activity& e : est.active)
      if (e.eta > 0) out.eta[e.job.id] = e.eta;
    // A start estimate is shown as at least 1 s, as the feed shows it.
    for (const auto& [id, s] : est.queue.starts) out.starts[id] = std::max(s, 1.0);
    return out;
  };
}

void installChunks(App& a) {
  a.chunks = std::make_shared<ChunksState>();
  // An SQL expression to be placed in a statement, evaluated against each row's own attempts.
  a.chunks->failState =
      fmt::format("CASE WHEN attempts >= {} THEN '{}' ELSE '{}' END", kChunkAttempts, "failed", "queued");
  jobs::seams(a).takeChunksBack = [](App& app, std::string_view worker) { db::bestEffort(takeChunksBack(app, worker)); };
}

}  // namespace brindel::server
