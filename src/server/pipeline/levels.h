// The measured loudness of a media's audio tracks: the job "levels" measures each track once
// (EBU R128) from the source when it is reachable, else from the stored renditions; the
// integrated loudness goes into track_levels, which admission reads (trackLoudness in
// playback/medialabels.h), the momentary curve into the derived file "levels" named by
// levelsKey, served to the player's night mode by GET /s/{tok}/{id}/levels. queueLevels is the start's catch-up that queues the
// media whose levels are missing.
//
// Threads: every function may be called from any task; jobLevels runs in the "levels" lane.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/mux.h"
#include "norm/levels.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;
struct MediaRow;

// The step of the curves measured now: one value every 100 ms.
inline constexpr int kLevelsStep = 1;

// The name of a track's derived "levels" file: the fingerprint, "-" and the track.
std::string levelsKey(std::string_view fp, int64_t track);

// GET /s/{tok}/{id}/levels: the curve of track {id} of the playback's media, under the play
// token alone. The body is the step, the usual level and one level per step, as bytes;
// 403 "invalid token", 404 for a track never measured, 500 with the error of a damaged blob.
void apiLevels(App& app, http::Mux& mux);

// Where one track is measured: the file and the stream in it (the source stream's index in
// decimal, or "a:0" for a stem).
struct LevelSource {
  std::string file;
  std::string stream;
  bool operator==(const LevelSource&) const = default;
};
// Every track with a source: the source's audio streams when the source and its probe are
// there, else one stem per track (an original first, else the encoded one with the most
// channels; night variants never).
std::map<int, LevelSource> levelSources(App& app, const MediaRow& m);
// Source stream index → its rank among the stored probe's audio streams; empty without a probe.
std::map<int, int> audioRanks(App& app, int64_t media);
// The tracks with a track_levels row of the current step whose derived file exists and is not empty.
std::set<int> measuredTracks(App& app, const MediaRow& m);

// The handler of "levels": measures the tracks not measured yet, one ffmpeg run per file. A
// file that cannot be measured is logged and skipped; the job still succeeds.
base::Result<void> jobLevels(App& app, const base::Context& ctx, Job& job);
// Keeps each track's curve (derived file) and then its row, in order; the first error ends it.
base::Result<void> keepLevels(App& app, int64_t media, const std::vector<int>& tracks,
                              const std::vector<norm::Levels>& levels);
// The catch-up "sound levels": the media whose curve files went missing, those measured at an
// older step (once per database), and the analysed media with an audio track not measured
// and no levels job queued or running get a "levels" job at priority 850.
void queueLevels(App& app);

}  // namespace brindel::server
