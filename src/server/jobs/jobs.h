// The job system: every piece of background work is a row of `jobs`, queued by the
// subsystem that owns its kind, claimed lane by lane by the job runner of this process,
// run by the kind's handler and ended (done, queued again, retried after a back-off,
// cancelled or failed) by the runner's rules.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "db/db.h"
#include "db/tx.h"

namespace brindel::server {

class App;

// ---- The job record ---------------------------------------------------------------------

// The text of a state: "queued", "running", "done", "failed" or "cancelled".
using JobState = std::string;
namespace jobstate {
inline constexpr std::string_view Queued = "queued";
inline constexpr std::string_view Running = "running";
inline constexpr std::string_view Done = "done";
inline constexpr std::string_view Failed = "failed";
inline constexpr std::string_view Cancelled = "cancelled";
}  // namespace jobstate

// A job's language-model use, as totals.
struct JobUsage {
  int64_t In = 0;
  int64_t Cached = 0;
  int64_t Out = 0;
  int64_t Reasoning = 0;
  double Audio = 0;

  // Adds one answer's token counts (the audio seconds stay as they are).
  void add(int64_t in, int64_t cached, int64_t out, int64_t reasoning);
  bool operator==(const JobUsage&) const = default;
};

struct Job {
  int64_t ID = 0;
  std::string Kind;
  int64_t Ref = 0;
  std::string Arg;
  int Priority = 100;
  JobState State;
  int Attempts = 0;  // after the claim: this run's number
  int MaxAttempts = 3;
  double Progress = 0;
  std::string Stage;
  double Speed = 0;
  std::string Error;
  std::string Worker;
  int64_t CreatedAt = 0;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
  std::optional<JobUsage> Usage;
  // Not sent: when this run's speed clock started (0: not yet) and the progress then.
  int64_t RunAt = 0;
  double RunFrom = 0;
};

void to_json(nlohmann::ordered_json& j, const JobUsage& u);
void to_json(nlohmann::ordered_json& j, const Job& job);
// The usage JSON as stored in jobs.usage.
std::string usageJSON(const JobUsage& u);

// ---- Errors that steer the end of a run --------------------------------------------------

// Fails the job at once: the message and the cause are those of err.
base::Error errFinal(const base::Error& err);
// Queues the job again after the wait without spending an attempt; the message is the reason.
base::Error errLater(std::string reason, base::Duration after);
// The errLater inside an error (itself or a cause): its reason and wait.
std::optional<std::pair<std::string, base::Duration>> laterOf(const base::Error& e);

// "no progress for 2h0m0s: stopped, tried again": why the sweep stopped a job.
const base::Error& errStalled();
bool isStalled(const base::Error& e);

template <class... A>
base::Error final(fmt::format_string<A...> f, A&&... a) {
  return errFinal(base::Error(fmt::format(f, std::forward<A>(a)...)));
}
template <class... A>
base::Error retryLater(base::Duration after, fmt::format_string<A...> f, A&&... a) {
  return errLater(fmt::format(f, std::forward<A>(a)...), after);
}
// For a handler that found its source file unreadable: while the fingerprint still has a
// path in the library (or when that cannot be read now), the job runs again later; once
// no folder holds it, the job fails for good.
base::Error sourceLaterText(App& a, std::string_view fp, base::Duration after, std::string reason);
template <class... A>
base::Error sourceLater(App& a, std::string_view fp, base::Duration after, fmt::format_string<A...> f, A&&... args) {
  return sourceLaterText(a, fp, after, fmt::format(f, std::forward<A>(args)...));
}

// ---- Kinds ---------------------------------------------------------------------------------

// A handler: runs one job; returns soon after its context ends.
using JobHandler = std::function<base::Result<void>(App&, const base::Context&, Job&)>;
// Records where its subsystem shows it that a job of the kind failed or was cancelled.
using JobStopHook = std::function<void(App&, const Job&, const base::Error&)>;

// Filled by the owning subsystems at program start, before the runner starts.
std::map<std::string, JobHandler>& jobHandlers();
std::map<std::string, JobStopHook>& jobStopHooks();

// The model kinds: the ai lane, never tried again, failed at a stop.
bool aiJobKind(std::string_view kind);
// "('subtrans', 'subocr', 'chapnames', 'sublang', 'transcribe', 'sttwrite')"
const std::string& aiKindsSQL();
// Kinds whose running twin does not absorb a new request.
bool queuedOnlyKind(std::string_view kind);
// Kinds held back while an on-the-fly conversion runs.
bool liveHeldKind(std::string_view kind);
// Kinds run at the "awaited" background level of the media tools.
bool awaitedKind(std::string_view kind);
// Kinds whose work folders go once they are done.
bool workDirKind(std::string_view kind);
// The console system under which a kind's failures are logged.
std::string jobSystem(std::string_view kind);

// What the job system needs of subsystems that are built elsewhere. Each is called when
// set; unset, the step does nothing (or the default named) until its subsystem lands.
struct JobSeams {
  // Playback: a converted piece was asked for within the last 60 s. Default: false.
  std::function<bool()> liveConverting;
  // Language models: whether a kind and argument may be queued now (a 409 apiError when not).
  std::function<base::Result<void>(App&, std::string_view kind, std::string_view arg)> checkAIQueue;
  // Language models: model work is stopped. Default: false.
  std::function<bool(App&)> aiStopped;
  // Language models: the concurrency of the model settings as stored. Default: 2.
  std::function<int(App&)> aiConcurrency;
  // Language models: the provider refused the account for money; and the stop of all model work.
  std::function<bool(const base::Error&)> billing;
  std::function<void(App&, std::string reason, std::string text)> stopAI;
  // Identification: the code of a reason the error carries. Default: the error's text.
  std::function<std::string(const base::Error&)> reasonCode;
  // Tasks: the open tasks that list the job and have no job left end.
  std::function<void(App&, int64_t jobId)> endJobTasks;
  // Pipeline: a done job's work folder in every store; the work folders of ended jobs.
  std::function<void(App&, const Job&)> dropWorkDirs;
  std::function<void(App&)> cleanWorkDirs;
  // Chunks: every running chunk of the worker back to the queue (and the chunk wake-up).
  std::function<void(App&, std::string_view worker)> takeChunksBack;
  // Start-up repairs of other subsystems, in the order the runner's start runs them.
  std::function<void(App&)> dropAllSuperseded;
  std::function<bool(App&)> seedLifetime;  // once per database
  std::function<void(App&)> settleLayout;
  std::function<void(App&)> touchMarks;
  std::function<void(App&)> settleBroken;
  std::function<bool(App&)> findAllParts;  // once per database
  // Library: the title of the work a media is placed on, else its stored file's name.
  std::function<std::optional<std::string>(App&, int64_t mediaId)> mediaName;
};
JobSeams& jobSeams();

// ---- Queueing and moving jobs --------------------------------------------------------------

struct movedJob {
  int64_t id = 0;
  std::string kind;
  bool operator==(const movedJob&) const = default;
};

// Queues a job (or gives the id of a pending twin) and wakes the lane that serves its kind.
base::Result<int64_t> enqueue(App& a, std::string_view kind, int64_t ref, std::string_view arg, int priority);
// The same on a handle or an open transaction, without the wake-up (a commit of inTx wakes).
base::Result<int64_t> enqueueIn(db::Dbtx& tx, std::string_view kind, int64_t ref, std::string_view arg, int priority);

// One UPDATE: every job in one of the states `from` (a parenthesised list of quoted
// states) meeting the condition gets the state `to` and the extra assignments (empty or
// beginning ", "). The texts are the caller's fixed fragments, never outside input; the
// arguments bind the assignments' placeholders, then the condition's.
base::Result<std::vector<movedJob>> moveJobsArgs(db::Dbtx& tx, std::string_view to, std::string_view from,
                                                 std::string_view extra, std::string_view cond, db::Args args);
template <class... A>
base::Result<std::vector<movedJob>> moveJobs(db::Dbtx& tx, std::string_view to, std::string_view from,
                                             std::string_view extra, std::string_view cond, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return moveJobsArgs(tx, to, from, extra, cond, db::Args(v, sizeof...(A)));
}
// The queued jobs meeting the condition become cancelled (finished now, lease cleared).
base::Result<std::vector<movedJob>> cancelQueuedArgs(db::Dbtx& tx, std::string_view cond, db::Args args);
template <class... A>
base::Result<std::vector<movedJob>> cancelQueued(db::Dbtx& tx, std::string_view cond, const A&... args) {
  const db::Value v[] = {db::Value(args)..., db::Value()};
  return cancelQueuedArgs(tx, cond, db::Args(v, sizeof...(A)));
}
// Moves the queued jobs of the kind and ref with an empty arg to the front (priority 1).
void hurry(App& a, std::string_view kind, int64_t ref);
// The kind's jobs queued or running (of the ref when given); 0 when the read fails.
int activeJobs(App& a, std::string_view kind, std::optional<int64_t> ref = std::nullopt);

// The write transactions of the server: db::inTx with the runner's wake-up on each commit.
base::Result<void> inTx(App& a, const db::TxWork& work);
base::Result<void> enqueueMany(App& a, std::string_view kind, const std::vector<int64_t>& ids, std::string_view arg,
                               int priority, const std::vector<db::TxWork>& callbacks = {});
base::Result<int64_t> withPictureJob(App& a, int priority, const std::function<base::Result<int64_t>(db::Dbtx&)>& work);

// ---- The runner ----------------------------------------------------------------------------

// A lane: its kinds, how many of its jobs may run at once, and optionally how many of its
// slots may claim at this moment.
struct lane {
  std::string name;
  std::vector<std::string> kinds;
  int slots = 1;
  std::function<int()> limit;
};

class jobRunner : public std::enable_shared_from_this<jobRunner> {
 public:
  explicit jobRunner(App& app) : a(app) {}

  App& a;
  base::Wake kick;  // one pending signal at most; wakes the dispatcher
  std::map<std::string, std::shared_ptr<base::Wake>> wakes;  // kind → its lane's wake-up

  std::mutex mu;  // every map below
  std::map<int64_t, base::CancelFunc> running;
  std::map<int64_t, base::SysTime> moved;  // start, then each progress report
  std::map<int64_t, std::shared_ptr<Job>> live;
  std::map<int64_t, base::SysTime> lastDB;
  std::map<int64_t, std::function<base::Result<void>()>> unwritten;
  std::set<int64_t> writing;

  // Signals the kick queue without waiting.
  void poke() { kick.notify(); }
  // Wakes one idle slot of the lane serving the kind.
  void pokeKind(std::string_view kind);
};

std::shared_ptr<jobRunner> makeJobRunner(App& a);

// The start-up of the job system: repairs what the last run left, then one task per lane
// slot and the dispatcher, each counted in the application's task counter.
void start(jobRunner& r);
// The thirteen lanes (the normalize lane's slots from the setting encode_slots, at least 1).
std::vector<lane> lanes(jobRunner& r);
// The kinds a lane may claim now.
std::vector<std::string> taken(const lane& l);
// How many slots of the ai lane may claim.
int aiLaneLimit(App& a);
// Forgets the cached ai limit (after a model call).
void resetAILimit();
// Claims the best due job of the kinds for the worker; a no-rows error when none.
base::Result<Job> claimJob(App& a, const std::vector<std::string>& kinds, std::string_view worker);
// The kinds that have a queued job due now, each once (what the dispatcher wakes).
std::vector<std::string> dueKinds(App& a);
// Runs one claimed job to its recorded end.
void run(jobRunner& r, Job job);
// Calls fn; an exception becomes the error "panic: <what>\n<stack>".
base::Result<void> safely(const std::function<base::Result<void>()>& fn);
// The media a normalize job encodes, as SQL on the row of the alias.
std::string encodeMedia(std::string_view alias);

// ---- Ends, sweeps and purging --------------------------------------------------------------

void finishJob(App& a, Job& job, const std::optional<base::Error>& err);
// A statement argument kept by value (an end kept to be written again later owns its own).
using SqlArg = std::variant<std::nullptr_t, int64_t, double, std::string>;
// Moves the row from running to the state only while it is still this claim's; a statement
// that fails is kept for the sweep and counts as recorded.
bool jobEnd(App& a, const Job& job, std::string_view to, std::string_view extra, std::vector<SqlArg> args);
void releaseChunks(App& a, int64_t jobId, std::string_view kind, std::string_view state);
void jobStopped(App& a, int64_t jobId);
void sweepJobs(App& a);
void purgeJobs(App& a, int64_t now);
void sweepTmp(App& a);

// ---- Progress, usage and cancellation ------------------------------------------------------

void progress(jobRunner& r, Job& job, std::string_view stage, double fraction);
void progressSpeed(jobRunner& r, Job& job, std::string_view stage, double fraction, double speed);
void restartClock(jobRunner& r, Job& job);
void usage(jobRunner& r, Job& job, int64_t in, int64_t cached, int64_t out, int64_t reasoning, double audio);
void cancel(jobRunner& r, int64_t id);
void cancelWait(jobRunner& r, const std::vector<int64_t>& ids);
std::vector<Job> liveJobs(jobRunner& r);
// Runs fn for 0 … n−1, at most k at once; the first error, else the context's.
base::Result<void> eachAtOnce(const base::Context& ctx, int n, int k,
                              const std::function<base::Result<void>(const base::Context&, int)>& fn);

// ---- Labels and the start summary ----------------------------------------------------------

std::string mediaLabel(App& a, int64_t mediaId);
std::string mediaTag(App& a, int64_t mediaId);
std::string jobLabel(App& a, const Job& job);
// "Resuming 4 pending jobs (3 normalization, 1 probe)"; nothing without pending jobs.
void logQueue(App& a);

// The application's clock as Unix seconds.
int64_t jobNow(App& a);

}  // namespace brindel::server
