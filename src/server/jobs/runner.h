// The job runner of an App: lanes of slot tasks that claim due jobs, run them with their
// kind's handler and record their ends; the dispatcher that wakes a lane when a job of its
// kinds is due; progress, usage and cancellation of the runs of this process; the bounded
// parallel helper of model jobs. docs/job-claim.md describes the claim, the lease and why an
// end moves the row only while the claim is still its own.
#pragma once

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

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// A lane: its kinds, how many of its jobs may run at once, and optionally how many of its
// slots may claim at this moment.
struct Lane {
  std::string name;
  std::vector<std::string> kinds;
  int slots = 1;
  std::function<int()> limit;
};

// The runner's state. The App holds it (App::jobs) and must outlive it; the slot tasks, the
// dispatcher and progress writes hold it by shared ownership. Every member function may be
// called from any thread.
class JobRunner : public std::enable_shared_from_this<JobRunner> {
 public:
  explicit JobRunner(App& app) : a_(app) {}
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  App& app() const { return a_; }

  // ---- Kinds: registered by the install functions of their concerns (before Start) -------
  void setHandler(std::string kind, JobHandler h);
  JobHandler handler(std::string_view kind) const;  // empty when the kind has none
  void setStopHook(std::string kind, JobStopHook h);
  JobStopHook stopHook(std::string_view kind) const;  // empty when the kind has none
  // Set before Start and not changed afterwards: read without a lock.
  JobSeams& seams() { return seams_; }

  // ---- Wake-ups ----------------------------------------------------------------------------
  // Signals the dispatcher without waiting (one pending signal at most).
  void poke() { kick_.notify(); }
  // Wakes one idle slot of the lane serving the kind.
  void pokeKind(std::string_view kind);
  // One wake-up per lane, shared by its kinds (start does this before the slots start).
  void setLanes(const std::vector<Lane>& all);
  std::shared_ptr<base::Wake> wakeOf(std::string_view kind) const;
  // Waits for a poke, at most d or until ctx ends.
  void waitKick(const base::Context& ctx, base::Duration d) { kick_.wait(ctx, d); }

  // ---- The runs of this process -----------------------------------------------------------
  // A claimed run starts: its cancel function, its live record and its last move (now).
  void began(const std::shared_ptr<Job>& job, base::CancelFunc cancel, base::SysTime now);
  // Its handler returned: the live record, its clock and last write are forgotten.
  void settled(int64_t id);
  // Its end is recorded: its cancel function is forgotten.
  void ended(int64_t id);
  std::optional<base::CancelFunc> cancelOf(int64_t id) const;
  bool runningHere(int64_t id) const;
  size_t runningCount() const;
  // Copies of the live records, by id.
  std::vector<Job> live() const;

  // ---- Ends not recorded ------------------------------------------------------------------
  // Keeps the write of an end that failed; the sweep tries it again.
  void keepUnwritten(int64_t id, std::function<base::Result<void>()> write);
  bool unwritten(int64_t id) const;
  void written(int64_t id);

  // What one sweep does: the rows whose leases it renews (live runs and unrecorded ends), the
  // unrecorded ends to write again, and the runs with no progress for `stall` (their clock
  // restarts now). While converting, every clock restarts instead.
  struct SweepPlan {
    std::vector<int64_t> renew;
    std::vector<std::pair<int64_t, std::function<base::Result<void>()>>> writers;
    std::vector<std::pair<Job, base::CancelFunc>> stalls;
  };
  SweepPlan forSweep(base::SysTime now, bool converting, base::Duration stall);

  // ---- Progress and usage -----------------------------------------------------------------
  // Records a progress report into the run's record (under the runner's lock) and gives a
  // copy to write when a write is due: none has been written for `every` and none is under
  // way (the write is then marked under way).
  std::optional<Job> report(Job& job, std::string_view stage, double fraction, base::SysTime now, base::Duration every);
  void reportWritten(int64_t id);
  bool writingReport(int64_t id) const;
  void setSpeed(Job& job, double speed);
  void restartClock(Job& job);
  // Records the run's totals and writes them to its row, in one step per runner: totals only
  // grow, so totals older than those recorded (batches that ended together and reported out
  // of order) are dropped, and the row never goes back to them. The copy written, or none.
  std::optional<Job> writeUsage(Job& job, const JobUsage& u);

  // ---- The ai lane's limit, kept until the settings, the database or the day change -------
  struct AiLimitKey {
    uint64_t db = 0;
    uint64_t version = 0;
    std::string day;
    bool operator==(const AiLimitKey&) const = default;
  };
  int aiLimit(const AiLimitKey& key, const std::function<int()>& compute);
  void forgetAILimit();

  // ---- The lanes' tasks -----------------------------------------------------------------------
  // The slot tasks and the dispatcher (and the task that starts them) use the App until they
  // return, also after Close gave up waiting for them: the App waits for them before it is
  // freed (~App, after cancelling its context).
  base::TaskGroup& laneTasks() { return lanes_; }
  void waitLanes();

 private:
  App& a_;
  JobSeams seams_;  // written before Start only
  base::Wake kick_;

  mutable std::mutex kindsMu_;  // handlers_, stopHooks_
  std::map<std::string, JobHandler, std::less<>> handlers_;
  std::map<std::string, JobStopHook, std::less<>> stopHooks_;

  std::mutex usageMu_;     // a run's totals recorded and written as one step
  mutable std::mutex mu_;  // every map below, and the progress fields of the live records
  std::map<std::string, std::shared_ptr<base::Wake>, std::less<>> wakes_;  // kind → its lane's
  std::map<int64_t, base::CancelFunc> running_;
  std::map<int64_t, base::SysTime> moved_;  // start, then each progress report
  std::map<int64_t, std::shared_ptr<Job>> live_;
  std::map<int64_t, base::SysTime> lastDB_;  // the last progress write
  std::map<int64_t, std::function<base::Result<void>()>> unwritten_;
  std::set<int64_t> writing_;  // progress writes under way

  base::TaskGroup lanes_;

  std::mutex aiMu_;  // aiOk_, aiKey_, aiValue_
  bool aiOk_ = false;
  AiLimitKey aiKey_;
  int aiValue_ = 0;
};

// Makes the App's job runner (New calls it before the install functions of the job kinds).
void installJobs(App& a);

namespace jobs {
// Registers the handler of a kind and the hook told when one of its jobs fails or is
// cancelled; called from the install function of the kind's concern.
void handle(App& a, std::string kind, JobHandler h);
void onStop(App& a, std::string kind, JobStopHook h);
// The App's seams of the job system (set them from install functions, before Start).
JobSeams& seams(App& a);

// The start-up of the job system: repairs what the last run left, then one task per lane
// slot and the dispatcher, each counted in the application's task counter.
void start(JobRunner& r);
// Runs one claimed job to its recorded end.
void run(JobRunner& r, Job job);
// Progress of a run: the record and the event at once, the row at most every 3 s.
void progress(JobRunner& r, Job& job, std::string_view stage, double fraction);
// The run's language-model use: the row and the event at once.
void usage(JobRunner& r, Job& job, int64_t in, int64_t cached, int64_t out, int64_t reasoning, double audio);
// Cancels a job: a run of this process through its context, a queued job (or one running
// elsewhere for more than 5 s) in the row; an unrecorded end is left alone.
void cancel(JobRunner& r, int64_t id);
}  // namespace jobs

// The thirteen lanes (the normalize lane's slots from the setting encode_slots, at least 1).
std::vector<Lane> lanes(JobRunner& r);
// The kinds a lane may claim now: a conversion on the fly holds some back.
std::vector<std::string> taken(App& a, const Lane& l);
// The kinds that have a handler in this program. A lane slot claims only these: a kind whose
// handler is not installed stays queued, neither failed nor in its lane's way.
std::vector<std::string> handled(const JobRunner& r, std::vector<std::string> kinds);
// How many slots of the ai lane may claim.
int aiLaneLimit(App& a);
// Forgets the kept ai limit (after a model call).
void resetAILimit(App& a);
// Claims the best due job of the kinds for the worker; a no-rows error when none.
base::Result<Job> claimJob(App& a, const std::vector<std::string>& kinds, std::string_view worker);
// The kinds that have a queued job due now, each once (what the dispatcher wakes).
std::vector<std::string> dueKinds(App& a);
// Calls fn; an exception becomes the error "panic: <what>\n<stack>".
base::Result<void> safely(const std::function<base::Result<void>()>& fn);
// The media a normalize job encodes, as SQL on the row of the alias.
std::string encodeMedia(std::string_view alias);

// The seconds a claim, or a sweep's renewal, vouches for a running row (its lease_until).
constexpr int64_t kJobLease = 60;
// Whether the database has the chunks table of distributed encodes.
bool hasChunks(App& a);

// ---- Ends ------------------------------------------------------------------------------------

void finishJob(App& a, Job& job, const std::optional<base::Error>& err);
// A statement argument kept by value (an end kept to be written again later owns its own).
using SqlArg = std::variant<std::nullptr_t, int64_t, double, std::string>;
// Moves the row from running to the state only while it is still this claim's; a statement
// that fails is kept for the sweep and counts as recorded.
bool jobEnd(App& a, const Job& job, std::string_view to, std::string_view extra, std::vector<SqlArg> args);
void releaseChunks(App& a, int64_t jobId, std::string_view kind, std::string_view state);
void jobStopped(App& a, int64_t jobId);

// ---- Progress and cancellation -----------------------------------------------------------------

void progressSpeed(JobRunner& r, Job& job, std::string_view stage, double fraction, double speed);
void restartClock(JobRunner& r, Job& job);
// Cancels the jobs and waits (at most 5 s) until none of them runs here.
void cancelWait(JobRunner& r, const std::vector<int64_t>& ids);
std::vector<Job> liveJobs(JobRunner& r);
// Runs fn for 0 … n−1, at most k at once; the first error, else the context's.
base::Result<void> eachAtOnce(const base::Context& ctx, int n, int k,
                              const std::function<base::Result<void>(const base::Context&, int)>& fn);

}  // namespace brindel::server
