// The HLS master playlist of a playback and the loudness list its player levels the sound
// with, both from the play plan.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.h"
#include "server/playback/plan.h"

namespace brindel::server {

// The loudness of one audio rendition of a plan.
struct SoundLevel {
  std::string group;  // the plan's group, or that name + "-light"
  std::string name;   // the name the master playlist gives it
  int track = 0;      // the source's audio track
  double lufs = 0;
};
// JSON {"group", "name", "track", "lufs" (left out when 0)}.
void to_json(nlohmann::ordered_json& j, const SoundLevel& s);

// The master playlist: the plan's audio group (its light twin when light is asked and the
// plan has one), the WebVTT subtitles in group "subs", and the video rungs whose peak plus
// the main group's largest audio peak fits the cap in kb/s (every rung when the cap is below
// 1; the lowest always). Every attribute value is quoted by hls::master.
std::string master(const PlayPlan& p, std::string_view token, int capKbps, bool light, double fps);

// One level per rendition of the main group, then of the light group: the track's measured
// loudness, the target for a stored stereo "audio" stem (the server's stereo encodes are
// levelled to it), 0 for a track never measured.
std::vector<SoundLevel> sounds(const PlayPlan& p, const std::map<int, double>& loudness, int target);

}  // namespace brindel::server
