// A title's splash frames as the administrator handles them: the splash state every splash
// route answers, the series' episodes and the media a picture is taken from, the works whose
// pictures can be taken again (sharper, or from the copy that plays today) and the job
// "frames" that takes them again, matching each in a new copy.
//
// Threads: any task; the list of works to take again is kept in the memo cache.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "norm/trick.h"

namespace brindel::server {

class App;
struct Job;

// An episode of a series as the splash pages offer it.
struct SplashEpisode {
  int64_t media = 0;
  int season = 0, number = 0;
  std::string label;
  std::string title;  // left out when empty
  int64_t episode = 0;  // not sent
};
void to_json(base::Json& j, const SplashEpisode& e);

// One frame as the administrator sees it.
struct SplashFrame {
  int64_t id = 0;
  std::string state;  // "stale" shows as "ready"
  double at = 0;
  std::string episode;
  bool old = false;
  std::optional<double> x;
  int64_t w = 0, h = 0;
  int64_t season = 0;
  int64_t media = 0;  // not sent
};
void to_json(base::Json& j, const SplashFrame& f);

struct SplashTrick {
  norm::TrickMeta meta;
  int64_t sheets = 0;
  int64_t stem = 0;
  int64_t v = 0;
};

struct SplashState {
  std::string mode = "tmdb";
  bool lead = false;
  std::vector<SplashFrame> frames;
  int64_t media = 0;
  double duration = 0;
  double fps = 0;
  std::optional<SplashTrick> trick;
  std::string thumbs;
  std::string autoState, autoError;
  std::string again, againError;
  std::map<int64_t, std::string> hashes;
  std::vector<SplashEpisode> episodes;
};
void to_json(base::Json& j, const SplashState& s);

// Whether the work is a series (false when it cannot be read).
bool isSeries(App& app, int64_t work);
// The media pictures of the work are taken from: mainMedia for a work that is not a series;
// for a series the media given when it plays one of its episodes, else 0.
int64_t pictureMedia(App& app, int64_t work, int64_t media);
// The series' episodes in layout order with their titles in the metadata languages.
std::vector<SplashEpisode> seriesSplashEpisodes(App& app, int64_t series);
// The media of the series' first season above 0 in list order (a media twice when two
// episodes share it); none without a positive season.
std::vector<int64_t> firstSeasonMedia(App& app, int64_t series);

// The title's splash state with the media asked (for a series); never fails.
SplashState loadSplash(App& app, int64_t title, int64_t media = 0);
// What to store in frame_season: null for a work that is not a series, the season asked, else
// the season of the first episode the media plays.
std::optional<int64_t> frameSeason(App& app, int64_t title, int64_t media, std::optional<int64_t> season);

// The works whose pictures should be taken again, ascending; kept 300 s in the memo cache
// under "frames to retake".
std::vector<int64_t> framesToRetake(App& app);
std::vector<int64_t> framesToRetakeNow(App& app);

// The job "frames" of a work: every frame and every still taken from its video taken again
// from the copy that plays it today, a picture of another copy found there first.
base::Result<void> jobFrames(App& app, const base::Context& ctx, Job& job);

}  // namespace brindel::server
