// The sweep of running jobs (leases renewed, stalled runs stopped, unrecorded ends written
// again, rows nobody runs taken back), the purge of old ended jobs and of the tmp folder.
#include "server/jobs/sweeps.h"

#include <algorithm>
#include <charconv>
#include <filesystem>

#include "console/console.h"
#include "db/tx.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace jobs_sweeps {

constexpr base::Duration kStall = std::chrono::hours(2);

// Takes a number only in the form std::to_string gives it: from_chars must use up the whole text
// and the value must print back the same. "7" passes; "007", "-0" and "7x" do not. v may have been
// written even when the answer is false.
bool printsBack(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::to_string(v) == s;
}

// A transcription's sound file stays while its job may still need it.
bool sttKept(App& a, const std::string& name) {
  if (!name.starts_with("stt-") || !name.ends_with(".ogg")) return false;
  // The prefix and the suffix are four characters each and cannot overlap, so size() - 8 does not
  // wrap. "stt-12-3.ogg" leaves "12-3", which the first dash splits into ref 12 and arg 3.
  std::string_view mid = std::string_view(name).substr(4, name.size() - 8);
  size_t dash = mid.find('-');
  if (dash == std::string_view::npos) return false;
  int64_t ref = 0, arg = 0;
  if (!printsBack(mid.substr(0, dash), ref) || !printsBack(mid.substr(dash + 1), arg)) return false;
  int64_t one = 0;
  // A failed or cancelled job keeps its file too, as long as its row exists; a done job or a
  // deleted row lets it go.
  auto r = a.db->queryRow(
                   "SELECT 1 FROM jobs WHERE kind = 'transcribe' AND ref = ? AND arg = ? AND state <> 'done' LIMIT 1",
                   ref, std::to_string(arg))
               .scan(one);
  if (r) return true;
  return !db::isNoRows(r.error());  // unsure: keep it for the next sweep
}

}  // namespace jobs_sweeps

void sweepJobs(App& a) {
  if (!a.jobs) return;
  JobRunner& r = *a.jobs;
  auto& seams = r.seams();
  bool converting = seams.liveConverting && seams.liveConverting();
  auto now = a.clock->now();
  auto work = r.forSweep(now, converting, jobs_sweeps::kStall);
  auto& ids = work.renew;
  for (auto& [job, cancel] : work.stalls) {
    jobsLog().warnf("{}: {}", jobLabel(a, job), errStalled());
    cancel(errStalled());
  }
  // An end is reported to the runner as written only when its writer succeeds.
  for (auto& [id, w] : work.writers)
    if (w()) r.written(id);
  int64_t nowS = base::unixSeconds(now);
  if (!ids.empty()) {
    // std::unique drops neighbouring duplicates only, hence the sort first.
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string marks;
    std::vector<db::Value> v{db::Value(nowS + kJobLease)};
    for (size_t i = 0; i < ids.size(); ++i) {
      marks += i ? ", ?" : "?";
      v.emplace_back(ids[i]);
    }
    auto up = a.db->execArgs("UPDATE jobs SET lease_until = ? WHERE state = 'running' AND id IN (" + marks + ")",
                             db::Args(v));
    if (!up) {
      jobsLog().errorf("Leases of the running jobs not renewed: {}", up.error());
      // Stop before the take-back below: with the renewal failed, the leases of jobs running here
      // may look lapsed, and those jobs would be queued a second time.
      return;
    }
  }
  int64_t lapsed = 0;
  // A running row without a lease counts as lapsed, since NULL is read as 0.
  auto q = a.db->queryRow("SELECT EXISTS (SELECT 1 FROM jobs WHERE state = 'running' AND COALESCE(lease_until, 0) < ?)",
                          nowS)
               .scan(lapsed);
  if (!q || !lapsed) return;
  db::bestEffort(moveJobs(*a.db, "failed", "('running')", ", worker = NULL, lease_until = NULL, finished_at = ?, error = ?",
                          "kind IN " + aiKindsSQL() + " AND COALESCE(lease_until, 0) < ?", nowS, "interrupted", nowS));
  // The interrupted run is not counted against the job: attempts 3 becomes 2, and 0 stays 0.
  auto back = moveJobs(*a.db, "queued", "('running')",
                       ", worker = NULL, lease_until = NULL, attempts = MAX(attempts - 1, 0)",
                       "kind NOT IN " + aiKindsSQL() + " AND COALESCE(lease_until, 0) < ?", nowS);
  if (!back) {
    jobsLog().errorf("Jobs left running not looked for: {}", back.error());
    return;
  }
  if (back->empty()) return;
  jobsLog().warnf("{} marked running with nothing running them: back in the queue",
                           console::plural(static_cast<int64_t>(back->size()), "job", "jobs"));
  r.poke();
}

void purgeJobs(App& a, int64_t now) {
  // Deletes in batches until one comes back short: 4500 old rows take three statements (2000,
  // 2000, 500). A shutdown ends the loop between batches, and the next purge picks up the rest.
  auto group = [&](const char* states, int64_t age) {
    std::string sql = fmt::format(
        "DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE state IN {} AND finished_at < ? LIMIT 2000)", states);
    for (;;) {
      auto r = a.db->exec(sql, now - age);
      if (!r) {
        db::bestEffort(r.error());
        return;
      }
      if (r->rowsAffected < 2000 || a.ctx.done()) return;
    }
  };
  group("('done', 'cancelled')", 2592000);
  group("('failed')", 7776000);
  // Comes after the job deletes, so the chunks of jobs dropped just now go in the same purge.
  if (hasChunks(a))
    db::bestEffort(a.db->exec("DELETE FROM chunks WHERE job_id NOT IN (SELECT id FROM jobs)"));
  if (auto& clean = jobs::seams(a).cleanWorkDirs; clean) clean(a);
}

void sweepTmp(App& a) {
  static const char* prefixes[] = {"frames-", "frame-", "colors-", "autoframes-", "autostill-", "listen-", "stt-"};
  std::error_code ec;
  fs::directory_iterator it(fs::path(a.cfg.dataDir) / "tmp", ec);
  if (ec) return;
  // Paths are collected first and removed after the walk, because whether a directory iterator
  // notices entries removed during the walk is unspecified.
  std::vector<fs::path> gone;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    bool ours = std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char* p) { return name.starts_with(p); });
    if (!ours || jobs_sweeps::sttKept(a, name)) continue;
    gone.push_back(e.path());
  }
  for (const auto& p : gone) {
    // Each removal has its own error code, which is ignored, so one path that cannot be removed
    // does not keep the others.
    std::error_code e2;
    fs::remove_all(p, e2);
  }
}

}  // namespace brindel::server
