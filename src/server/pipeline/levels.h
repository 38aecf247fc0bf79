// The measured loudness of a media's audio tracks (track_levels), as playback reads it.
#pragma once

#include <cstdint>
#include <map>

namespace brindel::server {

class App;

// Audio track (its rank among the source's audio streams) → integrated loudness in LUFS, for
// the measured tracks that are not silent (integrated not NULL). A failed read gives what
// was read.
std::map<int, double> trackLoudness(App& app, int64_t media);

}  // namespace brindel::server
