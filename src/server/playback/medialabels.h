// What players are told of a media's source sound tracks: their formats ("Dolby Atmos",
// "DTS-HD MA"), beside the words for channel layouts and codec names (core/formats.h), and
// their measured loudness (the "levels" job of the pipeline measures it).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "server/core/formats.h"

namespace brindel::server {

class App;

// Audio track number (the rank among the source probe's audio streams) → its label, from one
// read of the media's stored probe; empty labels are kept. A failed read gives an empty map.
std::map<int, std::string> soundFormats(App& app, int64_t media);
// Audio track (its rank among the source's audio streams) → integrated loudness in LUFS, for
// the measured tracks that are not silent (integrated not NULL). A failed read gives what
// was read.
std::map<int, double> trackLoudness(App& app, int64_t media);

}  // namespace brindel::server
