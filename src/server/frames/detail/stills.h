// Resume stills: the tile of a media's seek thumbnails at the place where a viewer stopped,
// served as it is stored, with a ThumbHash placeholder computed once per tile.
//
// Threads: any task; the placeholders live in the App's FramesState.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "server/catalog/home.h"

namespace brindel::server {

class App;

// The still of each stop (the address "/api/media/%d/still/%d?v=%d-%d" with media, tile,
// stem and the stem's size, and the tile's placeholder); a stop whose media has no usable
// pack is absent. Moves the queued "directthumbs" jobs of those media to priority 30 when
// they wait behind it. One read of stems for all the stops.
std::map<ResumeStop, ResumeStill> resumeStills(App& app, const std::vector<ResumeStop>& stops);

// The ThumbHash (standard base64) of tile k of the pack, from a 100-pixel-wide sample; ""
// when the pack or the tile cannot be read (nothing is kept then, so a later call tries
// again).
std::string stillHash(App& app, int64_t store, const std::string& path, int64_t stem, int64_t size, int64_t k);

}  // namespace brindel::server
