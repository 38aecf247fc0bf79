// The media row as the normalisation pipeline reads it, the stored probe of a source, and the
// probe job through which every media enters the pipeline: ffprobe on the source, the
// analysis of its video, the probe kept compressed in source_probes, the media row filled and
// the next jobs of the chain queued (identification, sound levels, pass 0 or the direct-play
// preparation). This file also installs the pipeline: the job kinds "probe" and "normalize"
// with their stop hook (the reason of a failed encode kept in media.norm_error), the work
// folder sweeps of the job runner and the stored-probe look-up of the media toolkit.
//
// Threads: every function may be called from any task. The seams are set before Start and
// only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "norm/audio.h"
#include "norm/profile.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;
struct StemRow;

// The media row as the pipeline reads it.
struct MediaRow {
  int64_t id = 0;
  std::string fp;
  int64_t sourceID = 0;  // 0 when NULL
  std::string relPath;
  std::string kindGuess;  // "movie", "episode" or "extra"
  std::string parsed;     // JSON of the parsed file name; "" when NULL
  std::optional<norm::Analysis> analysis;
  double duration = 0;
  int passesDone = 0;
  int passesTotal = 0;
  std::string identState;
};

// What the pipeline needs of subsystems built beside it. Each is called when set; unset,
// the step does nothing (or what is named).
struct PipelineSeams {
  // Subtitles: the administrator's language and forced choices applied to a probe's streams.
  std::function<void(App&, std::string_view fp, ff::Probe&)> applyTrackLangs;
  // Colour fixes: the administrator's colour tags of the fingerprint set on its main video.
  std::function<void(App&, std::string_view fp, ff::Probe&)> applyColorFix;
  // Release judging: the cached quality measures of a fingerprint dropped.
  std::function<void(App&, std::string_view fp)> forgetMeasures;
  // Direct play: the preparation of a media played as it is, run by its normalize job.
  // Unset: such a job fails for good.
  JobHandler jobDirect;
  // Re-planning: what pass n of the profile lacks among the media's stems (those not of
  // origin "external"), and the stems the fill keeps. Unset: the whole pass, nothing kept.
  std::function<std::pair<std::set<int64_t>, norm::Pass>(App&, const MediaRow&, const norm::Profile&, int pass,
                                                         const ff::Probe&, const std::vector<StemRow>&)>
      needsOf;
  // Subtitles: one subtitle track kept per slot; "subs" and "subsearch" queued after pass 0.
  std::function<void(App&, int64_t media)> keepOneSubPerSlot;
  std::function<void(App&, int64_t media)> enqueueSubs;
  std::function<void(App&, int64_t media)> enqueueSubSearch;
  // Superseded renditions: those this pass superseded dropped.
  std::function<void(App&, int64_t media)> dropSuperseded;
  // Acquisition: the grabs of this file waiting in their checking state settled.
  std::function<void(App&, int64_t media)> grabsReady;
  // Release judging: the older spare copies of these slots that this one upgrades removed.
  std::function<void(App&, const std::vector<int64_t>& slots)> replaceUpgraded;
  // Frames: the scene marks of a media measured after the pass with the extras, inside
  // the pass's job (whose stage it reports).
  std::function<void(App&, const base::Context&, Job&, int64_t media)> measureScenes;
  // Administration: a finished pass added to the lifetime counters (the media's seconds).
  std::function<void(App&, double seconds)> lifePass;
};

struct PipelineState;  // normalize.h
PipelineSeams& pipelineSeams(App& app);

// Makes the pipeline's state and registers "probe" and "normalize" with their stop hook, the
// runner's work folder sweeps, the catch-up "work folders of jobs over" and the stored-probe
// look-up of the media toolkit (after installJobs and installProfiles).
void installPipeline(App& app);

// The media row; the shared 404 "not found" when there is none. A stored analysis that does
// not decode keeps the members decoded before the fault.
base::Result<MediaRow> loadMedia(App& app, int64_t id);
// loadMedia of the job's ref; a media that is gone fails the job for good ("the media is gone").
base::Result<MediaRow> jobMedia(App& app, const Job& job);

// The stored probe of a fingerprint with the track choices and the colour fix applied;
// "probe missing" when none is stored.
base::Result<ff::Probe> mediaProbe(App& app, std::string_view fp);
// The probe of a file known under that absolute path and size, with the colour fix of its
// fingerprint applied; none on any failure.
std::optional<ff::Probe> storedProbe(App& app, const std::string& path, int64_t size);

// The encode's state of a media row of the alias as SQL: "failed" (an encode error), "done"
// (every planned pass), "running" (a normalize job runs), "partial" (some pass done) or
// "pending".
std::string normStateSQL(std::string_view alias);

// Whether the media is delivered as it is (media.delivery 'direct'); false without the row.
bool mediaDirect(App& app, int64_t media);
// Whether the media has a source rendition other than an original made under another label
// than the profile's.
bool otherProfile(App& app, int64_t media, const norm::Profile& p);
// The normalize job's argument: the pass number at its start (0 when none) and whether it
// ends with "+" (fill mode).
std::pair<int, bool> fillArg(std::string_view arg);

// The test of an audio output that a fill need not make again: one of the kept stems is an
// audio rendition of the same track with the same audio rung (every member) and no night
// variant. None when nothing is kept.
std::function<bool(const norm::AudioTarget&)> audioHave(App& app, int64_t media, const std::set<int64_t>& keep);

// The handler of "probe".
base::Result<void> jobProbe(App& app, const base::Context& ctx, Job& job);
// The stop hook of "normalize", "probe" and "direct": the error's reason code into the
// media's norm_error, then the event "media" with the state "failed".
void normFailed(App& app, const Job& job, const base::Error& err);

// The console system of the pipeline's lines.
const console::Logger& pipelineLog();

}  // namespace brindel::server
