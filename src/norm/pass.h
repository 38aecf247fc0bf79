// The pass runner: everything an encode pass makes beside its video renditions, in a task of
// its own — copies of the original tracks, the audio renditions of every audio track, and in
// the pass that carries the extras the subtitle files and chapters. Each stage records its
// result in "checkpoint.json" of the work folder, so that a pass interrupted (failure,
// cancellation, a killed server) and run again in the same folder with the same inputs skips
// every finished stage. The caller adds the video renditions and the seek thumbnails.
//
// RunPass is the only writer of the checkpoint of its folder; the video encode of the same pass
// writes other files there. Its stages run one after another in the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/jsonvalue.h"
#include "ff/probe.h"
#include "norm/analysis.h"
#include "norm/audio.h"
#include "norm/caps.h"
#include "norm/chapters.h"
#include "norm/profile.h"
#include "norm/substage.h"
#include "norm/trick.h"
#include "norm/videoplan.h"

namespace brindel::norm {

// Stage name ("original", "audio", "subs"), fraction 0 to 1, ffmpeg's speed factor or 0.
using PassProgress = std::function<void(const std::string& stage, double fraction, double speed)>;

struct PassInput {
  std::string source;
  ff::Probe probe;
  std::optional<norm::Analysis> analysis;
  norm::Profile profile;  // as given to the media (ForMedia)
  int64_t pass = 0;       // from 0
  std::optional<Capabilities> caps;  // FFmpeg is the ffmpeg version text
  std::string dir;                   // the work folder
  PassProgress progress;
  // True for an audio output that need not be made (an equal rendition is already kept).
  std::function<bool(const AudioTarget&)> skip;
  SubChoice choice;
};

// An audio track that could not be made. JSON {"track","message","code" (left out when empty)}.
struct AudioFailure {
  int64_t track = 0;
  std::string message;  // for people
  std::string code;     // machine-readable
  bool operator==(const AudioFailure&) const = default;
};
void to_json(base::Json& j, const AudioFailure& f);
void from_json(const base::Json& j, AudioFailure& f);

struct PassResult {
  std::vector<VideoTarget> video;  // left to the caller (the chunked video encode)
  std::vector<AudioTarget> audio;  // track by track
  std::vector<SubTarget> subs;
  std::optional<TrickMeta> trick;  // the seek-thumbnail pack's header; left to the caller
  std::string trickFile;           // left to the caller
  std::vector<norm::Chapter> chapters;
  std::vector<OriginalTarget> original;
  std::vector<std::string> warnings;  // of the original and subtitle stages, in that order
  std::vector<AudioFailure> audioFailed;
};
// JSON with the members' own names, in their order (Trick left out when absent); reading
// takes the members present and throws on a member of the wrong shape.
void to_json(base::Json& j, const PassResult& r);
void from_json(const base::Json& j, PassResult& r);

// Runs the stages of the pass that are not in the checkpoint yet. An unknown pass, a missing
// work folder and a failed original or subtitle stage fail the run (stages saved before stay
// saved); a failed audio track is reported in AudioFailed and run again next time.
base::Result<PassResult> runPass(const base::Context& ctx, const PassInput& in);

// The checkpoint of a work folder, as read at the start of a run.
struct Checkpoint {
  std::string path;
  std::string key;
  base::Json stages = base::Json::object();  // stage name → its result
  std::map<std::string, std::vector<std::string>> files;
};

// The SHA-256 of the inputs a pass depends on: the source file (path, size, modification
// time), the profile, the pass, the analysis and the ffmpeg build.
std::string passKey(const PassInput& in);
// The folder's checkpoint when it holds the inputs' key, else an empty one; creates the folder.
Checkpoint openCheckpoint(const PassInput& in);
// The stage's recorded value, when every file it wrote is still there and not empty.
bool loadStage(const Checkpoint& c, const std::string& stage, base::Json& value);
template <class T>
bool load(const Checkpoint& c, const std::string& stage, T& dest) {
  base::Json v;
  if (!loadStage(c, stage, v)) return false;
  try {
    dest = v.get<T>();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}
// Records the stage with its files and writes the whole checkpoint atomically. Never fails: a
// lost checkpoint only costs a rerun of the stage.
void save(Checkpoint& c, const std::string& stage, const base::Json& value, const std::vector<std::string>& files);

// Every target's file indexed whole against the source's seconds; the first error.
base::Result<void> wholeAudio(const std::vector<AudioTarget>& targets, double seconds);

}  // namespace brindel::norm
