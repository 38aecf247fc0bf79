/*
 * Connects the pipeline to the rest of the server: it registers job handlers and fills the
 * function seams through which other subsystems call it. It also defines two invariants that
 * repair media rows which no job would move on, either by counting passes already stored or by
 * queueing the encode again. Order matters: installProfiles must precede installUpkeep, which
 * fills the seams of the state made there.
 */
#include "server/pipeline/upkeep.h"

#include "server/core/app.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/reconcile.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/pipeline/levels.h"
#include "server/pipeline/passtotals.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/pipeline/detail/qa.h"
#include "server/pipeline/detail/replan.h"
#include "server/pipeline/detail/trash.h"
#include "ff/color.h"
#include "server/jobs/claims.h"
#include "server/jobs/queue.h"
#include "server/pipeline/commit.h"
#include "server/pipeline/passin.h"

namespace brindel::server {

namespace upkeep_impl {

// A media whose pass 0 is stored but was never counted: its passes recorded from its stems.
void uncounted(App& a, int64_t t) {
  // Both queries here give id, failure and a number, so this one puts NULL in the failure column.
  // Passes count from 0: a highest stored pass of 2 gives n = 3. Rows updated after t - 60 are
  // left alone, so a pass just being committed is not taken for a lost one.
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
    // The count is held to the planned total, and a total of 0 counts as 1: three stored passes
    // with a total of 2 give 2, and with a total of 0 give 1. The fresh updated_at also keeps
    // waitingEncode off this media until it is older than t - 60.
    db::bestEffort(a.db->exec("UPDATE media SET passes_done = MIN(?, MAX(passes_total, 1)), updated_at = ? WHERE id = ?",
                              b.n, db::now(), b.id));
    // Announced after the write, so whoever reads the media again finds the new count.
    onMediaChanged(a, {b.id});
  }
}

// A media waiting for its encode with no job to carry it: queued again, or its last failure kept.
void waitingEncode(App& a, int64_t t) {
  const std::string kinds = "('probe', 'normalize', 'direct')";
  // A media is finished only when passes_done is above 0 and reaches the total: 0 of 0 and 1 of 3
  // are still waiting, 3 of 3 is not. One with a norm_error is left out, as its failure is already
  // recorded.
  for (const Broken& b : brokenRows(a,
                                    "SELECT m.id, " + lastFailureSQL("m.id", kinds) +
                                        ", m.analysis IS NULL FROM media m WHERE m.norm_error IS NULL AND NOT "
                                        "(m.passes_done > 0 AND m.passes_done >= m.passes_total) AND m.updated_at < ? "
                                        "AND NOT " +
                                        carriedSQL("m.id", kinds),
                                    {db::Value(t - 60)})) {
    const std::string what = fmt::format("encode of {} waiting with no job", mediaTag(a, b.id));
    if (!repairOnce(a, fmt::format("encode:{}", b.id), what)) continue;
    if (b.fail) {
      jobsLog().warnf("Invariant: {} (its last one failed): its failure kept", what);
      // Storing the error takes the media out of this query, so an encode that failed is not
      // queued again at each sweep.
      db::bestEffort(a.db->exec("UPDATE media SET norm_error = ?, updated_at = ? WHERE id = ?", *b.fail, db::now(), b.id));
    } else {
      jobsLog().warnf("Invariant: {}: queued again", what);
      // b.n is 1 when the media has no analysis yet.
      db::bestEffort(requeueEncode(a, b.id, b.n == 1));
    }
  }
}

}  // namespace upkeep_impl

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
  // Adds up free room over usable stores. A retiring store adds nothing even while online: with
  // 100 bytes free on a normal store and 50 on a retiring one, the answer is 100. A failed listing
  // gives 0.
  ps.storesRoom = [](App& a) {
    int64_t room = 0;
    if (auto all = listStores(a))
      for (const Store& s : *all)
        if (s.enabled && s.online && !s.retiring) room += s.room;
    return room;
  };
  storesOf(app).seams.markObsolete = markObsolete;
}

// Has no state of its own; installPipeline calls it once app.pipeline is made.
void installColors(App& app) {
  jobs::handle(app, "colorstats", jobColorStats);
  pipelineSeams(app).applyColorFix = applyColorFix;
}

// Makes a fresh state each time: a second call would drop the seams already filled.
void installProfiles(App& app) { app.profiles = std::make_shared<ProfilesState>(); }

void installPipeline(App& app) {
  app.pipeline = std::make_shared<PipelineState>();
  jobs::handle(app, "probe", jobProbe);
  jobs::handle(app, "normalize", jobNormalize);
  // The three kinds that waitingEncode accepts as carrying an encode share one stop hook, so a
  // stopped probe or direct job is handled like a stopped normalize.
  for (const char* kind : {"normalize", "probe", "direct"}) jobs::onStop(app, kind, normFailed);
  auto& js = jobs::seams(app);
  js.dropWorkDirs = [](App& a, const Job& job) { dropWorkDirs(a, job.id); };
  js.cleanWorkDirs = [](App& a) { cleanWorkDirs(a); };
  // The invariants sweep queues lost encode work with the pipeline's own tests.
  auto& rs = reconcileSeams(app);
  rs.mediaDirect = mediaDirect;
  // A media or profile that cannot be read answers false, so a failed read is not taken for a
  // change of profile.
  rs.otherProfile = [](App& a, int64_t media) {
    auto m = loadMedia(a, media);
    if (!m) return false;
    auto p = resolveProfile(a, media, m->kindGuess);
    return p && otherProfile(a, media, *p);
  };
  rs.afterPass = [](App& a, int64_t media, int pass, int passes) { return afterPass(a, media, pass, passes, false); };
  installColors(app);
  // The media toolkit's colour repair reads the probes the server keeps instead of probing.
  std::weak_ptr<AppLife> life = app.life;
  // The toolkit may call this after the App has gone, so it holds only a weak reference to its
  // life and gives no probe once that has expired or its app pointer is null. The lock is held
  // through storedProbe, so the pointer tested is still the one used.
  ff::setStoredProbe(*app.tools, [life](const std::string& path, int64_t size) -> std::optional<ff::Probe> {
    auto l = life.lock();
    if (!l) return std::nullopt;
    std::lock_guard lk(l->mu);
    if (!l->app) return std::nullopt;
    return storedProbe(*l->app, path, size);
  });
}

void installChunkedPasses(App& a) {
  // a.chunks must exist already. The seams object is replaced whole, so it has to be made before
  // audioHave is set on it.
  a.chunks->pass = std::make_shared<PassInSeams>();
  a.chunks->pass->audioHave = audioHave;  // a fill keeps the audio it already has
  setPassRunner(a, [](App& app, const base::Context& ctx, Job& job, const MediaRow& m, const norm::Profile& profile,
                      int pass, int64_t trick, double fps, const PassRecord& rec) {
    return runPassIn(app, ctx, job, m, profile, pass, trick, fps, rec);
  });
}

}  // namespace brindel::server
