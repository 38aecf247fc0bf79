// What the Maintenance page lists and fills about pictures taken from the video: the works
// whose frames can be taken sharper or from the copy that plays today ("sharper_frames"),
// the series whose episodes lack a still ("no_picture") and the batch actions that queue the
// jobs for them ("episode_pictures").
//
// Threads: any task.
#pragma once

#include <cstdint>
#include <vector>

namespace brindel::server {

class App;
struct MaintItem;

// "sharper_frames": the works whose pictures should be taken again, ascending (kept 300 s).
std::vector<int64_t> sharperFrames(App& app);
// Its batch action: the job "frames" at priority 30 for each work (for an episode, for the
// episode and for its series); the number of jobs queued or kept.
int64_t framesAgainFor(App& app, const std::vector<int64_t>& works);
// "no_picture": one row per series whose main cut's main version holds media with seek
// thumbnails for episodes without a still, the largest count first.
std::vector<MaintItem> episodesWithoutPicture(App& app);
// "episode_pictures": one "autostill" job ("if-none", priority 50) per such slot of the
// series; the number queued, 0 when queueing failed.
int64_t episodePicturesFor(App& app, const std::vector<int64_t>& series);

}  // namespace brindel::server
