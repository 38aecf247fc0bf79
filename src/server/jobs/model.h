// The job record and its kinds: every piece of background work is a row of `jobs`, queued
// by the subsystem that owns its kind (queue.h), claimed lane by lane by the App's job runner
// (runner.h), run by the kind's handler and ended (done, queued again, retried after a
// back-off, cancelled or failed) by the runner's rules; the sweep (sweeps.h) renews the
// leases of running jobs and takes back runs nobody runs. docs/job-claim.md describes the
// claim and the lease.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace brindel::console {
struct Logger;
}

namespace brindel::server {

class App;

// The logger of the job system's own lines (system "jobs").
const console::Logger& jobsLog();

// ---- The job record ---------------------------------------------------------------------

// The text of a state: "queued", "running", "done", "failed" or "cancelled".
using JobState = std::string;
namespace jobstate {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace jobstate

// A job's language-model use, as totals.
struct JobUsage {
  int64_t in = 0;
  int64_t cached = 0;
  int64_t out = 0;
  int64_t reasoning = 0;
  double audio = 0;

  // Adds one answer's token counts (the audio seconds stay as they are).
  void add(int64_t in, int64_t cached, int64_t out, int64_t reasoning);
  bool operator==(const JobUsage&) const = default;
};

struct Job {
  int64_t id = 0;
  std::string kind;
  int64_t ref = 0;
  std::string arg;
  int priority = 100;
  JobState state;
  int attempts = 0;  // after the claim: this run's number
  int maxAttempts = 3;
  double progress = 0;
  std::string stage;
  double speed = 0;
  std::string error;
  std::string worker;
  int64_t createdAt = 0;
  int64_t startedAt = 0;
  int64_t finishedAt = 0;
  std::optional<JobUsage> usage;
  // Not sent: when this run's speed clock started (0: not yet) and the progress then.
  int64_t runAt = 0;
  double runFrom = 0;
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

namespace jobs {
// A failure that is not tried again: the job fails at once with the message.
template <class... A>
base::Error final(fmt::format_string<A...> f, A&&... a) {
  return errFinal(base::Error(fmt::format(f, std::forward<A>(a)...)));
}
}  // namespace jobs
template <class... A>
base::Error retryLater(base::Duration after, fmt::format_string<A...> f, A&&... a) {
  return errLater(fmt::format(f, std::forward<A>(a)...), after);
}
// For a handler that found its source file unreadable: while the fingerprint still has a
// path in the library (or when that cannot be read now), the job runs again later; once
// no folder holds it, the job fails for good with kSourceGone (and is put back when the
// file shows up again, importFileIn).
constexpr const char* kSourceGone = "the file is no longer in any folder of the library";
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

// The model kinds: the ai lane, never tried again, failed at a stop.
bool aiJobKind(std::string_view kind);
// "('subtrans', 'subocr', 'chapnames', 'sublang', 'transcribe', 'sttwrite')"
const std::string& aiKindsSQL();
// Model work: the model kinds, "sttprep" with any argument and "scenes" with "chapnames"
// (what a stop of the language models refuses and cancels); as a test and as SQL on jobs.
bool modelWork(std::string_view kind, std::string_view arg);
const std::string& modelWorkSQL();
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

// What the job system needs of other subsystems, set by their install functions before
// Start (and not changed while the runner runs). Each is called when set; unset, the step
// does nothing (or gives the default named).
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
  // Tasks: a task of the kind that follows the jobs (about the refs); its id. Default: 0.
  std::function<base::Result<int64_t>(App&, std::string_view kind, int64_t titleId, const std::vector<int64_t>& jobs,
                                      const std::vector<int64_t>& refs)>
      startTask;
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
  // Library: the labels of the works in messages and lists (a title's name, an episode's
  // with its numbers). Unset: no work has one.
  std::function<std::map<int64_t, std::string>(App&, const std::vector<int64_t>& works)> workTitles;
  // Library: the path of the source file with the fingerprint. Unset: no file is found.
  std::function<base::Result<std::string>(App&, std::string_view fp)> sourcePath;
};

// ---- Labels and the start summary ----------------------------------------------------------

std::string mediaLabel(App& a, int64_t mediaId);
std::string mediaTag(App& a, int64_t mediaId);
std::string jobLabel(App& a, const Job& job);
// The application's clock as Unix seconds.
int64_t jobNow(App& a);

}  // namespace brindel::server
