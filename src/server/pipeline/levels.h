// The measured loudness of a media's audio tracks: the integrated loudness in track_levels,
// which admission reads, and each track's packed curve of momentary loudness, kept as the
// derived file "levels" and served to the player's night mode by GET /s/{tok}/{id}/levels.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/mux.h"

namespace brindel::server {

class App;

// Audio track (its rank among the source's audio streams) → integrated loudness in LUFS, for
// the measured tracks that are not silent (integrated not NULL). A failed read gives what
// was read.
std::map<int, double> trackLoudness(App& app, int64_t media);

// The name of a track's derived "levels" file: the fingerprint, "-" and the track.
std::string levelsKey(std::string_view fp, int64_t track);

// GET /s/{tok}/{id}/levels: the curve of track {id} of the playback's media, under the play
// token alone. The body is the step, the usual level and one level per step, as bytes;
// 403 "invalid token", 404 for a track never measured, 500 with the error of a damaged blob.
void apiLevels(App& app, http::Mux& mux);

}  // namespace brindel::server
