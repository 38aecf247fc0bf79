// An encode pass in its work folder: the video in chunks (chunked.h) while the pass's other
// stages (original tracks, audio, subtitles and chapters: norm::runPass) run beside it in a
// task of their own, one progress bar for both, then the seek-thumbnail pack from the chunks'
// frames. runPassIn is the pipeline's runner of passes (installChunkedPasses sets it).
//
// Threads: runPassIn runs in its normalize job's task and starts one counted task for the
// other stages, which ends before runPassIn returns.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "norm/audio.h"
#include "norm/substage.h"
#include "server/jobs/model.h"
#include "server/pipeline/media.h"
#include "server/pipeline/normalize.h"

namespace brindel::server {

class App;

// What a pass needs of other subsystems; each is called when set.
struct PassInSeams {
  // Pipeline: the audio of the kept stems, as the test of an audio output that need not be
  // made again. Unset: every output is made.
  std::function<std::function<bool(const norm::AudioTarget&)>(App&, int64_t media, const std::set<int64_t>& keep)>
      audioHave;
  // Subtitles: the media's subtitle choice (tracks dropped, slots of the others). Unset: none.
  std::function<norm::SubChoice(App&, const MediaRow&)> subChoiceFor;
};
PassInSeams& passInSeams(App& a);

// Makes the seams' state and sets runPassIn as the pipeline's runner of passes (after
// installPipeline).
void installChunkedPasses(App& a);

// Runs pass `pass` of the profile in rec.dir: the video rungs in chunks, the other stages
// beside them, the seek-thumbnail pack every `trick` seconds (0: none) at the frame rate.
// Remote is true when a remote worker held any chunk of the job.
base::Result<PassRun> runPassIn(App& a, const base::Context& ctx, Job& job, const MediaRow& m,
                                const norm::Profile& profile, int pass, int64_t trick, double fps,
                                const PassRecord& rec);

// The share of the job's bar a stage of the other stages fills: "video" 0.8 × f, "original"
// 0.8 + 0.05 × f, "audio" 0.85 + 0.1 × f, "subs" 0.95 + 0.05 × f, any other f.
double passShare(std::string_view stage, double f);

}  // namespace brindel::server
