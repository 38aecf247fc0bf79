// The job runner: lanes of slot tasks that claim due jobs, run them and record their ends;
// the dispatcher; progress, usage, cancellation and the bounded parallel helper of model jobs.
#include "server/jobs/runner.h"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/crash.h"
#include "base/jsonvalue.h"
#include "base/text.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/db.h"
#include "db/read.h"
#include "ff/tools.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/chunks.h"
#include "server/jobs/queue.h"
#include "server/jobs/reconcile.h"
#include "server/jobs/sweeps.h"
#include "server/core/loops.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace jobs_runner {

// The least time between two database writes of one job's progress; reports in between change only
// the Job in memory.
constexpr base::Duration kWriteEvery = std::chrono::seconds(3);

// A nullptr argument becomes a default Value, which binds as NULL; the other alternatives are
// passed on with their own type.
std::vector<db::Value> values(const std::vector<SqlArg>& args) {
  std::vector<db::Value> v;
  v.reserve(args.size());
  for (const auto& a : args)
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) v.emplace_back();
          else v.emplace_back(x);
        },
        a);
  return v;
}

void publishJob(App& a, const Job& j) {
  if (a.events) a.events->publish("job", base::Json(j));
}


// A postponing error gives its own reason first, then the reason code reader is asked, and the
// plain message serves when there is no reader or its code is empty.
std::string reasonOf(App& a, const base::Error& e) {
  if (auto later = laterOf(e)) return later->first;
  if (auto& code = jobs::seams(a).reasonCode; code) {
    std::string c = code(e);
    if (!c.empty()) return c;
  }
  return e.message();
}

// The end of a run moves the row only while it is still this very claim's.
constexpr const char* kEndCond = "id = ? AND COALESCE(worker, '') = ? AND COALESCE(started_at, 0) = ?";

// Two conditions on a queued row: no identical job (kind, ref and arg) is running, and no encode
// of the same media is running, whatever its arg. With normalize on media 9 running as arg "a", a
// queued normalize on 9 with arg "b" passes the first and is held by the second. For other kinds
// encodeMedia is NULL, the comparison is never true, and the second condition holds nothing back.
std::string twinGuards(std::string_view row) {
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM jobs AS r WHERE r.state = 'running' AND r.kind = {0}.kind AND r.ref = {0}.ref "
      "AND r.arg = {0}.arg) AND NOT EXISTS (SELECT 1 FROM jobs AS r WHERE r.state = 'running' AND r.kind = 'normalize' "
      "AND {1} = {2})",
      row, encodeMedia("r"), encodeMedia(row));
}

// The lower priority number goes first and the lower id breaks a tie. This is only a look: the row
// may be taken before claimJob moves it.
const std::string& candidateSQL() {
  static const std::string s =
      "SELECT id, priority FROM jobs AS c WHERE c.state = 'queued' AND c.kind = ? AND c.not_before <= ? AND " +
      twinGuards("c") + " ORDER BY c.priority, c.id LIMIT 1";
  return s;
}

// Repeats the guards under the table's own name, because the move is made on jobs without an
// alias. Its two placeholders, id and now, must be the last arguments of the move.
const std::string& claimCond() {
  // The due test is repeated too: a job that another slot claimed, ran and queued again for
  // later between this slot's look and its move is not due and stays queued.
  static const std::string s = "id = ? AND not_before <= ? AND " + twinGuards("jobs");
  return s;
}

// The distinct queued kinds, one index step each, of which those with a due job.
constexpr const char* kDueKinds =
    "WITH RECURSIVE k(kind) AS (SELECT (SELECT MIN(kind) FROM jobs WHERE state = 'queued') "
    "UNION ALL SELECT (SELECT MIN(kind) FROM jobs WHERE state = 'queued' AND kind > k.kind) FROM k "
    "WHERE k.kind IS NOT NULL) "
    "SELECT kind FROM k WHERE kind IS NOT NULL AND EXISTS (SELECT 1 FROM jobs AS j WHERE j.state = 'queued' "
    "AND j.kind = k.kind AND j.not_before <= ?)";

std::string stackText() { return base::join(base::stackLines(24), "\n"); }

void loop(JobRunner& r, const Lane& ln, int index);
void dispatch(JobRunner& r);

}  // namespace jobs_runner

// ---- The runner -----------------------------------------------------------------------------

void JobRunner::setHandler(std::string kind, JobHandler h) {
  std::lock_guard lk(kindsMu_);
  handlers_[std::move(kind)] = std::move(h);
}

// Returns a copy, so that the lock is not held while the handler runs; an unknown kind gives an
// empty function, which callers test as false.
JobHandler JobRunner::handler(std::string_view kind) const {
  std::lock_guard lk(kindsMu_);
  auto it = handlers_.find(kind);
  return it == handlers_.end() ? JobHandler() : it->second;
}

void JobRunner::setStopHook(std::string kind, JobStopHook h) {
  std::lock_guard lk(kindsMu_);
  stopHooks_[std::move(kind)] = std::move(h);
}

JobStopHook JobRunner::stopHook(std::string_view kind) const {
  std::lock_guard lk(kindsMu_);
  auto it = stopHooks_.find(kind);
  return it == stopHooks_.end() ? JobStopHook() : it->second;
}

void JobRunner::pokeKind(std::string_view kind) {
  if (auto w = wakeOf(kind)) w->notify();
}

// Has no time limit: it returns only once the lane tasks are finished, and names those still open
// every 30 seconds.
void JobRunner::waitLanes() {
  while (!lanes_.waitFor(std::chrono::seconds(30)))
    jobsLog().warnf("Still waiting for the job lanes before freeing the server: {}", base::join(lanes_.names(), ", "));
}

// The kinds of a lane share one Wake, so poking one kind reaches the slots of the whole lane. Must
// run before the loops start, because each loop fetches its Wake once and would keep waiting on an
// old one.
void JobRunner::setLanes(const std::vector<Lane>& all) {
  std::lock_guard lk(mu_);
  wakes_.clear();
  for (const auto& l : all) {
    auto w = std::make_shared<base::Wake>();
    for (const auto& k : l.kinds) wakes_[k] = w;
  }
}

std::shared_ptr<base::Wake> JobRunner::wakeOf(std::string_view kind) const {
  std::lock_guard lk(mu_);
  auto it = wakes_.find(kind);
  return it == wakes_.end() ? nullptr : it->second;
}

// Enters the run in three maps that are emptied at different times: settled clears the live record
// and the stall clock before the end is written, ended clears the cancel function afterwards.
void JobRunner::began(const std::shared_ptr<Job>& job, base::CancelFunc cancel, base::SysTime now) {
  std::lock_guard lk(mu_);
  running_[job->id] = std::move(cancel);
  live_[job->id] = job;
  moved_[job->id] = now;
}

void JobRunner::settled(int64_t id) {
  std::lock_guard lk(mu_);
  live_.erase(id);
  lastDB_.erase(id);
  moved_.erase(id);
}

// Called after finishJob, so until then cancel still finds the run and cancelWait still waits for
// it.
void JobRunner::ended(int64_t id) {
  std::lock_guard lk(mu_);
  running_.erase(id);
}

std::optional<base::CancelFunc> JobRunner::cancelOf(int64_t id) const {
  std::lock_guard lk(mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return std::nullopt;
  return it->second;
}

bool JobRunner::runningHere(int64_t id) const {
  std::lock_guard lk(mu_);
  return running_.contains(id);
}

size_t JobRunner::runningCount() const {
  std::lock_guard lk(mu_);
  return running_.size();
}

// Copies the jobs under the lock, since report changes their stage and progress under the same
// one. finishJob changes a Job without it, but only after settled has taken that Job out of this
// map.
std::vector<Job> JobRunner::live() const {
  std::lock_guard lk(mu_);
  std::vector<Job> out;
  out.reserve(live_.size());
  for (const auto& [id, j] : live_) out.push_back(*j);
  return out;
}

// Keeps the write for forSweep to hand out; a later one for the same id replaces it.
void JobRunner::keepUnwritten(int64_t id, std::function<base::Result<void>()> write) {
  std::lock_guard lk(mu_);
  unwritten_[id] = std::move(write);
}

bool JobRunner::unwritten(int64_t id) const {
  std::lock_guard lk(mu_);
  return unwritten_.contains(id);
}

void JobRunner::written(int64_t id) {
  std::lock_guard lk(mu_);
  unwritten_.erase(id);
}

// Collects under the lock and returns copies, so that the caller can write and cancel without
// holding it. Jobs whose end is not yet recorded are renewed as well, since their rows still say
// running.
JobRunner::SweepPlan JobRunner::forSweep(base::SysTime now, bool converting, base::Duration stall) {
  SweepPlan w;
  std::lock_guard lk(mu_);
  for (const auto& [id, j] : live_) w.renew.push_back(id);
  for (const auto& [id, fn] : unwritten_) {
    w.renew.push_back(id);
    w.writers.emplace_back(id, fn);
  }
  for (auto& [id, t] : moved_) {
    // While converting is set the stall clocks are pushed along, so that time does not count
    // against a job later.
    if (converting) {
      t = now;
      continue;
    }
    if (now - t <= stall) continue;
    auto run = running_.find(id);
    auto rec = live_.find(id);
    if (run == running_.end() || rec == live_.end()) continue;
    w.stalls.emplace_back(*rec->second, run->second);
    // Restarting the clock spaces out repeats. With a stall limit of 600 s, a job that last moved
    // at 1000 is listed at 1601 and then not again before 2202.
    t = now;
  }
  return w;
}

// Updates the Job in memory every time and returns a copy only when a database write is due. A
// caller that gets a copy must call reportWritten afterwards, or this job's progress is not
// written again.
std::optional<Job> JobRunner::report(Job& job, std::string_view stage, double fraction, base::SysTime now,
                                     base::Duration every) {
  std::lock_guard lk(mu_);
  // The first report of a run, or the first after restartClock, fixes the time and fraction from
  // which its pace can be measured.
  if (job.runAt == 0) {
    job.runAt = base::unixSeconds(now);
    job.runFrom = fraction;
  }
  job.stage = std::string(stage);
  job.progress = fraction;
  moved_[job.id] = now;
  auto last = lastDB_.find(job.id);
  // Two things hold a write back: the last one is no older than the interval, or one is still
  // under way. With 3 s, after a write at second 10 the reports at 11, 12 and 13 stay in memory
  // and one at 14 is written.
  if ((last != lastDB_.end() && now - last->second <= every) || writing_.contains(job.id)) return std::nullopt;
  lastDB_[job.id] = now;
  writing_.insert(job.id);
  return job;
}

void JobRunner::reportWritten(int64_t id) {
  std::lock_guard lk(mu_);
  writing_.erase(id);
}

bool JobRunner::writingReport(int64_t id) const {
  std::lock_guard lk(mu_);
  return writing_.contains(id);
}

// Zero or a negative speed means no new measurement, and the last good one stays.
void JobRunner::setSpeed(Job& job, double speed) {
  std::lock_guard lk(mu_);
  if (speed > 0) job.speed = speed;
}

void JobRunner::restartClock(Job& job) {
  std::lock_guard lk(mu_);
  job.runAt = 0;
}

// usageMu_ is held across both the comparison and the database write, so accepted counts reach the
// row in the order they were accepted. mu_ is taken inside it and only for the Job itself, so
// progress reports do not wait for the database.
std::optional<Job> JobRunner::writeUsage(Job& job, const JobUsage& u) {
  std::lock_guard write(usageMu_);
  Job copy;
  {
    std::lock_guard lk(mu_);
    const JobUsage was = job.usage.value_or(JobUsage{});
    // Totals that are nowhere higher and somewhere lower come from a late report and are dropped.
    // With 100 in and 50 out stored, 80 in and 50 out is refused, while 120 in and 40 out is
    // accepted because one count grew.
    const bool older = job.usage && u.in <= was.in && u.cached <= was.cached && u.out <= was.out &&
                       u.reasoning <= was.reasoning && u.audio <= was.audio && !(u == was);
    if (older) return std::nullopt;
    job.usage = u;
    copy = job;
  }
  db::bestEffort(a_.db->exec("UPDATE jobs SET usage = ? WHERE id = ?", usageJSON(u), copy.id));
  return copy;
}

// The computation runs with aiMu_ held, so slots that ask at the same time wait for one result
// instead of each working it out.
int JobRunner::aiLimit(const AiLimitKey& key, const std::function<int()>& compute) {
  std::lock_guard lk(aiMu_);
  if (aiOk_ && aiKey_ == key) return aiValue_;
  aiValue_ = compute();
  aiKey_ = key;
  aiOk_ = true;
  return aiValue_;
}

void JobRunner::forgetAILimit() {
  std::lock_guard lk(aiMu_);
  aiOk_ = false;
}

namespace jobs {

void handle(App& a, std::string kind, JobHandler h) { a.jobs->setHandler(std::move(kind), std::move(h)); }
void onStop(App& a, std::string kind, JobStopHook h) { a.jobs->setStopHook(std::move(kind), std::move(h)); }
JobSeams& seams(App& a) { return a.jobs->seams(); }

}  // namespace jobs

// Gives the media id for an encode and NULL for other kinds, so comparing two such values matches
// only encodes. The alias becomes part of the SQL text and must be a fixed name.
std::string encodeMedia(std::string_view alias) {
  return fmt::format("(CASE {0}.kind WHEN 'normalize' THEN {0}.ref END)", alias);
}

// Each entry is a name, its kinds, its number of slot threads and an optional limit on how many of
// them may claim. A kind listed in no lane is not claimed by the slots here. The ai lane has 16
// threads ready and lets its limit, which can change while they run, decide how many work.
std::vector<Lane> lanes(JobRunner& r) {
  App* a = &r.app();
  std::vector<Lane> out = {
      {"probe", {"probe", "subs"}, 2, {}},
      {"prepare", {"direct"}, 1, {}},
      {"extras", {"directextras", "directthumbs", "sttprep", "scenes", "colorstats"}, 1, {}},
      {"levels", {"levels"}, 2, {}},
      {"identify", {"identify", "episodes", "collparts", "subsearch", "reading", "mediadb", "retake", "want"}, 2, {}},
      {"search", {"upsearch"}, 2, {}},
      {"images", {"images", "frames", "chapframes"}, 3, {}},
      {"autoframes", {"autoframes", "autostill"}, 1, {}},
      {"misc", {"trash", "backup", "hash", "rescan"}, 1, {}},
      {"qa", {"qa"}, 1, {}},
      {"stores", {"evacuate", "adopt"}, 1, {}},
      {"ai", {"subtrans", "subocr", "chapnames", "sublang", "transcribe", "sttwrite"}, 16, [a] { return aiLaneLimit(*a); }},
  };
  // Read once when the lanes are made and capped at 64, so 100 gives 64 threads; a later change
  // does not alter the number of threads already started.
  const int64_t slots = encodeSlots(r.app());
  out.push_back({"normalize", {"normalize", "offline"}, static_cast<int>(std::min<int64_t>(slots, 64)), {}});
  return out;
}

std::vector<std::string> taken(App& a, const Lane& l) {
  auto& live = jobs::seams(a).liveConverting;
  if (!live || !live()) return l.kinds;
  std::vector<std::string> out;
  for (const auto& k : l.kinds)
    if (!liveHeldKind(k)) out.push_back(k);
  return out;
}

// Kinds without a handler stay queued; if they were claimed, run would end them as an unknown job
// type.
std::vector<std::string> handled(const JobRunner& r, std::vector<std::string> kinds) {
  std::erase_if(kinds, [&r](const std::string& k) { return !r.handler(k); });
  return kinds;
}

// The cached limit holds for one database, one settings version and one local day, and a change of
// any of them has it computed again. A stopped state gives 0, which keeps every slot from
// claiming; otherwise 0 or less becomes 2, 5 stays 5 and 40 becomes 16.
int aiLaneLimit(App& a) {
  JobRunner::AiLimitKey key{a.db->id(), a.db->settingsVersion(), base::localDay(a.clock->now())};
  return a.jobs->aiLimit(key, [&a] {
    auto& s = jobs::seams(a);
    if (s.aiStopped && s.aiStopped(a)) return 0;
    int n = s.aiConcurrency ? s.aiConcurrency(a) : 0;
    return n <= 0 ? 2 : std::min(n, 16);
  });
}

void resetAILimit(App& a) { a.jobs->forgetAILimit(); }

// Takes the best due job of each kind, picks the best across kinds, then moves it on condition
// that it is still free. From priority 5 id 10, priority 5 id 8 and priority 7 id 2 it picks id 8.
// The no-rows error means that nothing is due or that five attempts were lost to others, so
// callers must not treat it as a failure.
base::Result<Job> claimJob(App& a, const std::vector<std::string>& kinds, std::string_view worker) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int64_t now = jobNow(a);
    bool have = false;
    int64_t bestId = 0;
    int bestPri = 0;
    for (const auto& k : kinds) {
      int64_t id = 0;
      int pri = 0;
      auto r = a.db->queryRow(jobs_runner::candidateSQL(), k, now).scan(id, pri);
      if (!r) {
        if (db::isNoRows(r.error())) continue;
        return std::unexpected(r.error());
      }
      if (!have || pri < bestPri || (pri == bestPri && id < bestId)) {
        have = true;
        bestId = id;
        bestPri = pri;
      }
    }
    if (!have) return std::unexpected(db::noRows());
    // The attempt is counted at the claim, not at the end, which is why ends that should not cost
    // a try take one off again. The arguments go in the order of the set list first, then
    // claimCond.
    auto moved = moveJobs(*a.db, "running", "('queued')",
                          ", started_at = ?, worker = ?, attempts = attempts + 1, lease_until = ?",
                          jobs_runner::claimCond(), now, worker, now + kJobLease, bestId, now);
    if (!moved) return std::unexpected(moved.error());
    if (moved->empty()) continue;  // another claimer won, or a twin started: look again
    Job j;
    auto r = a.db->queryRow("SELECT id, kind, ref, arg, priority, attempts, max_attempts, created_at FROM jobs WHERE id = ?",
                            bestId)
                 .scan(j.id, j.kind, j.ref, j.arg, j.priority, j.attempts, j.maxAttempts, j.createdAt);
    if (!r) return std::unexpected(r.error());
    j.state = std::string(jobstate::kRunning);
    j.worker = std::string(worker);
    // The worker and start time must equal what was just written to the row, because jobEnd uses
    // both to recognise its own claim.
    j.startedAt = now;
    return j;
  }
  return std::unexpected(db::noRows());
}

// An exception becomes an ordinary error, so a crashed handler goes through the same retry rules
// as one that returns a failure, and the thread lives on.
base::Result<void> safely(const std::function<base::Result<void>()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::fail("panic: " + std::string(e.what()) + "\n" + jobs_runner::stackText());
  } catch (...) {
    return base::fail("panic: " + base::currentExceptionText() + "\n" + jobs_runner::stackText());
  }
}

namespace jobs {

void run(JobRunner& r, Job claimed) {
  App& a = r.app();
  auto jp = std::make_shared<Job>(std::move(claimed));
  Job& j = *jp;
  JobHandler handler = r.handler(j.kind);

  // The run's context descends from the server's, so a stop of the server ends the run just as its
  // own cancel function does.
  auto [own, cancelFn] = base::withCancel(a.ctx);
  base::Context ctx = awaitedKind(j.kind) ? ff::awaited(own) : ff::background(own);
  r.began(jp, cancelFn, a.clock->now());
  jobs_runner::publishJob(a, j);
  auto release = hold(a, jobLabel(a, j));

  base::Result<void> res =
      handler ? safely([&] { return handler(a, ctx, j); }) : base::fail("unknown job type: " + j.kind);
  std::optional<base::Error> err;
  if (!res) err = res.error();
  // Work that is cut short may return any kind of error, so the cause replaces it: a stall keeps
  // its own error, and the rest becomes Canceled so that finishJob does not count it as a failure
  // of the job. A handler that succeeded in spite of the cancellation still ends as done.
  if (err && ctx.done()) {
    auto cause = own.err();
    if (cause && isStalled(*cause)) err = *cause;
    else err = base::Error(base::ErrorKind::Canceled, "context canceled");
  }
  // Taken off the live list before its end is recorded, so that the sweep no longer renews it or
  // finds it stalled while finishJob works.
  r.settled(j.id);
  try {
    finishJob(a, j, err);
  } catch (...) {
    // A stop hook or an end step that crashed: the run's own clean-up still happens below.
    base::logCrash("the end of job " + std::to_string(j.id));
  }
  r.ended(j.id);
  cancelFn();
  release();
}

}  // namespace jobs

namespace jobs_runner {

// One slot's life: claim, run, look again at once, and wait only when nothing is due. The index is
// compared with the lane's limit, so with a limit of 3 slots 0, 1 and 2 may claim and the others
// idle.
void loop(JobRunner& r, const Lane& ln, int index) {
  App& a = r.app();
  std::shared_ptr<base::Wake> wake = r.wakeOf(ln.kinds.front());
  while (!a.ctx.done()) {
    try {
      auto kinds = handled(r, taken(a, ln));
      bool may = !kinds.empty() && (!ln.limit || index < ln.limit());
      // Polls every 2 seconds instead of waiting on the Wake, since a changed limit, a new handler
      // or the end of converting does not poke the lane here.
      if (!may) {
        base::sleep(a.ctx, std::chrono::seconds(2));
        continue;
      }
      auto j = claimJob(a, kinds, "local");
      if (j) {
        // Passes the wake on before the run, which may last long, so that another slot looks for
        // the next job meanwhile.
        if (ln.slots > 1) r.pokeKind(j->kind);
        jobs::run(r, std::move(*j));
        continue;
      }
      if (!db::isNoRows(j.error()) && !a.ctx.done()) jobsLog().errorf("Job queue {}: {}", ln.name, j.error());
      // The 30-second bound means that a job whose poke was missed is still found.
      wake->wait(a.ctx, std::chrono::seconds(30));
    } catch (...) {
      base::logCrash("job lane " + ln.name);
      base::sleep(a.ctx, std::chrono::seconds(2));
    }
  }
}

// A postponed job becomes due merely by time passing, with no event to announce it, so due kinds
// are looked up at least every 2 seconds or on a kick.
void dispatch(JobRunner& r) {
  App& a = r.app();
  while (!a.ctx.done()) {
    r.waitKick(a.ctx, std::chrono::seconds(2));
    if (a.ctx.done()) break;
    try {
      for (const auto& k : dueKinds(a))
        if (r.handler(k)) r.pokeKind(k);
    } catch (...) {
      base::logCrash("job dispatcher");
    }
  }
}

}  // namespace jobs_runner

std::vector<std::string> dueKinds(App& a) { return db::queryCol<std::string>(*a.db, jobs_runner::kDueKinds, jobNow(a)); }

// The repairs run before any lane starts: a row marked running can then only be left from earlier,
// and none of this run's own claims is moved by mistake.
void jobs::start(JobRunner& r) {
  App& a = r.app();
  auto& seams = r.seams();
  int64_t now = jobNow(a);
  // What the last run of the process left running: model work failed, the rest queued again.
  db::bestEffort(moveJobs(*a.db, "failed", "('running')", ", worker = NULL, lease_until = NULL, finished_at = ?, error = ?",
                          "kind IN " + aiKindsSQL(), now, "interrupted by a stop of the server"));
  // Gives back the attempt that the claim counted, so an interrupted run costs no try; MAX keeps
  // the count from going below 0.
  db::bestEffort(moveJobs(*a.db, "queued", "('running')",
                          ", worker = NULL, lease_until = NULL, attempts = MAX(attempts - 1, 0)",
                          "kind NOT IN " + aiKindsSQL()));
  if (seams.takeChunksBack) seams.takeChunksBack(a, "local");
  // Comes after the two moves, because a piece is kept or removed by the state its job has now.
  dropOrphanChunks(a);
  sweepTmp(a);
  if (seams.dropAllSuperseded) seams.dropAllSuperseded(a);
  if (seams.seedLifetime) db::onceFor(*a.db, "lifetime_seeded", "1", [&] { return seams.seedLifetime(a); });
  if (seams.settleLayout) seams.settleLayout(a);
  if (seams.touchMarks) seams.touchMarks(a);
  if (seams.settleBroken) seams.settleBroken(a);
  if (seams.findAllParts) db::onceFor(*a.db, "film_parts_found", "1", [&] { return seams.findAllParts(a); });

  auto all = lanes(r);
  r.setLanes(all);
  auto self = r.shared_from_this();
  // The slots' threads are started by a task of their own: a few dozen threads that each
  // look at the queue at once would otherwise hold up the rest of the start-up.
  // Each task is counted among the lanes before it starts, so that ~App waits for it.
  auto counted = [self, &a](std::string name, std::function<void()> fn) {
    const uint64_t id = self->laneTasks().add(name);
    a.wg.go(std::move(name), [self, id, fn = std::move(fn)] {
      // The destructor gives the count back even when the task throws; otherwise waitLanes would
      // wait for it without end.
      struct Release {
        JobRunner& r;
        uint64_t id;
        ~Release() { r.laneTasks().done(id); }
      } done{*self, id};
      fn();
    });
  };
  // The starting task is itself counted until the last slot has been added, so the lanes do not
  // look finished while slots are still being started.
  counted("job lanes", [self, all, counted] {
    for (const auto& l : all)
      for (int i = 0; i < l.slots; ++i)
        counted(fmt::format("job lane {} slot {}", l.name, i), [self, l, i] { jobs_runner::loop(*self, l, i); });
    counted("job dispatcher", [self] { jobs_runner::dispatch(*self); });
  });
}

// Asks the schema first, since a statement on a table that does not exist would fail; a failed
// read also counts as no table.
bool hasChunks(App& a) {
  int64_t one = 0;
  return static_cast<bool>(
      a.db->queryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunks'").scan(one));
}

// ---- Ends ------------------------------------------------------------------------------------

bool jobEnd(App& a, const Job& job, std::string_view to, std::string_view extra, std::vector<SqlArg> args) {
  // These three values fill kEndCond and must follow those of the set list, which stand earlier in
  // the statement.
  args.emplace_back(job.id);
  args.emplace_back(job.worker);
  args.emplace_back(job.startedAt);
  // A write kept for later must not hold the database open, so it has only a weak reference and
  // fails as closed once the database is gone.
  std::weak_ptr<db::DB> weak = a.db;
  auto write = [weak, to = std::string(to), extra = std::string(extra),
                args = std::move(args)]() -> base::Result<std::vector<MovedJob>> {
    auto d = weak.lock();
    if (!d) return base::fail(base::ErrorKind::Closed, "the database is closed");
    auto v = jobs_runner::values(args);
    return moveJobsArgs(*d, to, "('running')", extra, jobs_runner::kEndCond, db::Args(v));
  };
  auto r = write();
  // No moved row means that the claim is no longer this run's, for instance because the row was
  // cancelled or claimed anew; finishJob then leaves the job alone.
  if (r) return !r->empty();
  jobsLog().errorf("Job {}: its end not recorded, written again shortly: {}", job.id, r.error());
  if (a.jobs)
    a.jobs->keepUnwritten(job.id, [write]() -> base::Result<void> {
      auto again = write();
      if (!again) return std::unexpected(again.error());
      return {};
    });
  // Counts as ended although the row is not written yet, so that the clean-up goes ahead; the kept
  // write brings the row into line later.
  return true;
}

// Picks the next state from the error, and the order of the branches is the rule: model jobs
// first, then a stop of the server, a cancellation, a postponement, a retry, and last a final
// failure. Hooks and clean-up follow only after the row has been moved.
void finishJob(App& a, Job& j, const std::optional<base::Error>& err) {
  int64_t now = jobNow(a);
  bool stopping = a.ctx.done();
  console::Logger out{jobSystem(j.kind)};
  std::string to;
  std::string extra;
  std::vector<SqlArg> args;
  std::string reason;
  if (!err) {
    to = jobstate::kDone;
    extra = ", progress = 1, finished_at = ?, error = NULL";
    args = {now};
  } else {
    const base::Error& e = *err;
    bool cancellation = e.is(base::ErrorKind::Canceled);
    reason = jobs_runner::reasonOf(a, e);
    // Model jobs are not tried again, not even on a postponing error or a stop of the server. Only
    // a cancellation while the server keeps running passes on to the cancelled branch.
    if (aiJobKind(j.kind) && (!cancellation || stopping)) {
      to = jobstate::kFailed;
      if (stopping) reason = "interrupted by a stop of the server";
      extra = ", finished_at = ?, error = ?";
      args = {now, reason};
      out.errorf("{} failed (not tried again): {}", jobLabel(a, j), firstLine(stopping ? reason : e.message()));
    } else if (stopping) {
      to = jobstate::kQueued;
      extra = ", attempts = attempts - 1, worker = NULL";
    } else if (cancellation) {
      to = jobstate::kCancelled;
      extra = ", finished_at = ?";
      args = {now};
    } else if (auto later = laterOf(e)) {
      // A postponement is no failure: the attempt is given back and the job waits as long as the
      // error asks. With 600 s and now at 1000, not_before becomes 1600.
      to = jobstate::kQueued;
      int64_t wait = std::chrono::duration_cast<std::chrono::seconds>(later->second).count();
      extra = ", attempts = attempts - 1, worker = NULL, error = ?, not_before = ?";
      args = {reason, now + wait};
    } else if (j.attempts < j.maxAttempts && !e.is(base::ErrorKind::Final)) {
      to = jobstate::kQueued;
      int shift = std::clamp(j.attempts, 0, 20);
      // The wait doubles with each attempt: 60 s after the first, 120 s after the second, 240 s
      // after the third. The clamp on the shift keeps a large attempt count from overflowing.
      int64_t backoff = int64_t(30) << shift;
      extra = ", worker = NULL, error = ?, not_before = ?";
      args = {reason, now + backoff};
      out.warnf("{} failed (attempt {}/{}), retrying in {}: {}", jobLabel(a, j), j.attempts, j.maxAttempts,
                console::duration(std::chrono::seconds(backoff)), firstLine(e.message()));
    } else {
      to = jobstate::kFailed;
      extra = ", finished_at = ?, error = ?";
      args = {now, reason};
      out.errorf("{} failed after {} attempts: {}", jobLabel(a, j), j.attempts, firstLine(e.message()));
    }
  }
  if (!jobEnd(a, j, to, extra, std::move(args))) return;
  // On a stop the row is simply queued again for the next start; hooks, clean-up and the event are
  // skipped.
  if (to == jobstate::kQueued && stopping) return;

  j.state = to;
  if (err && to != jobstate::kCancelled) j.error = reason;
  if (to == jobstate::kDone) {
    j.progress = 1;
    j.error.clear();
  }
  // From here the Job in memory is brought into line with the row, because the event at the end is
  // made from it.
  if (to == jobstate::kQueued) j.worker.clear();
  if (to == jobstate::kDone || to == jobstate::kFailed || to == jobstate::kCancelled) j.finishedAt = now;

  auto& seams = jobs::seams(a);
  releaseChunks(a, j.id, j.kind, to);
  if (to == jobstate::kDone && workDirKind(j.kind) && seams.dropWorkDirs) seams.dropWorkDirs(a, j);
  if (to == jobstate::kFailed && err) {
    if (aiJobKind(j.kind) && seams.billing && seams.billing(*err) && seams.stopAI) seams.stopAI(a, "billing", err->message());
    // A failed job gets its hook here with the actual error, a cancelled one through jobStopped
    // below, and a job queued again gets neither.
    if (auto hook = a.jobs->stopHook(j.kind)) hook(a, j, *err);
  }
  if (to == jobstate::kCancelled) jobStopped(a, j.id);
  if (seams.endJobTasks) seams.endJobTasks(a, j.id);
  jobs_runner::publishJob(a, j);
}

// Queued is not an end, so a retry finds its pieces untouched. After a failure or cancellation
// only unfinished pieces go, and after success all of them.
void releaseChunks(App& a, int64_t jobId, std::string_view kind, std::string_view state) {
  if (kind != "normalize") return;
  if (state != jobstate::kDone && state != jobstate::kFailed && state != jobstate::kCancelled) return;
  if (!hasChunks(a)) return;
  if (state == jobstate::kDone) db::bestEffort(a.db->exec("DELETE FROM chunks WHERE job_id = ?", jobId));
  else db::bestEffort(a.db->exec("DELETE FROM chunks WHERE job_id = ? AND state <> 'done'", jobId));
}

// Works from the row alone, so that it also serves jobs that never ran here. The hook receives a
// Job with only id, kind and ref filled, and the text "cancelled" when the row holds no error.
void jobStopped(App& a, int64_t jobId) {
  Job j;
  std::optional<std::string> error;
  auto r = a.db->queryRow("SELECT id, kind, ref, error FROM jobs WHERE id = ?", jobId).scan(j.id, j.kind, j.ref, error);
  if (!r) return;
  auto hook = a.jobs ? a.jobs->stopHook(j.kind) : JobStopHook();
  if (!hook) return;
  hook(a, j, base::Error(error && !error->empty() ? *error : "cancelled"));
}

// ---- Progress, usage and cancellation ----------------------------------------------------------

void jobs::progress(JobRunner& r, Job& job, std::string_view stage, double fraction) {
  App& a = r.app();
  // Memory is updated at once, and only a due copy goes on to the database and the event hub.
  auto copy = r.report(job, stage, fraction, a.clock->now(), jobs_runner::kWriteEvery);
  if (!copy) return;
  // Written on a counted task of its own: a report never waits for the write turn.
  a.wg.go("a job's progress report", [self = r.shared_from_this(), database = a.db, hub = a.events, copy = std::move(*copy)] {
    // The state test keeps a late report from changing a row whose job has ended meanwhile.
    db::bestEffort(database->exec("UPDATE jobs SET stage = ?, progress = ? WHERE id = ? AND state = 'running'", copy.stage,
                                  copy.progress, copy.id));
    // Must follow the write whether or not it succeeded, since report holds back further writes
    // until then.
    self->reportWritten(copy.id);
    if (hub) hub->publish("job", base::Json(copy));
  });
}

void progressSpeed(JobRunner& r, Job& job, std::string_view stage, double fraction, double speed) {
  // Set before the report so that the copy published by it already carries the new speed.
  r.setSpeed(job, speed);
  jobs::progress(r, job, stage, fraction);
}

void restartClock(JobRunner& r, Job& job) { r.restartClock(job); }

void jobs::usage(JobRunner& r, Job& job, int64_t in, int64_t cached, int64_t out, int64_t reasoning, double audio) {
  auto copy = r.writeUsage(job, JobUsage{in, cached, out, reasoning, audio});
  if (copy) jobs_runner::publishJob(r.app(), *copy);
}

// A job that runs here is only signalled, and its own run records the end. Otherwise the row is
// moved directly and the clean-up that finishJob would do is done here. A job that has already
// ended matches nothing and is given up quietly after three looks.
void jobs::cancel(JobRunner& r, int64_t id) {
  App& a = r.app();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<base::CancelFunc> stop = r.cancelOf(id);
    // Read after the cancel function on purpose: a run stores its unwritten end before it leaves
    // the running map, so a run that ends between the two reads is still noticed here.
    bool pending = r.unwritten(id);
    if (stop) {
      (*stop)();
      return;
    }
    if (pending) return;
    int64_t now = jobNow(a);
    // A running row is moved only if it started more than 5 seconds ago. With now at 1000, a start
    // at 994 is cancelled here, while one at 995 is looked at again after a short pause.
    auto moved = moveJobs(*a.db, "cancelled", "('queued', 'running')", ", finished_at = ?, lease_until = NULL",
                          "id = ? AND (state = 'queued' OR started_at < ?)", now, id, now - 5);
    if (!moved) {
      jobsLog().errorf("Job {} not cancelled: {}", id, moved.error());
      return;
    }
    if (moved->empty()) {
      // A job claimed within the last 5 s shows up in running a moment after its claim.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    for (const auto& m : *moved) {
      releaseChunks(a, m.id, m.kind, jobstate::kCancelled);
      jobStopped(a, m.id);
      if (auto& tasks = r.seams().endJobTasks; tasks) tasks(a, m.id);
    }
    return;
  }
}

// Signals all the jobs first and then waits for them together, so the 5 seconds are shared, not
// spent per job. It may return with some still running; an empty list returns at once.
void cancelWait(JobRunner& r, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) jobs::cancel(r, id);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (std::none_of(ids.begin(), ids.end(), [&](int64_t id) { return r.runningHere(id); })) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::vector<Job> liveJobs(JobRunner& r) { return r.live(); }

// Runs fn for 0 to n-1 with at most k at a time and returns after the started ones have ended.
// With n 5 and k 2, items 0 and 1 start and item 2 waits for either to finish. After a failure or
// cancellation no further items start.
base::Result<void> eachAtOnce(const base::Context& ctx, int n, int k,
                              const std::function<base::Result<void>(const base::Context&, int)>& fn) {
  if (k < 1) k = 1;
  base::Chan<int> tokens(static_cast<size_t>(k));
  std::mutex emu;
  std::optional<base::Error> first;
  std::vector<std::thread> started;
  for (int i = 0; i < n; ++i) {
    if (ctx.done()) break;
    // Waits on a context that is never cancelled, as a place becomes free whenever a running item
    // ends.
    tokens.send(base::background(), 1);  // waits while k items run
    {
      std::lock_guard lk(emu);
      // Checked after the wait, because the item that freed the place may be the one that failed.
      if (first) break;
    }
    started.emplace_back(base::carried([&, i] {
      // An exception leaving a thread would end the whole process, so it is turned into an error
      // here.
      auto r = safely([&] { return fn(ctx, i); });
      if (!r) {
        std::lock_guard lk(emu);
        if (!first) first = r.error();
      }
      // The place is given back after the error is stored, so the loop sees that error before it
      // starts another item.
      tokens.tryRecv();
    }));
  }
  // The threads use locals of this function by reference, so they must all be joined before it
  // returns.
  for (auto& t : started) t.join();
  if (first) return std::unexpected(*first);
  // A cancelled context is reported even when every started item succeeded, since some may not
  // have been started.
  if (auto e = ctx.err()) return std::unexpected(*e);
  return {};
}

}  // namespace brindel::server
