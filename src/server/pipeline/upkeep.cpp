/*
 * Connects the pipeline's upkeep to the rest of the server and repairs media whose recorded state
 * has come apart from their stems or jobs. Installation only registers job handlers, invariants
 * and function pointers; the work runs when the runner, the sweep or another module calls them.
 * Both repairs follow one pattern: a query picks the broken media, a check by key decides whether
 * to act, and the row is then corrected or its job queued.
 */
#include "server/pipeline/upkeep.h"

#include "console/console.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/reconcile.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/library/stores.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"
#include "server/pipeline/passtotals.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/pipeline/detail/qa.h"
#include "server/pipeline/detail/replan.h"
#include "server/pipeline/superseded.h"
#include "server/pipeline/detail/trash.h"

namespace brindel::server {

namespace upkeep_impl {

// A media whose pass 0 is stored but was never counted: its passes recorded from its stems.
void uncounted(App& a, int64_t t) {
  // The third column is the number of passes the stems prove: a highest pass of 2 gives 3. Rows
  // updated within the last 60 seconds are left out, so that work just being committed is not
  // taken for broken.
  for (const Broken& b : brokenRows(
           a,
           "SELECT m.id, NULL, (SELECT MAX(s.pass) + 1 FROM stems s WHERE s.media_id = m.id AND s.kind = 'video' AND "
           "s.origin = 'source') FROM media m WHERE m.passes_done <= 0 AND m.norm_error IS NULL AND m.updated_at < ? "
           "AND NOT EXISTS (SELECT 1 FROM media_direct d WHERE d.media_id = m.id) AND EXISTS (SELECT 1 FROM stems s "
           "WHERE s.media_id = m.id AND s.kind = 'video' AND s.origin = 'source' AND s.pass = 0) AND NOT " +
               carriedSQL("m.id", "('normalize')"),
           {db::Value(t - 60)})) {
    const std::string what = fmt::format("{} has its files but not counted as playable", mediaTag(a, b.id));
    if (!repairOnce(a, fmt::format("passes:{}", b.id), what)) continue;
    jobsLog().warnf("Invariant: {}: counted", what);
    // The count is capped by the total, with the total taken as at least 1. Three passes found
    // against a total of 2 record 2; a total of 0 records 1, which makes the media count as having
    // its first pass.
    db::bestEffort(a.db->exec("UPDATE media SET passes_done = MIN(?, MAX(passes_total, 1)), updated_at = ? WHERE id = ?",
                              b.n, db::now(), b.id));
    onMediaChanged(a, {b.id});
  }
}

// A media waiting for its encode with no job to carry it: queued again, or its last failure kept.
void waitingEncode(App& a, int64_t t) {
  const std::string kinds = "('probe', 'normalize', 'direct')";
  // The second column is the last failure, if any, and the third is 1 when the analysis is
  // missing. The condition on passes also catches a media with 0 of 0, which has not been planned
  // yet.
  for (const Broken& b : brokenRows(a,
                                    "SELECT m.id, " + lastFailureSQL("m.id", kinds) +
                                        ", m.analysis IS NULL FROM media m WHERE m.norm_error IS NULL AND NOT "
                                        "(m.passes_done > 0 AND m.passes_done >= m.passes_total) AND m.updated_at < ? "
                                        "AND NOT " +
                                        carriedSQL("m.id", kinds),
                                    {db::Value(t - 60)})) {
    const std::string what = fmt::format("encode of {} waiting with no job", mediaTag(a, b.id));
    if (!repairOnce(a, fmt::format("encode:{}", b.id), what)) continue;
    // A recorded failure is put back on the media instead of queueing again, so an encode that
    // failed is not repeated by every sweep. Setting norm_error also takes the media out of this
    // query.
    if (b.fail) {
      jobsLog().warnf("Invariant: {} (its last one failed): its failure kept", what);
      db::bestEffort(a.db->exec("UPDATE media SET norm_error = ?, updated_at = ? WHERE id = ?", *b.fail, db::now(), b.id));
    } else {
      jobsLog().warnf("Invariant: {}: queued again", what);
      // The flag tells the requeue whether the media still lacks its analysis.
      db::bestEffort(requeueEncode(a, b.id, b.n == 1));
    }
  }
}

}  // namespace upkeep_impl

// Needs the app's seams to exist already, since it assigns into them.
void installUpkeep(App& app) {
  jobs::handle(app, "trash", jobTrash);
  jobs::handle(app, "hash", jobHash);
  jobs::handle(app, "levels", jobLevels);
  jobs::handle(app, "qa", jobQA);

  pipelineSeams(app).dropSuperseded = dropSuperseded;
  pipelineSeams(app).needsOf = needsOf;
  jobs::seams(app).dropAllSuperseded = dropAllSuperseded;
  auto& rs = reconcileSeams(app);
  rs.dropPendingSuperseded = dropPendingSuperseded;
  addInvariant(app, 1, "passes not counted", upkeep_impl::uncounted);
  addInvariant(app, 2, "encodes waiting", upkeep_impl::waitingEncode);
  jobAdminSeams(app).retryEncode = retryEncode;
  auto& ps = profileSeams(app);
  ps.refreshPassTotals = refreshPassTotals;
  ps.refreshMediaPasses = refreshMediaPasses;
  // Adds up the room of the stores that are enabled, online and not retiring. If the stores cannot
  // be listed the sum is 0.
  ps.storesRoom = [](App& a) {
    int64_t room = 0;
    if (auto all = listStores(a))
      for (const Store& s : *all)
        if (s.enabled && s.online && !s.retiring) room += s.room;
    return room;
  };
  storesOf(app).seams.markObsolete = markObsolete;
}

}  // namespace brindel::server
