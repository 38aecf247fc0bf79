// What conversion on the fly keeps for the App: the places (places.h), the cached setting
// "live", the two registries of video runs (video.h), the registry of sound runs (sound.h) and the planner seam of tests. All of
// it belongs to the App: two Apps never share a place or a run.
//
// Lock order (base::RankedMutex ranks, ascending): a registry's lock (videoRuns or
// videoPlayers, never both: they share a rank) before a run's mu, a run's mu before the
// sessions lock (pausedAll); the places lock is never held while a run lock is taken; the
// piece cache's lock is innermost and never taken under a run's mu.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/lockorder.h"
#include "db/cache.h"
#include "norm/encoders.h"
#include "server/live/places.h"

namespace brindel::server {

struct VideoRun;
struct SoundRun;

constexpr int kRunsRank = 14;    // the lock of videoRuns, and that of videoPlayers
constexpr int kRunRank = 16;     // a run's mu
constexpr int kPlacesRank = 18;  // the places lock

struct LiveState {
  base::RankedMutex placesMu{kPlacesRank, "places lock"};
  std::map<int64_t, LiveSession> places;  // by playback id, under placesMu

  db::SettingCache<LiveSettings> settings;

  base::RankedMutex runsMu{kRunsRank, "video runs lock"};
  // Run key → the runs made for that rendition, in the order they were started.
  std::map<std::string, std::vector<std::shared_ptr<VideoRun>>> videoRuns;
  base::RankedMutex playersMu{kRunsRank, "video players lock"};
  // Playback id → the video run it last took.
  std::map<int64_t, std::shared_ptr<VideoRun>> videoPlayers;
  base::RankedMutex soundMu{kRunsRank, "sound runs lock"};
  // Sound run key → the runs made for that sound, each from its own first frame (sound.h).
  std::map<std::string, std::vector<std::shared_ptr<SoundRun>>> soundRuns;

  // Replaces the encoder arguments of a planned conversion (from "-c:v" on); tests only, to
  // run a software encoder where the machine has no video chip. Unset: as planned.
  std::function<norm::Args(const norm::Args&)> encoderArgs;
};

LiveState& liveOf(App& app);

// Makes the App's state, fills the seams of admission, the end of a playback, the progress
// report, the job runner, the Status page and the files played as they are (their converted
// pieces, places and HDR refusal), registers nothing else (the routes come through apiLive).
// After installPlayback, installJobs, installCatalog, installAdmin and installDirect.
void installLive(App& app);
// Empties the folder of sound run files, then starts the loop "sound": the sweep of sound
// runs, then that of video runs, every second.
void startLive(App& app);

}  // namespace brindel::server
