// Sound conversion runs: the shared runs that encode one track from a given
// frame onward into a temporary file, recording where each frame lies in it.
//
// Every run resamples to 48,000 Hz, so frame k of a codec starts at k × frame / 48000 s of
// the source whatever run made it. soundFrames finds a run that made a range of frames or
// will make it soon (or starts one), waits for the range and reads it in one positioned
// read. A run follows the furthest frame asked for, stays at most 120 s of sound ahead of it
// (its reading task stops reading the pipe, which stalls ffmpeg) and is swept once nobody
// reads it.
//
// Threads: the registry's lock (soundMu) is taken before a run's mu, never the reverse.
// The reading task is the only writer of a run's file and frames; requests read the file
// at offsets frames already records, under the run's mu. `readers` keeps a run's file from
// the sweep while a request reads it; the sweep drops files after releasing soundMu (the
// file is closed and deleted when its last holder lets go).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "server/direct/info.h"
#include "server/direct/sounds.h"
#include "server/live/detail/run.h"

namespace brindel::server {

class App;

// The run key "%d/%d/%s%d" over media, track, codec name and kbps, "/light" appended for a
// light sound.
std::string soundKey(int64_t media, const DirectTrack& t, const SoundChoice& c);

// A run's temporary file; closed and deleted when the last holder lets go.
struct SoundFile {
  SoundFile(int fd, std::string path) : fd(fd), path(std::move(path)) {}
  SoundFile(const SoundFile&) = delete;
  SoundFile& operator=(const SoundFile&) = delete;
  ~SoundFile();
  const int fd;
  const std::string path;
};

struct SoundRun : RunCore {
  std::string label;
  std::string lang;
  const SoundCodec* codec = nullptr;
  int64_t from = 0;  // the first frame it writes
  std::shared_ptr<SoundFile> file;
  std::vector<std::pair<int64_t, int64_t>> frames;  // offset and length of frame from + i
  int readers = 0;   // requests reading it now
  int drop = 0;      // frames the reading task drops at its start (pre-roll and priming)
};

// The start of a run for its first frame: pre-roll p = min(from, 2) frames, start position
// frame × (from − p) / 48000 s written with six decimals, and the frames to drop (p + primed).
struct SoundStart {
  int pre = 0;
  std::string at;
  int drop = 0;
};
SoundStart soundStartOf(const SoundCodec& c, int64_t from);

// The ffmpeg arguments of a run (after the program). `burst`: the build reads
// "-readrate_initial_burst", so both read-rate options are given; else neither.
std::vector<std::string> soundArgs(const std::string& src, const DirectTrack& t, const SoundChoice& c,
                                   const std::string& at, bool burst);

// The frames [first, t's end frame) of the track, raw in the codec's `out` format. With
// take, may start a run and makes the player its user; without, only a usable run serves.
// Errors: "no sound run there", "the sound of this piece was not made", "no sound in this
// piece", a run's error, the request's error.
base::Result<std::string> soundFrames(const base::Context& ctx, App& app, int64_t player, bool take,
                                      const std::string& src, int64_t media, int64_t first, const DirectTrack& t,
                                      int64_t end);

// A new run, not listed or started.
std::shared_ptr<SoundRun> newSound(App& app, int64_t first, const std::string& label, const DirectTrack& t);
// Makes its file and starts ffmpeg and the reading task; on a failure the run has ended
// with the error.
base::Result<void> launch(App& app, const std::shared_ptr<SoundRun>& run, const std::string& src,
                          const DirectTrack& t);

// Reads a run's raw frame stream (`read` gives up to n bytes, 0 at the end) into its file and
// frames until the stream ends or fails ("unreadable %s frame"), holding back while more than
// 120 s of sound ahead of `wanted`.
using SoundSource = std::function<base::Result<size_t>(char*, size_t)>;
base::Result<void> readSound(SoundRun& run, const SoundSource& read);

// Player p reads this run and leaves every other sound run it used (p = 0: the anonymous time).
void takeSound(App& app, const std::shared_ptr<SoundRun>& run, int64_t p);
// The sound runs whose users include p.
std::vector<std::shared_ptr<SoundRun>> soundsOf(App& app, int64_t p);
// Stops runs unread for 15 s, drops stopped runs without readers and their files.
void soundSweep(App& app);
// The sound runs neither ended nor stopped, as status records (kind "sound").
std::vector<LiveRun> soundStatus(App& app);
// The folder of run files: "sound" in the data folder's "tmp".
std::string soundDir(App& app);

}  // namespace brindel::server
