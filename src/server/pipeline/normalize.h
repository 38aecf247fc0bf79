// The normalize job: one encode pass of a media's profile ("N"), or only what pass N lacks
// among the stored renditions ("N+", fill mode). jobNormalize decides whether there is
// anything to do, refuses what cannot be encoded, reads a new source through once (a damaged
// source is told apart from a bad encode), and hands the pass to encodePass, which runs it in
// a store's work folder (runInStore: the store of an earlier attempt first, another when a
// disk fills up), commits it (commit.h) and records it. The work folder of a job
// (<store>/.brindel-tmp/job-<id>) keeps a failed attempt's checkpoint, so that the next one
// resumes; the sweeps here remove the folders of jobs that are over. docs/encode-pass.md
// describes the road of a pass.
//
// Threads: every function may be called from any task; a pass runs in its normalize job's task.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "norm/pass.h"
#include "norm/profile.h"
#include "server/jobs/model.h"
#include "server/library/stores.h"
#include "server/pipeline/colors.h"
#include "server/pipeline/media.h"
#include "server/pipeline/superseded.h"

namespace brindel::server {

// What a pass is run with: the profile's pass, the source, its probe, the stems kept from an
// earlier encode (empty for a first encode) and the work folder it runs in.
struct PassRecord {
  norm::Pass pass;
  std::string source;
  ff::Probe probe;
  std::set<int64_t> keep;
  std::string dir;
  // Called with the finished pass's result just before it is committed: what must be known
  // of a pass even when the program stops between its commit and its record.
  std::function<void(const norm::PassResult&)> beforeCommit;
};

// A pass run: its result, and whether remote workers encoded part of it.
struct PassRun {
  norm::PassResult result;
  bool remote = false;
};

// Runs a pass in its work folder (the video in chunks, the other stages beside it): the
// job's and media's pass index, the seek-thumbnail interval and the frame rate.
using PassRunner = std::function<base::Result<PassRun>(App&, const base::Context&, Job&, const MediaRow&,
                                                       const norm::Profile&, int pass, int64_t trick, double fps,
                                                       const PassRecord&)>;

// The pipeline's state held by the App (App::pipeline).
struct PipelineState {
  PipelineSeams seams;
  PassRunner runPass;  // none: the chunked encode of the job system
  std::function<void(std::string_view step)> commitProbe;
  SupersededSet superseded;  // the media kept with superseded stems for a playback
  ColorSeams colors;         // what the colour checks take from the frames room
};

// The handler of "normalize".
base::Result<void> jobNormalize(App& app, const base::Context& ctx, Job& job);

// Reads the whole source before pass 0; a damaged source fails the job for good.
base::Result<void> checkSource(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                               const std::string& source);
// Records the damage on the media, warns, and gives the final failure with its reason code
// "source_damaged:<readable>:<duration>".
base::Error sourceDamaged(App& app, const MediaRow& m, std::string_view appended, double readable);
// Turns an output that came out too short into its verdict: a sound source blames the
// encoder (an ordinary error, "short_encode"), a damaged one the source; any other error
// comes back unchanged.
base::Error shortVerdict(App& app, const base::Context& ctx, const std::string& source, const MediaRow& m,
                         const base::Error& err);
// Whether a source read to `seconds` of a media of `duration` counts as whole.
bool readsWhole(double seconds, double duration);

// <store>/.brindel-tmp/job-<id>.
std::string jobWorkDir(const Store& s, int64_t jobId);
// The first usable store (enabled, online, not retiring, not excluded) that still holds the
// job's work folder.
std::optional<Store> resumeStore(App& app, int64_t jobId, const std::set<int64_t>& exclude);
// Whether the error says a disk is full.
bool isNoSpace(const base::Error& e);
// The bytes one pass is expected to need, with a margin of 13/10.
int64_t estimatePass(const norm::Profile& p, int pass, const MediaRow& m, const ff::Probe& probe);
// Removes the job's work folder from every store.
void dropWorkDirs(App& app, int64_t jobId);
// Removes the work folders of jobs that are over, keeping those of queued and running jobs
// and of failed or cancelled normalize jobs (their checkpoints let a retry resume).
void cleanWorkDirs(App& app);

// Runs pass `pass` of a normalize job in a store, records it and queues what follows.
base::Result<void> encodePass(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                              const norm::Profile& profile, int pass, const std::string& source,
                              const ff::Probe& probe, const std::set<int64_t>& keep, bool fill);
// What follows a recorded pass: the scene measure of a pass with extras, and the seek
// thumbnails from the file when the pass should have made them and did not.
void afterRecorded(App& app, const base::Context& ctx, Job& job, const MediaRow& m, const norm::Pass& p,
                   int64_t trick, bool trickMade);
// The store loop of a pass: `planned` chooses the profile's pass, `recorded` is the pass
// number it is committed under. The work folder goes once the pass is committed; a failed
// attempt keeps it for a resume.
base::Result<PassRun> runInStore(App& app, const base::Context& ctx, Job& job, const MediaRow& m,
                                 const norm::Profile& profile, int planned, int recorded, int64_t trick,
                                 PassRecord rec);
// Merges a pass's audio-track failures into media.track_errors (none removes the pass's
// entry), then publishes "media" with the state "tracks" when something changed.
void setTrackErrors(App& app, int64_t media, int pass, const std::vector<std::string>& messages);

// The runner of passes runInStore uses; tests put a stand-in here.
void setPassRunner(App& app, PassRunner run);

// ---- Encoding again, as the administration asks ------------------------------------------------

// For each media: passes_total from its profile, then "normalize" "0" at priority 150; the
// count of media whose job was queued (a pending twin counts).
int64_t renormalize(App& app, const std::vector<int64_t>& media);
// For each media without a normalize job queued or running: its norm_error cleared and its
// latest failed or cancelled normalize job queued again (attempts 0), else "0+" queued at
// priority 150; the count of media tried again.
int64_t retryEncode(App& app, const std::vector<int64_t>& media);
// Re-plans a media under the profile it follows now (upgrade from Maintenance); false (no
// error) when a normalize of it is queued or running, it is not analysed or its source is
// out of reach.
base::Result<bool> upgradeMedia(App& app, int64_t media);

// The line that ends an encode pass (system "encode"): "Pass 1/2 of <media> done in 3m2s",
// the speed against real time, remote workers, and whether the media is now playable or
// fully normalized. `pass` counts from 0; the time runs from the job's start.
void logPassDone(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote);
// The text of that line at `now` (Unix seconds).
std::string passDoneLine(App& app, const Job& job, const MediaRow& m, int pass, int passes, bool remote, int64_t now);

}  // namespace brindel::server
