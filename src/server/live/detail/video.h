// Video conversion runs: the grid of converted segments (the cut), the choice of a run that
// serves a segment (a running one reused, else a new one within the room the setting live
// allows), the ffmpeg command, the process with its reading task (output.h), the sweep of
// runs done or no longer read, and the two registries of video runs.
//
// Threads: requests of many playbacks call these at once. videoRunAt, spareRoom and the
// listing of a new run happen under the lock of videoRuns, so two requests for one segment
// of one rendition start at most one run; planning happens outside it. Each run has one
// reading task; it shares the run's fields with requests only under the run's mu.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "norm/encoders.h"
#include "server/direct/cache.h"
#include "server/direct/info.h"
#include "server/live/detail/run.h"

namespace brindel::server {

class App;

// The piece key of a rendition for a piece name ("init", a decimal segment index); the run
// key is that of the empty name.
using PieceKeyFn = std::function<std::string(std::string_view name)>;

// The piece key function of a media's rendition: "%d/%d/%d.%d.%s/%s".
PieceKeyFn livePieceKeys(int64_t media, int64_t stem, const norm::Rung& rung);

struct VideoRun : RunCore {
  std::string key;
  std::string label;
  int64_t height = 0;
  bool hdr = false;
  std::shared_ptr<const DirectInfo> cut;  // its Starts are the run's segment starts
  int64_t from = 0, until = 0;            // the run makes segments from ≤ i < until
  int64_t next = 0;                       // the first segment not yet complete
  PieceBytes init;                        // the init piece once made
  int64_t cur = -1;                       // the segment whose fragments are in partial
  std::vector<PieceBytes> partial;        // its fragments so far, retimed
};

constexpr int64_t kRunSpan = 750;

struct VideoPlan {
  std::vector<std::string> args;  // after the program
  int height = 0;                 // the output height
  double start = 0;               // the start of segment from, in seconds
};
// The ffmpeg arguments of a run over segments [from, until) of the cut (from below the
// number of segments). "no hardware encoder for %s" when no encoder serves the rung.
base::Result<VideoPlan> planVideoRun(App& app, const std::string& src, const DirectInfo& cut, bool hdr, int64_t from,
                                     int64_t until, const norm::Rung& rung);

// A new run, not yet listed or started.
std::shared_ptr<VideoRun> newVideoRun(App& app, const std::string& label, std::shared_ptr<const DirectInfo> cut,
                                      bool hdr, const PieceKeyFn& keys, int64_t from, int64_t until,
                                      const norm::Rung& rung, int height, double start);
// Starts the process and its reading task; on a failure the run has ended with the error.
base::Result<void> launch(App& app, const std::shared_ptr<VideoRun>& run, const std::string& src,
                          const PieceKeyFn& keys, const VideoPlan& plan);

// The first run of the key's list that may serve segment s; the caller holds runsMu.
std::shared_ptr<VideoRun> videoRunAt(App& app, const std::string& runKey, const PieceKeyFn& keys, int64_t s);

// No room for another run now.
struct NoRoom {};
std::variant<std::shared_ptr<VideoRun>, NoRoom, base::Error> videoRunNow(App& app, const std::string& label,
                                                                          const std::string& src,
                                                                          std::shared_ptr<const DirectInfo> cut,
                                                                          bool hdr, const PieceKeyFn& keys, int64_t s,
                                                                          const norm::Rung& rung, int64_t span);
// A running run that serves segment s, waiting up to 8 s (on the App's clock, every 200 ms)
// for room: then 503 "the server is converting as many videos as it can".
base::Result<std::shared_ptr<VideoRun>> videoRunFor(const base::Context& ctx, App& app, const std::string& label,
                                                    const std::string& src, std::shared_ptr<const DirectInfo> cut,
                                                    bool hdr, const norm::Rung& rung, const PieceKeyFn& keys,
                                                    int64_t s, int64_t span);

// Drops runs done or unread for 15 s (stopping the active ones) and their player entries.
void videoSweep(App& app);

// ---- the registries ----

// The video runs that playback p reads.
std::vector<std::shared_ptr<VideoRun>> runsOf(App& app, int64_t p);
// Playback p reads that run from now on and leaves its others (p = 0: only the anonymous
// time). Called without holding any run's mu.
void takeRun(App& app, const std::shared_ptr<VideoRun>& run, int64_t p);
// Playback p was served segment s of the run key's rendition from the piece cache.
void touchRun(App& app, int64_t p, const std::string& runKey, int64_t s);
// Stops runs unread for over 5 s, oldest first, until fewer than n are active; false when
// that cannot be done. The caller holds runsMu.
bool spareRoom(App& app, int64_t n);
// The active video runs, then the active sound runs, as status records sorted stably by
// title; each made under its run's mu while its registry's lock is held.
std::vector<LiveRun> liveRuns(App& app);

}  // namespace brindel::server
