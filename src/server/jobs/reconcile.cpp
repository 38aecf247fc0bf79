// The invariants sweep, its repair memory and the checks of pictures and stores.
#include "server/jobs/reconcile.h"

#include <algorithm>

#include "base/crash.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "norm/profile.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/jobs/tasks.h"
#include "server/jobs/detail/reconcile.h"
#include "server/core/encodings.h"

namespace brindel::server {

namespace jobs_reconcile {

// The state object must exist before any check is added or run.
ReconcileState& stateOf(App& a) { return *a.invariants; }

// The picture checks: pending pictures settled for a minute, and replaced ones at once.
void pictures(App& a, int64_t t) {
  // The same kind list serves both subqueries, so the job whose failure is looked up and the job
  // that would carry the picture are of one kind.
  const std::string kinds = "('images')";
  for (const Broken& b : brokenRows(a,
                                    "SELECT a.id, " + lastFailureSQL("a.id", kinds) +
                                        ", 0 FROM artwork a WHERE a.state = 'pending' AND a.created_at < ? AND NOT " +
                                        carriedSQL("a.id", kinds),
                                    {db::Value(t - 60)})) {
    std::string what = fmt::format("picture {} coming with no job", b.id);
    if (!repairOnce(a, fmt::format("picture:{}", b.id), what)) continue;
    // If the picture's newest job failed or was cancelled, the picture is marked failed instead of
    // being sent round again. With no job at all, or a newest one that is done, it is queued once
    // more.
    if (b.fail) {
      jobsLog().warnf("Invariant: {} (its last one failed): marked failed", what);
      db::bestEffort(a.db->exec("UPDATE artwork SET state = 'failed' WHERE id = ?", b.id));
    } else {
      jobsLog().warnf("Invariant: {}: queued again", what);
      db::bestEffort(enqueue(a, "images", b.id, "", 30));
    }
  }
}

void stalePictures(App& a, int64_t) {
  // NULL and 0 fill the failure and count columns that brokenRows expects. No past failure is
  // looked up, so a stale picture is queued again even if its last job failed.
  for (const Broken& b : brokenRows(a, "SELECT a.id, NULL, 0 FROM artwork a WHERE a.state = 'stale' AND NOT " +
                                           carriedSQL("a.id", "('images')"))) {
    if (!repairOnce(a, fmt::format("stale:{}", b.id), fmt::format("picture {} replaced with no job", b.id))) continue;
    jobsLog().infof("Picture {}: its new source made again", b.id);
    db::bestEffort(enqueue(a, "images", b.id, "", 30));
  }
}

void stores(App& a, int64_t) {
  // A store with a recorded retire error is passed over; only a retirement without an error and
  // without a pending job is taken up again.
  for (const Broken& b : brokenRows(a, "SELECT s.id, NULL, 0 FROM stores s WHERE s.retiring = 1 AND s.retire_error IS NULL "
                                       "AND NOT " +
                                           carriedSQL("s.id", "('evacuate')"))) {
    if (!repairOnce(a, fmt::format("store:{}", b.id), fmt::format("store {} being retired with no job", b.id))) continue;
    jobsLog().warnf("Invariant: store {} being retired with no job: queued again", b.id);
    db::bestEffort(enqueue(a, "evacuate", b.id, "", 50));
  }
}

}  // namespace jobs_reconcile

ReconcileSeams& reconcileSeams(App& a) { return a.invariants->seams; }

void addInvariant(App& a, int order, std::string name, InvariantCheck fn) {
  auto& s = jobs_reconcile::stateOf(a);
  std::lock_guard lk(s.mu);
  // Keeps the list sorted by order, with equal orders in the sequence they were added: a new 20
  // among 10, 20, 30 goes between 20 and 30.
  auto at = std::upper_bound(s.checks.begin(), s.checks.end(), order,
                             [](int o, const ReconcileState::Entry& e) { return o < e.order; });
  s.checks.insert(at, {order, std::move(name), std::move(fn)});
}

// Remembers each key in two steps. The first call stores it and returns true, so the caller
// repairs; the second logs the error and returns false; later ones return false silently. Callers
// must repair only on true, or a fault that comes back would be repaired at every sweep.
bool repairOnce(App& a, const std::string& key, const std::string& what) {
  auto& s = jobs_reconcile::stateOf(a);
  {
    std::lock_guard lk(s.mu);
    auto it = s.memory.find(key);
    if (it == s.memory.end()) {
      s.memory.emplace(key, false);
      return true;
    }
    if (it->second) return false;
    it->second = true;
  }
  // Logged after the lock is released. The text follows "Still", so it has to read as a state,
  // such as "picture 7 coming with no job".
  jobsLog().errorf("Still {} after being repaired: left as it is", what);
  return false;
}

// The query must select exactly three columns: the id, the failure text or NULL, and a number. A
// row that does not scan is skipped, and a read that breaks off gives the rows so far, so an empty
// list does not prove that nothing is broken.
std::vector<Broken> brokenRows(App& a, std::string_view query, const std::vector<db::Value>& args) {
  std::vector<Broken> out;
  auto rows = a.db->queryArgs(query, db::Args(args));
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return out;
  }
  while (rows->next()) {
    Broken b;
    if (rows->scan(b.id, b.fail, b.n)) out.push_back(std::move(b));
  }
  if (auto e = rows->err()) db::readFailed(*e, std::source_location::current());
  return out;
}

// Both arguments are pasted into the SQL, so they must be fixed fragments. The id expression
// belongs to the outer query and must not use the alias j, which is taken here.
std::string carriedSQL(std::string_view idExpr, std::string_view kinds) {
  return fmt::format("EXISTS (SELECT 1 FROM jobs j WHERE j.ref = {} AND j.kind IN {} AND j.state IN ('queued', 'running'))",
                     idExpr, kinds);
}

// Only the newest job counts: a failure followed by a done or running job gives NULL. A failed or
// cancelled job with an empty error gives 'cancelled', so the text is never empty.
std::string lastFailureSQL(std::string_view idExpr, std::string_view kinds) {
  return fmt::format(
      "(SELECT CASE WHEN j.state IN ('failed', 'cancelled') THEN COALESCE(NULLIF(j.error, ''), 'cancelled') END "
      "FROM jobs j WHERE j.ref = {} AND j.kind IN {} ORDER BY j.id DESC LIMIT 1)",
      idExpr, kinds);
}

// Picks the next step of a media in a fixed order: a probe if asked for, the direct job if the
// seam says so, otherwise the first pass not yet done, and after the last pass the follow-up hook.
// A media without a row ends with the read's error.
base::Result<void> requeueEncode(App& a, int64_t media, bool probe) {
  auto& seams = reconcileSeams(a);
  auto queued = [](const base::Result<int64_t>& r) -> base::Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  if (probe) return queued(enqueue(a, "probe", media, "", 10));
  if (seams.mediaDirect && seams.mediaDirect(a, media)) return queued(enqueue(a, "direct", media, "", 100));
  int64_t done = 0, direct = 0;
  std::string kind;
  auto r = a.db->queryRow("SELECT passes_done, kind_guess, EXISTS (SELECT 1 FROM media_direct d WHERE d.media_id = m.id) "
                          "FROM media m WHERE m.id = ?",
                          media)
               .scan(done, kind, direct);
  if (!r) return r;
  // A media with a media_direct row starts again from pass 0, whatever its passes_done says.
  if (direct) done = 0;
  auto profile = resolveProfile(a, media, kind);
  if (!profile) return std::unexpected(profile.error());
  // Some passes are done and the seam reports another profile: nothing is queued, and this counts
  // as success.
  if (done > 0 && seams.otherProfile && seams.otherProfile(a, media)) return {};
  int64_t passes = static_cast<int64_t>(norm::passes(*profile).size());
  // The arg is the zero-based number of the next pass, and each pass ranks behind the one before:
  // with none done it is "0" at priority 100, with two done "2" at 300.
  if (done < passes) return queued(enqueue(a, "normalize", media, std::to_string(done), static_cast<int>(done * 100 + 100)));
  // Passes are counted from zero here: with 3 of 3 done, the hook gets pass 2 of 3.
  if (seams.afterPass) return seams.afterPass(a, media, static_cast<int>(done - 1), static_cast<int>(passes));
  return {};
}

int64_t dropOrphanChunks(App& a) {
  if (!hasChunks(a)) return 0;
  // Pieces stay while their job is queued or running. Beyond that, only the done pieces of a
  // failed or cancelled normalize job stay, and only as long as that job's row exists.
  auto r = a.db->exec(
      "DELETE FROM chunks WHERE job_id NOT IN (SELECT id FROM jobs WHERE state IN ('queued', 'running')) "
      "AND NOT (state = 'done' AND job_id IN (SELECT id FROM jobs WHERE kind = 'normalize' "
      "AND state IN ('failed', 'cancelled')))");
  if (!r) {
    db::bestEffort(r.error());
    return 0;
  }
  return r->rowsAffected;
}

void reconcile(App& a) {
  int64_t t = jobNow(a);
  auto& seams = reconcileSeams(a);
  if (seams.dropPendingSuperseded) seams.dropPendingSuperseded(a);
  if (seams.pruneImpressions) seams.pruneImpressions(a);
  settleTasks(a);
  std::vector<ReconcileState::Entry> checks;
  {
    auto& s = jobs_reconcile::stateOf(a);
    std::lock_guard lk(s.mu);
    // Copied so that the checks run without the lock: they call repairOnce, which takes the same
    // mutex. A check added meanwhile first runs in the next sweep.
    checks = s.checks;
  }
  for (const auto& c : checks) {
    // Once the app is stopping, the remaining checks and the removal of left-over pieces are
    // skipped.
    if (a.ctx.done()) return;
    // A check that throws is logged by name and does not keep the later ones from running.
    try {
      c.fn(a, t);
    } catch (...) {
      base::logCrash("The invariant check " + c.name);
    }
  }
  if (int64_t n = dropOrphanChunks(a); n > 0)
    jobsLog().warnf("Invariant: {} of encodes over left: removed", console::plural(n, "piece", "pieces"));
}

}  // namespace brindel::server
