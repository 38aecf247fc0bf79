// Time estimates of the media pipeline: a speed model learned from finished jobs (with fixed
// defaults where there is no history), the remaining time of running jobs, a simulation of
// the encode slots over the queue (when each queued encode starts, when every waiting media
// is playable, when all encoding is done) and the same for the lanes that prepare media
// played as they are. All times are seconds from now; nothing here is stored. The model is
// learned afresh for every feed (the feed is kept 5 s); the media averages are kept 60 s.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/jobs/activity.h"
#include "server/jobs/feed.h"
#include "server/jobs/model.h"

namespace brindel::server {

class App;

// Megapixels of a picture of that many pixels: pixels / 1,000,000, at least 0.1; `unknown`
// when the size is not known (0 pixels or fewer).
double megapixels(int64_t pixels, double unknown);

struct SpeedModel {
  std::map<int64_t, double> passSpeeds;            // megapixel-seconds encoded per second of work
  std::map<std::string, double> kindSeconds;       // average seconds of a job of the kind
  int64_t passes = 3;                              // passes of a new film
  double avgDuration = 5400;                       // seconds of an average media
  double pictureFactor = 2.07;                     // megapixels of an average picture

  // Seconds a job of the kind takes (for "normalize": the pass of a media of that duration
  // and picture; 0 for either means unknown).
  double estimate(std::string_view kind, int64_t pass, double duration, int64_t pixels) const;
  // Seconds left of a running job at progress p: from its speed clock when that has run at
  // least 20 s and gained at least 0.02, else the model's estimate × (1 − p).
  double remaining(int64_t now, const Job& job, double p, double duration, int64_t pixels) const;
};

// The fallback speed of a normalize pass without history: 3.1, 0.83, then 10.
double fallbackPassSpeed(int64_t pass);

SpeedModel learnSpeeds(App& a);

// The average duration and picture (pixels) of the media with a known duration.
struct MediaAverage {
  std::optional<double> duration;
  std::optional<double> pixels;
};
MediaAverage mediaAverages(App& a);

// The simulation of the encode slots.
struct QueueEstimate {
  std::map<int64_t, double> starts;  // queued job id → seconds until it should start
  double playable = 0;               // until every waiting media has its first pass
  double done = 0;                   // until all encoding is done
};
QueueEstimate estimateQueue(App& a, const SpeedModel& m, const std::vector<Activity>& running);

// The preparation lanes of media played as they are.
struct PrepareEstimate {
  double playable = 0;  // until the media waiting for "direct" play as they are
  double done = 0;      // until every preparation lane is idle
};
PrepareEstimate prepareETA(App& a);

// The running entries of the feed with their `eta`, and the estimates of the queue.
struct ActiveEstimate {
  std::vector<Activity> active;
  QueueEstimate queue;
};
ActiveEstimate activeWithEstimates(App& a, MediaRefs& refs);

}  // namespace brindel::server
