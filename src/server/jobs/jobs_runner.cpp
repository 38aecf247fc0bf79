// The job runner: lanes of slot tasks that claim due jobs, run them and record their ends;
// the dispatcher; the sweep of stalled, unrecorded and orphaned runs; progress, usage,
// cancellation and the bounded parallel helper of model jobs.
#include <algorithm>
#include <charconv>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/crash.h"
#include "console/console.h"
#include "db/cache.h"
#include "db/migrate.h"
#include "db/read.h"
#include "ff/tools.h"
#include "http/events.h"
#include "server/core/app.h"
#include "server/core/banner.h"
#include "server/jobs/jobs.h"
#include "server/core/loops.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace jobs_runner {

const console::Logger& log() {
  static const console::Logger l{"jobs"};
  return l;
}

// sweepJobs renews the leases of its own runs before it looks for lapsed ones, so a late sweep
// does not take a live run for an orphan.
constexpr auto kLease = 60;                       // seconds a claim or a sweep vouches for
// Counted from the last progress call of a run, or from its start if there was none.
constexpr base::Duration kStall = std::chrono::hours(2);
// The shortest gap between two progress writes of one job; calls in between change just the copy
// in memory.
constexpr base::Duration kWriteEvery = std::chrono::seconds(3);

// A nullptr argument has no value to pass on, so it becomes a default-built db::Value; the order
// of the arguments is kept, as they bind by position.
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

// A failed query counts as no table, so callers skip their chunk work instead of failing.
bool hasChunks(App& a) {
  int64_t one = 0;
  return static_cast<bool>(
      a.DB->QueryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'chunks'").scan(one));
}

// Picks the text kept in the job's error column: the reason of a "try later" error comes first,
// then a non-empty code from the seam, then the plain message.
std::string reasonOf(const base::Error& e) {
  if (auto later = laterOf(e)) return later->first;
  if (auto& code = jobSeams().reasonCode; code) {
    std::string c = code(e);
    if (!c.empty()) return c;
  }
  return e.message();
}

// The day is that of the server's own time zone, so it changes at local midnight and not at
// midnight UTC.
std::string localDay(base::SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// The value holds only for the database, settings version and local day it was worked out for; a
// change in one of them makes aiLaneLimit ask the seams again. All fields are guarded by mu.
struct AILimitCache {
  std::mutex mu;
  bool ok = false;
  uint64_t db = 0;
  uint64_t version = 0;
  std::string day;
  int value = 0;
};
AILimitCache& aiCache() {
  static AILimitCache c;
  return c;
}

// The end of a run moves the row only while it is still this very claim's.
constexpr const char* kEndCond = "id = ? AND COALESCE(worker, '') = ? AND COALESCE(started_at, 0) = ?";

// Two guards against running the same work twice. The first bars a job whose kind, ref and arg are
// already running. The second bars two normalize jobs on one ref, even with different args: with
// normalize 7/a running, normalize 7/b waits. For other kinds encodeMedia yields NULL, which
// equals nothing, so the second guard lets them pass.
std::string twinGuards(std::string_view row) {
  return fmt::format(
      "NOT EXISTS (SELECT 1 FROM jobs AS r WHERE r.state = 'running' AND r.kind = {0}.kind AND r.ref = {0}.ref "
      "AND r.arg = {0}.arg) AND NOT EXISTS (SELECT 1 FROM jobs AS r WHERE r.state = 'running' AND r.kind = 'normalize' "
      "AND {1} = {2})",
      row, encodeMedia("r"), encodeMedia(row));
}

// Finds the best due job of one kind: the lowest priority number, then the lowest id. It binds the
// kind, then the current time.
const std::string& candidateSQL() {
  static const std::string s =
      "SELECT id, priority FROM jobs AS c WHERE c.state = 'queued' AND c.kind = ? AND c.not_before <= ? AND " +
      twinGuards("c") + " ORDER BY c.priority, c.id LIMIT 1";
  return s;
}

// Binds the id, then the current time. The twin guards stand in the move as well, since a twin may
// have started after candidateSQL looked.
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

// Accepts only the exact text that std::to_string would give for the number, so "007", "-0" and
// "12x" are refused. v may have been written even when the answer is false.
bool printsBack(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::to_string(v) == s;
}

// A transcription's sound file stays while its job may still need it.
bool sttKept(App& a, const std::string& name) {
  if (!name.starts_with("stt-") || !name.ends_with(".ogg")) return false;
  // Cuts off the four characters at each end: "stt-12-3.ogg" has 12 characters, so the middle is
  // the 4 from position 4, "12-3", giving ref 12 and arg 3. The prefix and suffix cannot overlap,
  // so the length does not go below zero.
  std::string_view mid = std::string_view(name).substr(4, name.size() - 8);
  size_t dash = mid.find('-');
  if (dash == std::string_view::npos) return false;
  int64_t ref = 0, arg = 0;
  if (!printsBack(mid.substr(0, dash), ref) || !printsBack(mid.substr(dash + 1), arg)) return false;
  int64_t one = 0;
  // Failed and cancelled transcriptions keep their file too; only a done job or no job at all lets
  // it go. The number is bound as text, the form in which a job's arg is held.
  auto r = a.DB->QueryRow(
                   "SELECT 1 FROM jobs WHERE kind = 'transcribe' AND ref = ? AND arg = ? AND state <> 'done' LIMIT 1",
                   ref, std::to_string(arg))
               .scan(one);
  if (r) return true;
  return !db::isNoRows(r.error());  // unsure: keep it for the next sweep
}

void loop(jobRunner& r, const lane& ln, int index);
void dispatch(jobRunner& r);

}  // namespace jobs_runner

// ---- The runner -----------------------------------------------------------------------------

void jobRunner::pokeKind(std::string_view kind) {
  // The pointer is copied under the lock and notified outside it. The copy keeps the wake alive
  // even if start clears the map meanwhile. A kind without a lane is passed over.
  std::shared_ptr<base::Wake> w;
  {
    std::lock_guard lk(mu);
    auto it = wakes.find(std::string(kind));
    if (it != wakes.end()) w = it->second;
  }
  if (w) w->notify();
}

std::shared_ptr<jobRunner> makeJobRunner(App& a) { return std::make_shared<jobRunner>(a); }

// Without an ELSE branch the CASE gives NULL for other kinds, which twinGuards relies on.
std::string encodeMedia(std::string_view alias) {
  return fmt::format("(CASE {0}.kind WHEN 'normalize' THEN {0}.ref END)", alias);
}

// Each row gives the lane's name, its kinds, its number of threads and an optional limit asked for
// at run time. The kinds of a lane share its slots, so a long job in a one-slot lane holds up the
// others there. A kind named in no lane would stay queued.
std::vector<lane> lanes(jobRunner& r) {
  App* a = &r.a;
  std::vector<lane> out = {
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
  int64_t slots = 0;
  // An unreadable or too small setting means one slot, and 64 is the ceiling. start reads this
  // once while it creates the threads, so a later change does not alter the running lanes.
  if (!db::GetSetting(*r.a.DB, "encode_slots", slots) || slots < 1) slots = 1;
  out.push_back({"normalize", {"normalize", "offline"}, static_cast<int>(std::min<int64_t>(slots, 64)), {}});
  return out;
}

// The kinds the lane may claim at this moment. While a live conversion runs, the held kinds drop
// out; the list can then be empty, and loop waits instead of claiming.
std::vector<std::string> taken(const lane& l) {
  auto& live = jobSeams().liveConverting;
  if (!live || !live()) return l.kinds;
  std::vector<std::string> out;
  for (const auto& k : l.kinds)
    if (!liveHeldKind(k)) out.push_back(k);
  return out;
}

// Gives how many slots of the model lane may work: 0 while stopped, 2 if no positive number is
// set, and 16 at most, which matches the threads that lanes asks for.
int aiLaneLimit(App& a) {
  auto& c = jobs_runner::aiCache();
  std::lock_guard lk(c.mu);
  // Read before the seams are asked: if a setting changes while the value is worked out, the older
  // version is stored and the next call works it out again.
  uint64_t version = db::SettingsVersion();
  std::string day = jobs_runner::localDay(a.clock->now());
  if (c.ok && c.db == a.DB->id() && c.version == version && c.day == day) return c.value;
  int v = 0;
  // The seams run with the cache locked, so they must not call aiLaneLimit or resetAILimit on this
  // thread.
  auto& s = jobSeams();
  if (!(s.aiStopped && s.aiStopped(a))) {
    int n = s.aiConcurrency ? s.aiConcurrency(a) : 0;
    v = n <= 0 ? 2 : std::min(n, 16);
  }
  c.ok = true;
  c.db = a.DB->id();
  c.version = version;
  c.day = day;
  c.value = v;
  return v;
}

// Needed when the answer of the seams changes without a new settings version or a new day.
void resetAILimit() {
  auto& c = jobs_runner::aiCache();
  std::lock_guard lk(c.mu);
  c.ok = false;
}

// Claims in two steps, a look and then a conditional move, so several slots can compete without a
// lock around the queue. Returns the no-rows error when nothing is due.
base::Result<Job> claimJob(App& a, const std::vector<std::string>& kinds, std::string_view worker) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int64_t now = jobNow(a);
    bool have = false;
    int64_t bestId = 0;
    int bestPri = 0;
    // One query per kind, with the winners compared here. Priority 2 with id 30 beats priority 5
    // with id 9; at equal priority the lower id wins.
    for (const auto& k : kinds) {
      int64_t id = 0;
      int pri = 0;
      auto r = a.DB->QueryRow(jobs_runner::candidateSQL(), k, now).scan(id, pri);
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
    // The move takes effect only if the row is still queued, due and without a running twin. The
    // attempt is counted here, at the claim, so ends that should not count have to take it back.
    auto moved = moveJobs(*a.DB, "running", "('queued')",
                          ", started_at = ?, worker = ?, attempts = attempts + 1, lease_until = ?",
                          jobs_runner::claimCond(), now, worker, now + jobs_runner::kLease, bestId, now);
    if (!moved) return std::unexpected(moved.error());
    if (moved->empty()) continue;  // another claimer won, or a twin started: look again
    Job j;
    // Read after the move, so Attempts already includes this run.
    auto r = a.DB->QueryRow("SELECT id, kind, ref, arg, priority, attempts, max_attempts, created_at FROM jobs WHERE id = ?",
                            bestId)
                 .scan(j.ID, j.Kind, j.Ref, j.Arg, j.Priority, j.Attempts, j.MaxAttempts, j.CreatedAt);
    if (!r) return std::unexpected(r.error());
    j.State = std::string(jobstate::Running);
    j.Worker = std::string(worker);
    // Must be the very value written to started_at: kEndCond compares it to tell this claim from a
    // later one of the same job.
    j.StartedAt = now;
    return j;
  }
  // Five lost races in a row are reported like an empty queue; the lane looks again after a poke
  // or its normal wait.
  return std::unexpected(db::noRows());
}

// Turns an exception into an ordinary error that carries the stack text. eachAtOnce depends on it,
// because an exception leaving a std::thread would end the process.
base::Result<void> safely(const std::function<base::Result<void>()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    return base::fail("panic: " + std::string(e.what()) + "\n" + jobs_runner::stackText());
  } catch (...) {
    return base::fail("panic: " + base::currentExceptionText() + "\n" + jobs_runner::stackText());
  }
}

// Carries one claimed job from its handler to its recorded end on the calling lane thread, and
// keeps the runner's maps in step so that sweepJobs, cancel and liveJobs can see it.
void run(jobRunner& r, Job claimed) {
  App& a = r.a;
  // Shared with r.live, so others can copy the job while it runs; its fields are changed under
  // r.mu during that time.
  auto jp = std::make_shared<Job>(std::move(claimed));
  Job& j = *jp;
  JobHandler handler;
  if (auto it = jobHandlers().find(j.Kind); it != jobHandlers().end()) handler = it->second;

  auto [own, cancelFn] = base::withCancel(a.ctx);
  base::Context ctx = awaitedKind(j.Kind) ? ff::Awaited(own) : ff::Background(own);
  {
    // From here cancel can reach the run, the sweep renews its lease and its stall clock ticks.
    std::lock_guard lk(r.mu);
    r.running[j.ID] = cancelFn;
    r.live[j.ID] = jp;
    r.moved[j.ID] = a.clock->now();
  }
  jobs_runner::publishJob(a, j);
  auto release = hold(a, jobLabel(a, j));

  base::Result<void> res =
      handler ? safely([&] { return handler(a, ctx, j); }) : base::fail("unknown job type: " + j.Kind);
  std::optional<base::Error> err;
  if (!res) err = res.error();
  // Once the context has ended, the handler's own error is mostly a side effect, so the cause
  // replaces it: a stall keeps its own error, the rest become Canceled. A handler that still
  // succeeded stays a success.
  if (err && ctx.done()) {
    auto cause = own.err();
    if (cause && isStalled(*cause)) err = *cause;
    else err = base::Error(base::ErrorKind::Canceled, "context canceled");
  }
  {
    // finishJob changes the job without the lock, so it has to leave r.live first, or liveJobs
    // could copy it halfway through. The running entry stays, which lets cancel and cancelWait see
    // that the end is still under way.
    std::lock_guard lk(r.mu);
    r.live.erase(j.ID);
    r.lastDB.erase(j.ID);
    r.moved.erase(j.ID);
  }
  try {
    finishJob(a, j, err);
  } catch (...) {
    // A stop hook or an end step that crashed: the run's own clean-up still happens below.
    base::logCrash("the end of job " + std::to_string(j.ID));
  }
  {
    // Removed only after the end steps, because cancelWait takes the absence of this entry to mean
    // the run is over.
    std::lock_guard lk(r.mu);
    r.running.erase(j.ID);
  }
  cancelFn();
  release();
}

namespace jobs_runner {

void loop(jobRunner& r, const lane& ln, int index) {
  App& a = r.a;
  std::shared_ptr<base::Wake> wake;
  {
    std::lock_guard lk(r.mu);
    // start gives all kinds of a lane the same wake, so the first kind stands for the whole lane.
    // The map must be filled before the threads start.
    wake = r.wakes[ln.kinds.front()];
  }
  while (!a.ctx.done()) {
    try {
      auto kinds = taken(ln);
      // With a limit of 2, slots 0 and 1 work while the higher ones sleep and ask again, so a
      // raised limit takes effect within about 2 seconds. A lowered one does not interrupt running
      // jobs.
      bool may = !kinds.empty() && (!ln.limit || index < ln.limit());
      if (!may) {
        base::sleep(a.ctx, std::chrono::seconds(2));
        continue;
      }
      auto j = claimJob(a, kinds, "local");
      if (j) {
        // This slot is now busy, so it passes the signal on for another slot to look for more
        // work.
        if (ln.slots > 1) r.pokeKind(j->Kind);
        run(r, std::move(*j));
        continue;
      }
      // No rows is just an empty queue and is not logged, nor are errors during a shutdown.
      if (!db::isNoRows(j.error()) && !a.ctx.done()) log().Errorf("Job queue {}: {}", ln.name, j.error());
      // The 30 seconds are a fallback in case no poke comes.
      wake->wait(a.ctx, std::chrono::seconds(30));
    } catch (...) {
      // Caught inside the loop so that one crash does not cost the lane a thread; the pause keeps
      // a repeated crash from spinning.
      base::logCrash("job lane " + ln.name);
      base::sleep(a.ctx, std::chrono::seconds(2));
    }
  }
}

void dispatch(jobRunner& r) {
  App& a = r.a;
  while (!a.ctx.done()) {
    // The timeout matters because a job put off with not_before comes due by the clock alone, with
    // no kick to announce it.
    r.kick.wait(a.ctx, std::chrono::seconds(2));
    if (a.ctx.done()) break;
    try {
      for (const auto& k : dueKinds(a)) r.pokeKind(k);
    } catch (...) {
      base::logCrash("job dispatcher");
    }
  }
}

}  // namespace jobs_runner

std::vector<std::string> dueKinds(App& a) { return db::queryCol<std::string>(*a.DB, jobs_runner::kDueKinds, jobNow(a)); }

// Order matters: rows and leftovers of the last process are settled first and the lanes start
// last, since the moves below take every running row for an orphan.
void start(jobRunner& r) {
  App& a = r.a;
  auto& seams = jobSeams();
  int64_t now = jobNow(a);
  // What the last run of the process left running: model work failed, the rest queued again.
  db::bestEffort(moveJobs(*a.DB, "failed", "('running')", ", worker = NULL, lease_until = NULL, finished_at = ?, error = ?",
                          "kind IN " + aiKindsSQL(), now, "interrupted by a stop of the server"));
  // An interrupted run does not use up an attempt, so the one counted at the claim is taken back,
  // but not below zero.
  db::bestEffort(moveJobs(*a.DB, "queued", "('running')",
                          ", worker = NULL, lease_until = NULL, attempts = MAX(attempts - 1, 0)",
                          "kind NOT IN " + aiKindsSQL()));
  if (seams.takeChunksBack) seams.takeChunksBack(a, "local");
  // Comes after the moves, so jobs just queued again keep their chunks. Finished chunks of failed
  // or cancelled normalize jobs stay too, the same rule as in releaseChunks.
  if (jobs_runner::hasChunks(a))
    db::bestEffort(a.DB->Exec(
        "DELETE FROM chunks WHERE job_id NOT IN (SELECT id FROM jobs WHERE state IN ('queued', 'running')) "
        "AND NOT (state = 'done' AND job_id IN (SELECT id FROM jobs WHERE kind = 'normalize' "
        "AND state IN ('failed', 'cancelled')))"));
  // Must come before the lanes start, because the sweep does not ask whether a running job uses a
  // folder, apart from the transcription files.
  sweepTmp(a);
  if (seams.dropAllSuperseded) seams.dropAllSuperseded(a);
  if (seams.seedLifetime) db::onceFor(*a.DB, "lifetime_seeded", "1", [&] { return seams.seedLifetime(a); });
  if (seams.settleLayout) seams.settleLayout(a);
  if (seams.touchMarks) seams.touchMarks(a);
  if (seams.settleBroken) seams.settleBroken(a);
  if (seams.findAllParts) db::onceFor(*a.DB, "film_parts_found", "1", [&] { return seams.findAllParts(a); });

  auto all = lanes(r);
  {
    std::lock_guard lk(r.mu);
    r.wakes.clear();
    // One wake per lane, entered under each of its kinds, so a poke for one kind rouses the lane
    // that serves it.
    for (const auto& l : all) {
      auto w = std::make_shared<base::Wake>();
      for (const auto& k : l.kinds) r.wakes[k] = w;
    }
  }
  // The threads hold a shared pointer, which keeps the runner alive until the last of them ends.
  auto self = r.shared_from_this();
  for (const auto& l : all)
    for (int i = 0; i < l.slots; ++i)
      a.wg.go(fmt::format("job lane {} slot {}", l.name, i), [self, l, i] { jobs_runner::loop(*self, l, i); });
  a.wg.go("job dispatcher", [self] { jobs_runner::dispatch(*self); });
}

// ---- Ends ------------------------------------------------------------------------------------

bool jobEnd(App& a, const Job& job, std::string_view to, std::string_view extra, std::vector<SqlArg> args) {
  // The three values of kEndCond go behind the caller's, since the placeholders in extra come
  // first in the statement.
  args.emplace_back(job.ID);
  args.emplace_back(job.Worker);
  args.emplace_back(job.StartedAt);
  // Held weakly, so an end waiting to be written does not keep a closed database alive.
  std::weak_ptr<db::DB> weak = a.DB;
  // The closure owns copies of its texts and values because it may run long after this call, from
  // sweepJobs.
  auto write = [weak, to = std::string(to), extra = std::string(extra),
                args = std::move(args)]() -> base::Result<std::vector<movedJob>> {
    auto d = weak.lock();
    if (!d) return base::fail(base::ErrorKind::Closed, "the database is closed");
    auto v = jobs_runner::values(args);
    return moveJobsArgs(*d, to, "('running')", extra, jobs_runner::kEndCond, db::Args(v));
  };
  auto r = write();
  // False means the row is no longer this claim's, for example after it was cancelled or claimed
  // again.
  if (r) return !r->empty();
  jobs_runner::log().Errorf("Job {}: its end not recorded, written again shortly: {}", job.ID, r.error());
  if (a.jobs) {
    std::lock_guard lk(a.jobs->mu);
    // Kept for sweepJobs, which tries the write again and renews the lease meanwhile, so the
    // finished job is not queued and run a second time.
    a.jobs->unwritten[job.ID] = [write]() -> base::Result<void> {
      auto again = write();
      if (!again) return std::unexpected(again.error());
      return {};
    };
  }
  // The job did end, so the caller carries on with the end steps although the row lags behind.
  return true;
}

// Picks the new state from the error and from whether the server is stopping, records it through
// jobEnd, and then runs the follow-up steps for that state.
void finishJob(App& a, Job& j, const std::optional<base::Error>& err) {
  int64_t now = jobNow(a);
  bool stopping = a.ctx.done();
  console::Logger out{jobSystem(j.Kind)};
  std::string to;
  std::string extra;
  std::vector<SqlArg> args;
  std::string reason;
  if (!err) {
    to = jobstate::Done;
    extra = ", progress = 1, finished_at = ?, error = NULL";
    args = {now};
  } else {
    const base::Error& e = *err;
    bool cancellation = e.is(base::ErrorKind::Canceled);
    reason = jobs_runner::reasonOf(e);
    // Model jobs are not tried again by themselves: an error or a server stop makes them failed,
    // and only a cancellation while the server runs on leads to cancelled.
    if (aiJobKind(j.Kind) && (!cancellation || stopping)) {
      to = jobstate::Failed;
      if (stopping) reason = "interrupted by a stop of the server";
      extra = ", finished_at = ?, error = ?";
      args = {now, reason};
      out.Errorf("{} failed (not tried again): {}", jobLabel(a, j), firstLine(reason));
    } else if (stopping) {
      // A stop of the server is not the job's fault, so the attempt goes back and the job is due
      // again at the next start.
      to = jobstate::Queued;
      extra = ", attempts = attempts - 1, worker = NULL";
    } else if (cancellation) {
      to = jobstate::Cancelled;
      extra = ", finished_at = ?";
      args = {now};
    } else if (auto later = laterOf(e)) {
      // A wait asked for by the handler costs no attempt; the job is queued with its reason and
      // stays out of reach until the wait is over.
      to = jobstate::Queued;
      int64_t wait = std::chrono::duration_cast<std::chrono::seconds>(later->second).count();
      extra = ", attempts = attempts - 1, worker = NULL, error = ?, not_before = ?";
      args = {reason, now + wait};
    } else if (j.Attempts < j.MaxAttempts && !e.is(base::ErrorKind::Final)) {
      to = jobstate::Queued;
      // Attempts already counts this try, so the first failure waits 30 << 1 = 60 seconds, the
      // second 120 and the third 240. The clamp keeps the shift in range however high the count
      // is.
      int shift = std::clamp(j.Attempts, 0, 20);
      int64_t backoff = int64_t(30) << shift;
      extra = ", worker = NULL, error = ?, not_before = ?";
      args = {reason, now + backoff};
      out.Warnf("{} failed (attempt {}/{}), retrying in {}: {}", jobLabel(a, j), j.Attempts, j.MaxAttempts,
                console::Duration(std::chrono::seconds(backoff)), firstLine(reason));
    } else {
      // Reached when the attempts are used up or the error is marked Final, which skips the
      // remaining tries.
      to = jobstate::Failed;
      extra = ", finished_at = ?, error = ?";
      args = {now, reason};
      out.Errorf("{} failed after {} attempts: {}", jobLabel(a, j), j.Attempts, firstLine(reason));
    }
  }
  // Another claim or a cancellation owns the row now, so no hook may run and nothing is published
  // for this one.
  if (!jobEnd(a, j, to, extra, std::move(args))) return;
  // The job simply goes on after the restart, so there is no end to announce.
  if (to == jobstate::Queued && stopping) return;

  // The copy in memory is brought in line with the row, as the hooks and the published event use
  // it.
  j.State = to;
  if (err && to != jobstate::Cancelled) j.Error = reason;
  if (to == jobstate::Done) {
    j.Progress = 1;
    j.Error.clear();
  }
  if (to == jobstate::Queued) j.Worker.clear();
  if (to == jobstate::Done || to == jobstate::Failed || to == jobstate::Cancelled) j.FinishedAt = now;

  auto& seams = jobSeams();
  releaseChunks(a, j.ID, j.Kind, to);
  if (to == jobstate::Done && workDirKind(j.Kind) && seams.dropWorkDirs) seams.dropWorkDirs(a, j);
  if (to == jobstate::Failed && err) {
    // A billing failure would hit the next model jobs as well, so it also calls the seam that
    // stops them.
    if (aiJobKind(j.Kind) && seams.billing && seams.billing(*err) && seams.stopAI) seams.stopAI(a, "billing", err->message());
    if (auto it = jobStopHooks().find(j.Kind); it != jobStopHooks().end() && it->second) it->second(a, j, *err);
  }
  // Cancelled jobs get their stop hook through jobStopped, the same path cancel uses for jobs
  // without a run.
  if (to == jobstate::Cancelled) jobStopped(a, j.ID);
  if (seams.endJobTasks) seams.endJobTasks(a, j.ID);
  jobs_runner::publishJob(a, j);
}

// A done job needs none of its chunks. After a failure or cancellation the finished chunks stay
// and only the rest go; a job queued again keeps them all.
void releaseChunks(App& a, int64_t jobId, std::string_view kind, std::string_view state) {
  if (kind != "normalize") return;
  if (state != jobstate::Done && state != jobstate::Failed && state != jobstate::Cancelled) return;
  if (!jobs_runner::hasChunks(a)) return;
  if (state == jobstate::Done) db::bestEffort(a.DB->Exec("DELETE FROM chunks WHERE job_id = ?", jobId));
  else db::bestEffort(a.DB->Exec("DELETE FROM chunks WHERE job_id = ? AND state <> 'done'", jobId));
}

// Works from the row alone, so it also serves jobs that never ran. The hook gets a Job with only
// id, kind and ref filled in, and the text "cancelled" when the row holds no error.
void jobStopped(App& a, int64_t jobId) {
  Job j;
  std::optional<std::string> error;
  auto r = a.DB->QueryRow("SELECT id, kind, ref, error FROM jobs WHERE id = ?", jobId).scan(j.ID, j.Kind, j.Ref, error);
  if (!r) return;
  auto it = jobStopHooks().find(j.Kind);
  if (it == jobStopHooks().end() || !it->second) return;
  it->second(a, j, base::Error(error && !error->empty() ? *error : "cancelled"));
}

// ---- Sweeps and purging --------------------------------------------------------------------------

void sweepJobs(App& a) {
  if (!a.jobs) return;
  jobRunner& r = *a.jobs;
  auto& seams = jobSeams();
  // While a live conversion runs, jobs may be slow through no fault of their own, so each stall
  // clock is set to now instead of being tested.
  bool converting = seams.liveConverting && seams.liveConverting();
  auto now = a.clock->now();
  std::vector<int64_t> ids;
  std::vector<std::pair<int64_t, std::function<base::Result<void>()>>> writers;
  struct stall {
    Job job;
    base::CancelFunc cancel;
  };
  // Gathered under the lock and acted on after it, because cancelling and writing to the database
  // should not hold up progress calls.
  std::vector<stall> stalls;
  {
    std::lock_guard lk(r.mu);
    for (const auto& [id, j] : r.live) ids.push_back(id);
    for (const auto& [id, w] : r.unwritten) {
      // A job whose end is not yet written still stands as running in the table, so its lease must
      // be renewed too.
      ids.push_back(id);
      writers.emplace_back(id, w);
    }
    for (auto& [id, t] : r.moved) {
      if (converting) {
        t = now;
        continue;
      }
      if (now - t <= jobs_runner::kStall) continue;
      auto run = r.running.find(id);
      auto live = r.live.find(id);
      if (run == r.running.end() || live == r.live.end()) continue;
      stalls.push_back({*live->second, run->second});
      // Restarts the clock, so the next sweep does not cancel the same run again while it is
      // winding down.
      t = now;
    }
  }
  for (auto& s : stalls) {
    jobs_runner::log().Warnf("{}: {}", jobLabel(a, s.job), errStalled());
    // The cause travels with the cancellation; run reads it back and records a stall instead of a
    // plain cancel.
    s.cancel(errStalled());
  }
  for (auto& [id, w] : writers) {
    // A write that finds the row no longer its own counts as done as well; only a database error
    // keeps it for the next sweep.
    if (!w()) continue;
    std::lock_guard lk(r.mu);
    r.unwritten.erase(id);
  }
  int64_t nowS = base::unixSeconds(now);
  if (!ids.empty()) {
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    std::string marks;
    // The new lease comes first and the ids follow in the order of the marks: three ids give "?,
    // ?, ?".
    std::vector<db::Value> v{db::Value(nowS + jobs_runner::kLease)};
    for (size_t i = 0; i < ids.size(); ++i) {
      marks += i ? ", ?" : "?";
      v.emplace_back(ids[i]);
    }
    auto up = a.DB->execArgs("UPDATE jobs SET lease_until = ? WHERE state = 'running' AND id IN (" + marks + ")",
                             db::Args(v));
    if (!up) {
      jobs_runner::log().Errorf("Leases of the running jobs not renewed: {}", up.error());
      // Without renewed leases the steps below could take this process's own runs for orphans, so
      // the sweep ends here.
      return;
    }
  }
  int64_t lapsed = 0;
  // A cheap look first, as there is usually nothing to do. A row without a lease counts as lapsed.
  auto q = a.DB->QueryRow("SELECT EXISTS (SELECT 1 FROM jobs WHERE state = 'running' AND COALESCE(lease_until, 0) < ?)",
                          nowS)
               .scan(lapsed);
  if (!q || !lapsed) return;
  // Same split as in start: orphaned model jobs fail, the others go back to the queue with their
  // attempt returned.
  db::bestEffort(moveJobs(*a.DB, "failed", "('running')", ", worker = NULL, lease_until = NULL, finished_at = ?, error = ?",
                          "kind IN " + aiKindsSQL() + " AND COALESCE(lease_until, 0) < ?", nowS, "interrupted", nowS));
  auto back = moveJobs(*a.DB, "queued", "('running')",
                       ", worker = NULL, lease_until = NULL, attempts = MAX(attempts - 1, 0)",
                       "kind NOT IN " + aiKindsSQL() + " AND COALESCE(lease_until, 0) < ?", nowS);
  if (!back) {
    jobs_runner::log().Errorf("Jobs left running not looked for: {}", back.error());
    return;
  }
  if (back->empty()) return;
  jobs_runner::log().Warnf("{} marked running with nothing running them: back in the queue",
                           console::Plural(static_cast<int64_t>(back->size()), "job", "jobs"));
  r.poke();
}

void purgeJobs(App& a, int64_t now) {
  auto group = [&](const char* states, int64_t age) {
    // Deletes in batches of at most 2000, so that a large clean-up does not hold the database in
    // one long write. A batch that comes back short was the last.
    std::string sql = fmt::format(
        "DELETE FROM jobs WHERE id IN (SELECT id FROM jobs WHERE state IN {} AND finished_at < ? LIMIT 2000)", states);
    for (;;) {
      auto r = a.DB->Exec(sql, now - age);
      if (!r) {
        db::bestEffort(r.error());
        return;
      }
      if (r->rowsAffected < 2000 || a.ctx.done()) return;
    }
  };
  // Ages are in seconds, like finished_at: done and cancelled jobs stay 30 days, failed ones 90.
  group("('done', 'cancelled')", 2592000);
  group("('failed')", 7776000);
  // Runs after the deletions, to catch the chunks of the jobs they removed.
  if (jobs_runner::hasChunks(a))
    db::bestEffort(a.DB->Exec("DELETE FROM chunks WHERE job_id NOT IN (SELECT id FROM jobs)"));
  if (auto& clean = jobSeams().cleanWorkDirs; clean) clean(a);
}

void sweepTmp(App& a) {
  static const char* prefixes[] = {"frames-", "frame-", "colors-", "autoframes-", "autostill-", "listen-", "stt-"};
  std::error_code ec;
  fs::directory_iterator it(fs::path(a.Cfg.DataDir) / "tmp", ec);
  // A tmp folder that does not exist or cannot be read leaves nothing to sweep.
  if (ec) return;
  // Names are collected first and removed afterwards, since deleting entries while a directory
  // iterator walks over them may or may not show in the walk.
  std::vector<fs::path> gone;
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    bool ours = std::any_of(std::begin(prefixes), std::end(prefixes), [&](const char* p) { return name.starts_with(p); });
    if (!ours || jobs_runner::sttKept(a, name)) continue;
    gone.push_back(e.path());
  }
  for (const auto& p : gone) {
    std::error_code e2;
    // Errors are ignored; what could not be removed is met again by the next sweep.
    fs::remove_all(p, e2);
  }
}

// ---- Progress, usage and cancellation ----------------------------------------------------------

void progress(jobRunner& r, Job& job, std::string_view stage, double fraction) {
  auto now = r.a.clock->now();
  bool due = false;
  Job copy;
  {
    std::lock_guard lk(r.mu);
    // Zero means the clock of this run is not set. The starting fraction is kept with the time, so
    // a pace can be taken from the part done since then.
    if (job.RunAt == 0) {
      job.RunAt = base::unixSeconds(now);
      job.RunFrom = fraction;
    }
    job.Stage = std::string(stage);
    job.Progress = fraction;
    // Each call counts as a sign of life and puts off the stall test, even if nothing is written.
    r.moved[job.ID] = now;
    auto last = r.lastDB.find(job.ID);
    // At most one write per job is under way, and a new one starts only after more than 3 seconds.
    // Without the writing set, a slow database would pile up threads.
    if ((last == r.lastDB.end() || now - last->second > jobs_runner::kWriteEvery) && !r.writing.contains(job.ID)) {
      due = true;
      r.lastDB[job.ID] = now;
      r.writing.insert(job.ID);
    }
    copy = job;
  }
  if (!due) return;
  // A thread of its own keeps the handler from waiting on the database. It outlives this call, so
  // it holds the runner, the database and the event hub itself and works on a copy of the job.
  std::thread([self = r.shared_from_this(), database = r.a.DB, hub = r.a.events, copy = std::move(copy)] {
    // The state test keeps a late write from overwriting the progress of a job that has ended.
    db::bestEffort(database->Exec("UPDATE jobs SET stage = ?, progress = ? WHERE id = ? AND state = 'running'", copy.Stage,
                                  copy.Progress, copy.ID));
    {
      std::lock_guard lk(self->mu);
      self->writing.erase(copy.ID);
    }
    if (hub) hub->publish("job", base::Json(copy));
  }).detach();
}

void progressSpeed(jobRunner& r, Job& job, std::string_view stage, double fraction, double speed) {
  {
    // The lock ends with this block because progress takes the same mutex. A speed of zero or less
    // leaves the last known one in place.
    std::lock_guard lk(r.mu);
    if (speed > 0) job.Speed = speed;
  }
  progress(r, job, stage, fraction);
}

// The next progress call then sets both the time and the starting fraction afresh.
void restartClock(jobRunner& r, Job& job) {
  std::lock_guard lk(r.mu);
  job.RunAt = 0;
}

// The figures replace the earlier ones, they are not added up, so callers pass totals for the job.
void usage(jobRunner& r, Job& job, int64_t in, int64_t cached, int64_t out, int64_t reasoning, double audio) {
  JobUsage u{in, cached, out, reasoning, audio};
  Job copy;
  {
    std::lock_guard lk(r.mu);
    job.Usage = u;
    copy = job;
  }
  db::bestEffort(r.a.DB->Exec("UPDATE jobs SET usage = ? WHERE id = ?", usageJSON(u), copy.ID));
  jobs_runner::publishJob(r.a, copy);
}

// Three cases: a run of this process is told to stop and records its own end; an end waiting to be
// written is left alone; otherwise the row itself is moved and its end steps are done here.
void cancel(jobRunner& r, int64_t id) {
  App& a = r.a;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::optional<base::CancelFunc> stop;
    bool pending = false;
    {
      std::lock_guard lk(r.mu);
      if (auto it = r.running.find(id); it != r.running.end()) stop = it->second;
      pending = r.unwritten.contains(id);
    }
    if (stop) {
      (*stop)();
      return;
    }
    if (pending) return;
    int64_t now = jobNow(a);
    // A running row without a run here is taken only if it started more than 5 seconds ago. At
    // time 1000 a job started at 997 is left, as 997 is not below 995, and the next round looks
    // for it in running.
    auto moved = moveJobs(*a.DB, "cancelled", "('queued', 'running')", ", finished_at = ?, lease_until = NULL",
                          "id = ? AND (state = 'queued' OR started_at < ?)", now, id, now - 5);
    if (!moved) {
      jobs_runner::log().Errorf("Job {} not cancelled: {}", id, moved.error());
      return;
    }
    if (moved->empty()) {
      // A job claimed within the last 5 s shows up in running a moment after its claim.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    // No run exists to do the end steps of finishJob, so they are done here.
    for (const auto& m : *moved) {
      releaseChunks(a, m.id, m.kind, jobstate::Cancelled);
      jobStopped(a, m.id);
      if (auto& tasks = jobSeams().endJobTasks; tasks) tasks(a, m.id);
    }
    return;
  }
}

// Waits at most 5 seconds for all ids together and does not report whether they ended in time. A
// job must not wait for its own id, since that entry goes only after its handler returns.
void cancelWait(jobRunner& r, const std::vector<int64_t>& ids) {
  for (int64_t id : ids) cancel(r, id);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lk(r.mu);
      if (std::none_of(ids.begin(), ids.end(), [&](int64_t id) { return r.running.contains(id); })) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns copies made under the lock, so callers can read them while the runs go on.
std::vector<Job> liveJobs(jobRunner& r) {
  std::lock_guard lk(r.mu);
  std::vector<Job> out;
  out.reserve(r.live.size());
  for (const auto& [id, j] : r.live) out.push_back(*j);
  return out;
}

// Runs fn for 0 to n - 1 with at most k at once and returns when all started items have ended. An
// error or an ended context stops further starts but does not interrupt items already running.
base::Result<void> eachAtOnce(const base::Context& ctx, int n, int k,
                              const std::function<base::Result<void>(const base::Context&, int)>& fn) {
  if (k < 1) k = 1;
  // Each running item holds one place in the channel: with k = 3 the fourth send blocks until an
  // item takes a token out.
  base::Chan<int> tokens(static_cast<size_t>(k));
  std::mutex emu;
  std::optional<base::Error> first;
  std::vector<std::thread> started;
  for (int i = 0; i < n; ++i) {
    if (ctx.done()) break;
    tokens.send(base::background(), 1);  // waits while k items run
    {
      // Checked after the wait, because an item may have failed while this loop was blocked.
      std::lock_guard lk(emu);
      if (first) break;
    }
    started.emplace_back([&, i] {
      auto r = safely([&] { return fn(ctx, i); });
      if (!r) {
        std::lock_guard lk(emu);
        // The first error in time is kept, which need not be that of the lowest index.
        if (!first) first = r.error();
      }
      tokens.tryRecv();
    });
  }
  // The threads use local variables by reference, so all must be joined before any return.
  for (auto& t : started) t.join();
  if (first) return std::unexpected(*first);
  // An item's error goes before that of the context, and an ended context is reported even if the
  // items that ran succeeded.
  if (auto e = ctx.err()) return std::unexpected(*e);
  return {};
}

}  // namespace brindel::server
